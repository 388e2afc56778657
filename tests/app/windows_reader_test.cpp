// What Windows' own version reader finds after a stamp. A 64-bit program
// among the fixtures (x64/showver64.exe) asks the Windows version API for a
// file's version information the way Explorer does, through the Translation
// list, and runs under wine64. So after `stampwright` stamps a PE32 image
// with two version resources, the reader must show the new values whichever
// language it picks; after `verstamp` stamps the 64-bit program itself, the
// program must still run and show its new values. Skipped without wine64.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/app/run_process.h"
#include "tests/pe/x64/x64_support.h"

namespace sw::test {
namespace {

namespace fs = std::filesystem;

// The "TABLE.KEY=VALUE" line the reader prints for the table it looked in.
std::string Shown(const std::string& Output, const std::string& Key) {
    const std::string prefix = "translation=";
    const auto at = Output.find(prefix);
    if (at == std::string::npos) return "(no translation)";
    const std::string table = Output.substr(at + prefix.size(), 8);
    const std::string head = table + "." + Key + "=";
    const auto line = Output.find(head);
    if (line == std::string::npos) return "(missing)";
    const auto end = Output.find('\n', line);
    return Output.substr(line + head.size(), end - line - head.size());
}

class WindowsReader : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = x64::WineMissing()) GTEST_SKIP() << *missing;
        fs::copy_file(x64::kX64Dir + "/showver64.exe", fScratch.File("showver64.exe"));
    }
    void Put(const std::string& Fixture, const std::string& Name) {
        fs::copy_file(fs::path(STAMPWRIGHT_FIXTURES_DIR) / Fixture, fScratch.File(Name),
                      fs::copy_options::overwrite_existing);
    }
    x64::TRun ReadUnder(const char* Locale, const std::string& Args) {
        ::setenv("LC_ALL", Locale, 1);
        ::setenv("LANG", Locale, 1);
        x64::TRun run = x64::RunUnderWine(fScratch.Path(), "showver64.exe", Args);
        ::unsetenv("LC_ALL");
        ::unsetenv("LANG");
        return run;
    }
    x64::TScratch fScratch;
};

TEST_F(WindowsReader, EveryLanguageOfATenValueStampShowsTheNewValues) {
    Put("multilang.exe", "app.exe");
    const TProcessResult stamp = RunProcess(
        {STAMPWRIGHT_PROGRAM, "app.exe", "Acme,Widget,5.6.7.8,widget,(C)Acme,Acme(TM),widget.exe,AcmeWidget,5.6,Stamped"},
        fScratch.Path());
    ASSERT_EQ(stamp.ExitCode, 0) << stamp.Err;

    const std::vector<std::pair<std::string, std::string>> expected{
        {"CompanyName", "Acme"},         {"FileDescription", "Widget"},   {"FileVersion", "5.6.7.8"},
        {"InternalName", "widget"},      {"LegalCopyright", "(C)Acme"},   {"LegalTrademarks", "Acme(TM)"},
        {"OriginalFilename", "widget.exe"}, {"ProductName", "AcmeWidget"}, {"ProductVersion", "5.6"},
        {"Comments", "Stamped"}};
    for (const char* locale : {"en_US.UTF-8", "de_DE.UTF-8"}) {
        const x64::TRun run = ReadUnder(locale, "app.exe");
        ASSERT_EQ(run.status, 0) << locale << "\n" << run.output;
        EXPECT_NE(run.output.find("fixed.file=5.6.7.8\n"), std::string::npos) << locale << "\n" << run.output;
        for (const auto& [key, value] : expected) EXPECT_EQ(Shown(run.output, key), value) << locale << " " << key;
    }
}

TEST_F(WindowsReader, AStamped64BitProgramRunsAndShowsItsNewValues) {
    const TProcessResult stamp =
        RunProcess({VERSTAMP_PROGRAM, "set", "-s", "CompanyName=Acme Corp", "-s", "FileDescription=Größe ✓ \"quoted\"",
                    "--file-version", "7.8.9.10", "showver64.exe"},
                   fScratch.Path());
    ASSERT_EQ(stamp.ExitCode, 0) << stamp.Err;

    const x64::TRun run = ReadUnder("en_US.UTF-8", "");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("showver running\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("fixed.file=7.8.9.10\n"), std::string::npos) << run.output;
    EXPECT_EQ(Shown(run.output, "CompanyName"), "Acme Corp");
    EXPECT_EQ(Shown(run.output, "FileDescription"), "Größe ✓ \"quoted\"");
    EXPECT_EQ(Shown(run.output, "FileVersion"), "7.8.9.10");
    EXPECT_EQ(Shown(run.output, "ProductName"), "Stampwright Showver");
}

// Programs and a DLL that had no version information (no resource section
// at all, or only a manifest, or a root directory out of order): after
// verstamp gives them one, Windows' version API finds it, each program
// prints what it printed before, and the DLL still loads and works. The
// program with the unsorted root looks up its own RCDATA, which Windows'
// search finds only once the root is in order.
TEST_F(WindowsReader, ProgramsGivenTheirFirstVersionInformationRunAndShowIt) {
    const struct {
        const char* file;
        const char* printedBefore;
        const char* printedAfter;
    } cases[] = {
        {"plain64.exe", "plain running", "plain running"},
        {"manifest64.exe", "manifest running", "manifest running"},
        {"outoforder64.exe", "rcdata=missing", "rcdata=out of order"},
        {"plainlib64.dll", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Put(std::string("create/") + c.file, c.file);
        const bool dll = c.printedBefore == nullptr;
        const std::string program = dll ? "showver64.exe" : c.file;
        const std::string args = dll ? std::string(c.file) + " load" : "";
        const x64::TRun before = x64::RunUnderWine(fScratch.Path(), program, args);
        if (!dll) {
            ASSERT_EQ(before.status, 0) << before.output;
            EXPECT_NE(before.output.find(c.printedBefore), std::string::npos) << before.output;
        }

        const TProcessResult stamp = RunProcess(
            {VERSTAMP_PROGRAM, "set", "-s", "CompanyName=Acme Corp", "--file-version", "1.2.3.4", c.file},
            fScratch.Path());
        ASSERT_EQ(stamp.ExitCode, 0) << stamp.Err;

        if (!dll) {
            const x64::TRun after = x64::RunUnderWine(fScratch.Path(), c.file);
            EXPECT_EQ(after.status, 0) << after.output;
            EXPECT_NE(after.output.find(c.printedAfter), std::string::npos) << after.output;
            if (std::string_view(c.printedBefore) == c.printedAfter) {
                EXPECT_EQ(after.output, before.output);
            }
        }
        const x64::TRun shown = ReadUnder("en_US.UTF-8", args.empty() ? c.file : args);
        ASSERT_EQ(shown.status, 0) << shown.output;
        EXPECT_NE(shown.output.find("fixed.file=1.2.3.4"), std::string::npos) << shown.output;
        EXPECT_EQ(Shown(shown.output, "CompanyName"), "Acme Corp");
        EXPECT_EQ(Shown(shown.output, "FileVersion"), "1.2.3.4");
        if (dll) {
            EXPECT_NE(shown.output.find("sw_add(2,3)=5"), std::string::npos) << shown.output;
        }
    }
}

// Programs whose resource section holds their own data after the tree, whose
// tree shares .rdata or .text with the program, or whose code reads a
// discardable .debug_* section after the resources: stamped with a short
// value and with one that outgrows the section, each prints exactly what it
// printed before, and Windows' version API finds the new value.
TEST_F(WindowsReader, ProgramsSharingTheirResourceSectionRunAsBeforeAfterAStamp) {
    for (const char* path : {"layout/datainrsrc64.exe", "layout/rsrcinrdata64.exe", "layout/rsrcintext64.exe",
                             "moves/debugread64.exe", "moves/debuglong64.exe", "layout/datainrsrc32.exe"}) {
        const std::string file = std::filesystem::path(path).filename().string();
        for (const std::string& value : {std::string("Acme Corp"), std::string(3000, 'w')}) {
            SCOPED_TRACE(file + " with a value of " + std::to_string(value.size()));
            Put(path, file);
            const x64::TRun before = x64::RunUnderWine(fScratch.Path(), file);
            // A 32-bit program runs only where wine has its 32-bit part.
            if (file.ends_with("32.exe") && before.output.find("kept string intact") == std::string::npos) {
                std::cout << file << " not run: this wine runs no 32-bit programs (Debian: wine32:i386)\n";
                break;
            }
            ASSERT_EQ(before.status, 0) << before.output;
            const TProcessResult stamp =
                RunProcess({VERSTAMP_PROGRAM, "set", "-s", "CompanyName=" + value, file}, fScratch.Path());
            ASSERT_EQ(stamp.ExitCode, 0) << stamp.Err;
            const x64::TRun after = x64::RunUnderWine(fScratch.Path(), file);
            EXPECT_EQ(after.status, before.status);
            EXPECT_EQ(after.output, before.output);
            const x64::TRun shown = ReadUnder("en_US.UTF-8", file);
            ASSERT_EQ(shown.status, 0) << shown.output;
            EXPECT_EQ(Shown(shown.output, "CompanyName"), value);
        }
    }
}

}  // namespace
}  // namespace sw::test
