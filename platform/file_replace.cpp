#include "platform/file_replace.h"

#include <memory>
#include <optional>
#include <random>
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

// Temporary files are named ".<target name>.sw<process id>-<random>.tmp".
std::u16string TemporaryPrefix(const std::u16string& target) {
    std::u16string prefix(1, u'.');
    prefix += ExtractFileName(target);
    prefix += u".sw";
    return prefix;
}
constexpr std::u16string_view kTemporarySuffix = u".tmp";

// Removes the temporary files that replaces of this target left behind when
// they were killed: the process named in the file name has ended and nobody
// holds the file's lock. Files of replaces still running are left alone.
void RemoveStaleTemporaries(const std::u16string& target) {
    const std::u16string dir = ExtractFilePath(target);
    const std::u16string prefix = TemporaryPrefix(target);
    for (const std::u16string& name : DirectoryEntries(dir, prefix)) {
        if (name.size() <= prefix.size() + kTemporarySuffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(kTemporarySuffix))
            continue;
        const std::u16string_view middle = std::u16string_view(name).substr(
            prefix.size(), name.size() - prefix.size() - kTemporarySuffix.size());
        const auto dash = middle.find(u'-');
        if (dash == std::u16string_view::npos || dash > 9 || !AllDecimalDigits(middle.substr(0, dash)) ||
            !AllDecimalDigits(middle.substr(dash + 1)))
            continue;
        const long pid = std::stol(ToUtf8(middle.substr(0, dash)));
        if (pid == CurrentProcessId() || ProcessRuns(pid)) continue;
        DeleteFileIfUnlocked(dir + name);
    }
}

// A fresh name beside the target for the new content; created exclusively so
// that nothing already there is ever overwritten.
std::unique_ptr<TFileStream> CreateTemporaryBeside(const std::u16string& target, unsigned permissions,
                                                   std::u16string& tempName) {
    std::random_device seed;
    std::mt19937 random(seed());
    const std::u16string start =
        ExtractFilePath(target) + TemporaryPrefix(target) + DecimalText(CurrentProcessId()) + u"-";
    for (int attempt = 0;; ++attempt) {
        const auto draw = static_cast<std::int64_t>(random() % 1000000000u);
        tempName = start + DecimalText(draw) + std::u16string(kTemporarySuffix);
        try {
            return std::make_unique<TFileStream>(tempName, FileMode::CreateExclusive, permissions);
        } catch (const EFCreateError& e) {
            if (attempt >= 100 || !PathExists(tempName)) {
                // Report the target, not the temporary name: keep the system's reason.
                const std::string message = e.what();
                const auto cut = message.rfind("\". ");
                const std::string reason = cut == std::string::npos ? message : message.substr(cut + 3);
                throw EFCreateError(FormatMessage("Cannot create file \"%s\". %s", {ToUtf8(target), reason}));
            }
        }
    }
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
    RemoveStaleTemporaries(target);
    std::u16string tempName;
    std::unique_ptr<TFileStream> file = CreateTemporaryBeside(target, permissions, tempName);
    // Removes the temporary file unless it has been moved into place.
    TScopeGuard removeTemporary([&tempName] { DeleteFile(tempName); });
    const TFileLock tempLock(tempName);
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
