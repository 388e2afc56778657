#include "platform/byte_reader.h"

#include "platform/exceptions.h"

namespace sw {

void RaiseImageFailure(const std::string& message) { throw EPEException(message); }

void TByteReader::Require(std::uint64_t offset, std::uint64_t length, std::string_view structure) const {
    if (Contains(offset, length)) return;
    fFailure(std::string(structure) + " lies outside the " + fWhat + " (offset " + std::to_string(offset) +
             ", length " + std::to_string(length) + ", size " + std::to_string(fSize) + ")");
    // A failure that returns is a fault of the caller; the read must not go on.
    RaiseImageFailure("The failure of a reader of the " + fWhat + " returned");
}

}  // namespace sw
