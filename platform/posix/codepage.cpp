#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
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
    if (codePage == CP_ACP) return GetACP();
    if (Cache().Get(codePage, false) == nullptr) return GetACP();
    return codePage;
}

// Code page 1252 leaves five bytes undefined; Windows maps them to the C1
// control characters of the same value, and so do we, both ways.
bool IsUndefined1252(unsigned value) {
    return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

}  // namespace

std::int32_t GetACP() { return 1252; }

std::string WideToAnsi(std::u16string_view text, std::int32_t codePage) {
    const std::int32_t cp = Effective(codePage);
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
        if (cp == 1252 && IsUndefined1252(unit)) {
            out += static_cast<char>(unit);
        } else {
            out += '?';
        }
        inPtr += skip;
        inLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

std::u16string AnsiToWide(std::string_view text, std::int32_t codePage) {
    const std::int32_t cp = Effective(codePage);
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
        const auto byte = static_cast<unsigned char>(inPtr[0]);
        out += (cp == 1252 && IsUndefined1252(byte)) ? static_cast<char16_t>(byte) : u'\xFFFD';
        ++inPtr;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

}  // namespace sw
