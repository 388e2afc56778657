/*
 * Decodes a counted name by reading the 16-bit count at Position and then the 2n bytes after it,
 * building each code unit low byte first (e.g. bytes 41 00 give u'A'). Position advances only
 * after both reads succeed, so a failed read leaves it unchanged.
 */
#include "resources/counted_string.h"

#include "platform/codepage.h"

namespace sw {

std::u16string ReadCountedString(const TByteReader& bytes, std::uint64_t& Position) {
    const std::uint16_t n = bytes.U16(Position, "Counted string length");
    const std::uint8_t* p = bytes.Bytes(Position + 2, 2ull * n, "Counted string");
    std::u16string text(n, u'\0');
    for (std::uint16_t i = 0; i < n; ++i) text[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    Position += 2ull + 2ull * n;
    return text;
}

std::string ReadCountedAnsiString(const TByteReader& bytes, std::uint64_t& Position, std::int32_t ACodePage) {
    return WideToAnsi(ReadCountedString(bytes, Position), ACodePage);
}

}  // namespace sw
