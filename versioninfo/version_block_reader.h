// Reading a VS_VERSIONINFO block: the position of the fixed file information,
// every child of the root in block order (string tables with their entries,
// VarFileInfo and unknown children as their bytes) and the values of the
// block's Translation. A child that is not understood is stepped over by its
// wLength. Every read stays inside the bytes and inside the structure that
// encloses it; a malformed block fails with Exception "Invalid version info
// resource", a bad table key with EConvertError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "versioninfo/version_block_model.h"

namespace sw {

struct TVersionBlockContent {
    // The root's key as read (VS_VERSION_INFO in every block a linker writes).
    std::u16string RootKey;
    // Offset of the VS_FIXEDFILEINFO in the block and the root's
    // wValueLength (52 or more); unset when the root's wValueLength is 0.
    std::optional<std::size_t> FixedInfoOffset;
    std::size_t FixedInfoLength = 0;
    // The root's children, in block order.
    std::vector<TVersionBlockChild> Children;
    // The values of the first Var keyed "Translation" in the first
    // VarFileInfo, in block order, exactly as stored; unset when there is no
    // such Var. Keys are compared without ASCII case, as the version lookup
    // compares them.
    std::optional<std::vector<std::uint32_t>> Translations;
};

// AItemCodePage stands in for a table code page of 0 in the entries' code
// page.
TVersionBlockContent ReadVersionBlock(const std::uint8_t* AData, std::size_t ASize, std::int32_t AItemCodePage);

}  // namespace sw
