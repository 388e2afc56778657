#include "platform/file_replace.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/unicode.h"
#include "tests/platform/scratch_folder.h"

namespace sw {
namespace {

namespace fs = std::filesystem;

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

class ReplaceFileTest : public test::TScratchFolderTest {
protected:
    // Replaces the file at path with content.
    static void Replace(const fs::path& path, const std::string& content, bool keepBackup = true) {
        ReplaceFileSafely(
            U(path), [&](TStream& s) { s.WriteBuffer(content.data(), content.size()); }, keepBackup);
    }
};

TEST_F(ReplaceFileTest, ANewTargetGetsNoBackup) {
    Replace(dir / "fresh", "x");
    EXPECT_EQ(Read(dir / "fresh"), "x");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"fresh"}));
}

TEST_F(ReplaceFileTest, WithoutBackupThePreviousFileIsNotKept) {
    const fs::path target = dir / "app.exe";
    Write(target, "old");
    Replace(target, "n", false);
    EXPECT_EQ(Read(target), "n");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"app.exe"}));
}

TEST_F(ReplaceFileTest, TheBackupLiesBesideTheTargetWhateverTheDirectoryIsCalled) {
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
        Replace(dir.string() + "/" + c.target, "n");
        EXPECT_EQ(Read(dir / c.target), "n");
        EXPECT_EQ(Read(dir / c.backup), "old");
        fs::remove(dir / c.backup);
    }
    EXPECT_EQ(Entries(), (std::vector<std::string>{"app", "my.dir"}));
    EXPECT_FALSE(fs::exists(dir / "my.~dir"));
}

// A symbolic link stays a link; the file at the end of the chain is replaced,
// with its temporary file and backup beside it.
TEST_F(ReplaceFileTest, ALinkStaysALinkAndTheFileItLeadsToIsReplaced) {
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "links");
    const fs::path file = dir / "real" / "app.exe";
    Write(file, "old");
    ::chmod(file.c_str(), 0751);
    fs::create_symlink("../real/app.exe", dir / "links" / "second");  // relative to the link's folder
    fs::create_symlink("links/second", dir / "first");                 // a chain
    fs::create_symlink(file, dir / "absolute");

    Replace(dir / "first", "n");
    EXPECT_EQ(Read(file), "n");
    EXPECT_EQ(Read(dir / "real" / "app.~exe"), "old");
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms(0751));
    EXPECT_EQ(fs::read_symlink(dir / "first"), "links/second");
    EXPECT_EQ(fs::read_symlink(dir / "links" / "second"), "../real/app.exe");

    Replace(dir / "absolute", "t");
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

TEST_F(ReplaceFileTest, ALoopOfLinksFailsAndChangesNothing) {
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    try {
        Replace(dir / "a", "n");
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
TEST_F(ReplaceFileTest, TheNewFileKeepsTheOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
    const fs::path target = dir / "app.exe";
    Write(target, "old");
    ASSERT_EQ(::chown(target.c_str(), 12345, 23456), 0);
    ASSERT_EQ(::chmod(target.c_str(), 06754), 0);

    Replace(target, "n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    EXPECT_EQ(st.st_mode & 07777, 06754u);
    ASSERT_EQ(::stat((dir / "app.~exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(Read(target), "n");
}

// A process that may not give the owner still replaces: the new file is then
// its own. Run in a child that has given up root.
TEST_F(ReplaceFileTest, AnOwnerThatMayNotBeKeptIsNoFailure) {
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
                Replace(target, "n");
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

// A killed replace leaves its temporary file under one of the fixed names;
// the next replace of the same target reuses the first free name, removes
// the others that nobody holds locked, and touches nothing else. Names in
// use by running replaces (locked) are passed over and stay.
TEST_F(ReplaceFileTest, ReusesOrRemovesTemporaryFilesThatKilledSavesOfTheTargetLeft) {
    const fs::path target = dir / "app.exe";
    Write(target, "old");
    const std::vector<std::string> stale = {".app.exe.sw0.tmp", ".app.exe.sw2.tmp", ".app.exe.sw7.tmp"};
    const std::vector<std::string> kept = {
        ".app.exe.sw1.tmp",     // locked below: a save still using it
        ".other.exe.sw3.tmp",   // another target's
        ".app.exe.sw8.tmp",     // not a name a save uses
        ".app.exe.sw12-5.tmp",
    };
    for (const auto& name : stale) Write(dir / name, "left");
    for (const auto& name : kept) Write(dir / name, "keep");
    fs::create_directory(dir / ".app.exe.sw4.tmp");  // not a file
    const TFileLock inUse(U(dir / kept[0]));
    ASSERT_TRUE(inUse.Held());

    Replace(target, "n");
    EXPECT_EQ(Read(target), "n");
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".app.exe.sw4.tmp", "app.exe", "app.~exe"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(), expected);
    EXPECT_EQ(Read(dir / kept[0]), "keep");
}

// While other replaces hold names, the next free one is taken; with every
// name held the replace is refused, and the target stays as it was.
TEST_F(ReplaceFileTest, TakesTheFirstFreeNameAndRefusesWhenEveryNameIsInUse) {
    const fs::path target = dir / "app.exe";
    Write(target, "old");
    std::vector<std::unique_ptr<TFileLock>> held;
    for (int slot = 0; slot < 8; ++slot) {
        const fs::path name = dir / (".app.exe.sw" + std::to_string(slot) + ".tmp");
        if (slot == 5) continue;
        Write(name, "busy");
        held.push_back(std::make_unique<TFileLock>(U(name)));
        ASSERT_TRUE(held.back()->Held());
    }
    std::string seen;
    ReplaceFileSafely(
        U(target), [](TStream& out) { out.WriteBuffer("n", 1); }, false,
        [&] { seen = Read(dir / ".app.exe.sw5.tmp"); });
    EXPECT_EQ(seen, "n");  // written under the one free name
    EXPECT_EQ(Read(target), "n");

    Write(dir / ".app.exe.sw5.tmp", "busy");
    held.push_back(std::make_unique<TFileLock>(U(dir / ".app.exe.sw5.tmp")));
    try {
        Replace(target, "x");
        FAIL() << "no failure";
    } catch (const EFCreateError& e) {
        EXPECT_NE(std::string(e.what()).find("8 other saves of it are running"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Read(target), "n");
    EXPECT_EQ(Entries().size(), 9u);  // the target and the eight names in use
}

// What a replace checks before it keeps its new file: the lock it took by
// name is on that file. Another replace may have removed the new file (as one
// left behind) and put its own under the name before the lock was taken.
TEST_F(ReplaceFileTest, ALockTakenByNameIsOnTheStreamsFileOnlyWhileTheNameStillNamesIt) {
    const fs::path name = dir / ".app.exe.sw0.tmp";
    TFileStream own(U(name), FileMode::CreateExclusive);
    {
        const TFileLock lock(U(name));
        EXPECT_TRUE(lock.Names(U(name)) && own.IsAt(U(name)));
    }
    fs::remove(name);
    Write(name, "another replace's file");
    const TFileLock lock(U(name));
    EXPECT_TRUE(lock.Names(U(name)));
    EXPECT_FALSE(own.IsAt(U(name)));
    EXPECT_FALSE(own.IsAt(U(dir / "missing")));
}

// Saves of one target running at once each take a name of their own: the
// target is at every moment some save's complete content, and no temporary
// file is left. (Threads take the locks against each other as processes do.)
TEST_F(ReplaceFileTest, SavesRunningAtOnceNeverMixTheirFiles) {
    const fs::path target = dir / "app.exe";
    constexpr std::size_t kSize = 64 * 1024;
    Write(target, std::string(kSize, 'a'));
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    int mixed = 0;
    std::thread reader([&] {
        while (!done) {
            const std::string now = Read(target);
            if (now.size() != kSize || now.find_first_not_of(now[0]) != std::string::npos) ++mixed;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([&, t] {
            const std::string piece(kSize / 4, static_cast<char>('b' + t));
            for (int k = 0; k < 15; ++k) {
                try {
                    ReplaceFileSafely(
                        U(target),
                        [&](TStream& out) {
                            for (int i = 0; i < 4; ++i) out.WriteBuffer(piece.data(), piece.size());
                        },
                        false);
                } catch (const EFCreateError&) {
                    ++refused;  // every name was taken at that moment
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0) << "reads saw a mixed or short file";
    EXPECT_LT(refused.load(), 6 * 15);
    EXPECT_EQ(Entries(), std::vector<std::string>{"app.exe"});
}

TEST_F(ReplaceFileTest, RefusesBeforeTouchingTheTargetWhenNoBackupCanBeMade) {
    const fs::path target = dir / "app.exe";
    Write(target, "old");
    fs::create_directory(dir / "app.~exe");
    try {
        Replace(target, "n");
        FAIL() << "no failure";
    } catch (const EFCreateError& e) {
        EXPECT_NE(std::string(e.what()).find("app.~exe"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"app.exe", "app.~exe"}));
}

TEST_F(ReplaceFileTest, UncreatableTargetFailsWithTheTargetName) {
    const fs::path target = dir / "missing" / "app.exe";
    try {
        Replace(target, "n");
        FAIL() << "no failure";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + target.string() + "\". ", 0), 0u)
            << e.what();
    }
}

}  // namespace
}  // namespace sw
