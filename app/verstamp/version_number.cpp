/*
 * Converts between dotted version text and the packed 64-bit form, parsing strictly and always
 * printing all four parts.
 */
#include "app/verstamp/version_number.h"

#include "platform/exceptions.h"

namespace sw {

std::uint64_t ParseVersionNumber(std::string_view Text, std::string_view Field) {
    const auto refuse = [&](std::string_view why) {
        throw EConvertError(FormatMessage("%s: \"%s\" is not a version of 1 to 4 numbers from 0 to 65535 (%s)",
                                          {Field, Text, why}));
    };
    if (Text.empty()) refuse("empty");
    std::uint64_t packed = 0;
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dot = Text.find('.', pos);
        const std::string_view part = Text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // The count is checked before the empty part, so "1.2.3.4." fails as "more than 4 parts",
        // not as "empty part".
        if (++parts > 4) refuse("more than 4 parts");
        if (part.empty()) refuse("empty part");
        std::uint32_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') refuse("not a decimal number");
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after every digit, so value stays below 655360 and cannot overflow however
            // long the part; leading zeros pass.
            if (value > 0xFFFF) refuse("part above 65535");
        }
        // Part n shifts by 16 * (4 - n): "1.2" gives 1 << 48 | 2 << 32, and unwritten parts stay
        // 0.
        packed |= std::uint64_t{value} << (16 * (4 - parts));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return packed;
}

std::string FormatVersionNumber(std::uint64_t Version) {
    std::string text;
    for (int shift = 48; shift >= 0; shift -= 16) {
        if (!text.empty()) text += '.';
        text += std::to_string((Version >> shift) & 0xFFFF);
    }
    return text;
}

}  // namespace sw
