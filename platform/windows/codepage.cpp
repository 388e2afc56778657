#include "platform/codepage.h"

#include "platform/windows/win32.h"

namespace sw {
namespace {

// UTF-16 itself (code page 1200) is no 8-bit code page the conversion
// functions take; its bytes are the little-endian code units.
constexpr std::int32_t kUtf16LE = 1200;
constexpr std::int32_t kUtf8 = 65001;
constexpr std::int32_t kGb18030 = 54936;

std::int32_t Effective(std::int32_t codePage) {
    if (codePage == CP_ACP) return GetACP();
    if (codePage == kUtf16LE) return codePage;
    if (codePage < 0 || !::IsValidCodePage(static_cast<UINT>(codePage))) return GetACP();
    return codePage;
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The system's conversion; a sequence that fails as a whole gives nothing.
std::u16string SystemToWide(UINT cp, DWORD flags, std::string_view text) {
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(cp, flags, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(cp, flags, text.data(), length, wide.data(), size);
    return win32::FromWide(wide);
}

}  // namespace

std::int32_t GetACP() { return static_cast<std::int32_t>(::GetACP()); }

std::string WideToAnsi(std::u16string_view text, std::int32_t codePage) {
    const std::int32_t cp = Effective(codePage);
    std::string out;
    if (text.empty()) return out;
    if (cp == kUtf16LE) {
        for (const char16_t unit : text) {
            out += static_cast<char>(unit & 0xFF);
            out += static_cast<char>(unit >> 8);
        }
        return out;
    }
    // A character is replaced by one '?', a surrogate pair included: an
    // 8-bit code page holds no character beyond the first plane, so a pair
    // goes in as one lone surrogate, which the system replaces once. No
    // "best fit" either: a character the code page lacks is not swapped for
    // a look-alike.
    std::wstring wide;
    wide.reserve(text.size());
    const bool pairsFit = cp == kUtf8 || cp == kGb18030;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!pairsFit && IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) ++i;
        wide += static_cast<wchar_t>(text[i]);
    }
    const DWORD flags = pairsFit ? 0 : WC_NO_BEST_FIT_CHARS;
    const int length = static_cast<int>(wide.size());
    const int size = ::WideCharToMultiByte(static_cast<UINT>(cp), flags, wide.data(), length, nullptr, 0, nullptr,
                                           nullptr);
    if (size <= 0) return out;
    out.resize(static_cast<std::size_t>(size));
    ::WideCharToMultiByte(static_cast<UINT>(cp), flags, wide.data(), length, out.data(), size, nullptr, nullptr);
    return out;
}

std::u16string AnsiToWide(std::string_view text, std::int32_t codePage) {
    const std::int32_t cp = Effective(codePage);
    std::u16string out;
    if (text.empty()) return out;
    if (cp == kUtf16LE) {
        for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
            out += static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                         (static_cast<unsigned char>(text[i + 1]) << 8));
        }
        return out;
    }
    const auto page = static_cast<UINT>(cp);
    if (cp == kUtf8) return SystemToWide(page, 0, text);
    out = SystemToWide(page, MB_ERR_INVALID_CHARS, text);
    if (!out.empty()) return out;
    // Some sequence is undefined: character by character, each undefined
    // byte (a lead byte without its trail included) becoming U+FFFD.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<BYTE>(text[i]);
        const std::size_t length = ::IsDBCSLeadByteEx(page, byte) && i + 1 < text.size() ? 2 : 1;
        const std::u16string one = SystemToWide(page, MB_ERR_INVALID_CHARS, text.substr(i, length));
        if (one.empty()) {
            out += u'\xFFFD';
            ++i;
        } else {
            out += one;
            i += length;
        }
    }
    return out;
}

}  // namespace sw
