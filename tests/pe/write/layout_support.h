// Helpers for the layout and writer tests: reading and writing images, a
// scratch folder, and the independent check of a rewritten image
// (verify_rewrite.py, built on pefile and llvm-readobj).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe/model/pe_module.h"
#include "platform/stream.h"
#include "platform/unicode.h"

namespace sw::test {

inline const std::string kFixtureDir = STAMPWRIGHT_FIXTURES_DIR;
inline const char* const kAllFixtures[] = {"hello.exe",     "hello_stripped.exe", "withdebug.exe",
                                           "lib.dll",       "multilang.exe",      "noversion.exe",
                                           "lowercase.exe", "overlay.exe",        "signed.exe"};

inline std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void PutFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A model of the image held in bytes.
template <class TModule = TPEModule>
std::unique_ptr<TModule> LoadImage(const std::vector<std::uint8_t>& bytes) {
    auto module = std::make_unique<TModule>();
    TMemoryStream in(bytes);
    module->LoadFromStream(in);
    return module;
}

inline std::vector<std::uint8_t> SaveImage(TPEModule& module) {
    TMemoryStream out;
    module.SaveToStream(out);
    return out.Bytes();
}

// Offset of the optional header's CheckSum field.
inline std::size_t CheckSumOffset(const std::vector<std::uint8_t>& image) {
    return static_cast<std::size_t>(image[0x3C] | (image[0x3D] << 8) | (image[0x3E] << 16)) + 24 + 64;
}

// A folder of its own for one test, removed afterwards.
class TScratchFolder {
public:
    TScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sw-layout-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        fPath = pattern;
    }
    ~TScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(fPath, ignored);
    }
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    std::string File(const std::string& name) const { return (fPath / name).string(); }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(fPath)) names.push_back(entry.path().filename());
        return names;
    }

private:
    std::filesystem::path fPath;
};

// Why the independent check cannot run here, or nothing when it can.
inline std::optional<std::string> IndependentCheckMissing() {
    if (std::system("/usr/bin/python3 -c 'import pefile' >/dev/null 2>&1") != 0)
        return "the independent check needs /usr/bin/python3 with pefile (Debian: python3-pefile)";
    if (std::system("llvm-readobj --version >/dev/null 2>&1") != 0) return "the independent check needs llvm-readobj";
    return std::nullopt;
}

struct TCheckResult {
    int status = -1;
    std::string output;
};

// Runs verify_rewrite.py on two files (mode "same" or "resources"; changedItem,
// as "type/name/lang", the one resource whose data may differ).
inline TCheckResult CheckIndependently(const std::string& original, const std::string& rewritten,
                                       const std::string& mode, const std::string& changedItem = "") {
    const std::string command = "/usr/bin/python3 '" STAMPWRIGHT_LAYOUT_TEST_DIR "/verify_rewrite.py' '" + kFixtureDir +
                                "' '" + original + "' '" + rewritten + "' " + mode + " '" + changedItem + "' 2>&1";
    TCheckResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace sw::test
