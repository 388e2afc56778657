/*
 * Gives each test its own temporary folder, made in SetUp and removed in TearDown, and does every
 * copy, run and file access through fDir. Run starts the program directly, or through /bin/sh when
 * standard input is given; ShowJson, StringsOf and Fixed build on Run to read what show --json
 * prints.
 */
#include "tests/app/verstamp/verstamp_run.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace sw::test {

namespace fs = std::filesystem;

void VerstampRun::SetUp() {
    std::string name = (fs::temp_directory_path() / "verstamp-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so fDir gets the name actually created.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    fDir = name;
}

void VerstampRun::TearDown() {
    std::error_code ignored;
    fs::remove_all(fDir, ignored);
}

std::string VerstampRun::Copy(const std::string& Fixture, const std::string& NewName) {
    const std::string name = NewName.empty() ? Fixture : NewName;
    fs::copy_file(fs::path(STAMPWRIGHT_FIXTURES_DIR) / Fixture, fDir / name, fs::copy_options::overwrite_existing);
    return name;
}

TProcessResult VerstampRun::Run(const std::vector<std::string>& Args, const std::string& Input) {
    std::vector<std::string> argv{VERSTAMP_PROGRAM};
    argv.insert(argv.end(), Args.begin(), Args.end());
    if (Input.empty()) return RunProcess(argv, fDir.string());
    // Standard input from a file, through the shell.
    Write("stdin.txt", Input);
    std::string command = "exec";
    for (const std::string& a : argv) {
        std::string quoted = "'";
        // Each argument is single-quoted and an inner quote becomes '\'' so it's turns into
        // 'it'\''s' and the shell passes it unchanged.
        for (const char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " " + quoted + "'";
    }
    // exec makes the program replace the shell, so the exit code is verstamp's own; stdin.txt is
    // named relative to fDir, where Write just put it.
    return RunProcess({"/bin/sh", "-c", command + " < stdin.txt"}, fDir.string());
}

std::string VerstampRun::Bytes(const std::string& Path) const {
    // An absolute Path replaces fDir under operator/; a missing file gives an empty string.
    std::ifstream in(fDir / Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void VerstampRun::Write(const std::string& Path, const std::string& Bytes) const {
    std::ofstream(fDir / Path, std::ios::binary | std::ios::trunc) << Bytes;
}

bool VerstampRun::Exists(const std::string& Path) const { return fs::exists(fDir / Path); }

nlohmann::json VerstampRun::ShowJson(const std::string& Path) {
    const TProcessResult r = Run({"show", "--json", Path});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    try {
        return nlohmann::json::parse(r.Out);
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << "show --json printed no JSON: " << e.what();
        // The empty object makes the callers' .at calls throw rather than read nothing.
        return nlohmann::json::object();
    }
}

std::map<std::string, std::string> VerstampRun::StringsOf(const std::string& Path, std::size_t R, std::size_t T) {
    std::map<std::string, std::string> strings;
    const nlohmann::json doc = ShowJson(Path);
    // A key repeated in the table keeps only its last value in the map.
    for (const auto& pair : doc.at("files").at(0).at("version_resources").at(R).at("string_tables").at(T).at("strings"))
        strings[pair.at("key").get<std::string>()] = pair.at("value").get<std::string>();
    return strings;
}

std::string VerstampRun::Fixed(const std::string& Path, const char* Field, std::size_t R) {
    return ShowJson(Path).at("files").at(0).at("version_resources").at(R).at("fixed").at(Field).get<std::string>();
}

}  // namespace sw::test
