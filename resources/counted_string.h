// Readers of length-prefixed UTF-16 names (a 16-bit count, then that many
// code units, no terminator), as resource directories store them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/byte_reader.h"

namespace sw {

// Reads the name at Position and moves Position past it (2 + 2n bytes). A
// count that runs past the end of the bytes raises EPEException.
std::u16string ReadCountedString(const TByteReader& bytes, std::uint64_t& Position);

// The same name converted to 8-bit text in ACodePage (0: the ANSI code page);
// characters the code page lacks become its replacement character.
std::string ReadCountedAnsiString(const TByteReader& bytes, std::uint64_t& Position, std::int32_t ACodePage);

}  // namespace sw
