/*
 * Fills a version record from list items through the field table, then checks that every field
 * converts back to valid UTF-8 text.
 */
#include "app/pe_version_info.h"

#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {

TPEVersionInfo VersionInfoFromItems(const std::vector<std::u16string>& Items) {
    TPEVersionInfo info;
    // Too few items is not a failure here: nine items, for instance, give a record of ten empty
    // strings.
    if (Items.size() < kPEVersionInfoFields.size()) return info;
    for (std::size_t n = 0; n < kPEVersionInfoFields.size(); ++n) info.*kPEVersionInfoFields[n].Field = Items[n];
    return info;
}

void CheckVersionInfoText(const TPEVersionInfo& Info) {
    for (const auto& field : kPEVersionInfoFields) {
        // Bytes that were not UTF-8 travel as escapes and come back unchanged.
        if (!IsValidUtf8(NativeFromUtf16(Info.*field.Field))) {
            throw Exception(FormatMessage("The value for %s is not valid UTF-8 text", {ToUtf8(field.KeyName)}));
        }
    }
}

}  // namespace sw
