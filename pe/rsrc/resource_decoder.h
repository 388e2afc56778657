// Decoding of a resource section: walks the resource directory tree (type,
// name and language levels) held in a section's raw data and makes one
// resource item per data entry through the class factory.
//
// Offsets inside the tree count from the root table, which may lie anywhere
// in the section. Every table, entry, directory string, data entry and data
// block must lie wholly inside the section's raw data; a table reached twice
// (a tree that points back into itself or shares a subtree), a tree nested
// deeper than kMaxResourceDirectoryDepth levels, or data adding up to more
// than the section holds is refused with EPEException saying what is wrong.
//
// The memory a decoded tree takes is bounded by the section's size: the
// tables with their entries, the directory strings and the data entries the
// walk reads may add up to no more than the section holds (so tables that
// overlap, or structures reached again through other entries, are refused
// once they would), the data copied into the items to no more than the
// section holds either, and the type and name texts the items keep to no
// more than kResourceTextFactor times the section's size.
//
// Data that does not lie in the section (packed executables keep some in
// another section) is read through a TOutsideResourceData when the caller
// gives one, and refused otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "resources/resource_details.h"

namespace sw {

class TResourceModule;

// The deepest nesting of directory tables accepted (the root is level 0; the
// format gives meaning to levels 0 to 2).
inline constexpr std::uint32_t kMaxResourceDirectoryDepth = 16;

// How many times the section's size the type and name texts of all items
// may take together (each item holds its own copy of its type's text).
inline constexpr std::uint64_t kResourceTextFactor = 4;

// Where the decoder reads resource data that lies outside the section.
struct TOutsideResourceData {
    // The size bytes at rva; raises EPEException naming why when they do not
    // lie wholly in bytes the caller can vouch for.
    std::function<std::span<const std::uint8_t>(std::uint32_t rva, std::uint32_t size)> read;
    // How many such bytes the items may copy in all (data entries may share
    // one block, and every item keeps a copy of its own).
    std::uint64_t budget = 0;
    // Filled by the decoder: for every item whose data was read through
    // read, its index in the item list and the RVA of its data.
    std::vector<std::pair<std::size_t, std::uint32_t>> kept;
};

// The byte ranges (offset, length) of a section that a walk of its tree read:
// tables with their entries, directory strings, data entries and the data
// inside the section, in the order the walk met them.
using TReachedBytes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Walks the tree whose root table lies at rootOffset in section (the raw data
// of a section whose VirtualAddress is sectionRva) and appends one item per
// data entry to items, in depth-first order, each table's entries in stored
// order. Items carry parent (their module) but are not added to it. On failure the items
// decoded before the fault stay in items.
//
// Type and name texts: an id entry gives the decimal text of its 32-bit Name
// field; a name entry gives its directory string exactly as stored (UTF-16).
// A data entry reached above the language level gets the empty name and
// language 0 where its path has not set them.
//
// A data entry whose data does not lie wholly in the section is read through
// outside when it is given (its bytes then count against outside->budget,
// not against the section), and refused otherwise.
void DecodeResourceSection(std::span<const std::uint8_t> section, std::uint32_t sectionRva, std::uint32_t rootOffset,
                           TResourceModule* parent, std::vector<std::unique_ptr<TResourceDetails>>& items,
                           TOutsideResourceData* outside = nullptr, TReachedBytes* reached = nullptr);

// The first offset below end of a non-zero byte of section that none of the
// reached ranges covers, or none: whether the section holds anything besides
// its tree.
std::optional<std::uint64_t> FirstUnreachedByte(std::span<const std::uint8_t> section, std::uint64_t end,
                                                TReachedBytes reached);

}  // namespace sw
