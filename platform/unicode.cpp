/*
 * Converts native byte strings to and from UTF-16 with one strict UTF-8 decoder, DecodeUtf8. A
 * byte it cannot decode goes into UTF-16 as U+DC00 plus the byte's value, and NativeFromUtf16
 * turns that back into the byte. IsValidUtf8 and DisplayText use the same decoder, so all three
 * agree on which bytes are valid UTF-8.
 */
#include "platform/unicode.h"

#include <cstdint>

namespace sw {
namespace {

// Length of the valid UTF-8 sequence starting at bytes[i] and its code point,
// or 0 when the bytes there do not start a valid sequence.
std::size_t DecodeUtf8(std::string_view bytes, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // The lead byte sets the sequence length, its payload bits and the smallest code point that
    // length may carry.
    std::size_t len = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1Fu;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0Fu;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input fails instead of reading past the end.
    if (bytes.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(bytes[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 gives 0,
    // below min 0x80, and ED A0 80 gives U+D800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Expects a code point no higher than U+10FFFF. The four-byte branch takes everything from U+10000
// on.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::u16string Utf16FromNative(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        const std::size_t len = DecodeUtf8(bytes, i, cp);
        if (len == 0) {
            // A byte below 0x80 always decodes, so only bytes 0x80..0xFF get here. For example,
            // 0xFF becomes U+DCFF.
            out += static_cast<char16_t>(0xDC00 + static_cast<std::uint8_t>(bytes[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // For example, U+1F600 leaves 0xF600, which gives the pair D83D DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

std::string NativeFromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // A pair is checked first, so a low surrogate that follows a high one is joined into one
        // code point and never read as an escaped byte.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00);  // an escaped byte
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        const std::size_t len = DecodeUtf8(bytes, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string DisplayText(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    const auto hex = [](std::uint32_t value, int digits) {
        std::string text;
        for (int d = digits - 1; d >= 0; --d) text += kHex[(value >> (4 * d)) & 0xF];
        return text;
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t len = DecodeUtf8(bytes, i, cp);
        if (len == 0) {
            out += "\\x" + hex(static_cast<unsigned char>(bytes[i]), 2);
            ++i;
            continue;
        }
        if (cp < 0x20 || cp == 0x7F)
            out += "\\x" + hex(static_cast<std::uint32_t>(cp), 2);
        else if (cp >= 0x80 && cp <= 0x9F)
            out += "\\u" + hex(static_cast<std::uint32_t>(cp), 4);
        else
            out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace sw
