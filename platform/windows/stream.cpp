/*
 * Windows implementation of two platform streams: a page-aligned buffer from VirtualAlloc whose
 * leading pages can be decommitted as the caller moves past them, and a file stream over a Win32
 * handle kept as an int. TPageBuffer tracks the reservation base (fData), the lowest
 * still-committed address (fMapped) and the committed byte count (fMappedSize). ReleaseBefore only
 * moves fMapped forward, and the destructor frees from the base. TFileStream opens the file in its
 * constructor and throws on failure. Reads and writes take at most 1 GiB per call, and Close sets
 * fHandle to -1 so the destructor does not close the handle again.
 */
#include "platform/stream.h"

#include <algorithm>
#include <limits>
#include <new>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/unicode.h"
#include "platform/windows/win32.h"

namespace sw {

// ---- TPageBuffer ----

namespace {

std::size_t PageSize() {
    // The page size is read once, on the first call; function-local static initialisation is
    // thread-safe.
    static const std::size_t size = [] {
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return size;
}

}  // namespace

TPageBuffer::TPageBuffer(std::size_t size) : fSize(size) {
    // A zero size returns before anything is reserved or committed.
    if (size == 0) return;
    const std::size_t page = PageSize();
    // Guards the round-up below against wrapping: with size at most SIZE_MAX - page, size + page -
    // 1 still fits.
    if (size > std::numeric_limits<std::size_t>::max() - page) throw std::bad_alloc();
    // Rounds up to whole pages, e.g. 5000 bytes with 4096-byte pages commits 8192, while fSize
    // keeps the requested 5000.
    fMappedSize = (size + page - 1) / page * page;
    void* p = ::VirtualAlloc(nullptr, fMappedSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) throw std::bad_alloc();
    fData = static_cast<std::uint8_t*>(p);
    fMapped = fData;
}

TPageBuffer::~TPageBuffer() {
    // The whole reservation goes back at once, from its base.
    if (fData != nullptr) ::VirtualFree(fData, 0, MEM_RELEASE);
}

void TPageBuffer::ReleaseBefore(std::size_t offset) {
    const std::size_t page = PageSize();
    // Clamps the offset to fSize and rounds it down to a page boundary, so a page is decommitted
    // only when every byte in it lies before offset; e.g. offset 9000 with 4096-byte pages keeps
    // from byte 8192 on.
    std::uint8_t* keep = fData + std::min(offset, fSize) / page * page;
    // Nothing happens when the boundary has not passed the current committed start, so repeated or
    // smaller offsets are harmless.
    if (keep <= fMapped) return;
    const auto count = static_cast<std::size_t>(keep - fMapped);
    // The pages are given back but stay reserved (released with the rest in
    // the destructor). Only a failure to give them back is possible; they
    // then stay held.
    if (!::VirtualFree(fMapped, count, MEM_DECOMMIT)) return;
    // The committed range shrinks only after a successful decommit, so fMapped and fMappedSize
    // match what the system still holds.
    fMapped = keep;
    fMappedSize -= count;
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::u16string& path, FileMode mode, unsigned /*permissions*/) : fPath(path) {
    // Reading shares the file fully. A file being written is shared for
    // reading (a lock on it is taken through a second, reading handle) and
    // for deletion (a failed save removes its temporary file while the
    // stream is still open; it goes when the stream closes), not for writing.
    DWORD access = GENERIC_READ;
    // The defaults serve OpenRead: read access, full sharing and a file that must already exist.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case FileMode::OpenRead: break;
        case FileMode::Create:
            access = GENERIC_READ | GENERIC_WRITE;
            share = FILE_SHARE_READ | FILE_SHARE_DELETE;
            // CREATE_ALWAYS truncates an existing file or makes a new one; CREATE_NEW below fails
            // when the file already exists.
            disposition = CREATE_ALWAYS;
            break;
        case FileMode::CreateExclusive:
            access = GENERIC_READ | GENERIC_WRITE;
            share = FILE_SHARE_READ | FILE_SHARE_DELETE;
            disposition = CREATE_NEW;
            break;
    }
    const std::wstring wide = win32::Wide(path);
    HANDLE h = ::CreateFileW(wide.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The error code is taken at once, before DirectoryExists or any other call can overwrite the
    // thread's last error.
    DWORD error = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    // Opening a directory for reading fails with ERROR_ACCESS_DENIED, so for OpenRead that code is
    // replaced with ERROR_DIRECTORY and the message names the real cause.
    if (h == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED && mode == FileMode::OpenRead &&
        DirectoryExists(path)) {
        error = ERROR_DIRECTORY;
    }
    if (h == INVALID_HANDLE_VALUE) {
        const std::string reason = win32::ErrorText(error);
        if (mode == FileMode::OpenRead) {
            throw EFOpenError(FormatMessage("Cannot open file \"%s\". %s", {ToUtf8(path), reason}));
        }
        throw EFCreateError(FormatMessage("Cannot create file \"%s\". %s", {ToUtf8(path), reason}));
    }
    fHandle = win32::HandleToInt(h);
}

TFileStream::~TFileStream() {
    if (fHandle >= 0) ::CloseHandle(win32::IntToHandle(fHandle));
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
    if (fHandle < 0 || count == 0) return 0;
    // ReadFile takes a DWORD count, so one call reads at most 1 GiB and the caller must loop for
    // more; a failed call returns 0, like the end of the file.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    DWORD done = 0;
    if (!::ReadFile(win32::IntToHandle(fHandle), buffer, chunk, &done, nullptr)) return 0;
    return done;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
    if (fHandle < 0 || count == 0) return 0;
    // The same 1 GiB cap as Read applies; a short count leaves the rest for the caller to write,
    // and a failure returns 0.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(win32::IntToHandle(fHandle), buffer, chunk, &done, nullptr)) return 0;
    return done;
}

std::uint64_t TFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    DWORD method = FILE_BEGIN;
    if (origin == SeekOrigin::Current) method = FILE_CURRENT;
    if (origin == SeekOrigin::End) method = FILE_END;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER result{};
    // A closed stream raises the same error as a failed move; on success the result is the new
    // absolute position.
    if (fHandle < 0 || !::SetFilePointerEx(win32::IntToHandle(fHandle), distance, &result, method)) {
        throw EStreamError("Stream seek error");
    }
    return static_cast<std::uint64_t>(result.QuadPart);
}

std::uint64_t TFileStream::Size() {
    LARGE_INTEGER size{};
    if (fHandle < 0 || !::GetFileSizeEx(win32::IntToHandle(fHandle), &size)) throw EStreamError("Stream size error");
    return static_cast<std::uint64_t>(size.QuadPart);
}

void TFileStream::Flush() {
    if (fHandle >= 0 && !::FlushFileBuffers(win32::IntToHandle(fHandle))) {
        throw EWriteError(
            FormatMessage("Cannot write file \"%s\". %s", {ToUtf8(fPath), win32::ErrorText(::GetLastError())}));
    }
}

void TFileStream::ChangeOwner(const TFileOwner& owner) {
    if (fHandle < 0 || !ChangeOwnerWherePermitted(fHandle, owner)) {
        throw EWriteError(FormatMessage("Cannot write file \"%s\". %s", {ToUtf8(fPath), LastErrorText()}));
    }
}

TFileStamp TFileStream::Stamp() const {
    const std::optional<TFileStamp> stamp =
        fHandle < 0 ? std::nullopt : win32::StampOfHandle(win32::IntToHandle(fHandle));
    // A closed stream and a stamp the system does not give raise the same EStreamError.
    if (!stamp) throw EStreamError("Stream size error");
    return *stamp;
}

bool TFileStream::IsAt(const std::u16string& path) const {
    return fHandle >= 0 && win32::HandleIsAt(win32::IntToHandle(fHandle), path);
}

void TFileStream::Close() {
    if (fHandle < 0) return;
    // fHandle is cleared before CloseHandle, so even when closing fails and throws, the destructor
    // will not close the handle a second time.
    const int handle = fHandle;
    fHandle = -1;
    if (!::CloseHandle(win32::IntToHandle(handle))) {
        throw EWriteError(
            FormatMessage("Cannot write file \"%s\". %s", {ToUtf8(fPath), win32::ErrorText(::GetLastError())}));
    }
}

}  // namespace sw
