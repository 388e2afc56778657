/*
 * Lists a module's version items and copies what each holds into a value snapshot that compares
 * with ==, so the state before and after a change can be told apart; two helpers give a language
 * as text and a table key's language.
 */
#include "app/verstamp/version_resources.h"

#include <cstdio>

#include "platform/exceptions.h"
#include "resources/resource_module.h"
#include "versioninfo/version_info_details.h"
#include "versioninfo/version_table_key.h"

namespace sw {

std::vector<TVersionInfoResourceDetails*> VersionItems(const TResourceModule& Module) {
    std::vector<TVersionInfoResourceDetails*> items;
    for (std::int32_t i = 0; i < Module.ResourceCount(); ++i) {
        // Resources of any other kind fail the cast and are skipped, keeping module order.
        if (auto* item = dynamic_cast<TVersionInfoResourceDetails*>(Module.ResourceDetails(i))) items.push_back(item);
    }
    return items;
}

TVersionResourceState SnapshotOf(TVersionInfoResourceDetails& Item) {
    // The language is narrowed to 16 bits; the code page is that of the data entry, not of a
    // string table.
    return {static_cast<std::uint16_t>(Item.ResourceLanguage()), Item.ResourceName(), Item.CodePage(),
            ReadVersionContents(Item)};
}

std::vector<TVersionResourceState> SnapshotVersionResources(const TResourceModule& Module) {
    std::vector<TVersionResourceState> states;
    for (TVersionInfoResourceDetails* item : VersionItems(Module)) states.push_back(SnapshotOf(*item));
    return states;
}

std::string LanguageText(std::uint32_t Language) {
    char text[16];
    // At least four upper-case hex digits; a wider value prints in full, which the 16-byte buffer
    // holds for any 32-bit value.
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(Language));
    return text;
}

std::optional<std::uint16_t> TableLanguage(const std::u16string& TableKey) {
    try {
        return static_cast<std::uint16_t>(ParseStringTableKey(TableKey).Language);
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

}  // namespace sw
