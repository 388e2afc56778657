#include "platform/stream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/posix/stat_stamp.h"
#include "platform/unicode.h"

namespace sw {

// ---- TPageBuffer ----

namespace {

// The large page size the system backs anonymous memory with where asked.
constexpr std::size_t kLargePage = std::size_t{2} << 20;
// The smallest block worth a large page of its own.
constexpr std::size_t kLargeFrom = std::size_t{256} << 10;

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

TPageBuffer::TPageBuffer(std::size_t size) : fSize(size) {
    if (size == 0) return;
    const std::size_t page = PageSize();
    if (size > std::numeric_limits<std::size_t>::max() - kLargePage - page) throw std::bad_alloc();
    // A block of kLargeFrom bytes or more is held in whole large pages,
    // starting on a large-page boundary, and the system is asked to back them
    // with large pages where it can: filling it then takes one fault per
    // large page rather than one per page, its last part included.
    const bool large = size >= kLargeFrom && kLargePage % page == 0;
    fUnit = large ? kLargePage : page;
    fMappedSize = (size + fUnit - 1) / fUnit * fUnit;
    const std::size_t reserved = large ? fMappedSize + kLargePage - page : fMappedSize;
    // Small pages are all mapped at once, since the read fills every one of
    // them: one call rather than a fault per page, which costs much more.
    const int populate = large ? 0 : MAP_POPULATE;
    void* p = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* first = static_cast<std::uint8_t*>(p);
    fMapped = first;
    if (large) {
        const auto address = reinterpret_cast<std::uintptr_t>(first);
        fMapped = first + ((kLargePage - address % kLargePage) % kLargePage);
        if (fMapped != first) ::munmap(first, static_cast<std::size_t>(fMapped - first));
        const std::size_t after = reserved - static_cast<std::size_t>(fMapped - first) - fMappedSize;
        if (after != 0) ::munmap(fMapped + fMappedSize, after);
#ifdef MADV_HUGEPAGE
        ::madvise(fMapped, fMappedSize, MADV_HUGEPAGE);
#endif
    }
    fData = fMapped;
}

TPageBuffer::~TPageBuffer() {
    if (fMappedSize != 0) ::munmap(fMapped, fMappedSize);
}

void TPageBuffer::ReleaseBefore(std::size_t offset) {
    // Only whole units: giving back part of a large page would split it.
    const std::uint8_t* keep = fData + std::min(offset, fSize) / fUnit * fUnit;
    if (keep <= fMapped) return;
    const auto count = static_cast<std::size_t>(keep - fMapped);
    // Only a failure to give pages back is possible here; they then stay held.
    if (::munmap(fMapped, count) != 0) return;
    fMapped += count;
    fMappedSize -= count;
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::u16string& path, FileMode mode, unsigned permissions)
    : fPath(path) {
    const std::string native = NativeFromUtf16(path);
    int flags = O_CLOEXEC;
    switch (mode) {
        case FileMode::OpenRead: flags |= O_RDONLY; break;
        case FileMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
        case FileMode::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    do {
        fHandle = ::open(native.c_str(), flags, static_cast<mode_t>(permissions));
    } while (fHandle < 0 && errno == EINTR);
    if (fHandle >= 0 && mode == FileMode::OpenRead) {
        struct stat st {};
        if (::fstat(fHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fHandle);
            fHandle = -1;
            errno = EISDIR;
        }
    }
    if (fHandle < 0) {
        const std::string reason = std::strerror(errno);
        if (mode == FileMode::OpenRead) {
            throw EFOpenError(FormatMessage("Cannot open file \"%s\". %s", {ToUtf8(path), reason}));
        }
        throw EFCreateError(FormatMessage("Cannot create file \"%s\". %s", {ToUtf8(path), reason}));
    }
}

TFileStream::~TFileStream() {
    if (fHandle >= 0) ::close(fHandle);
}

namespace {

// How much a stream writes before the system is asked to start putting it on
// the disk.
constexpr std::uint64_t kSendEvery = std::uint64_t{8} << 20;

// Asks the system to start writing the file's changed pages to the disk and
// returns at once. The disk then works while the program goes on writing,
// and reading back, and the fsync that makes the file durable has less left
// to wait for. Only a hint: a file system that does not take it loses nothing.
void StartWriteback(int handle) {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)handle;
#endif
}

}  // namespace

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
    if (fHandle < 0 || count == 0) return 0;
    // Reading back what was written: the disk may start on it meanwhile.
    if (fUnsentBytes != 0) {
        StartWriteback(fHandle);
        fUnsentBytes = 0;
    }
    for (;;) {
        const ssize_t n = ::read(fHandle, buffer, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
    if (fHandle < 0 || count == 0) return 0;
    for (;;) {
        const ssize_t n = ::write(fHandle, buffer, count);
        if (n >= 0) {
            fUnsentBytes += static_cast<std::uint64_t>(n);
            if (fUnsentBytes >= kSendEvery) {
                StartWriteback(fHandle);
                fUnsentBytes = 0;
            }
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) return 0;
    }
}

std::uint64_t TFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    int whence = SEEK_SET;
    if (origin == SeekOrigin::Current) whence = SEEK_CUR;
    if (origin == SeekOrigin::End) whence = SEEK_END;
    const off_t r = fHandle < 0 ? -1 : ::lseek(fHandle, static_cast<off_t>(offset), whence);
    if (r < 0) throw EStreamError("Stream seek error");
    return static_cast<std::uint64_t>(r);
}

std::uint64_t TFileStream::Size() {
    struct stat st {};
    if (fHandle < 0 || ::fstat(fHandle, &st) != 0) throw EStreamError("Stream size error");
    return static_cast<std::uint64_t>(st.st_size);
}

void TFileStream::Flush() {
    if (fHandle >= 0 && ::fsync(fHandle) != 0) {
        throw EWriteError(FormatMessage("Cannot write file \"%s\". %s", {ToUtf8(fPath), std::strerror(errno)}));
    }
}

void TFileStream::ChangeOwner(const TFileOwner& owner) {
    if (fHandle < 0 || !ChangeOwnerWherePermitted(fHandle, owner)) {
        throw EWriteError(FormatMessage("Cannot write file \"%s\". %s", {ToUtf8(fPath), LastErrorText()}));
    }
}

TFileStamp TFileStream::Stamp() const {
    struct stat st {};
    if (fHandle < 0 || ::fstat(fHandle, &st) != 0) throw EStreamError("Stream size error");
    return StampOfStat(st);
}

bool TFileStream::IsAt(const std::u16string& path) const { return DescriptorIsAt(fHandle, path); }

void TFileStream::Close() {
    if (fHandle < 0) return;
    const int handle = fHandle;
    fHandle = -1;
    if (::close(handle) != 0 && errno != EINTR) {
        throw EWriteError(FormatMessage("Cannot write file \"%s\". %s", {ToUtf8(fPath), std::strerror(errno)}));
    }
}

}  // namespace sw
