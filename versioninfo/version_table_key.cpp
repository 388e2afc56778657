/*
 * Converts between a string table key and its language and code page. The first four characters
 * are read as the hexadecimal language and the next four as the code page. Formatting writes each
 * value as at least four uppercase hex digits.
 */
#include "versioninfo/version_table_key.h"

#include <algorithm>

#include "platform/exceptions.h"
#include "platform/unicode.h"

#include "platform/hex_digit.h"

namespace sw {
namespace {

// At most four hexadecimal digits, so the value always fits.
std::uint32_t HexPart(std::u16string_view part) {
    std::uint32_t value = 0;
    // An empty part is invalid, so a key shorter than five characters fails on its code-page half
    // with EConvertError.
    bool valid = !part.empty();
    for (char16_t c : part) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            valid = false;
            break;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    if (!valid) {
        throw EConvertError(
            FormatMessage("''%s'' is not a valid integer value", {"$" + ToUtf8(part)}));
    }
    return value;
}

void AppendHex(std::u16string& out, std::uint32_t value) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string digits;
    do {
        digits.push_back(kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    while (digits.size() < 4) digits.push_back(u'0');
    out.append(digits.rbegin(), digits.rend());
}

}  // namespace

TStringTableKey ParseStringTableKey(const std::u16string& AKey) {
    const std::u16string_view key(AKey);
    TStringTableKey result;
    result.Language = HexPart(key.substr(0, 4));
    // std::min keeps substr from throwing on keys shorter than four characters. Characters past
    // the eighth are ignored.
    result.CodePage = HexPart(key.substr(std::min<std::size_t>(4, key.size()), 4));
    return result;
}

std::u16string FormatStringTableKey(std::uint32_t ALanguage, std::uint32_t ACodePage) {
    std::u16string key;
    AppendHex(key, ALanguage);
    AppendHex(key, ACodePage);
    return key;
}

}  // namespace sw
