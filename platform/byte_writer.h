// Bounds-checked little-endian writing into bytes that already have room:
// the counterpart of TByteReader for every patch of an image being written.
// An offset and length that do not lie wholly inside the bytes (checked
// together, without overflow) raise the writer's failure before any byte is
// touched: EPEException "Internal write outside the <what>: <structure>
// (offset N, length L, size S)" unless the writer is given another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/byte_reader.h"

namespace sw {

class TByteWriter {
public:
    TByteWriter(std::uint8_t* data, std::size_t size, std::string_view what, TReadFailure failure = RaiseImageFailure)
        : fData(data), fSize(size), fWhat(what), fFailure(failure) {}
    TByteWriter(std::span<std::uint8_t> bytes, std::string_view what, TReadFailure failure = RaiseImageFailure)
        : TByteWriter(bytes.data(), bytes.size(), what, failure) {}

    std::size_t Size() const { return fSize; }

    void U16(std::uint64_t offset, std::uint16_t value, std::string_view structure) {
        PutU16(Room(offset, 2, structure), value);
    }
    void U32(std::uint64_t offset, std::uint32_t value, std::string_view structure) {
        PutU32(Room(offset, 4, structure), value);
    }
    void Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string_view structure);

private:
    // A pointer to length writable bytes at offset, or the failure.
    std::uint8_t* Room(std::uint64_t offset, std::uint64_t length, std::string_view structure);

    std::uint8_t* fData;
    std::size_t fSize;
    std::string fWhat;
    TReadFailure fFailure;
};

}  // namespace sw
