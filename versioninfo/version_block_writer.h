// Writing a VS_VERSIONINFO block: the root with its fixed file information,
// then one StringFileInfo with one string table when there are entries, then
// one VarFileInfo with one Translation Var when there are translations. Every
// structure starts at a multiple of 4; the block ends with the last byte of
// its last structure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "versioninfo/version_block_layout.h"
#include "versioninfo/version_string_value.h"

namespace sw {

// The block for the given content. A block longer than its 16-bit length
// fields can hold is refused with Exception "Version information block too
// large"; nothing is cut to 16 bits.
std::vector<std::uint8_t> WriteVersionBlock(std::span<const std::uint8_t, versionblock::kFixedInfoSize> AFixedInfo,
                                            const std::u16string& ATableKey,
                                            const std::vector<std::unique_ptr<TVersionStringValue>>& AStrings,
                                            const std::vector<std::uint32_t>& ATranslations);

}  // namespace sw
