// What verstamp reads from one version resource: the fixed information,
// every string table with its key and its entries in block order, and the
// translations, all as the item's model of the block holds them; and the
// first block of a resource that --create makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sw {

class TVersionInfoResourceDetails;

struct TStringEntry {
    std::u16string Key;
    std::u16string Value;
    friend bool operator==(const TStringEntry&, const TStringEntry&) = default;
};

struct TStringTable {
    // As stored, eight hexadecimal digits: language, then code page.
    std::u16string Key;
    std::vector<TStringEntry> Strings;
    friend bool operator==(const TStringTable&, const TStringTable&) = default;
};

struct TFixedInfo {
    std::uint64_t FileVersion = 0;  // MS field in the high 32 bits
    std::uint64_t ProductVersion = 0;
    std::uint32_t FlagsMask = 0;
    std::uint32_t Flags = 0;
    std::uint32_t OS = 0;
    std::uint32_t Type = 0;
    std::uint32_t Subtype = 0;
    std::uint64_t Date = 0;  // MS field in the high 32 bits
    friend bool operator==(const TFixedInfo&, const TFixedInfo&) = default;
};

struct TVersionContents {
    std::optional<TFixedInfo> Fixed;
    std::vector<TStringTable> Tables;
    // The values of the Translation Var: language in the low 16 bits, code
    // page in the high 16 bits.
    std::vector<std::uint32_t> Translations;
    friend bool operator==(const TVersionContents&, const TVersionContents&) = default;
};

// The contents of the item's block. A block that cannot be read fails with
// Exception "Invalid version info resource".
TVersionContents ReadVersionContents(TVersionInfoResourceDetails& Item);

// Gives a new item its first block: the item's default fixed information
// with FileOS VOS_NT_WINDOWS32 and the given FileType, one empty string
// table keyed by the Translation's language and code page, and that one
// Translation value.
void InitVersionBlock(TVersionInfoResourceDetails& Item, std::uint32_t Translation, std::uint32_t FileType);

}  // namespace sw
