// `verstamp set` on images whose resource section holds more than its tree,
// or whose tree shares a section with other data: a program's own string
// linked into `.rsrc` after the tree (PE32 with a base relocation pointing at
// it, PE32+ reaching it relative to the instruction), and trees merged into
// `.rdata` and `.text`. With a short value and with one that outgrows the
// section, every section keeps its bytes, the tree goes into a new last
// section, the old `.rsrc` gives up its name, and the independent readers
// find exactly one tree with the new value.
#include <gtest/gtest.h>

#include "tests/app/image_dump.h"
#include "tests/app/verstamp/verstamp_run.h"

namespace sw::test {
namespace {

using SharedSectionRun = VerstampRun;

// Section names and contents as the independent reader gives them.
std::vector<std::pair<std::string, std::string>> Sections(const TImageDump& dump) {
    std::vector<std::pair<std::string, std::string>> sections;
    for (int n = 0; dump.Has("sections." + std::to_string(n) + ".name"); ++n) {
        const std::string base = "sections." + std::to_string(n) + ".";
        sections.emplace_back(dump.Get(base + "name"), dump.Get(base + "sha256"));
    }
    return sections;
}

TEST_F(SharedSectionRun, EverySectionKeepsItsBytesAndTheTreeGoesToANewLastSection) {
    if (!PefileAvailable()) GTEST_SKIP() << "pefile is not installed";
    const bool readobj = RunProcess({"/bin/sh", "-c", "llvm-readobj --version"}, fDir.string()).ExitCode == 0;
    const struct {
        const char* fixture;
        const char* oldName;  // of the section that held the tree
        const char* newName;
    } cases[] = {
        {"datainrsrc32.exe", ".rsrc", ".oldrsrc"},
        {"datainrsrc64.exe", ".rsrc", ".oldrsrc"},
        {"rsrcinrdata64.exe", ".rdata", ".rdata"},
        {"rsrcintext64.exe", ".text", ".text"},
    };
    for (const auto& c : cases) {
        for (const std::string& value : {std::string("Acme Corp"), std::string(3000, 'w')}) {
            SCOPED_TRACE(std::string(c.fixture) + " with a value of " + std::to_string(value.size()));
            Copy(std::string("layout/") + c.fixture, c.fixture);
            const auto before = Sections(TImageDump((fDir / c.fixture).string()));
            const TProcessResult r = Run({"set", "-s", "CompanyName=" + value, c.fixture});
            ASSERT_EQ(r.ExitCode, 0) << r.Err;
            EXPECT_EQ(r.Out + r.Err, "");

            const TImageDump dump((fDir / c.fixture).string());
            auto after = Sections(dump);
            ASSERT_EQ(after.size(), before.size() + 1);
            EXPECT_EQ(after.back().first, ".rsrc");
            EXPECT_EQ(dump.Get("data_directories.2.rva"),
                      dump.Get("sections." + std::to_string(after.size() - 1) + ".VirtualAddress"));
            after.pop_back();
            for (std::size_t i = 0; i < before.size(); ++i) {
                SCOPED_TRACE(before[i].first);
                EXPECT_EQ(after[i].second, before[i].second);  // the same bytes
                EXPECT_EQ(after[i].first, before[i].first == c.oldName ? c.newName : before[i].first);
            }
            EXPECT_EQ(dump.Strings(0).at("CompanyName"), value);
            EXPECT_TRUE(dump.ResourceTablesSorted());
            EXPECT_TRUE(dump.ChecksumMatches());
            if (readobj) {
                const TProcessResult trees = RunProcess(
                    {"/bin/sh", "-c", "llvm-readobj --coff-resources \"$0\" | grep -c 'Base Table Address'", c.fixture},
                    fDir.string());
                EXPECT_EQ(trees.Out, "1\n");
            }
        }
    }
}

// What may move when a tree outgrows its section, on the evidence of the
// image: a discardable .debug_* section that a 64-bit program reads (no base
// relocation shows it) stays, and the tree goes to the end; in ARM64 and
// 32-bit ARM images, whose relocations (DIR64; THUMB_MOV32 and HIGHLOW) are
// read for their machine, the base-relocation section after the resources
// moves and every other section keeps its place. The independent script
// agrees in each case.
TEST_F(SharedSectionRun, ASectionMovesOnTheImagesEvidenceNeverOnItsName) {
    if (!PefileAvailable()) GTEST_SKIP() << "pefile is not installed";
    const struct {
        const char* fixture;
        bool atEnd;
    } cases[] = {
        {"debugread64.exe", true}, {"debuglong64.exe", true}, {"arm64.exe", false}, {"armnt.exe", false}};
    const std::string script = std::string(STAMPWRIGHT_FIXTURES_DIR) + "/../pe/write/verify_rewrite.py";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        Copy(std::string("moves/") + c.fixture, c.fixture);
        Copy(std::string("moves/") + c.fixture, std::string("original-") + c.fixture);
        const TImageDump original((fDir / c.fixture).string());
        const auto before = Sections(original);
        const TProcessResult r = Run({"set", "-s", "Comments=" + std::string(3000, 'w'), c.fixture});
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        const TImageDump dump((fDir / c.fixture).string());
        const auto after = Sections(dump);
        ASSERT_EQ(after.size(), before.size() + (c.atEnd ? 1 : 0));
        for (std::size_t i = 0; i < before.size(); ++i) {
            SCOPED_TRACE(before[i].first);
            const std::string at = "sections." + std::to_string(i) + ".VirtualAddress";
            const bool tree = before[i].first == ".rsrc" && !c.atEnd;
            const bool moved = before[i].first == ".reloc";
            if (!tree) {
                EXPECT_EQ(after[i].second, before[i].second);  // the same bytes
            }
            if (!moved && !tree) {
                EXPECT_EQ(dump.Get(at), original.Get(at));
            } else if (moved) {
                EXPECT_GT(std::stoul(dump.Get(at)), std::stoul(original.Get(at)));
            }
        }
        EXPECT_EQ(dump.Strings(0).at("Comments"), std::string(3000, 'w'));
        const TProcessResult check = RunProcess({"/usr/bin/python3", script, STAMPWRIGHT_FIXTURES_DIR,
                                                 "original-" + std::string(c.fixture), c.fixture, "resources",
                                                 "16/1/1033"},
                                                fDir.string());
        EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    }
}

}  // namespace
}  // namespace sw::test
