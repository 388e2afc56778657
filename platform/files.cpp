/*
 * POSIX implementations of the UTF-16 path operations: each converts the path to the native
 * encoding, makes the system call, and on failure records errno in a per-thread slot that
 * LastErrorText reports. Locks are flock locks on a read-only descriptor, released when that
 * descriptor closes or the process ends. CopyFileDurably and SyncDirectoryOf call fsync before
 * they report success, so the data and the directory entries are on the disk.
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
#include <vector>

#include "platform/unicode.h"

namespace sw {
namespace {

// Per thread, so one thread's failure never replaces another's reason; it is set only by Fail and
// by the restore in CopyFileDurably.
thread_local int gLastError = 0;

// Returns false so that it can end a "call == 0 || Fail()" expression.
bool Fail() {
    gLastError = errno;
    return false;
}

std::string Native(const std::u16string& path) { return NativeFromUtf16(path); }

// Loops because write may take fewer bytes than asked and an interrupted call is retried; any
// other error returns false with errno left for the caller's Fail.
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
    // stat follows symbolic links, so a link to a file counts, while a dangling link does not.
    return ::stat(Native(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::u16string& path) {
    struct stat st {};
    return ::stat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::u16string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link still counts as something at the
    // path.
    return ::lstat(Native(path).c_str(), &st) == 0;
}

bool DeleteFile(const std::u16string& path) {
    return ::unlink(Native(path).c_str()) == 0 || Fail();
}

bool RenameFile(const std::u16string& from, const std::u16string& to) {
    return ::rename(Native(from).c_str(), Native(to).c_str()) == 0 || Fail();
}

std::vector<std::u16string> DirectoryEntries(const std::u16string& dir) {
    std::vector<std::u16string> names;
    // An empty directory part stands for the current directory, and a directory that cannot be
    // opened gives an empty list.
    DIR* d = ::opendir(Native(dir.empty() ? u"." : dir).c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(Utf16FromNative(name));
    }
    ::closedir(d);
    return names;
}

TFileLock::TFileLock(const std::u16string& path) {
    // O_NOFOLLOW makes a symbolic link at the path fail to open, and LOCK_NB makes a lock held
    // elsewhere fail at once; either way fHandle ends negative and Held is false.
    fHandle = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fHandle >= 0 && ::flock(fHandle, LOCK_EX | LOCK_NB) != 0) {
        ::close(fHandle);
        fHandle = -1;
    }
}

TFileLock::~TFileLock() {
    // Closing the descriptor is what releases the flock lock.
    if (fHandle >= 0) ::close(fHandle);
}

bool DeleteFileIfUnlocked(const std::u16string& path) {
    // The lock is taken first, so a file anyone else holds locked is left alone.
    const TFileLock lock(path);
    if (!lock.Held()) return false;
    struct stat st {};
    // lstat confirms a regular file, so a link or directory under the name is never unlinked.
    if (::lstat(Native(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::unlink(Native(path).c_str()) == 0 || Fail();
}

long CurrentProcessId() { return static_cast<long>(::getpid()); }

bool ProcessRuns(long pid) {
    if (pid <= 0) return false;
    // Signal 0 only tests that the process exists; EPERM means it exists but belongs to another
    // user. A pid of zero or less is refused, because kill would then address process groups.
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
    // O_EXCL refuses an existing destination, and the copy gets the source's permission bits.
    const int out = ::open(Native(to).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        Fail();
        ::close(in);
        return false;
    }
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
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
    // A close error counts too, since a write error held back by the system may first show there.
    if (ok && ::fsync(out) != 0) ok = Fail();
    if (::close(out) != 0 && ok) ok = Fail();
    ::close(in);
    // A failed copy removes the partial destination, and the reason reported stays that of the
    // step that failed.
    if (!ok) {
        const int saved = gLastError;
        ::unlink(Native(to).c_str());
        gLastError = saved;
    }
    return ok;
}

std::optional<unsigned> FilePermissions(const std::u16string& path) {
    struct stat st {};
    // stat follows links, so these are the bits of the file a link leads to, set-id and sticky
    // bits included.
    if (::stat(Native(path).c_str(), &st) != 0) {
        Fail();
        return std::nullopt;
    }
    return static_cast<unsigned>(st.st_mode & 07777);
}

bool SetFilePermissions(const std::u16string& path, unsigned permissions) {
    return ::chmod(Native(path).c_str(), static_cast<mode_t>(permissions)) == 0 || Fail();
}

bool SyncDirectoryOf(const std::u16string& path) {
    const std::u16string dir = ExtractFilePath(path);
    // An empty directory part means the file is in the current directory.
    const std::string native = dir.empty() ? std::string(".") : Native(dir);
    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail();
    const bool ok = ::fsync(fd) == 0 || Fail();
    ::close(fd);
    return ok;
}

std::string LastErrorText() { return std::strerror(gLastError); }

std::u16string ExtractFileName(const std::u16string& path) {
    // Only '/' separates components: "a/b.txt" gives "b.txt", and "a/b/" gives an empty name.
    const auto slash = path.find_last_of(u"/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string ExtractFilePath(const std::u16string& path) {
    const auto slash = path.find_last_of(u"/");
    // The trailing '/' is kept, so the path part followed by the file name gives back the whole
    // path.
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

}  // namespace sw
