// Byte streams: the abstract stream with a position, the memory stream (the
// system's growable byte buffer) and the file stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sw {

enum class SeekOrigin { Begin, Current, End };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to count bytes at the position; returns how many were read.
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes up to count bytes at the position; returns how many were written.
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    // Moves the position and returns it. Fails with EStreamError when the
    // resulting position would be negative or the stream cannot seek.
    virtual std::uint64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
    virtual std::uint64_t Size();

    std::uint64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(std::uint64_t position);

    // Read or write exactly count bytes or fail: EReadError "Stream read
    // error", EWriteError "Stream write error".
    void ReadBuffer(void* buffer, std::size_t count);
    void WriteBuffer(const void* buffer, std::size_t count);
};

// A growable byte buffer with a size and a position. Writing past the end
// grows it; seeking past the end is allowed and the gap is zero-filled by the
// next write.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> bytes) : fBuffer(std::move(bytes)) {}

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::uint64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::uint64_t Size() override { return fBuffer.size(); }

    std::size_t ByteSize() const { return fBuffer.size(); }
    std::uint8_t* Memory() { return fBuffer.data(); }
    const std::uint8_t* Memory() const { return fBuffer.data(); }
    const std::vector<std::uint8_t>& Bytes() const { return fBuffer; }

    // Resizes the buffer (new bytes are zero); the position is kept but not
    // beyond the new end.
    void SetSize(std::size_t size);
    // Empties the buffer and sets the position to 0.
    void Clear();
    // Replaces the whole content; the position goes to 0.
    void Assign(const std::uint8_t* data, std::size_t size);
    void Assign(std::vector<std::uint8_t> bytes);

private:
    std::vector<std::uint8_t> fBuffer;
    std::size_t fPosition = 0;
};

// A buffer of whole pages of its own, taken from the system for a large
// block of bytes that is filled at once (by a read): its bytes start as zero
// without the program writing them, and a leading part that is no longer
// needed can be given back while the rest stays at its address. A buffer of
// 256 KB or more is held in whole large pages (2 MB) where the system has
// them, and gives back only whole large pages. Fails with std::bad_alloc
// when the system has no room.
class TPageBuffer {
public:
    explicit TPageBuffer(std::size_t size);
    ~TPageBuffer();
    TPageBuffer(const TPageBuffer&) = delete;
    TPageBuffer& operator=(const TPageBuffer&) = delete;

    // The size bytes; none (a null pointer) when size is 0.
    std::uint8_t* Data() const { return fData; }
    std::size_t Size() const { return fSize; }
    // Gives back the whole pages that lie before offset; the bytes from
    // offset on stay valid, those before it may not be read any more.
    void ReleaseBefore(std::size_t offset);

private:
    std::uint8_t* fData = nullptr;
    std::size_t fSize = 0;
    // The pages still held: from fMapped to the end of the last page.
    std::uint8_t* fMapped = nullptr;
    std::size_t fMappedSize = 0;
    // What is taken and given back in whole: a page or a large page.
    std::size_t fUnit = 1;
};

struct TFileOwner;
struct TFileStamp;

enum class FileMode {
    OpenRead,         // an existing file, read only, others may read and write it
    Create,           // create or truncate, read and write
    CreateExclusive,  // create a file that must not exist yet, read and write
};

// A file opened by path (UTF-16, see unicode.h for non-UTF-8 native names).
// Opening fails with EFOpenError "Cannot open file \"%s\". %s" or EFCreateError
// "Cannot create file \"%s\". %s", the path and the system's error text.
class TFileStream : public TStream {
public:
    TFileStream(const std::u16string& path, FileMode mode, unsigned permissions = 0666);
    ~TFileStream() override;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::uint64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::uint64_t Size() override;

    // Forces the written bytes to the disk; EWriteError when that fails.
    void Flush();
    // Closes the file; EWriteError when the system reports a failure (a
    // delayed write error). Closing twice does nothing.
    void Close();
    // Gives the open file that owner and group as far as the process may
    // (see ChangeOwnerWherePermitted in files.h); EWriteError on a failure
    // other than being refused.
    void ChangeOwner(const TFileOwner& owner);
    // The open file's size and last write time (files.h); EStreamError when
    // the system does not tell them.
    TFileStamp Stamp() const;
    const std::u16string& Path() const { return fPath; }
    // Whether path names the file this stream has open; a link at path is
    // not followed.
    bool IsAt(const std::u16string& path) const;

private:
    std::u16string fPath;
    int fHandle = -1;
    // Bytes written since the system was last asked to start writing the
    // file's changed pages to the disk (POSIX; see Write).
    std::uint64_t fUnsentBytes = 0;
};

}  // namespace sw
