/*
 * Parses a signed 32-bit integer: IntegerFromText skips spaces and a sign, picks hexadecimal when
 * a prefix follows and decimal otherwise, hands the digits to HexValue or DecimalMagnitude, and
 * applies the sign afterwards.
 */
#include "app/stampwright/integer_text.h"

#include "platform/hex_digit.h"
#include "platform/numbers.h"

namespace sw {
namespace {

// Leading zeros do not count as significant, so "000000001" (nine digits) is accepted, while a
// ninth significant digit is refused before the shift could drop bits.
std::optional<std::uint32_t> HexValue(std::u16string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    int significant = 0;
    for (const char16_t c : digits) {
        const int d = HexDigitValue(c);
        if (d < 0) return std::nullopt;
        if (significant > 0 || d != 0) ++significant;
        if (significant > 8) return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return value;
}

// Magnitude of the decimal digits, or none when they are no number or exceed
// 2147483648 (the largest magnitude either sign allows).
std::optional<std::int64_t> DecimalMagnitude(std::u16string_view digits) {
    if (!AllDecimalDigits(digits)) return std::nullopt;
    std::int64_t value = 0;
    for (const char16_t c : digits) {
        value = value * 10 + (c - u'0');
        // Checked after every digit, so even a long run of digits stops before the 64-bit value
        // could overflow.
        if (value > 2147483648LL) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::int32_t> IntegerFromText(std::u16string_view Text) {
    std::size_t i = 0;
    while (i < Text.size() && Text[i] == u' ') ++i;
    bool negative = false;
    if (i < Text.size() && (Text[i] == u'+' || Text[i] == u'-')) {
        negative = Text[i] == u'-';
        ++i;
    }
    std::size_t hexStart = 0;
    // hexStart is at least 1 whenever a prefix is found, so 0 marks the decimal case.
    if (i < Text.size() && (Text[i] == u'$' || Text[i] == u'x' || Text[i] == u'X')) {
        hexStart = i + 1;
    } else if (i + 1 < Text.size() && Text[i] == u'0' && (Text[i + 1] == u'x' || Text[i + 1] == u'X')) {
        hexStart = i + 2;
    }
    if (hexStart != 0) {
        const auto value = HexValue(Text.substr(hexStart));
        if (!value) return std::nullopt;
        // Two's complement: -$1 and $FFFFFFFF are both -1.
        const std::uint32_t bits = negative ? 0u - *value : *value;
        return static_cast<std::int32_t>(bits);
    }
    const auto magnitude = DecimalMagnitude(Text.substr(i));
    if (!magnitude) return std::nullopt;
    const std::int64_t value = negative ? -*magnitude : *magnitude;
    // Only +2147483648 is refused here; with a minus it becomes -2147483648, the smallest int32.
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace sw
