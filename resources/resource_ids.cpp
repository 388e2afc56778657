/*
 * Parses and orders resource identifiers held as text. CompareIds ranks two numeric ids by value
 * and puts a named id before a numbered one. It compares two names with ASCII-only case folding.
 * ResourceOrder applies it to the type and then to the name.
 */
#include "resources/resource_ids.h"

#include "platform/exceptions.h"
#include "platform/numbers.h"
#include "platform/unicode.h"
#include "resources/resource_details.h"

namespace sw {
namespace {

// Only ASCII letters fold; every other code unit keeps its value.
char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

std::int32_t CompareIds(const std::u16string& a, const std::u16string& b) {
    const std::int32_t na = NumericResourceId(a);
    const std::int32_t nb = NumericResourceId(b);
    // When both ids are numbers they compare by value, so "9" goes before "10" even though its
    // text sorts after.
    if (na >= 0 && nb >= 0) return na < nb ? -1 : (na > nb ? 1 : 0);
    // When only a is numeric, it goes after the named b.
    if (na >= 0) return 1;
    if (nb >= 0) return -1;
    return CompareTextAsciiCaseless(a, b);
}

}  // namespace

std::int32_t NumericResourceId(const std::u16string& text) {
    if (!AllDecimalDigits(text)) return -1;
    std::int64_t value = 0;
    for (char16_t c : text) {
        value = value * 10 + (c - u'0');
        // The check runs after every digit, so an over-long text such as "99999999999" throws
        // before value can overflow; leading zeros add nothing, e.g. "007" gives 7.
        if (value > 2147483647) {
            throw EConvertError(FormatMessage("''%s'' is not a valid integer value", {ToUtf8(text)}));
        }
    }
    return static_cast<std::int32_t>(value);
}

bool IsCanonicalResourceId(std::u16string_view text) {
    // The ten-digit limit keeps the sum below from overflowing; e.g. "2147483648" passes the
    // length test but fails the value test, and "01" fails for its leading zero.
    if (!AllDecimalDigits(text) || text.size() > 10 || (text.size() > 1 && text[0] == u'0')) return false;
    std::uint64_t value = 0;
    for (char16_t c : text) value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    return value <= 0x7FFFFFFFu;
}

std::int32_t CompareTextAsciiCaseless(const std::u16string& a, const std::u16string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t ca = FoldAscii(a[i]);
        const char16_t cb = FoldAscii(b[i]);
        // Code units compare as numbers after folding, e.g. '_' (0x5F) goes after 'z', which is
        // compared as 'Z' (0x5A).
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::int32_t ResourceOrder(const TResourceDetails& a, const TResourceDetails& b) {
    const std::int32_t byType = CompareIds(a.ResourceType(), b.ResourceType());
    if (byType != 0) return byType;
    return CompareIds(a.ResourceName(), b.ResourceName());
}

}  // namespace sw
