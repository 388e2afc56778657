// Version numbers as verstamp reads and prints them: one to four parts
// separated by dots, each a decimal number from 0 to 65535; missing parts
// are 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sw {

// The four parts packed as the fixed information holds them (the first in the
// top 16 bits). Anything else fails with EConvertError naming Field
// ("--file-version: ..."): an empty text, more than four parts, an empty
// part, a character other than a digit, a part above 65535.
std::uint64_t ParseVersionNumber(std::string_view Text, std::string_view Field);

// "a.b.c.d".
std::string FormatVersionNumber(std::uint64_t Version);

}  // namespace sw
