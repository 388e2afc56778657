// Writing a VS_VERSIONINFO block: the root with its fixed file information,
// then the root's children in their order. A StringFileInfo is written from
// its tables (each with its key as held, its entries in list order); every
// other child is written back byte for byte. Every structure starts at a
// multiple of 4; the block ends with the last byte of its last structure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "versioninfo/version_block_layout.h"
#include "versioninfo/version_block_model.h"

namespace sw {

// The block for the given content. AFixedInfo is the root's value (the
// VS_FIXEDFILEINFO, 52 bytes or more). When ANewTranslation is set, a Var
// "Translation" holding that one value goes first into the first VarFileInfo
// (or into a new VarFileInfo after the last child when there is none). A
// block longer than its 16-bit length fields can hold is refused with
// Exception "Version information block too large"; nothing is cut to 16 bits.
std::vector<std::uint8_t> WriteVersionBlock(std::span<const std::uint8_t> AFixedInfo,
                                            const std::vector<TVersionBlockChild>& AChildren,
                                            std::optional<std::uint32_t> ANewTranslation);

}  // namespace sw
