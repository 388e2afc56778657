/*
 * POSIX file helpers that take UTF-16 paths and convert them to native strings. A system call that
 * fails records errno in the thread-local gLastError through Fail, and LastErrorText reads it back
 * later. Fail returns false, so a call can be written as "call == 0 || Fail()". The helpers test
 * whether paths exist, rename, delete, link and list files, take an exclusive advisory lock, copy
 * a file to disk durably, change owners and permissions, follow symbolic links and sync
 * directories.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/posix/stat_stamp.h"
#include "platform/unicode.h"

namespace sw {
namespace {

// Kept per thread, so a failure in one thread cannot replace the error text another thread is
// about to read.
thread_local int gLastError = 0;

bool Fail() {
    gLastError = errno;
    return false;
}

std::string Native(const std::u16string& path) { return NativeFromUtf16(path); }

// A write may take fewer bytes than asked or be interrupted by a signal; either way the loop goes
// on from where it stopped.
bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

bool FileExists(const std::u16string& path) {
    struct stat st {};
    return ::stat(Native(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::u16string& path) {
    struct stat st {};
    return ::stat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::u16string& path) {
    struct stat st {};
    // lstat is used so that a link whose target is missing still counts as an existing path.
    return ::lstat(Native(path).c_str(), &st) == 0;
}

bool DeleteFile(const std::u16string& path) {
    return ::unlink(Native(path).c_str()) == 0 || Fail();
}

bool RenameFile(const std::u16string& from, const std::u16string& to) {
    return ::rename(Native(from).c_str(), Native(to).c_str()) == 0 || Fail();
}

std::vector<std::u16string> DirectoryEntries(const std::u16string& dir, const std::u16string& prefix) {
    std::vector<std::u16string> names;
    // An empty dir means the current directory.
    DIR* d = ::opendir(Native(dir.empty() ? u"." : dir).c_str());
    if (d == nullptr) return names;
    const std::string start = Native(prefix);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        // An empty prefix matches every name; "." and ".." are always left out.
        if (name.starts_with(start) && name != "." && name != "..") names.push_back(Utf16FromNative(name));
    }
    ::closedir(d);
    return names;
}

TFileLock::TFileLock(const std::u16string& path) {
    // O_NOFOLLOW makes the open fail when the last part of path is a link. LOCK_NB makes the lock
    // fail at once when someone else holds it. Either failure leaves fHandle at -1.
    fHandle = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fHandle >= 0 && ::flock(fHandle, LOCK_EX | LOCK_NB) != 0) {
        ::close(fHandle);
        fHandle = -1;
    }
}

TFileLock::~TFileLock() {
    if (fHandle >= 0) ::close(fHandle);
}

// This is false when the lock was not taken (handle -1), or when path now names another file.
bool TFileLock::Names(const std::u16string& path) const { return DescriptorIsAt(fHandle, path); }

bool DeleteFileIfUnlocked(const std::u16string& path) {
    const TFileLock lock(path);
    // The file at path may have been replaced after it was opened; deleting it then would remove a
    // file that is not locked.
    if (!lock.Names(path)) return false;
    struct stat st {};
    if (::lstat(Native(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::unlink(Native(path).c_str()) == 0 || Fail();
}

std::optional<std::u16string> ExecutablePath() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // When n fills the whole buffer the target may be cut short, so that counts as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    return Utf16FromNative(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

long CurrentProcessId() { return static_cast<long>(::getpid()); }

bool ProcessRuns(long pid) {
    if (pid <= 0) return false;
    // Signal 0 only checks that the process exists. EPERM means it exists but belongs to someone
    // else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool LinkFile(const std::u16string& existing, const std::u16string& newName) {
    return ::link(Native(existing).c_str(), Native(newName).c_str()) == 0 || Fail();
}

bool CopyFileDurably(const std::u16string& from, const std::u16string& to) {
    const int in = ::open(Native(from).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail();
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        Fail();
        ::close(in);
        return false;
    }
    // O_EXCL makes the copy fail rather than overwrite an existing file, so the unlink on failure
    // removes only a file this call created.
    const int out = ::open(Native(to).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        Fail();
        ::close(in);
        return false;
    }
    // The copy keeps the owner where it may, then the exact permission bits
    // (a change of owner may clear set-id bits; the creation mask cut some).
    bool ok = ChangeOwnerWherePermitted(out, {static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid)});
    if (ok && ::fchmod(out, st.st_mode & 07777) != 0) ok = Fail();
    std::vector<char> buffer(1 << 20);
    while (ok) {
        const ssize_t r = ::read(in, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = Fail();
            break;
        }
        if (r == 0) break;
        if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(r))) {
            ok = Fail();
            break;
        }
    }
    // The data reaches the disk before the call reports success; a failed close is still reported.
    if (ok && ::fsync(out) != 0) ok = Fail();
    if (::close(out) != 0 && ok) ok = Fail();
    ::close(in);
    if (!ok) {
        // The unlink of the partial copy must not change the error that is reported.
        const int saved = gLastError;
        ::unlink(Native(to).c_str());
        gLastError = saved;
    }
    return ok;
}

std::optional<unsigned> FilePermissions(const std::u16string& path) {
    struct stat st {};
    if (::stat(Native(path).c_str(), &st) != 0) {
        Fail();
        return std::nullopt;
    }
    return static_cast<unsigned>(st.st_mode & 07777);
}

bool SetFilePermissions(const std::u16string& path, unsigned permissions) {
    return ::chmod(Native(path).c_str(), static_cast<mode_t>(permissions)) == 0 || Fail();
}

std::optional<TFileStamp> FileStampOf(const std::u16string& path) {
    struct stat st {};
    if (::stat(Native(path).c_str(), &st) != 0) {
        Fail();
        return std::nullopt;
    }
    return StampOfStat(st);
}

std::optional<TFileOwner> FileOwner(const std::u16string& path) {
    struct stat st {};
    if (::stat(Native(path).c_str(), &st) != 0) {
        Fail();
        return std::nullopt;
    }
    return TFileOwner{static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid)};
}

bool ChangeOwnerWherePermitted(int handle, const TFileOwner& owner) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return Fail();
    const auto user = static_cast<uid_t>(owner.User);
    const auto group = static_cast<gid_t>(owner.Group);
    // If the owner already matches, no call is needed, and none can be refused.
    if (st.st_uid == user && st.st_gid == group) return true;
    const auto refused = [] { return errno == EPERM || errno == EINVAL; };
    if (::fchown(handle, user, group) == 0) return true;
    if (!refused()) return Fail();
    // When a full change is refused (EPERM or EINVAL), the group alone is tried, and -1 leaves the
    // user as it is. If that is refused too, the owner stays as it is and this still counts as
    // success. Any other error fails.
    if (st.st_gid == group || ::fchown(handle, static_cast<uid_t>(-1), group) == 0) return true;
    return refused() || Fail();
}

std::optional<std::u16string> ResolveSymbolicLinks(const std::u16string& path) {
    // The limit the system itself applies when it follows links.
    constexpr int kMaxLinks = 40;
    std::u16string current = path;
    for (int followed = 0;; ++followed) {
        struct stat st {};
        const std::string native = Native(current);
        // A path that cannot be read with lstat, or that is not a link, is returned as it is.
        if (::lstat(native.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        if (followed == kMaxLinks) {
            errno = ELOOP;
            Fail();
            return std::nullopt;
        }
        // A link's st_size is the length of its target; 256 more bytes are added in case the link
        // is replaced meanwhile.
        std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256);
        for (;;) {
            const ssize_t n = ::readlink(native.c_str(), buffer.data(), buffer.size());
            if (n < 0) {
                Fail();
                return std::nullopt;
            }
            if (static_cast<std::size_t>(n) < buffer.size()) {
                buffer.resize(static_cast<std::size_t>(n));
                break;
            }
            buffer.resize(buffer.size() * 2);  // the link grew since lstat
        }
        const std::u16string target = Utf16FromNative(std::string_view(buffer.data(), buffer.size()));
        // A relative target is read from the link's directory: "/a/b" pointing to "c" gives
        // "/a/c".
        current = !target.empty() && target.front() == u'/' ? target : ExtractFilePath(current) + target;
    }
}

// Syncing the directory makes a file created or renamed in it survive a crash.
bool SyncDirectoryOf(const std::u16string& path) {
    const std::u16string dir = ExtractFilePath(path);
    // A path with no slash lies in the current directory.
    const std::string native = dir.empty() ? std::string(".") : Native(dir);
    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail();
    const bool ok = ::fsync(fd) == 0 || Fail();
    ::close(fd);
    return ok;
}

std::string LastErrorText() { return std::strerror(gLastError); }

std::u16string ExtractFileName(const std::u16string& path) {
    // Only '/' separates parts. For "a/b.txt" the name is "b.txt" and the path is "a/", with the
    // slash kept; for "a/" the name is empty.
    const auto slash = path.find_last_of(u"/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string ExtractFilePath(const std::u16string& path) {
    const auto slash = path.find_last_of(u"/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

}  // namespace sw
