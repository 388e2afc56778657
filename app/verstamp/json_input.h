// The edits of `set --from`: a document in the shape `show --json` prints
// (doc/verstamp-json.md). Fields that only describe the file are accepted
// and not applied; any field the shape does not have is refused.
#pragma once

#include <string_view>
#include <vector>

#include "app/verstamp/stamp_request.h"

namespace sw {

// Fails with EConvertError "--from: ..." naming the place in the document
// (files[0].version_resources[1].fixed.file_version) and what is wrong:
// text that is not JSON, an unknown field, a value of the wrong type, a bad
// version, a document with other than one file.
std::vector<TResourceEdits> ParseEditsDocument(std::string_view Text);

}  // namespace sw
