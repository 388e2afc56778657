// Stamped 64-bit programs still work: copies of the fixtures get a new fixed
// version and ten new strings (a small change, and one that grows the
// version resource past both alignments), are read by pefile and
// llvm-readobj, and then run under wine64, where the program reads its
// version information through the Windows API.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/byte_reader.h"
#include "platform/unicode.h"
#include "tests/pe/x64/x64_support.h"

namespace sw::x64 {
namespace {

struct TStampCase {
    const char* name;
    const char* fixture;
    std::size_t padding;  // characters added to each of the ten values
    // How it runs: the program in the folder and its arguments, and the line
    // the run must print besides the version information ("" when it prints none).
    const char* program;
    const char* args;
    const char* ownLine;
    // A second run that reads the stamped file's version (none: the first does).
    const char* reader;
    const char* readerArgs;
    // The name given to section 8 before the stamp ("" none): ".zzd" keeps
    // debug64.exe's sections after the resources from moving, so the new
    // tree goes into a section after the last one.
    const char* renameNinth = "";
};

const TStampCase kCases[] = {
    {"showver64_small", "showver64.exe", 0, "stamped.exe", "", "showver running", nullptr, nullptr},
    {"showver64_grown", "showver64.exe", 0x400, "stamped.exe", "", "showver running", nullptr, nullptr},
    {"stripped64_grown", "stripped64.exe", 0x400, "stamped.exe", "", "showver running", nullptr, nullptr},
    {"overlay64_small", "overlay64.exe", 0, "stamped.exe", "", "showver running", nullptr, nullptr},
    {"signed64_grown", "signed64.exe", 0x400, "stamped.exe", "", "showver running", nullptr, nullptr},
    {"lib64_small", "lib64.dll", 0, "showver64.exe", "stamped.dll load", "sw_add(2,3)=5", nullptr, nullptr},
    {"lib64_grown", "lib64.dll", 0x400, "showver64.exe", "stamped.dll load", "sw_add(2,3)=5", nullptr, nullptr},
    {"debug64_grown", "debug64.exe", 0x400, "stamped.exe", "", "stampwright debug fixture", "showver64.exe",
     "stamped.exe"},
    {"debug64_tree_at_end", "debug64.exe", 0x400, "stamped.exe", "", "stampwright debug fixture", "showver64.exe",
     "stamped.exe", ".zzd"},
};

class X64Stamp : public ::testing::TestWithParam<TStampCase> {};

TEST_P(X64Stamp, TheStampedProgramRunsAndShowsTheNewValues) {
    const TStampCase& c = GetParam();
    const std::string fixture = kX64Dir + "/" + c.fixture;
    const std::string target = std::string(c.fixture).ends_with(".dll") ? "stamped.dll" : "stamped.exe";
    const TStamp stamp = MakeStamp(9, c.padding);
    std::vector<std::uint8_t> original = FileBytes(fixture);
    const bool renamed = *c.renameNinth != 0;
    if (renamed) {
        const std::size_t pe = GetU32(&original[0x3C]);
        char name[8] = {};
        std::copy(c.renameNinth, c.renameNinth + std::string(c.renameNinth).size(), name);
        std::copy(name, name + 8,
                  original.begin() + static_cast<std::ptrdiff_t>(pe + 24 + GetU16(&original[pe + 20]) + 8 * 40));
    }
    const auto stamped = StampImage(original, stamp);
    TScratch scratch;
    if (renamed) PutFile(scratch.File("original.exe"), original);
    PutFile(scratch.File(target), stamped);
    PutFile(scratch.File("showver64.exe"), FileBytes(kX64Dir + "/showver64.exe"));

    // Our reader sees the stamp; the layout moved only what may move.
    auto reread = LoadPE32Plus(stamped);
    if (c.padding > 0) {
        std::uint32_t offset = 0;
        EXPECT_GT(reread->FindResourceSection(offset)->SectionHeader().VirtualSize,
                  LoadPE32Plus(original)->FindResourceSection(offset)->SectionHeader().VirtualSize + 0x1000);
        // The tree is in a new last section exactly when something after the
        // resources but the base relocations would have had to move.
        const bool atEnd = renamed || std::string_view(c.fixture) == "debug64.exe";
        EXPECT_EQ(reread->ImageSectionCount(), LoadPE32Plus(original)->ImageSectionCount() + (atEnd ? 1 : 0));
    }

    if (auto missing = IndependentReadersMissing()) {
        std::cout << "independent check skipped: " << *missing << "\n";
    } else {
        const TRun check = VerifyRewrite(renamed ? scratch.File("original.exe") : fixture, scratch.File(target),
                                         "resources", "16/1/1033");
        EXPECT_EQ(check.status, 0) << check.output;
    }

    if (auto missing = WineMissing()) GTEST_SKIP() << *missing;
    const TRun run = RunUnderWine(scratch.Path(), c.program, c.args);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(std::string(c.ownLine) + "\n"), std::string::npos) << run.output;
    const TRun versions = c.reader ? RunUnderWine(scratch.Path(), c.reader, c.readerArgs) : run;
    EXPECT_EQ(versions.status, 0) << versions.output;
    EXPECT_NE(versions.output.find("fixed.file=9.6.7.8\n"), std::string::npos) << versions.output;
    for (const auto& [key, value] : stamp.keys) {
        const std::string line = "040904b0." + ToUtf8(key) + "=" + ToUtf8(value) + "\n";
        EXPECT_NE(versions.output.find(line), std::string::npos) << ToUtf8(key) << " not shown:\n"
                                                                 << versions.output.substr(0, 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, X64Stamp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TStampCase>& param) { return param.param.name; });

}  // namespace
}  // namespace sw::x64
