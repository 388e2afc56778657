// Reads a written version block the way the Windows version lookup does,
// independently of the library's reader: each step of a path takes the first
// child whose key matches without ASCII case, and nothing is searched
// further. Reads through .at(), so a block it cannot follow throws rather
// than being read out of bounds. Also splits a block into its string tables and into the
// structures the writer must keep as they were.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/versioninfo/block_builder.h"

namespace swtest {

struct TLookupNode {
    std::u16string Key;
    std::size_t Start = 0, End = 0, ContentStart = 0;
    std::uint16_t ValueLength = 0;
};

inline std::size_t Aligned4(std::size_t pos) { return (pos + 3) & ~static_cast<std::size_t>(3); }

inline TLookupNode LookupNodeAt(const Bytes& b, std::size_t pos) {
    TLookupNode n;
    n.Start = pos;
    n.End = pos + Get16(b, pos);
    n.ValueLength = Get16(b, pos + 2);
    std::size_t p = pos + 6;
    for (char16_t c; (c = static_cast<char16_t>(Get16(b, p))) != 0; p += 2) n.Key.push_back(c);
    n.ContentStart = Aligned4(p + 2);
    return n;
}

// The children after `valueBytes` bytes of value.
inline std::vector<TLookupNode> LookupChildren(const Bytes& b, const TLookupNode& n, std::size_t valueBytes = 0) {
    std::vector<TLookupNode> out;
    for (std::size_t p = Aligned4(n.ContentStart + valueBytes); p < n.End;) {
        const TLookupNode child = LookupNodeAt(b, p);
        if (child.End <= p) throw std::runtime_error("a structure of the block does not move on");
        out.push_back(child);
        p = Aligned4(child.End);
    }
    return out;
}

inline std::vector<TLookupNode> RootChildren(const Bytes& b) {
    const TLookupNode root = LookupNodeAt(b, 0);
    return LookupChildren(b, root, root.ValueLength);
}

inline bool KeyMatches(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

inline std::optional<TLookupNode> FirstChildNamed(const std::vector<TLookupNode>& nodes, std::u16string_view key) {
    for (const TLookupNode& n : nodes) {
        if (KeyMatches(n.Key, key)) return n;
    }
    return std::nullopt;
}

inline std::u16string PairKey(std::uint32_t pair) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    const std::uint32_t v = ((pair & 0xFFFF) << 16) | (pair >> 16);
    std::u16string key;
    for (int shift = 28; shift >= 0; shift -= 4) key.push_back(kDigits[(v >> shift) & 0xF]);
    return key;
}

inline std::u16string TextAt(const Bytes& b, std::size_t p) {
    std::u16string text;
    for (char16_t c; (c = static_cast<char16_t>(Get16(b, p))) != 0; p += 2) text.push_back(c);
    return text;
}

// \StringFileInfo\<pair>\<name>, or nothing when a step finds no child.
inline std::optional<std::u16string> QueryString(const Bytes& b, std::uint32_t pair, std::u16string_view name) {
    const auto fileInfo = FirstChildNamed(RootChildren(b), u"StringFileInfo");
    if (!fileInfo) return std::nullopt;
    const auto table = FirstChildNamed(LookupChildren(b, *fileInfo), PairKey(pair));
    if (!table) return std::nullopt;
    const auto str = FirstChildNamed(LookupChildren(b, *table), name);
    if (!str) return std::nullopt;
    return str->ValueLength == 0 ? std::u16string() : TextAt(b, str->ContentStart);
}

// \VarFileInfo\Translation.
inline std::vector<std::uint32_t> QueryTranslations(const Bytes& b) {
    const auto fileInfo = FirstChildNamed(RootChildren(b), u"VarFileInfo");
    if (!fileInfo) return {};
    const auto var = FirstChildNamed(LookupChildren(b, *fileInfo), u"Translation");
    if (!var) return {};
    std::vector<std::uint32_t> values;
    for (std::size_t p = var->ContentStart; p + 4 <= var->End; p += 4) values.push_back(Get32(b, p));
    return values;
}

struct TLookupTable {
    std::u16string Key;
    TEntries Entries;
    friend bool operator==(const TLookupTable&, const TLookupTable&) = default;
};

// Every string table of every StringFileInfo, in block order.
inline std::vector<TLookupTable> AllTables(const Bytes& b) {
    std::vector<TLookupTable> out;
    for (const TLookupNode& fileInfo : RootChildren(b)) {
        if (!KeyMatches(fileInfo.Key, u"StringFileInfo")) continue;
        for (const TLookupNode& table : LookupChildren(b, fileInfo)) {
            TLookupTable& t = out.emplace_back();
            t.Key = table.Key;
            for (const TLookupNode& str : LookupChildren(b, table)) {
                t.Entries.emplace_back(str.Key, str.ValueLength == 0 ? u"" : TextAt(b, str.ContentStart));
            }
        }
    }
    return out;
}

// The structures the writer does not own, as bytes in block order: each
// root child other than a StringFileInfo, with a VarFileInfo split into its
// Vars.
inline std::vector<Bytes> KeptStructures(const Bytes& b) {
    std::vector<Bytes> out;
    auto bytesOf = [&](const TLookupNode& n) { return Bytes(b.begin() + n.Start, b.begin() + n.End); };
    for (const TLookupNode& child : RootChildren(b)) {
        if (KeyMatches(child.Key, u"StringFileInfo")) continue;
        if (KeyMatches(child.Key, u"VarFileInfo")) {
            for (const TLookupNode& var : LookupChildren(b, child)) out.push_back(bytesOf(var));
        } else {
            out.push_back(bytesOf(child));
        }
    }
    return out;
}

// The block as a rewrite without change gives it: every StringFileInfo and
// string table gets wType 0, everything else stays.
inline Bytes WithStringContainerTypesCleared(Bytes b) {
    const Bytes original = b;
    for (const TLookupNode& fileInfo : RootChildren(original)) {
        if (!KeyMatches(fileInfo.Key, u"StringFileInfo")) continue;
        b.at(fileInfo.Start + 4) = b.at(fileInfo.Start + 5) = 0;
        for (const TLookupNode& table : LookupChildren(original, fileInfo)) {
            b.at(table.Start + 4) = b.at(table.Start + 5) = 0;
        }
    }
    return b;
}

}  // namespace swtest
