#include "platform/file_replace.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/numbers.h"
#include "platform/scope_guard.h"
#include "platform/unicode.h"

namespace sw {

std::u16string BackupFileName(const std::u16string& FileName) {
    // Only the file's own name counts: a dot in a directory name is no
    // extension dot.
    const std::u16string dir = ExtractFilePath(FileName);
    const std::u16string name = ExtractFileName(FileName);
    const auto dot = name.find_last_of(u'.');
    if (dot == std::u16string::npos) return FileName + u".~";
    return dir + name.substr(0, dot) + u".~" + name.substr(dot + 1);
}

namespace {

// The new content is written beside the target under one of a few fixed
// names, ".<target name>.sw<slot>.tmp", slot 0 to kSlots - 1, so that the
// names a replace may have left are found without reading the directory.
// A replace holds the lock (TFileLock) of the file under its name from just
// after creating it until it has been renamed over the target or deleted,
// and touches a name only while it holds the lock of the file that name
// holds: a name whose file nobody has locked was left by a replace that was
// killed.
constexpr int kSlots = 8;

std::u16string SlotName(const std::u16string& target, int slot) {
    std::u16string name = ExtractFilePath(target);
    name += u'.';
    name += ExtractFileName(target);
    name += u".sw";
    name += DecimalText(slot);
    name += u".tmp";
    return name;
}

// Report the target, not the temporary name: keep the system's reason.
[[noreturn]] void RefuseCreate(const std::u16string& target, const EFCreateError& e) {
    const std::string message = e.what();
    const auto cut = message.rfind("\". ");
    const std::string reason = cut == std::string::npos ? message : message.substr(cut + 3);
    throw EFCreateError(FormatMessage("Cannot create file \"%s\". %s", {ToUtf8(target), reason}));
}

// Removes the temporary files that killed replaces of this target left
// under the other names; files of replaces still running are locked and
// stay.
void RemoveStaleTemporaries(const std::u16string& target, const std::u16string& own) {
    for (int slot = 0; slot < kSlots; ++slot) {
        const std::u16string name = SlotName(target, slot);
        if (name != own && FileExists(name)) DeleteFileIfUnlocked(name);
    }
}

// A new, empty file under a free name beside the target, and its lock. A
// name whose file was left behind is freed first; a name in use by another
// replace is passed over. Created exclusively, so that nothing already
// there is ever overwritten.
std::unique_ptr<TFileStream> CreateTemporaryBeside(const std::u16string& target, unsigned permissions,
                                                   std::u16string& tempName, std::unique_ptr<TFileLock>& lock) {
    for (int slot = 0; slot < kSlots; ++slot) {
        tempName = SlotName(target, slot);
        // A few tries each: the name may change hands between the steps.
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::unique_ptr<TFileStream> file;
            try {
                file = std::make_unique<TFileStream>(tempName, FileMode::CreateExclusive, permissions);
            } catch (const EFCreateError& e) {
                if (!PathExists(tempName)) RefuseCreate(target, e);
                if (DeleteFileIfUnlocked(tempName)) continue;  // left behind: freed
                break;                                          // in use: the next name
            }
            lock = std::make_unique<TFileLock>(tempName);
            // The lock must be on this replace's own file. Before it was
            // locked, another replace may have taken the new file for one
            // left behind and removed it, and may have put a file of its own
            // under the name: then the lock is on that file or not held.
            if (lock->Names(tempName) && file->IsAt(tempName)) return file;
            lock.reset();
        }
    }
    throw EFCreateError(FormatMessage("Cannot create file \"%s\". %s other saves of it are running",
                                      {ToUtf8(target), std::to_string(kSlots)}));
}

// Gives the backup name a copy of the target's content while the target
// stays where it is: a second link where the file system allows it,
// otherwise a durable copy.
void MakeBackup(const std::u16string& target, const std::u16string& backup) {
    if (FileExists(backup)) DeleteFile(backup);
    if (PathExists(backup)) {
        throw EFCreateError(FormatMessage("Cannot create backup file \"%s\". %s",
                                          {ToUtf8(backup), "A directory or other non-file of that name exists"}));
    }
    if (LinkFile(target, backup)) return;
    if (CopyFileDurably(target, backup)) return;
    throw EFCreateError(FormatMessage("Cannot create backup file \"%s\". %s", {ToUtf8(backup), LastErrorText()}));
}

}  // namespace

void ReplaceFileSafely(const std::u16string& FileName, const std::function<void(TStream&)>& write,
                       bool keepBackup, const std::function<void()>& beforeReplace) {
    // A symbolic link stays a link: the file it leads to is the one replaced,
    // with the temporary file and the backup beside it.
    const std::optional<std::u16string> resolved = ResolveSymbolicLinks(FileName);
    if (!resolved) {
        throw EFCreateError(FormatMessage("Cannot create file \"%s\". %s", {ToUtf8(FileName), LastErrorText()}));
    }
    const std::u16string& target = *resolved;
    const std::u16string backup = BackupFileName(target);
    const bool replacing = FileExists(target);
    if (!replacing && PathExists(target)) {
        throw EFCreateError(FormatMessage("Cannot create file \"%s\". %s", {ToUtf8(target), "Is a directory"}));
    }
    const unsigned permissions = replacing ? FilePermissions(target).value_or(0666u) : 0666u;
    const std::optional<TFileOwner> owner = replacing ? FileOwner(target) : std::nullopt;

    // 1. The new content, complete and on the disk, under a temporary name,
    // locked until it has replaced the target so that no other replace takes
    // it for one left behind. It gets the target's owner and group where the
    // process may give them, then the target's permission bits (a change of
    // owner may clear set-id bits).
    std::u16string tempName;
    std::unique_ptr<TFileLock> tempLock;
    std::unique_ptr<TFileStream> file = CreateTemporaryBeside(target, permissions, tempName, tempLock);
    // Removes the temporary file unless it has been moved into place; the
    // lock, declared before, is held until then.
    TScopeGuard removeTemporary([&tempName] { DeleteFile(tempName); });
    RemoveStaleTemporaries(target, tempName);
    if (owner) file->ChangeOwner(*owner);
    if (replacing) SetFilePermissions(tempName, permissions);
    write(*file);
    file->Flush();
    file->Close();
    if (beforeReplace) beforeReplace();

    // 2. The previous content under the backup name; the target is untouched.
    bool backupMade = false;
    if (replacing && keepBackup) {
        MakeBackup(target, backup);
        backupMade = true;
    }

    // 3. The new file replaces the target in one step.
    if (!RenameFile(tempName, target)) {
        const std::string reason = LastErrorText();
        if (backupMade) DeleteFile(backup);
        throw EFCreateError(FormatMessage("Cannot create file \"%s\". %s", {ToUtf8(target), reason}));
    }
    removeTemporary.Dismiss();
    SyncDirectoryOf(target);
}

}  // namespace sw
