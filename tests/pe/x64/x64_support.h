// Helpers for the tests on the 64-bit fixtures: loading with PE32+ opened,
// stamping version information through the library, asking pefile, and
// running a program under wine64 in one prefix shared by the test process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe/rsrc/pe_resource_module.h"
#include "platform/stream.h"

namespace sw::x64 {

inline const std::string kX64Dir = STAMPWRIGHT_FIXTURES_DIR "/x64";
inline const char* const kX64Fixtures[] = {"showver64.exe", "stripped64.exe", "lib64.dll",
                                           "debug64.exe",   "overlay64.exe",  "signed64.exe"};

std::vector<std::uint8_t> FileBytes(const std::string& path);
void PutFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A model of the image held in bytes, PE32+ opened.
template <class TModule = TPEModule>
std::unique_ptr<TModule> LoadPE32Plus(const std::vector<std::uint8_t>& bytes) {
    auto module = std::make_unique<TModule>();
    module->SetOpensPE32Plus(true);
    TMemoryStream in(bytes);
    module->LoadFromStream(in);
    return module;
}
std::vector<std::uint8_t> SaveImage(TPEModule& module);

// The values a stamp writes: the fixed file version as four parts, and the
// ten standard keys with their values.
struct TStamp {
    std::uint16_t version[4];
    std::vector<std::pair<std::u16string, std::u16string>> keys;
};
// The ten keys set to recognisable values, each with padding characters
// added (0: short values).
TStamp MakeStamp(std::uint16_t major, std::size_t padding);
// Sets the fixed file version and the ten keys in every version item of the
// image, in every string table, and saves the image; returns the bytes.
std::vector<std::uint8_t> StampImage(const std::vector<std::uint8_t>& image, const TStamp& stamp);

// A program's exit status and output.
struct TRun {
    int status = -1;
    std::string output;
};
// Runs a shell command line, standard error included in the output.
TRun RunShell(const std::string& command);

// Why pefile and llvm-readobj cannot be asked, or nothing when they can.
std::optional<std::string> IndependentReadersMissing();
// verify_rewrite.py on an original and a rewritten file (mode "same" or
// "resources"; changedItem "type/name/lang").
TRun VerifyRewrite(const std::string& original, const std::string& rewritten, const std::string& mode,
                   const std::string& changedItem = "");

// Why wine64 cannot run here, or nothing when it can.
std::optional<std::string> WineMissing();
// Runs program (a file in folder) with args under wine64, in folder, with
// the process's prefix; standard error (wine's own chatter) is dropped.
TRun RunUnderWine(const std::string& folder, const std::string& program, const std::string& args = "");

// A folder of its own for one test, removed afterwards.
class TScratch {
public:
    TScratch();
    ~TScratch();
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;
    const std::string& Path() const { return fPath; }
    std::string File(const std::string& name) const { return fPath + "/" + name; }

private:
    std::string fPath;
};

}  // namespace sw::x64
