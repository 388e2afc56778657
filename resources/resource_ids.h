// Resource identity helpers: numeric identifiers carried as decimal text, and
// the standard order of a resource directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sw {

class TResourceDetails;

// The value of an all-digit text (leading zeros allowed), or -1 for any other
// text. An all-digit value above 2147483647 raises EConvertError
// "''%s'' is not a valid integer value".
std::int32_t NumericResourceId(const std::u16string& text);

// Whether text is a numeric identifier in canonical decimal form, the form a
// resource directory writes as an id entry: digits only, no leading zero
// ("0" itself is one), at most 2147483647. Never fails.
bool IsCanonicalResourceId(std::u16string_view text);

// Negative when a goes before b, positive when after, 0 when equal: named
// types before numbered ones, names ascending without regard to ASCII case,
// numbers ascending; then the same for names. Languages are not compared.
std::int32_t ResourceOrder(const TResourceDetails& a, const TResourceDetails& b);

// Compares two texts code unit by code unit with 'a'..'z' taken as 'A'..'Z';
// a text that is a prefix of the other goes first.
std::int32_t CompareTextAsciiCaseless(const std::u16string& a, const std::u16string& b);

}  // namespace sw
