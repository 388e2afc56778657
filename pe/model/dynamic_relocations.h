// The dynamic value relocation table that the load configuration of an image
// may name (ARM64X and ARM64EC images, control-flow guard variants): blocks
// of fixups that the loader applies to pages of the image at load time, on
// top of the base relocations. What matters to a rewrite is which pages they
// patch: those bytes must stay where they are and as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sw {

class TPEModule;

// The RVA of every page a dynamic relocation block patches, in table order,
// or none when the image names no such table (no load configuration, one too
// short to hold the table's fields, or fields that are 0). EPEException,
// naming why, when the table is named but cannot be read: outside the
// sections' bytes, cut short, a block size that is not a whole number of
// entries, or a table version not known here (only version 1 is).
std::optional<std::vector<std::uint32_t>> DynamicRelocationPages(TPEModule& module);

}  // namespace sw
