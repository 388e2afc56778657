/*
 * Maps a Windows language identifier to its default ANSI code page by switching on the
 * primary-language part; the sublanguage decides only for the two primaries whose languages split
 * between scripts.
 */
#include "platform/codepage.h"

namespace sw {

std::optional<std::int32_t> LocaleDefaultAnsiCodePage(std::uint32_t languageId) {
    // Zero, and anything wider than 16 bits, is no language identifier and gives nothing.
    if (languageId == 0 || languageId > 0xFFFF) return std::nullopt;
    // The low 10 bits are the primary language and the rest the sublanguage: 0x0804 gives primary
    // 0x04 and sub 0x02, hence 936, while 0x0404 has sub 0x01 and gets 950.
    const std::uint32_t primary = languageId & 0x3FF;
    const std::uint32_t sub = languageId >> 10;
    switch (primary) {
        // Western European
        case 0x03: case 0x06: case 0x07: case 0x09: case 0x0A: case 0x0B: case 0x0C:
        case 0x0F: case 0x10: case 0x13: case 0x14: case 0x16: case 0x1D: case 0x21:
        case 0x2D: case 0x36: case 0x38: case 0x3E: case 0x41: case 0x56:
            return 1252;
        // Central European
        case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x1C: case 0x24:
            return 1250;
        case 0x1A:  // Croatian / Serbian / Bosnian: Cyrillic sublanguages use 1251
            return (sub == 0x03 || sub == 0x07 || sub == 0x08) ? 1251 : 1250;
        // Cyrillic
        case 0x02: case 0x19: case 0x22: case 0x23: case 0x2F: case 0x3F: case 0x44:
        case 0x50:
            return 1251;
        case 0x08: return 1253;                         // Greek
        case 0x1F: case 0x2C: case 0x43: return 1254;   // Turkish, Azeri, Uzbek
        case 0x0D: return 1255;                         // Hebrew
        case 0x01: case 0x20: case 0x29: return 1256;   // Arabic, Urdu, Persian
        case 0x25: case 0x26: case 0x27: return 1257;   // Baltic
        case 0x2A: return 1258;                         // Vietnamese
        case 0x1E: return 874;                          // Thai
        case 0x11: return 932;                          // Japanese
        case 0x12: return 949;                          // Korean
        case 0x04:                                      // Chinese
            return (sub == 0x02 || sub == 0x04) ? 936 : 950;
        // A primary not listed gives nothing rather than a guessed code page.
        default: return std::nullopt;
    }
}

}  // namespace sw
