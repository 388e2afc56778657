// Small number facts every layer shares: rounding up to a multiple, numbers
// as hexadecimal text for messages, and the all-decimal-digits test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sw {

// value rounded up to a multiple of alignment; an alignment of 0 leaves the
// value as it is.
inline std::uint64_t RoundUpTo(std::uint64_t value, std::uint64_t alignment) {
    return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

// A number as "0x" and upper-case hexadecimal digits, for messages.
std::string HexText(std::uint64_t value);

// A number as decimal UTF-16 text ("-5", "16").
std::u16string DecimalText(std::int64_t value);

// Whether text is not empty and holds only the digits '0' to '9'.
bool AllDecimalDigits(std::u16string_view text);

}  // namespace sw
