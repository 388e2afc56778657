/*
 * Maps a string key to the canonical spelling of whichever of the twelve standard keys it matches,
 * comparing letters without regard to ASCII case; a key that matches none comes back exactly as
 * given.
 */
#include "app/verstamp/standard_keys.h"

#include <algorithm>
#include <array>

namespace sw {
namespace {

constexpr std::array<std::u16string_view, 12> kStandardKeys{
    u"CompanyName",      u"FileDescription", u"FileVersion", u"InternalName",   u"LegalCopyright", u"LegalTrademarks",
    u"OriginalFilename", u"ProductName",     u"ProductVersion", u"Comments", u"PrivateBuild",   u"SpecialBuild"};

// Only ASCII A to Z fold; every other character must match exactly.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c; }

}  // namespace

std::u16string CanonicalKey(const std::u16string& Key) {
    for (const std::u16string_view standard : kStandardKeys) {
        // std::ranges::equal also requires equal lengths, so "Company" never matches
        // "CompanyName".
        if (std::ranges::equal(standard, Key, [](char16_t a, char16_t b) { return Lower(a) == Lower(b); }))
            return std::u16string(standard);
    }
    return Key;
}

}  // namespace sw
