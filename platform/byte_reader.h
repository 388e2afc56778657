// Bounds-checked reading of untrusted bytes, and little-endian writing.
//
// Every read names the structure it is reading; an offset and length that do
// not lie wholly inside the bytes (checked together, without overflow) raise
// "<structure> lies outside the <what> (offset N, length L, size S)" before
// any byte is touched. What is raised is the reader's failure: EPEException
// (the image layer's class) unless the reader is given another, such as
// RaiseFailure<EReadError>, so that every layer reads through this one reader
// and still fails with its own class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sw {

// Raises the failure for a message; it never returns.
using TReadFailure = void (*)(const std::string& message);

// Raises EPEException with the message: the default failure.
[[noreturn]] void RaiseImageFailure(const std::string& message);

// Raises a failure class of the system (platform/exceptions.h) with the message.
template <class TFailure>
[[noreturn]] void RaiseFailure(const std::string& message) {
    throw TFailure(message);
}

class TByteReader {
public:
    TByteReader(const std::uint8_t* data, std::size_t size, std::string_view what = "image",
                TReadFailure failure = RaiseImageFailure)
        : fData(data), fSize(size), fWhat(what), fFailure(failure) {}
    explicit TByteReader(std::span<const std::uint8_t> bytes, std::string_view what = "image",
                         TReadFailure failure = RaiseImageFailure)
        : TByteReader(bytes.data(), bytes.size(), what, failure) {}

    std::size_t Size() const { return fSize; }
    const std::uint8_t* Data() const { return fData; }

    // True when [offset, offset + length) lies inside the bytes.
    bool Contains(std::uint64_t offset, std::uint64_t length) const {
        return offset <= fSize && length <= fSize - offset;
    }

    // Raises the reader's failure unless the range lies inside.
    void Require(std::uint64_t offset, std::uint64_t length, std::string_view structure) const;

    std::uint8_t U8(std::uint64_t offset, std::string_view structure) const {
        return *Bytes(offset, 1, structure);
    }
    std::uint16_t U16(std::uint64_t offset, std::string_view structure) const {
        const std::uint8_t* p = Bytes(offset, 2, structure);
        return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }
    std::uint32_t U32(std::uint64_t offset, std::string_view structure) const {
        const std::uint8_t* p = Bytes(offset, 4, structure);
        return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }

    // A checked pointer to length bytes at offset.
    const std::uint8_t* Bytes(std::uint64_t offset, std::uint64_t length, std::string_view structure) const {
        Require(offset, length, structure);
        return fData + offset;
    }
    std::span<const std::uint8_t> Span(std::uint64_t offset, std::uint64_t length,
                                       std::string_view structure) const {
        return {Bytes(offset, length, structure), static_cast<std::size_t>(length)};
    }
    // Copies length bytes at offset into a new buffer.
    std::vector<std::uint8_t> Copy(std::uint64_t offset, std::uint64_t length,
                                   std::string_view structure) const {
        auto s = Span(offset, length, structure);
        return {s.begin(), s.end()};
    }
    // Copies sizeof(T) bytes at offset into a trivially copyable T.
    template <class T>
    T Read(std::uint64_t offset, std::string_view structure) const {
        T value;
        std::memcpy(&value, Bytes(offset, sizeof(T), structure), sizeof(T));
        return value;
    }
    // A reader over a part of these bytes, positions counted from its start.
    TByteReader Sub(std::uint64_t offset, std::uint64_t length, std::string_view structure) const {
        return TByteReader(Bytes(offset, length, structure), static_cast<std::size_t>(length), fWhat, fFailure);
    }

private:
    const std::uint8_t* fData;
    std::size_t fSize;
    std::string fWhat;
    TReadFailure fFailure;
};

// Little-endian stores into a byte buffer that already has room.
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Little-endian appends to a growing buffer.
inline void AppendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    AppendU16(out, static_cast<std::uint16_t>(v));
    AppendU16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace sw
