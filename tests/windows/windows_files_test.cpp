// The platform layer's Windows side: UTF-16 paths, the crash-safe replace
// with its backup, and the removal of left-behind temporary files under the
// sharing rules of Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pe/rsrc/pe_resource_module.h"
#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/numbers.h"
#include "platform/stream.h"
#include "platform/unicode.h"
#include "platform/windows/win32.h"

namespace sw {
namespace {

using win32::Wide;

// A fresh folder with a non-ASCII name in the temporary folder.
class WindowsFiles : public ::testing::Test {
protected:
    // The folder name mixes non-ASCII characters with the process id and the tick count, so
    // repeated or parallel runs get distinct folders and every path the tests build goes through
    // UTF-16. CreateDirectoryW fails if the folder already exists, and that stops the test. The
    // trailing backslash lets tests append bare file names.
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_GT(::GetTempPathW(MAX_PATH + 1, temp), 0u);
        dir = win32::FromWide(temp) + u"sw-\u00FC\u65E5-" + DecimalText(CurrentProcessId()) + u"-" +
              DecimalText(static_cast<std::int64_t>(::GetTickCount())) + u"\\";
        ASSERT_TRUE(::CreateDirectoryW(Wide(dir).c_str(), nullptr));
    }
    // Attributes are reset first because DeleteFileW refuses a read-only file. RemoveDirectoryW
    // succeeds only once every entry is gone, and its result is ignored.
    void TearDown() override {
        for (const std::u16string& name : DirectoryEntries(dir)) {
            ::SetFileAttributesW(Wide(dir + name).c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(Wide(dir + name).c_str());
        }
        ::RemoveDirectoryW(Wide(dir).c_str());
    }

    // The stream is closed before returning, so the file is no longer held open when a later step
    // reads, locks or replaces it.
    static void Write(const std::u16string& path, const std::string& bytes) {
        TFileStream file(path, FileMode::Create);
        file.WriteBuffer(bytes.data(), bytes.size());
        file.Close();
    }
    // The buffer is sized from the stream's length and filled in one read, so the whole file comes
    // back; an empty file gives an empty string.
    static std::string Read(const std::u16string& path) {
        TFileStream file(path, FileMode::OpenRead);
        std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
        file.ReadBuffer(bytes.data(), bytes.size());
        return bytes;
    }
    // Sorted so that tests can compare against a fixed vector, whatever order DirectoryEntries
    // returns.
    std::vector<std::u16string> Entries() const {
        std::vector<std::u16string> names = DirectoryEntries(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::u16string dir;
};

// The name holds a character outside the basic plane, so its UTF-16 form needs a surrogate pair.
TEST_F(WindowsFiles, PathsAreUtf16AndFailuresCarryTheSystemsReason) {
    const std::u16string path = dir + u"\u0416\u00E9 \U0001F600.exe";
    Write(path, "content");
    EXPECT_TRUE(FileExists(path));
    EXPECT_FALSE(DirectoryExists(path));
    EXPECT_EQ(Read(path), "content");
    EXPECT_EQ(Entries(), std::vector<std::u16string>{u"\u0416\u00E9 \U0001F600.exe"});
    // The same name through the system's own wide-character call.
    EXPECT_NE(::GetFileAttributesW(Wide(path).c_str()), INVALID_FILE_ATTRIBUTES);
    try {
        TFileStream missing(dir + u"missing.exe", FileMode::OpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("Cannot open file \"", 0), 0u) << message;
        EXPECT_NE(message.find("missing.exe\". "), std::string::npos) << message;
        // The message must go on past the closing quote, the full stop and the space, that is, the
        // system's reason must not be empty.
        EXPECT_GT(message.size(), message.find("\". ") + 3) << "no reason given: " << message;
    }
}

TEST_F(WindowsFiles, FileNamesSplitAtEitherSlashAndAtTheDrive) {
    struct Case {
        std::u16string path, name, folder, backup;
    };
    // The cases cover a backslash, a forward slash, a drive with no slash, a UNC path and a bare
    // name. The backup puts "~" after the last dot of the name alone: "C:/my.dir/app" ignores the
    // dot in the folder and becomes "app.~".
    const Case cases[] = {
        {u"C:\\dir\\app.exe", u"app.exe", u"C:\\dir\\", u"C:\\dir\\app.~exe"},
        {u"C:/my.dir/app", u"app", u"C:/my.dir/", u"C:/my.dir/app.~"},
        {u"C:app.dll", u"app.dll", u"C:", u"C:app.~dll"},
        {u"\\\\server\\share\\a.b.exe", u"a.b.exe", u"\\\\server\\share\\", u"\\\\server\\share\\a.b.~exe"},
        {u"app.exe", u"app.exe", u"", u"app.~exe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractFileName(c.path), c.name);
        EXPECT_EQ(ExtractFilePath(c.path), c.folder);
        EXPECT_EQ(BackupFileName(c.path), c.backup);
    }
}

TEST_F(WindowsFiles, ReplaceKeepsTheOldFileAsBackupAndLeavesNoTemporary) {
    const std::u16string target = dir + u"\u00E4pp.exe";
    Write(target, "old");
    // The callback receives the stream that becomes the target's new contents.
    ReplaceFileSafely(target, [](TStream& out) { out.WriteBuffer("new!", 4); });
    EXPECT_EQ(Read(target), "new!");
    EXPECT_EQ(Read(dir + u"\u00E4pp.~exe"), "old");
    // Only the target and its backup remain, so the temporary the new contents were written to is
    // gone.
    EXPECT_EQ(Entries(), (std::vector<std::u16string>{u"\u00E4pp.exe", u"\u00E4pp.~exe"}));

    // A failing write leaves the target, and an older backup, as they were.
    EXPECT_THROW(ReplaceFileSafely(target,
                                   [](TStream& out) {
                                       // Half the data is written before the callback throws, so
                                       // the partial temporary must be discarded.
                                       out.WriteBuffer("half", 4);
                                       throw EWriteError("disk full");
                                   }),
                 EWriteError);
    EXPECT_EQ(Read(target), "new!");
    EXPECT_EQ(Read(dir + u"\u00E4pp.~exe"), "old");
    // Two entries means the failed attempt left no temporary behind.
    EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(WindowsFiles, ReplaceFailsAndKeepsTheTargetWhileAnotherProgramHoldsItWithoutSharing) {
    const std::u16string target = dir + u"busy.exe";
    Write(target, "old");
    const HANDLE holder =
        ::CreateFileW(Wide(target).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_THROW(ReplaceFileSafely(target, [](TStream& out) { out.WriteBuffer("new", 3); }, false), EFCreateError);
    ::CloseHandle(holder);
    EXPECT_EQ(Read(target), "old");
    // Neither a backup nor a temporary is left after the refused replace.
    EXPECT_EQ(Entries(), std::vector<std::u16string>{u"busy.exe"});
}

TEST_F(WindowsFiles, OnlyTemporariesNobodyUsesAreRemoved) {
    const std::u16string target = dir + u"app.exe";
    Write(target, "old");
    // Under the names a save writes to: one left behind, one another
    // program holds open without sharing deletion, one a running save holds
    // locked; and another target's.
    const std::u16string stale = dir + u".app.exe.sw3.tmp";
    const std::u16string heldOpen = dir + u".app.exe.sw1.tmp";
    const std::u16string locked = dir + u".app.exe.sw0.tmp";
    const std::u16string otherTarget = dir + u".other.exe.sw2.tmp";
    // The four files differ only in their names and in who holds them.
    for (const auto& path : {stale, heldOpen, locked, otherTarget}) Write(path, "left behind");

    // Open in another program that does not share deletion: in use.
    const HANDLE holder = ::CreateFileW(Wide(heldOpen).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The lock stands for a save that is still running on that temporary.
    const TFileLock lock(locked);
    ASSERT_TRUE(lock.Held());
    EXPECT_FALSE(TFileLock(locked).Held());  // the lock excludes a second one

    // A successful replace of app.exe removes this target's stale temporaries as a side effect.
    ReplaceFileSafely(target, [](TStream& out) { out.WriteBuffer("new", 3); }, false);
    ::CloseHandle(holder);
    EXPECT_EQ(Read(target), "new");
    // Only the unheld temporary of this target is gone; the other three survive with their
    // content.
    EXPECT_FALSE(PathExists(stale));
    EXPECT_EQ(Read(heldOpen), "left behind");
    EXPECT_EQ(Read(locked), "left behind");
    EXPECT_EQ(Read(otherTarget), "left behind");
}

TEST_F(WindowsFiles, AnOverlayLeftInTheFileIsCopiedFromItAndTheFileItCameFromReplaced) {
    // hello.exe of the fixtures, which lie on the build machine (drive Z:
    // under wine), with 2 MiB after it, which a load leaves in the file.
    const std::string fixtures = STAMPWRIGHT_FIXTURES_DIR;
    // A fixtures path that starts with "/" is a POSIX path, so it gets the drive prefix before it
    // is used as a Windows path.
    std::string image = Read((fixtures.front() == '/' ? u"Z:" : u"") + Utf16FromNative(fixtures) + u"/hello.exe");
    std::uint32_t state = 7;
    // The loop appends 2 << 20 bytes, which is 2 MiB. Each byte is the top byte of a fixed
    // arithmetic sequence, so every run gets the same tail.
    for (std::size_t i = 0; i < (std::size_t{2} << 20); ++i) {
        state = state * 1103515245u + 12345u;
        image.push_back(static_cast<char>(state >> 24));
    }
    const std::u16string target = dir + u"app.exe";
    Write(target, image);

    // What the save writes with the whole image in memory.
    TMemoryStream reference;
    {
        TPEResourceModule whole;
        // The reference is built from a copy held wholly in memory, so nothing in it depends on
        // the file.
        TMemoryStream in(std::vector<std::uint8_t>(image.begin(), image.end()));
        whole.LoadFromStream(in);
        whole.SaveToStream(reference);
    }
    TPEResourceModule module;
    module.LoadFromFile(target);
    // A non-null SourceTail means the load left the trailing data in the file instead of reading
    // it into memory.
    ASSERT_NE(module.SourceTail(), nullptr);
    module.SaveToFile(target);
    EXPECT_TRUE(Read(target) == std::string(reference.Bytes().begin(), reference.Bytes().end()));
    // The backup must hold the original image with its full 2 MiB tail.
    EXPECT_TRUE(Read(dir + u"app.~exe") == image);

    // A file changed since it was read is refused, and left as it is.
    TPEResourceModule again;
    again.LoadFromFile(target);
    // The file grows by one byte after the load, so the tail recorded by the load no longer
    // matches the file.
    Write(target, image + "x");
    EXPECT_THROW(again.SaveToFile(target), EReadError);
    EXPECT_TRUE(Read(target) == image + "x");
    // The refused save left no temporary behind, and the backup from the first save is still
    // there.
    EXPECT_EQ(Entries(), (std::vector<std::u16string>{u"app.exe", u"app.~exe"}));
}

TEST_F(WindowsFiles, ProcessesAreToldApart) {
    EXPECT_TRUE(ProcessRuns(CurrentProcessId()));
    EXPECT_EQ(CurrentProcessId(), static_cast<long>(::GetCurrentProcessId()));
    // A process id this large is expected not to be running.
    EXPECT_FALSE(ProcessRuns(4294967));
    EXPECT_FALSE(ProcessRuns(0));
    const std::optional<std::u16string> self = ExecutablePath();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(ExtractFileName(*self), u"windows_unit_tests.exe");
}

TEST(WindowsCodePage, TheAnsiCodePageIsTheSystems) {
    EXPECT_EQ(GetACP(), static_cast<std::int32_t>(::GetACP()));
    // UTF-8 and UTF-16 are code pages too.
    EXPECT_EQ(WideToAnsi(u"\u00E9\u4E2D", 65001), "\xC3\xA9\xE4\xB8\xAD");
    EXPECT_EQ(AnsiToWide("\xC3\xA9\xE4\xB8\xAD", 65001), u"\u00E9\u4E2D");
    // Code page 1200 gives little-endian UTF-16, so the low byte 0x2D of U+4E2D comes before 0x4E.
    EXPECT_EQ(WideToAnsi(u"A\u4E2D", 1200), std::string("A\0\x2D\x4E", 4));
    EXPECT_EQ(AnsiToWide(std::string("A\0\x2D\x4E", 4), 1200), u"A\u4E2D");
}

}  // namespace
}  // namespace sw
