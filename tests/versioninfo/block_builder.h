// Builds VS_VERSIONINFO blocks for the tests from a tree of structures. Each
// structure is written as header (wLength, wValueLength, wType), key with its
// terminator, zero padding to a multiple of 4 (counted from the start of the
// block), its value bytes, then its children, each padded to a multiple of 4.
// wLength is the bytes from the structure's start to the end of its last
// child (or value), unless a test sets it by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace swtest {

using Bytes = std::vector<std::uint8_t>;

struct TNode {
    std::u16string Key;
    std::uint16_t ValueLength = 0;
    std::uint16_t Type = 0;
    Bytes Value;
    std::vector<TNode> Children;
    Bytes Trailing;                       // raw bytes after the children
    std::optional<std::uint16_t> Length;  // wLength written instead of the real one
    bool KeyTerminator = true;
};

inline void Put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(Bytes& out, std::uint32_t v) {
    Put16(out, static_cast<std::uint16_t>(v));
    Put16(out, static_cast<std::uint16_t>(v >> 16));
}
inline std::uint16_t Get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline std::uint32_t Get32(const Bytes& b, std::size_t at) {
    return Get16(b, at) | (static_cast<std::uint32_t>(Get16(b, at + 2)) << 16);
}

// UTF-16LE code units, with a terminator when asked.
inline Bytes Utf16(std::u16string_view text, bool terminator = true) {
    Bytes out;
    for (char16_t c : text) Put16(out, c);
    if (terminator) Put16(out, 0);
    return out;
}

inline void WriteNode(Bytes& out, const TNode& n) {
    while (out.size() % 4 != 0) out.push_back(0);
    const std::size_t start = out.size();
    Put16(out, 0);
    Put16(out, n.ValueLength);
    Put16(out, n.Type);
    const Bytes key = Utf16(n.Key, n.KeyTerminator);
    out.insert(out.end(), key.begin(), key.end());
    while (out.size() % 4 != 0) out.push_back(0);
    out.insert(out.end(), n.Value.begin(), n.Value.end());
    for (const TNode& child : n.Children) WriteNode(out, child);
    out.insert(out.end(), n.Trailing.begin(), n.Trailing.end());
    const std::size_t length = n.Length ? *n.Length : out.size() - start;
    out[start] = static_cast<std::uint8_t>(length);
    out[start + 1] = static_cast<std::uint8_t>(length >> 8);
}

inline Bytes Build(const TNode& root) {
    Bytes out;
    WriteNode(out, root);
    return out;
}

// The thirteen fields of VS_FIXEDFILEINFO.
struct TFixed {
    std::uint32_t Signature = 0xFEEF04BD;
    std::uint32_t StrucVersion = 0x00010000;
    std::uint32_t FileMS = 0, FileLS = 0, ProductMS = 0, ProductLS = 0;
    std::uint32_t FlagsMask = 0x3F, Flags = 0;
    std::uint32_t OS = 4, FileType = 1, FileSubtype = 0, DateMS = 0, DateLS = 0;

    Bytes ToBytes() const {
        Bytes out;
        for (std::uint32_t v : {Signature, StrucVersion, FileMS, FileLS, ProductMS, ProductLS, FlagsMask, Flags, OS,
                                FileType, FileSubtype, DateMS, DateLS}) {
            Put32(out, v);
        }
        return out;
    }
};

inline TNode Root(const Bytes& fixed, std::vector<TNode> children = {}) {
    return TNode{u"VS_VERSION_INFO", static_cast<std::uint16_t>(fixed.size()), 0, fixed, std::move(children), {}, {}};
}
// wValueLength counts characters with the terminator, as the writer does.
inline TNode Str(std::u16string key, std::u16string_view value, std::uint16_t type = 1) {
    return TNode{std::move(key), static_cast<std::uint16_t>(value.size() + 1), type, Utf16(value), {}, {}, {}};
}
inline TNode Table(std::u16string key, std::vector<TNode> strings, std::uint16_t type = 0) {
    return TNode{std::move(key), 0, type, {}, std::move(strings), {}, {}};
}
inline TNode StringFileInfo(std::vector<TNode> tables, std::uint16_t type = 0) {
    return TNode{u"StringFileInfo", 0, type, {}, std::move(tables), {}, {}};
}
inline TNode Var(std::vector<std::uint32_t> values, std::u16string key = u"Translation") {
    Bytes v;
    for (std::uint32_t x : values) Put32(v, x);
    return TNode{std::move(key), static_cast<std::uint16_t>(v.size()), 0, v, {}, {}, {}};
}
inline TNode VarFileInfo(std::vector<TNode> vars, std::uint16_t type = 0) {
    return TNode{u"VarFileInfo", 0, type, {}, std::move(vars), {}, {}};
}

using TEntries = std::vector<std::pair<std::u16string, std::u16string>>;

// The block as the item's writer lays out one written with a StringFileInfo
// holding one table (when there are entries), then a VarFileInfo with one
// Translation (when there are translations); wType 1 on the strings, 0 on
// the StringFileInfo and the table. The VarFileInfo is kept as it was read,
// so its wType is the one given.
inline Bytes WriterLayout(const Bytes& fixed, const std::u16string& tableKey, const TEntries& entries,
                          const std::vector<std::uint32_t>& translations, std::uint16_t varFileInfoType = 0) {
    std::vector<TNode> children;
    if (!entries.empty()) {
        std::vector<TNode> strings;
        for (const auto& [key, value] : entries) strings.push_back(Str(key, value));
        children.push_back(StringFileInfo({Table(tableKey, std::move(strings))}));
    }
    if (!translations.empty()) children.push_back(VarFileInfo({Var(translations)}, varFileInfoType));
    return Build(Root(fixed, std::move(children)));
}

// The 324-byte block: file version 3.0.0.210, product version 1.0.0.0, table
// 040904E4 with FileVersion and ProductVersion, Translation 0x04E40409; the
// StringFileInfo, the table and the VarFileInfo have wType 1.
inline TFixed Fixed324() {
    TFixed f;
    f.FileMS = 0x00030000;
    f.FileLS = 0x000000D2;
    f.ProductMS = 0x00010000;
    return f;
}
inline Bytes Block324(const std::u16string& tableKey = u"040904E4", std::uint32_t translation = 0x04E40409) {
    return Build(Root(Fixed324().ToBytes(),
                      {StringFileInfo({Table(tableKey, {Str(u"FileVersion", u"3.0.0.210"),
                                                        Str(u"ProductVersion", u"1.0.0.0")},
                                             1)},
                                      1),
                       VarFileInfo({Var({translation})}, 1)}));
}
// Offsets in the 324-byte block.
inline constexpr std::size_t kStringFileInfoAt = 92;
inline constexpr std::size_t kTableAt = 128;
inline constexpr std::size_t kVarFileInfoAt = 256;

}  // namespace swtest
