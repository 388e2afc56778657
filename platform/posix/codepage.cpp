#include "platform/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace sw {
namespace {

std::string IconvName(std::int32_t codePage) {
    switch (codePage) {
        case 65001: return "UTF-8";
        case 1200: return "UTF-16LE";
        default: return "CP" + std::to_string(codePage);
    }
}

// iconv descriptors are costly to open; keep one per code page and direction
// for the life of the process.
class IconvCache {
public:
    ~IconvCache() {
        for (auto& entry : fDescriptors) iconv_close(entry.second);
    }
    // A descriptor converting between UTF-16LE and the code page, or nullptr
    // when the code page is unknown to the C library.
    iconv_t Get(std::int32_t codePage, bool toWide) {
        const auto key = std::make_pair(codePage, toWide);
        auto it = fDescriptors.find(key);
        if (it != fDescriptors.end()) return it->second;
        const std::string name = IconvName(codePage);
        iconv_t cd = toWide ? iconv_open("UTF-16LE", name.c_str()) : iconv_open(name.c_str(), "UTF-16LE");
        if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
        fDescriptors.emplace(key, cd);
        return cd;
    }

private:
    std::map<std::pair<std::int32_t, bool>, iconv_t> fDescriptors;
};

IconvCache& Cache() {
    static IconvCache cache;
    return cache;
}

std::int32_t Effective(std::int32_t codePage) {
    if (codePage == CP_ACP || codePage == 1252) return GetACP();
    if (Cache().Get(codePage, false) == nullptr) return GetACP();
    return codePage;
}

// Code page 1252, the ANSI code page, is converted by its own table: bytes
// below 0x80 and from 0xA0 on stand for the character of the same value,
// and these are the characters of 0x80 to 0x9F. The code page leaves five
// bytes undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D); Windows maps them to the C1
// control characters of the same value, and so do we, both ways.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::string WideTo1252(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
            out += static_cast<char>(unit);
            continue;
        }
        char byte = '?';
        for (std::size_t k = 0; k < std::size(k1252High); ++k) {
            if (k1252High[k] == unit) byte = static_cast<char>(0x80 + k);
        }
        // A character the code page lacks is one '?', a surrogate pair included.
        if (byte == '?' && IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) ++i;
        out += byte;
    }
    return out;
}

std::u16string WideFrom1252(std::string_view text) {
    std::u16string out(text.size(), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out[i] = (byte >= 0x80 && byte < 0xA0) ? k1252High[byte - 0x80] : static_cast<char16_t>(byte);
    }
    return out;
}

// Code pages whose bytes below 0x80 are ASCII, one byte each: ASCII text
// converts to and from them unchanged, and needs no conversion library.
bool AsciiCompatible(std::int32_t codePage) {
    return codePage == CP_ACP || codePage == 65001 || codePage == 874 || (codePage >= 1250 && codePage <= 1258);
}

template <typename Text>
bool AllAscii(Text text) {
    return std::all_of(text.begin(), text.end(), [](auto c) { return static_cast<unsigned>(c) < 0x80; });
}

}  // namespace

std::int32_t GetACP() { return 1252; }

std::string WideToAnsi(std::u16string_view text, std::int32_t codePage) {
    if (AsciiCompatible(codePage) && AllAscii(text)) return std::string(text.begin(), text.end());
    const std::int32_t cp = Effective(codePage);
    if (cp == 1252) return WideTo1252(text);
    iconv_t cd = Cache().Get(cp, false);
    std::string out;
    if (text.empty() || cd == nullptr) return out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    std::vector<char> in(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        in[2 * i] = static_cast<char>(text[i] & 0xFF);
        in[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    std::vector<char> buffer(text.size() * 4 + 16);
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), static_cast<std::size_t>(outPtr - buffer.data()));
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL: one character the code page cannot hold.
        const auto unit = static_cast<unsigned>(static_cast<unsigned char>(inPtr[0]) |
                                                (static_cast<unsigned char>(inPtr[1]) << 8));
        std::size_t skip = 2;
        if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4) {
            const auto next = static_cast<unsigned>(static_cast<unsigned char>(inPtr[2]) |
                                                    (static_cast<unsigned char>(inPtr[3]) << 8));
            if (next >= 0xDC00 && next <= 0xDFFF) skip = 4;
        }
        out += '?';
        inPtr += skip;
        inLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

std::u16string AnsiToWide(std::string_view text, std::int32_t codePage) {
    if (AsciiCompatible(codePage) && AllAscii(text)) return std::u16string(text.begin(), text.end());
    const std::int32_t cp = Effective(codePage);
    if (cp == 1252) return WideFrom1252(text);
    iconv_t cd = Cache().Get(cp, true);
    std::u16string out;
    if (text.empty() || cd == nullptr) return out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    std::vector<char> in(text.begin(), text.end());
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    std::vector<char> buffer(text.size() * 4 + 16);
    auto flush = [&](const char* end) {
        for (const char* p = buffer.data(); p + 1 < end; p += 2) {
            out += static_cast<char16_t>(static_cast<unsigned char>(p[0]) |
                                         (static_cast<unsigned char>(p[1]) << 8));
        }
    };
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        flush(outPtr);
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        out += u'\xFFFD';
        ++inPtr;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

}  // namespace sw
