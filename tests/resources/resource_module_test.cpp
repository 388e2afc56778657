#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/unicode.h"
#include "resources/resource_ids.h"
#include "resources/resource_module.h"
#include "test_module.h"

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
    EXPECT_EQ(m.FindResource(u"16", u"1", 0x40C), neutral);
    EXPECT_EQ(m.FindResource(u"ICON", u"APP", 0x407), nullptr);  // another language exists, no neutral one
    EXPECT_EQ(m.FindResource(u"icon", u"APP", 0x409), nullptr);  // case-sensitive
    EXPECT_EQ(m.FindResource(u"ICON", u"app", 0x409), nullptr);
}

TEST(GetUniqueResourceName, OneAboveTheHighestNumericName) {
    test::TListModule m;
    EXPECT_EQ(m.GetUniqueResourceName(u"3"), u"1");
    m.Add(u"3", u"NAMED", 0);
    EXPECT_EQ(m.GetUniqueResourceName(u"3"), u"1");
    m.Add(u"3", u"3", 0);
    m.Add(u"3", u"10", 0);
    m.Add(u"4", u"99", 0);
    EXPECT_EQ(m.GetUniqueResourceName(u"3"), u"11");
    m.Add(u"5", u"007", 0);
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
        NumericResourceId(u"2147483648");
        FAIL() << "no failure";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "''2147483648'' is not a valid integer value");
        EXPECT_STREQ(e.ClassName(), "EConvertError");
    }
}

TEST(ResourceOrder, NamedFirstThenNumbersCaseInsensitiveNames) {
    test::TListModule m;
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
    m.DeleteResource(0);
    EXPECT_TRUE(m.GetDirty());
    EXPECT_EQ(m.ResourceCount(), 0);
}

// Only the last path component counts: a dot in a directory is no extension dot.
TEST(BackupFileName, ReplacesTheLastDotOfTheFileName) {
    const struct {
        std::u16string path;
        std::u16string backup;
    } cases[] = {
        {u"app.exe", u"app.~exe"},
        {u"a.b.dll", u"a.b.~dll"},
        {u"app", u"app.~"},
        {u"/tmp/app", u"/tmp/app.~"},
        {u"./app", u"./app.~"},
        {u"../app", u"../app.~"},
        {u"my.dir/app", u"my.dir/app.~"},
        {u"/x.y/my.dir/app.exe", u"/x.y/my.dir/app.~exe"},
        {u".hidden", u".~hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(BackupFileName(c.path), c.backup) << ToUtf8(c.path);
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
    EXPECT_THROW(base.LoadFromStream(s), Exception);
}

// ---- saving to files ----

class SaveToFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sw-save-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    static std::u16string U(const fs::path& p) { return Utf16FromNative(p.string()); }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

TEST_F(SaveToFileTest, KeepsThePreviousFileAsBackupAndReplacesItOnTheNextSave) {
    const fs::path target = dir / "app.exe";
    Write(target, "old content");
    ::chmod(target.c_str(), 0750);

    test::TListModule m;
    m.Add(u"1", u"1", 0)->SetResourceName(u"2");
    m.payload = {'n', 'e', 'w'};
    m.SaveToFile(U(target));
    EXPECT_EQ(Read(target), "new");
    EXPECT_EQ(Read(dir / "app.~exe"), "old content");
    EXPECT_FALSE(m.GetDirty());
    EXPECT_EQ((fs::status(target).permissions() & fs::perms::all), fs::perms(0750));

    m.payload = {'t', 'w', 'o'};
    m.SaveToFile(U(target));
    EXPECT_EQ(Read(target), "two");
    EXPECT_EQ(Read(dir / "app.~exe"), "new");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"app.exe", "app.~exe"}));
}

TEST_F(SaveToFileTest, ANewTargetGetsNoBackup) {
    test::TListModule m;
    m.payload = {'x'};
    m.SaveToFile(U(dir / "fresh"));
    EXPECT_EQ(Read(dir / "fresh"), "x");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"fresh"}));
}

TEST_F(SaveToFileTest, TheBackupLiesBesideTheTargetWhateverTheDirectoryIsCalled) {
    const struct {
        std::string target;  // relative to the test folder
        std::string backup;
    } cases[] = {
        {"./app", "app.~"},
        {"my.dir/app", "my.dir/app.~"},
        {"my.dir/./app.exe", "my.dir/app.~exe"},
    };
    fs::create_directory(dir / "my.dir");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Write(dir / c.target, "old");
        test::TListModule m;
        m.payload = {'n'};
        m.SaveToFile(U(dir.string() + "/" + c.target));
        EXPECT_EQ(Read(dir / c.target), "n");
        EXPECT_EQ(Read(dir / c.backup), "old");
        fs::remove(dir / c.backup);
    }
    EXPECT_EQ(Entries(), (std::vector<std::string>{"app", "my.dir"}));
    EXPECT_FALSE(fs::exists(dir / "my.~dir"));
}

// A symbolic link stays a link; the file at the end of the chain is stamped,
// with its temporary file and backup beside it.
TEST_F(SaveToFileTest, ALinkStaysALinkAndTheFileItLeadsToIsReplaced) {
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "links");
    const fs::path file = dir / "real" / "app.exe";
    Write(file, "old");
    ::chmod(file.c_str(), 0751);
    fs::create_symlink("../real/app.exe", dir / "links" / "second");  // relative to the link's folder
    fs::create_symlink("links/second", dir / "first");                 // a chain
    fs::create_symlink(file, dir / "absolute");

    test::TListModule m;
    m.payload = {'n'};
    m.SaveToFile(U(dir / "first"));
    EXPECT_EQ(Read(file), "n");
    EXPECT_EQ(Read(dir / "real" / "app.~exe"), "old");
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms(0751));
    EXPECT_EQ(fs::read_symlink(dir / "first"), "links/second");
    EXPECT_EQ(fs::read_symlink(dir / "links" / "second"), "../real/app.exe");

    m.payload = {'t'};
    m.SaveToFile(U(dir / "absolute"));
    EXPECT_EQ(Read(file), "t");
    EXPECT_EQ(Read(dir / "real" / "app.~exe"), "n");
    EXPECT_TRUE(fs::is_symlink(dir / "absolute"));
    // Nothing was left beside the links.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"absolute", "first", "links", "real"}));
    std::vector<std::string> linkFolder;
    for (const auto& e : fs::directory_iterator(dir / "links")) linkFolder.push_back(e.path().filename().string());
    EXPECT_EQ(linkFolder, std::vector<std::string>{"second"});
    std::vector<std::string> realFolder;
    for (const auto& e : fs::directory_iterator(dir / "real")) realFolder.push_back(e.path().filename().string());
    std::sort(realFolder.begin(), realFolder.end());
    EXPECT_EQ(realFolder, (std::vector<std::string>{"app.exe", "app.~exe"}));
}

TEST_F(SaveToFileTest, ALoopOfLinksFailsAndChangesNothing) {
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    test::TListModule m;
    m.payload = {'n'};
    try {
        m.SaveToFile(U(dir / "a"));
        FAIL() << "no failure";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot create file \"" + (dir / "a").string() + "\". Too many levels of symbolic links");
    }
    EXPECT_EQ(Entries(), (std::vector<std::string>{"a", "b"}));
}

// The new file keeps the old one's owner and group, and its permission bits
// (set-id bits included, which a change of owner may clear). Changing the
// owner needs root; the tests run as root in CI.
TEST_F(SaveToFileTest, TheNewFileKeepsTheOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
    const fs::path target = dir / "app.exe";
    Write(target, "old");
    ASSERT_EQ(::chown(target.c_str(), 12345, 23456), 0);
    ASSERT_EQ(::chmod(target.c_str(), 06754), 0);

    test::TListModule m;
    m.payload = {'n'};
    m.SaveToFile(U(target));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    EXPECT_EQ(st.st_mode & 07777, 06754u);
    ASSERT_EQ(::stat((dir / "app.~exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(Read(target), "n");
}

// A process that may not give the owner still saves: the new file is then
// its own. Run in a child that has given up root.
TEST_F(SaveToFileTest, AnOwnerThatMayNotBeKeptIsNoFailure) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner and to drop to another user";
    constexpr unsigned kNobody = 65534;
    const fs::path target = dir / "app.exe";
    Write(target, "old");
    ASSERT_EQ(::chown(target.c_str(), 12345, 23456), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 3;
        if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
            try {
                test::TListModule m;
                m.payload = {'n'};
                m.SaveToFile(U(target));
                code = 0;
            } catch (...) {
                code = 1;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(Read(target), "n");
    EXPECT_EQ(Read(dir / "app.~exe"), "old");
}

TEST_F(SaveToFileTest, AFailedWriteLeavesTheOldFileAndNothingElse) {
    const fs::path target = dir / "app.exe";
    const std::string original(100000, 'o');
    Write(target, original);
    test::TListModule m;
    TResourceDetails* item = m.Add(u"1", u"1", 0);
    item->SetResourceName(u"2");
    m.payload.assign(200000, 'n');
    for (long failAfter : {0L, 1L, 65536L, 199999L}) {
        m.failAfter = failAfter;
        EXPECT_THROW(m.SaveToFile(U(target)), EWriteError);
        EXPECT_EQ(Read(target), original);
        EXPECT_EQ(Entries(), (std::vector<std::string>{"app.exe"}));
        EXPECT_TRUE(m.GetDirty());  // a failed save leaves the flags as they were
    }
}

// A killed save leaves its temporary file; the next save of the same target
// removes those whose process has ended and whose lock nobody holds, and
// nothing else.
TEST_F(SaveToFileTest, RemovesTemporaryFilesThatKilledSavesOfTheTargetLeft) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);

    const fs::path target = dir / "app.exe";
    Write(target, "old");
    const std::vector<std::string> stale = {".app.exe.sw" + dead + "-123.tmp", ".app.exe.sw" + dead + "-9.tmp"};
    const std::vector<std::string> kept = {
        ".app.exe.sw1-77.tmp",                 // process 1 still runs
        ".app.exe.sw" + dead + "-5.tmp",       // locked below: a save still using it
        ".other.exe.sw" + dead + "-1.tmp",     // another target's
        ".app.exe.sw" + dead + ".tmp",         // not named as a save names it
        ".app.exe.sw" + dead + "-12x.tmp",
    };
    for (const auto& name : stale) Write(dir / name, "left");
    for (const auto& name : kept) Write(dir / name, "keep");
    fs::create_directory(dir / (".app.exe.sw" + dead + "-4.tmp"));  // not a file
    const TFileLock inUse(U(dir / kept[1]));
    ASSERT_TRUE(inUse.Held());

    test::TListModule m;
    m.payload = {'n'};
    m.SaveToFile(U(target));
    EXPECT_EQ(Read(target), "n");
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".app.exe.sw" + dead + "-4.tmp", "app.exe", "app.~exe"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(), expected);
}

TEST_F(SaveToFileTest, RefusesBeforeTouchingTheTargetWhenNoBackupCanBeMade) {
    const fs::path target = dir / "app.exe";
    Write(target, "old");
    fs::create_directory(dir / "app.~exe");
    test::TListModule m;
    m.payload = {'n'};
    try {
        m.SaveToFile(U(target));
        FAIL() << "no failure";
    } catch (const EFCreateError& e) {
        EXPECT_NE(std::string(e.what()).find("app.~exe"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"app.exe", "app.~exe"}));
}

TEST_F(SaveToFileTest, UncreatableTargetFailsWithTheTargetName) {
    test::TListModule m;
    m.payload = {'n'};
    const fs::path target = dir / "missing" / "app.exe";
    try {
        m.SaveToFile(U(target));
        FAIL() << "no failure";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + target.string() + "\". ", 0), 0u)
            << e.what();
    }
}

TEST_F(SaveToFileTest, LoadFromFileReportsAMissingFile) {
    test::TListModule m;
    const fs::path missing = dir / "nothing.exe";
    try {
        m.LoadFromFile(U(missing));
        FAIL() << "no failure";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + missing.string() + "\". No such file or directory");
        EXPECT_STREQ(e.ClassName(), "EFOpenError");
    }
}

TEST_F(SaveToFileTest, PathsThatAreNotUtf8NameTheRightFile) {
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
