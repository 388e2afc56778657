#include "platform/byte_reader.h"

#include "platform/exceptions.h"

namespace sw {

void TByteReader::Require(std::uint64_t offset, std::uint64_t length, std::string_view structure) const {
    if (Contains(offset, length)) return;
    throw EPEException(std::string(structure) + " lies outside the " + fWhat + " (offset " +
                       std::to_string(offset) + ", length " + std::to_string(length) + ", size " +
                       std::to_string(fSize) + ")");
}

}  // namespace sw
