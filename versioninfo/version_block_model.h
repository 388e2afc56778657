// What a VS_VERSIONINFO block holds below its fixed file information: the
// root's children in block order. StringFileInfo children are held as their
// string tables, each with its key as read and its entries; every other child
// (VarFileInfo, or a child whose key is not recognised) is held as the bytes
// it was read from, so that writing the block back loses nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "versioninfo/version_string_value.h"

namespace sw {

struct TVersionStringTable {
    // The key as it stands in the block (eight hexadecimal digits, normally).
    std::u16string Key;
    std::vector<std::unique_ptr<TVersionStringValue>> Strings;
};

enum class TVersionChildKind { StringFileInfo, VarFileInfo, Other };

struct TVersionBlockChild {
    TVersionChildKind Kind = TVersionChildKind::Other;
    // StringFileInfo: its key as read and its tables in block order.
    std::u16string Key;
    std::vector<TVersionStringTable> Tables;
    // VarFileInfo and Other: the child's bytes from its first byte to its
    // start plus wLength.
    std::vector<std::uint8_t> Bytes;
    // VarFileInfo: where its first Var starts, counted from its first byte.
    std::size_t ContentOffset = 0;
};

// Key comparison as the version lookup does it: the ASCII letters a to z
// equal A to Z; every other code unit and the length must match exactly.
inline bool SameKeyIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char16_t c) -> char16_t {
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace sw
