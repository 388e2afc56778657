// Reading a 32-bit signed integer from text under the tool's integer rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sw {

// The value of Text when it is a valid integer, else none. Valid is: optional
// leading spaces (U+0020 only), an optional "+" or "-", then either decimal
// digits whose value lies in -2147483648..2147483647, or a hexadecimal prefix
// ("$", "x", "X", "0x", "0X") and one to eight significant hexadecimal digits
// (either case), read as a 32-bit two's-complement value. Nothing may follow,
// and an empty text is not valid.
std::optional<std::int32_t> IntegerFromText(std::u16string_view Text);

}  // namespace sw
