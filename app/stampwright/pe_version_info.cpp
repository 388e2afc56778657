/*
 * Builds the version record from the split list, refusing a wrong item count, then checks the
 * text: each field must be valid UTF-8 and the file version a valid dotted version.
 */
#include "app/stampwright/pe_version_info.h"

#include <string>

#include "app/stampwright/version_part.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {

TPEVersionInfo VersionInfoFromItems(const std::vector<std::u16string>& Items) {
    const std::size_t count = kPEVersionInfoFields.size();
    if (Items.size() < count) {
        throw Exception(FormatMessage(
            "The list of version strings has %d item%s, not ten; leave a value empty with two adjacent commas",
            {std::to_string(Items.size()), Items.size() == 1 ? "" : "s"}));
    }
    // Items from the eleventh on may only be empty; e.g. a trailing comma after ten values adds an
    // empty eleventh item that passes, while a value holding a blank spills into a non-empty one.
    for (std::size_t n = count; n < Items.size(); ++n) {
        if (Items[n].empty()) continue;
        throw Exception(FormatMessage("The list of version strings has more than ten items (item %d is \"%s\"); "
                                      "blanks separate items as commas do, so no value can hold a blank",
                                      {std::to_string(n + 1), ToUtf8(Items[n])}));
    }
    TPEVersionInfo info;
    for (std::size_t n = 0; n < count; ++n) info.*kPEVersionInfoFields[n].Field = Items[n];
    return info;
}

void CheckVersionInfoText(const TPEVersionInfo& Info) {
    for (const auto& field : kPEVersionInfoFields) {
        // Bytes that were not UTF-8 travel as escapes and come back unchanged.
        if (!IsValidUtf8(NativeFromUtf16(Info.*field.Field))) {
            throw Exception(FormatMessage("The value for %s is not valid UTF-8 text", {ToUtf8(field.KeyName)}));
        }
    }
    CheckFileVersionText(Info.FileVersion);
}

}  // namespace sw
