// Applies the edits of a `set` request to a loaded module and tells what
// changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/verstamp/stamp_request.h"

namespace sw {

class TPEResourceModule;

struct TAppliedEdits {
    // One line per difference between the resources before and after, empty
    // when nothing changed.
    std::vector<std::string> Changes;
    // The language of the version resource added to a module that had none.
    std::optional<std::uint16_t> AddedLanguage;
};

// Applies Request's edits to the module's version resources (those of
// Request.Language only, when given). A module without version information
// gets a version resource first: name 1, language Request.Language or
// 0x0409, one empty string table and a Translation for that language and
// code page 04B0, FileType VFT_DLL for a DLL and VFT_APP otherwise, FileOS
// VOS_NT_WINDOWS32. A value already held is not written again, so a file
// that holds everything asked for is left as it is. Fails with Exception
// when no resource or string table matches what the edits select, or when
// the library refuses an edit.
TAppliedEdits ApplyEdits(TPEResourceModule& Module, const TSetRequest& Request);

}  // namespace sw
