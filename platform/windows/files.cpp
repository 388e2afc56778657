#include "platform/files.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/win32.h"

namespace sw {

namespace win32 {

std::string ErrorText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string message;
    if (n > 0 && text != nullptr) message = FromWide(std::wstring_view(text, n));
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r' || message.back() == u' ')) {
        message.pop_back();
    }
    if (message.empty()) return "System error " + std::to_string(code);
    std::string utf8(static_cast<std::size_t>(
                         ::WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(message.data()),
                                               static_cast<int>(message.size()), nullptr, 0, nullptr, nullptr)),
                     '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(message.data()),
                          static_cast<int>(message.size()), utf8.data(), static_cast<int>(utf8.size()), nullptr,
                          nullptr);
    return utf8;
}

std::optional<TFileStamp> StampOfHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
    return TFileStamp{(std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                                info.ftLastWriteTime.dwLowDateTime)};
}

}  // namespace win32

namespace {

thread_local DWORD gLastError = ERROR_SUCCESS;

bool Fail() {
    gLastError = ::GetLastError();
    return false;
}

using win32::Wide;

DWORD Attributes(const std::u16string& path) { return ::GetFileAttributesW(Wide(path).c_str()); }

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/' || c == u':'; }

// Opens a handle for the file itself (a link is not followed) with the given
// access, sharing everything.
HANDLE OpenShared(const std::u16string& path, DWORD access, DWORD flags = 0) {
    return ::CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

namespace win32 {

bool HandleIsAt(HANDLE h, const std::u16string& path) {
    BY_HANDLE_FILE_INFORMATION open{};
    if (!::GetFileInformationByHandle(h, &open)) return Fail();
    const HANDLE named = OpenShared(path, FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT);
    if (named == INVALID_HANDLE_VALUE) return Fail();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = ::GetFileInformationByHandle(named, &info) != 0 || Fail();
    ::CloseHandle(named);
    return read && open.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
           open.nFileIndexHigh == info.nFileIndexHigh && open.nFileIndexLow == info.nFileIndexLow;
}

}  // namespace win32

bool FileExists(const std::u16string& path) {
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::u16string& path) {
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool PathExists(const std::u16string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool DeleteFile(const std::u16string& path) { return ::DeleteFileW(Wide(path).c_str()) || Fail(); }

bool RenameFile(const std::u16string& from, const std::u16string& to) {
    // Atomic on NTFS; the write-through flag returns only once the new entry
    // is on the disk.
    return ::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
           Fail();
}

bool LinkFile(const std::u16string& existing, const std::u16string& newName) {
    return ::CreateHardLinkW(Wide(newName).c_str(), Wide(existing).c_str(), nullptr) || Fail();
}

bool CopyFileDurably(const std::u16string& from, const std::u16string& to) {
    if (!::CopyFileW(Wide(from).c_str(), Wide(to).c_str(), TRUE)) return Fail();
    const HANDLE h = ::CreateFileW(Wide(to).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = h != INVALID_HANDLE_VALUE || Fail();
    if (ok && !::FlushFileBuffers(h)) ok = Fail();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!ok) {
        const DWORD saved = gLastError;
        ::DeleteFileW(Wide(to).c_str());
        gLastError = saved;
    }
    return ok;
}

// Windows has no permission bits: the read-only attribute stands for the
// missing write bits.
std::optional<unsigned> FilePermissions(const std::u16string& path) {
    const DWORD a = Attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES) {
        Fail();
        return std::nullopt;
    }
    return (a & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u;
}

bool SetFilePermissions(const std::u16string& path, unsigned permissions) {
    const DWORD a = Attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES) return Fail();
    const DWORD wanted = (permissions & 0222u) == 0 ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~FILE_ATTRIBUTE_READONLY);
    if (wanted == a) return true;
    return ::SetFileAttributesW(Wide(path).c_str(), wanted) || Fail();
}

// Owners are security descriptors on Windows, kept by the replace itself
// (the file that takes the target's place inherits the folder's); there is
// no numeric owner to carry.
std::optional<TFileOwner> FileOwner(const std::u16string& /*path*/) { return std::nullopt; }

std::optional<TFileStamp> FileStampOf(const std::u16string& path) {
    // The handle leads through links to the file itself.
    const HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Fail();
        return std::nullopt;
    }
    const std::optional<TFileStamp> stamp = win32::StampOfHandle(h);
    if (!stamp) Fail();
    ::CloseHandle(h);
    return stamp;
}

bool ChangeOwnerWherePermitted(int /*handle*/, const TFileOwner& /*owner*/) { return true; }

std::optional<std::u16string> ResolveSymbolicLinks(const std::u16string& path) {
    const DWORD a = Attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
    // The system follows the whole chain when it opens the path.
    const HANDLE h = OpenShared(path, 0);
    if (h == INVALID_HANDLE_VALUE) {
        Fail();
        return std::nullopt;
    }
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    }
    const bool ok = n > 0 && n < buffer.size();
    if (!ok) Fail();
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    std::u16string final = win32::FromWide(std::wstring_view(buffer.data(), n));
    // "\\?\C:\dir\file" -> "C:\dir\file"; "\\?\UNC\server\share" -> "\\server\share".
    if (final.starts_with(u"\\\\?\\UNC\\")) {
        final = u"\\" + final.substr(7);
    } else if (final.starts_with(u"\\\\?\\")) {
        final = final.substr(4);
    }
    return final;
}

// The replace's rename writes through (see RenameFile): nothing is left to force.
bool SyncDirectoryOf(const std::u16string& /*path*/) { return true; }

std::vector<std::u16string> DirectoryEntries(const std::u16string& dir, const std::u16string& prefix) {
    std::vector<std::u16string> names;
    std::u16string pattern = dir.empty() ? u"." : dir;
    if (!IsSeparator(pattern.back())) pattern += u'\\';
    pattern += u'*';
    // Every name is matched here rather than by a pattern, since the system's
    // patterns also match short (8.3) names.
    const std::wstring start = Wide(prefix);
    WIN32_FIND_DATAW entry{};
    const HANDLE find = ::FindFirstFileW(Wide(pattern).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name.starts_with(start) && name != L"." && name != L"..")
            names.push_back(win32::FromWide(entry.cFileName));
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return names;
}

namespace {

// The lock is a byte range far beyond any real file's end, so that it
// hinders no read or write of the file's content.
constexpr DWORD kLockOffsetHigh = 0x40000000;

}  // namespace

TFileLock::TFileLock(const std::u16string& path) {
    // Opened sharing everything, so that the writer keeps writing and the
    // file can still be renamed or deleted while the lock is held.
    const HANDLE h = OpenShared(path, GENERIC_READ, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return;
    OVERLAPPED where{};
    where.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        ::CloseHandle(h);
        return;
    }
    fHandle = win32::HandleToInt(h);
}

TFileLock::~TFileLock() {
    // Closing the handle drops the lock.
    if (fHandle >= 0) ::CloseHandle(win32::IntToHandle(fHandle));
}

bool TFileLock::Names(const std::u16string& path) const {
    return fHandle >= 0 && win32::HandleIsAt(win32::IntToHandle(fHandle), path);
}

bool DeleteFileIfUnlocked(const std::u16string& path) {
    const TFileLock lock(path);
    if (!lock.Names(path)) return false;
    const DWORD a = Attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES ||
        (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return false;
    }
    // A file some other program holds open without sharing deletion is in
    // use: DeleteFileW refuses it, and it stays.
    return ::DeleteFileW(Wide(path).c_str()) || Fail();
}

std::optional<std::u16string> ExecutablePath() {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) return win32::FromWide(std::wstring_view(buffer.data(), n));
        if (buffer.size() > 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

long CurrentProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

bool ProcessRuns(long pid) {
    if (pid <= 0) return false;
    const HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // A process that exists but may not be opened runs.
    if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    const bool runs = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return runs;
}

std::string LastErrorText() { return win32::ErrorText(gLastError); }

std::u16string ExtractFileName(const std::u16string& path) {
    std::size_t start = path.size();
    while (start > 0 && !IsSeparator(path[start - 1])) --start;
    return path.substr(start);
}

std::u16string ExtractFilePath(const std::u16string& path) {
    std::size_t end = path.size();
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

}  // namespace sw
