// Applies the edits of a `set` request to a loaded module and tells what
// changed.
#pragma once

#include <string>
#include <vector>

#include "app/verstamp/stamp_request.h"

namespace sw {

class TPEResourceModule;

// Applies Request's edits to the module's version resources (those of
// Request.Language only, when given), creating one when the module has none
// and Request.Create is set. A value already held is not written again, so a
// file that holds everything asked for is left as it is. Gives one line per
// difference between the resources before and after, empty when nothing
// changed. Fails with Exception when the module has no version resource
// (and Create is not set), when no resource or string table matches what
// the edits select, or when the library refuses an edit.
std::vector<std::string> ApplyEdits(TPEResourceModule& Module, const TSetRequest& Request);

}  // namespace sw
