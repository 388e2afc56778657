/*
 * Holds the one bounds check behind every TByteWriter write: Room turns an offset and length into
 * a pointer or a failure, and Bytes copies a span through the pointer it returns.
 */
#include "platform/byte_writer.h"

#include <cstring>

#include "platform/numbers.h"

namespace sw {

std::uint8_t* TByteWriter::Room(std::uint64_t offset, std::uint64_t length, std::string_view structure) {
    // Offset is tested first so that fSize - offset cannot wrap: with size 10, offset 8 and length
    // 4, the test 4 > 2 fails the write.
    if (offset > fSize || length > fSize - offset) {
        fFailure("Internal write outside the " + fWhat + ": " + std::string(structure) + " (offset " +
                 std::to_string(offset) + ", length " + std::to_string(length) + ", size " + std::to_string(fSize) +
                 ")");
        // Raised in case fFailure returns, so no pointer past the bytes is ever handed out.
        RaiseImageFailure("The failure of a writer of the " + fWhat + " returned");
    }
    return fData + offset;
}

void TByteWriter::Bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string_view structure) {
    std::uint8_t* to = Room(offset, bytes.size(), structure);
    // An empty span passes the check even at offset fSize, and the copy is skipped.
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
}

}  // namespace sw
