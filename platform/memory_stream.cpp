/*
 * TStream's shared helpers are built on the virtual Read, Write and Seek. Size seeks to the end
 * and puts the position back. ReadBuffer and WriteBuffer loop until every byte has moved, and
 * throw when a call makes no progress. TMemoryStream keeps its bytes in a vector with a cursor,
 * fPosition. Seek may put the cursor past the end; reads there give 0, and a write there first
 * fills the gap with zero bytes.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/exceptions.h"

namespace sw {

std::uint64_t TStream::Size() {
    // Seeking to the end is the only way to get the length here, so the caller's position is saved
    // and put back.
    const std::uint64_t here = Position();
    const std::uint64_t end = Seek(0, SeekOrigin::End);
    SetPosition(here);
    return end;
}

void TStream::SetPosition(std::uint64_t position) {
    // Seek takes a signed offset, so a larger unsigned position would turn negative.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw EStreamError("Stream position out of range");
    }
    Seek(static_cast<std::int64_t>(position), SeekOrigin::Begin);
}

void TStream::ReadBuffer(void* buffer, std::size_t count) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        const std::size_t n = Read(p, count);
        // A read of zero means the end was reached or the read failed; without this throw the loop
        // would never end.
        if (n == 0) throw EReadError("Stream read error");
        p += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    while (count > 0) {
        const std::size_t n = Write(p, count);
        if (n == 0) throw EWriteError("Stream write error");
        p += n;
        count -= n;
    }
}

// ---- TMemoryStream ----

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    // The cursor may lie past the end after a Seek; that reads as the end of the stream.
    if (fPosition >= fBuffer.size() || count == 0) return 0;
    const std::size_t n = std::min(count, fBuffer.size() - fPosition);
    std::memcpy(buffer, fBuffer.data() + fPosition, n);
    fPosition += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
    if (count == 0) return 0;
    // This keeps fPosition + count from overflowing; the 0 returned makes WriteBuffer throw.
    if (count > fBuffer.max_size() - fPosition) return 0;
    const std::size_t end = fPosition + count;
    // After a seek past the end, resize fills the gap with zero bytes.
    if (end > fBuffer.size()) fBuffer.resize(end);
    std::memcpy(fBuffer.data() + fPosition, buffer, count);
    fPosition = end;
    return count;
}

std::uint64_t TMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t base = 0;
    switch (origin) {
        case SeekOrigin::Begin: base = 0; break;
        case SeekOrigin::Current: base = static_cast<std::int64_t>(fPosition); break;
        case SeekOrigin::End: base = static_cast<std::int64_t>(fBuffer.size()); break;
    }
    // With base 10, an offset of -10 gives position 0 and -11 throws; the second test keeps base +
    // offset within int64.
    if ((offset < 0 && base < -offset) ||
        (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset)) {
        throw EStreamError("Stream position out of range");
    }
    fPosition = static_cast<std::size_t>(base + offset);
    return fPosition;
}

void TMemoryStream::SetSize(std::size_t size) {
    fBuffer.resize(size);
    // This keeps the cursor within the shrunk buffer, so the next Write does not leave a gap.
    if (fPosition > size) fPosition = size;
}

void TMemoryStream::Clear() {
    fBuffer.clear();
    fPosition = 0;
}

void TMemoryStream::Assign(const std::uint8_t* data, std::size_t size) {
    // With size 0, data is never read, so a null pointer is accepted.
    if (size == 0) {
        fBuffer.clear();
    } else {
        fBuffer.assign(data, data + size);
    }
    fPosition = 0;
}

void TMemoryStream::Assign(std::vector<std::uint8_t> bytes) {
    fBuffer = std::move(bytes);
    fPosition = 0;
}

}  // namespace sw
