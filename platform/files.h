// File-system operations on UTF-16 paths. Each returns whether it succeeded;
// LastErrorText gives the system's text for the most recent failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sw {

// True when a file that is not a directory exists at the path.
bool FileExists(const std::u16string& path);
bool DirectoryExists(const std::u16string& path);
// True when anything (file, directory, link) exists at the path.
bool PathExists(const std::u16string& path);

bool DeleteFile(const std::u16string& path);
// Renames, atomically replacing an existing file at the new name.
bool RenameFile(const std::u16string& from, const std::u16string& to);
// Gives an existing file a second name; fails when the new name exists.
bool LinkFile(const std::u16string& existing, const std::u16string& newName);
// Copies a file's bytes to a new file (which must not exist) and forces them
// to the disk.
bool CopyFileDurably(const std::u16string& from, const std::u16string& to);

// Permission bits of an existing file.
std::optional<unsigned> FilePermissions(const std::u16string& path);
bool SetFilePermissions(const std::u16string& path, unsigned permissions);

// Owner and group of an existing file.
struct TFileOwner {
    unsigned User = 0;
    unsigned Group = 0;
};
std::optional<TFileOwner> FileOwner(const std::u16string& path);
// Gives an open file (a system handle) that owner and group as far as the
// process may: when it may not give the owner, it gives the group alone;
// being refused (not permitted, or an id the system cannot map) is no
// failure. False only on another failure.
bool ChangeOwnerWherePermitted(int handle, const TFileOwner& owner);

// What shows that a file changed: its size and the time it was last written
// (in the system's own units).
struct TFileStamp {
    std::uint64_t Size = 0;
    std::int64_t Modified = 0;
    friend bool operator==(const TFileStamp&, const TFileStamp&) = default;
};
// The stamp of the file a path leads to (links followed); none when it
// cannot be read.
std::optional<TFileStamp> FileStampOf(const std::u16string& path);

// The path of the file that a chain of symbolic links starting at the path
// ends at; the path itself when it is no link or names nothing. A link's
// relative target is taken from the link's own directory. None (with the
// system's reason) when a link cannot be read or the chain is too long
// (a loop).
std::optional<std::u16string> ResolveSymbolicLinks(const std::u16string& path);

// Forces the directory entry changes of the directory holding the path to disk.
bool SyncDirectoryOf(const std::u16string& path);

// The names in a directory (not "." and "..") that start with the prefix;
// empty when it cannot be read. Names are compared as the system holds them,
// so that a large directory costs no conversion of the names left out.
std::vector<std::u16string> DirectoryEntries(const std::u16string& dir, const std::u16string& prefix = {});

// An exclusive advisory lock on a file, held while the object lives (the
// system drops it when the process ends, however it ends). Taking it does
// not wait: Held() tells whether it was got.
class TFileLock {
public:
    explicit TFileLock(const std::u16string& path);
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;
    bool Held() const { return fHandle >= 0; }
    // Whether the lock is held and path still names the file locked: another
    // process may have renamed or removed that name, or put another file
    // under it, between the opening and the locking.
    bool Names(const std::u16string& path) const;

private:
    int fHandle = -1;
};

// Deletes a regular file nobody holds a TFileLock on, holding that lock
// while it does; false when it is locked, is not a regular file, was
// replaced meanwhile, or cannot be deleted.
bool DeleteFileIfUnlocked(const std::u16string& path);

// The path of this process's program file; none when the system does not
// tell it.
std::optional<std::u16string> ExecutablePath();

// This process's id, and whether a process with the id runs.
long CurrentProcessId();
bool ProcessRuns(long pid);

// The system's text for the last failed file operation of this thread.
std::string LastErrorText();

// The path without its directory part.
std::u16string ExtractFileName(const std::u16string& path);
// The directory part including its final separator, or empty.
std::u16string ExtractFilePath(const std::u16string& path);

}  // namespace sw
