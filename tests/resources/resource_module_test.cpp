/*
 * Tests the base resource module's lookup, name choice, ordering, dirty tracking and file saving
 * through TListModule. That in-memory module writes a set payload on save and can fail after a set
 * number of bytes. The saving tests run in a scratch folder and check the target's content, its
 * .~ext backup and its permissions. They also check that no other entries remain, including when a
 * write fails part-way or when the path is not UTF-8.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/unicode.h"
#include "resources/resource_ids.h"
#include "resources/resource_module.h"
#include "test_module.h"
#include "tests/platform/scratch_folder.h"

namespace sw {
namespace {

namespace fs = std::filesystem;

TEST(FindResource, FallsBackToTheNeutralLanguageOnly) {
    test::TListModule m;
    TResourceDetails* german = m.Add(u"16", u"1", 0x407);
    TResourceDetails* neutral = m.Add(u"16", u"1", 0);
    TResourceDetails* english = m.Add(u"16", u"1", 0x409);
    m.Add(u"ICON", u"APP", 0x409);

    EXPECT_EQ(m.FindResource(u"16", u"1", 0x409), english);
    EXPECT_EQ(m.FindResource(u"16", u"1", 0x407), german);
    // 0x40C has no exact match, so the language-0 item is returned; the German item is never used
    // as a fallback.
    EXPECT_EQ(m.FindResource(u"16", u"1", 0x40C), neutral);
    EXPECT_EQ(m.FindResource(u"ICON", u"APP", 0x407), nullptr);  // another language exists, no neutral one
    EXPECT_EQ(m.FindResource(u"icon", u"APP", 0x409), nullptr);  // case-sensitive
    EXPECT_EQ(m.FindResource(u"ICON", u"app", 0x409), nullptr);
}

TEST(GetUniqueResourceName, OneAboveTheHighestNumericName) {
    test::TListModule m;
    // With no resources, the first name is 1.
    EXPECT_EQ(m.GetUniqueResourceName(u"3"), u"1");
    m.Add(u"3", u"NAMED", 0);
    // Names that are not numbers are skipped.
    EXPECT_EQ(m.GetUniqueResourceName(u"3"), u"1");
    m.Add(u"3", u"3", 0);
    m.Add(u"3", u"10", 0);
    m.Add(u"4", u"99", 0);
    // Only names of the requested type count: 99 belongs to type 4, so the highest is 10 and the
    // answer is 11.
    EXPECT_EQ(m.GetUniqueResourceName(u"3"), u"11");
    m.Add(u"5", u"007", 0);
    // 007 reads as 7, and the result carries no leading zeros.
    EXPECT_EQ(m.GetUniqueResourceName(u"5"), u"8");
}

TEST(NumericResourceId, ReadsAllDigitTextsOnly) {
    EXPECT_EQ(NumericResourceId(u"16"), 16);
    EXPECT_EQ(NumericResourceId(u"007"), 7);
    EXPECT_EQ(NumericResourceId(u"2147483647"), 2147483647);
    EXPECT_EQ(NumericResourceId(u""), -1);
    EXPECT_EQ(NumericResourceId(u"1a"), -1);
    EXPECT_EQ(NumericResourceId(u"-1"), -1);
    try {
        // One past 2147483647 does not give -1; it throws EConvertError with the doubled quotes
        // checked below.
        NumericResourceId(u"2147483648");
        FAIL() << "no failure";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "''2147483648'' is not a valid integer value");
        EXPECT_STREQ(e.ClassName(), "EConvertError");
    }
}

TEST(ResourceOrder, NamedFirstThenNumbersCaseInsensitiveNames) {
    test::TListModule m;
    // Each comparison puts both items in a module of their own, and the result is reduced to its
    // sign.
    auto order = [&](const std::u16string& ta, const std::u16string& na, const std::u16string& tb,
                     const std::u16string& nb) {
        test::TListModule pair;
        TResourceDetails* a = pair.Add(ta, na, 0);
        TResourceDetails* b = pair.Add(tb, nb, 0);
        const std::int32_t r = ResourceOrder(*a, *b);
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    };
    EXPECT_EQ(order(u"ZZZ", u"1", u"1", u"1"), -1);     // any named type before type 1
    EXPECT_EQ(order(u"2", u"1", u"10", u"1"), -1);      // numbers, not texts
    EXPECT_EQ(order(u"abc", u"1", u"ABC", u"1"), 0);    // letter case ignored
    EXPECT_EQ(order(u"Zed", u"1", u"_x", u"1"), -1);    // underscore after the letters
    EXPECT_EQ(order(u"AB", u"1", u"ABC", u"1"), -1);    // prefix first
    EXPECT_EQ(order(u"16", u"NAME", u"16", u"1"), -1);  // names compared when types are equal
    // Numeric names compare by value, so 3 and 03 are equal.
    EXPECT_EQ(order(u"16", u"3", u"16", u"03"), 0);
}

TEST(ModuleDirty, ItemAndModuleFlagsClearOnMarkClean) {
    test::TListModule m;
    TResourceDetails* item = m.Add(u"1", u"1", 0);
    EXPECT_FALSE(m.GetDirty());
    item->SetResourceName(u"2");
    EXPECT_TRUE(m.GetDirty());
    m.MarkClean();
    EXPECT_FALSE(m.GetDirty());
    EXPECT_FALSE(item->Dirty());
    // Deleting an item marks the module dirty again after MarkClean.
    m.DeleteResource(0);
    EXPECT_TRUE(m.GetDirty());
    EXPECT_EQ(m.ResourceCount(), 0);
}

TEST(StreamingDefaults, BaseModuleDoesNotStream) {
    TResourceModule base;
    TMemoryStream s;
    try {
        base.SaveToStream(s);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Module doesn't support streaming");
    }
    // Loading fails the same way; only the exception type is checked here.
    EXPECT_THROW(base.LoadFromStream(s), Exception);
}

// ---- saving to files ----

class SaveToFileTest : public test::TScratchFolderTest {};

TEST_F(SaveToFileTest, KeepsThePreviousFileAsBackupAndReplacesItOnTheNextSave) {
    const fs::path target = dir / "app.exe";
    Write(target, "old content");
    ::chmod(target.c_str(), 0750);

    test::TListModule m;
    m.Add(u"1", u"1", 0)->SetResourceName(u"2");
    m.payload = {'n', 'e', 'w'};
    // Renaming the item first gives the save some dirty state to clear.
    m.SaveToFile(U(target));
    EXPECT_EQ(Read(target), "new");
    EXPECT_EQ(Read(dir / "app.~exe"), "old content");
    EXPECT_FALSE(m.GetDirty());
    // The replacement file keeps the target's 0750 mode.
    EXPECT_EQ((fs::status(target).permissions() & fs::perms::all), fs::perms(0750));

    m.payload = {'t', 'w', 'o'};
    m.SaveToFile(U(target));
    EXPECT_EQ(Read(target), "two");
    // The second save overwrites the backup with the previous content rather than adding a second
    // backup.
    EXPECT_EQ(Read(dir / "app.~exe"), "new");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"app.exe", "app.~exe"}));
}

TEST_F(SaveToFileTest, WithoutBackupOnlyTheTargetRemains) {
    const fs::path target = dir / "app.exe";
    Write(target, "old");
    test::TListModule m;
    m.Add(u"1", u"1", 0)->SetResourceName(u"2");
    m.payload = {'n'};
    // With backups off, the old content is not kept anywhere.
    m.SetKeepBackup(false);
    m.SaveToFile(U(target));
    EXPECT_EQ(Read(target), "n");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"app.exe"}));
    EXPECT_FALSE(m.GetDirty());
}

TEST_F(SaveToFileTest, AFailedWriteLeavesTheOldFileAndNothingElse) {
    const fs::path target = dir / "app.exe";
    const std::string original(100000, 'o');
    Write(target, original);
    test::TListModule m;
    TResourceDetails* item = m.Add(u"1", u"1", 0);
    item->SetResourceName(u"2");
    m.payload.assign(200000, 'n');
    // Failure points: before any byte, after one byte, at 64 KiB, and one byte short of the
    // 200000-byte payload. Each must leave the 100000-byte original intact with no other entry in
    // the folder.
    for (long failAfter : {0L, 1L, 65536L, 199999L}) {
        m.failAfter = failAfter;
        EXPECT_THROW(m.SaveToFile(U(target)), EWriteError);
        EXPECT_EQ(Read(target), original);
        EXPECT_EQ(Entries(), (std::vector<std::string>{"app.exe"}));
        EXPECT_TRUE(m.GetDirty());  // a failed save leaves the flags as they were
    }
}

TEST_F(SaveToFileTest, LoadFromFileReportsAMissingFile) {
    test::TListModule m;
    const fs::path missing = dir / "nothing.exe";
    try {
        m.LoadFromFile(U(missing));
        FAIL() << "no failure";
    } catch (const EFOpenError& e) {
        // The message quotes the path and ends with the system's error text.
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + missing.string() + "\". No such file or directory");
        EXPECT_STREQ(e.ClassName(), "EFOpenError");
    }
}

TEST_F(SaveToFileTest, PathsThatAreNotUtf8NameTheRightFile) {
    // The path goes through U(); load and save must both reach the same byte-named file, and its
    // backup must keep that name.
    const fs::path target = dir / std::string("caf\xE9.exe");  // Latin-1 byte, not UTF-8
    Write(target, "old");
    test::TListModule m;
    m.LoadFromFile(U(target));
    EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), "old");
    m.payload = {'n'};
    m.SaveToFile(U(target));
    EXPECT_EQ(Read(target), "n");
    EXPECT_EQ(Read(dir / std::string("caf\xE9.~exe")), "old");
}

}  // namespace
}  // namespace sw
