/*
 * Turns numbers into text for messages and tests digits. Decimal text is widened byte by byte
 * because to_string yields only ASCII digits and '-'.
 */
#include "platform/numbers.h"

#include <algorithm>
#include <cstdio>

namespace sw {

std::string HexText(std::uint64_t value) {
    // This holds "0x", up to 16 hex digits and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::u16string DecimalText(std::int64_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

bool AllDecimalDigits(std::u16string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

}  // namespace sw
