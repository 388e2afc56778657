// Reading a VS_VERSIONINFO block: the position of the fixed file information,
// the entries of the last string table with that table's key, and the values
// of the last Var. Every read stays inside the bytes and inside the
// structure that encloses it; a malformed block fails with Exception
// "Invalid version info resource", a bad table key with EConvertError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "versioninfo/version_string_value.h"
#include "versioninfo/version_table_key.h"

namespace sw {

struct TVersionBlockContent {
    // Offset of the 52-byte VS_FIXEDFILEINFO in the block; unset when the
    // root's wValueLength is 0.
    std::optional<std::size_t> FixedInfoOffset;
    // The entries of the last string table, in block order.
    std::vector<std::unique_ptr<TVersionStringValue>> Strings;
    // The key of the table the entries come from, as read; unset when the
    // block holds no string table.
    std::optional<TStringTableKey> TableKey;
    // The values of the last Var, in block order, exactly as stored.
    std::vector<std::uint32_t> Translations;
};

// AItemCodePage stands in for a table code page of 0 in the entries' code
// page.
TVersionBlockContent ReadVersionBlock(const std::uint8_t* AData, std::size_t ASize, std::int32_t AItemCodePage);

}  // namespace sw
