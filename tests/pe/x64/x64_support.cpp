/*
 * Support for the 64-bit tests: whole-file reads and writes, saving a module into bytes, and
 * building a version stamp and applying it through TPEResourceModule. It runs shell commands
 * through popen, capturing their output and exit status, and checks whether pefile, llvm-readobj
 * and wine64 are there. The only state shared between calls is the wine prefix, a temporary folder
 * made on the first RunUnderWine and removed with its wine server when the process ends. TScratch
 * gives each test its own temporary folder.
 */
#include "tests/pe/x64/x64_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/exceptions.h"
#include "versioninfo/version_info_details.h"

namespace sw::x64 {

// A file that cannot be opened yields an empty vector, because the two iterators compare equal at
// once.
std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PutFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> SaveImage(TPEModule& module) {
    TMemoryStream out;
    module.SaveToStream(out);
    return out.Bytes();
}

// Builds version major.6.7.8 and a tag of "v" plus the last decimal digit of major: 9 gives "v9",
// 12 gives "v2".
TStamp MakeStamp(std::uint16_t major, std::size_t padding) {
    TStamp s{{major, 6, 7, 8}, {}};
    // Appended rather than concatenated: GCC 12 misjudges the concatenation
    // of a literal and a one-character string at -O3 (-Wrestrict).
    std::u16string v(u"v");
    v.push_back(static_cast<char16_t>(u'0' + major % 10));
    s.keys = {{u"CompanyName", u"Stamped Company " + v},
              {u"FileDescription", u"Stamped description " + v},
              {u"FileVersion", u"FV " + v},
              {u"InternalName", u"stamped-internal"},
              {u"LegalCopyright", u"(C) stamped " + v},
              {u"LegalTrademarks", u"TM stamped"},
              {u"OriginalFilename", u"stamped.bin"},
              {u"ProductName", u"Stamped Product " + v},
              {u"ProductVersion", u"PV " + v},
              {u"Comments", u"Stamped comments"}};
    char16_t fill = u'a';
    // Each key gets its own padding letter in order, 'a' for CompanyName through 'j' for Comments;
    // padding 0 adds nothing.
    for (auto& key : s.keys) key.second += std::u16string(padding, fill++);
    return s;
}

// Only resources whose details are TVersionInfoResourceDetails are changed. The function throws if
// the image has none.
std::vector<std::uint8_t> StampImage(const std::vector<std::uint8_t>& image, const TStamp& stamp) {
    auto module = LoadPE32Plus<TPEResourceModule>(image);
    int items = 0;
    for (std::int32_t i = 0; i < module->ResourceCount(); ++i) {
        auto* item = dynamic_cast<TVersionInfoResourceDetails*>(module->ResourceDetails(i));
        if (item == nullptr) continue;
        ++items;
        const std::uint64_t ms = (std::uint64_t{stamp.version[0]} << 16) | stamp.version[1];
        const std::uint64_t ls = (std::uint64_t{stamp.version[2]} << 16) | stamp.version[3];
        item->SetFileVersion((ms << 32) | ls);
        for (const auto& [key, value] : stamp.keys) item->SetKeyValueInEveryTable(key, value);
    }
    if (items == 0) throw Exception("the image has no version item to stamp");
    return SaveImage(*module);
}

// If popen fails, the result keeps status -1 and empty output. Output is read in 4096-byte chunks
// until fread returns 0.
TRun RunShell(const std::string& command) {
    TRun run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
    const int status = pclose(pipe);
    // A command ended by a signal rather than an exit reports -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The pefile check comes first, so when both tools are absent only the pefile message is returned.
std::optional<std::string> IndependentReadersMissing() {
    if (std::system("/usr/bin/python3 -c 'import pefile' >/dev/null 2>&1") != 0)
        return "the independent readers need /usr/bin/python3 with pefile (Debian: python3-pefile)";
    if (std::system("llvm-readobj --version >/dev/null 2>&1") != 0) return "the independent readers need llvm-readobj";
    return std::nullopt;
}

TRun VerifyRewrite(const std::string& original, const std::string& rewritten, const std::string& mode,
                   const std::string& changedItem) {
    // The two directory macros are string literals joined at compile time. Mode is passed without
    // quotes, and the other arguments are passed in single quotes.
    return RunShell("/usr/bin/python3 '" STAMPWRIGHT_LAYOUT_TEST_DIR "/verify_rewrite.py' '" STAMPWRIGHT_FIXTURES_DIR
                    "' '" + original + "' '" + rewritten + "' " + mode + " '" + changedItem + "'");
}

namespace {

constexpr const char* kWine = "/usr/lib/wine/wine64";

// The prefix of this test process: made on first use, its wine server
// stopped and the folder removed when the process ends.
class TWinePrefix {
public:
    // The function-local static is built on the first call and destroyed at process exit, which
    // runs the cleanup below.
    static const std::string& Path() {
        static TWinePrefix prefix;
        return prefix.fPath;
    }
    // An empty path means mkdtemp failed and there is nothing to stop or remove.
    ~TWinePrefix() {
        if (fPath.empty()) return;
        RunShell("WINEPREFIX='" + fPath + "' /usr/lib/wine/wineserver -k");
        std::error_code ignored;
        std::filesystem::remove_all(fPath, ignored);
    }

private:
    TWinePrefix() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sw-wine-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside pattern's own buffer. On failure fPath stays empty.
        if (mkdtemp(pattern.data()) != nullptr) fPath = pattern;
    }
    std::string fPath;
};

}  // namespace

std::optional<std::string> WineMissing() {
    if (access(kWine, X_OK) != 0)
        return std::string("wine64 is not installed (") + kWine + "; Debian: apt-get install wine64), so the stamped "
               "64-bit programs are not run";
    return std::nullopt;
}

// Unlike RunShell, this changes into the folder first, discards standard error and sets
// WINEDEBUG=-all.
TRun RunUnderWine(const std::string& folder, const std::string& program, const std::string& args) {
    TRun run;
    const std::string command = "cd '" + folder + "' && WINEPREFIX='" + TWinePrefix::Path() +
                                "' WINEDEBUG=-all " + kWine + " '" + program + "' " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Carriage returns are removed so that the program's output lines end in "\n" as the tests'
    // expected lines do.
    std::erase(run.output, '\r');
    return run;
}

TScratch::TScratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sw-x64-XXXXXX").string();
    // The tests cannot run without a folder, so failing to make one aborts the process.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    fPath = pattern;
}

TScratch::~TScratch() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
}

}  // namespace sw::x64
