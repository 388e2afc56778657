// The version resources of a module and a snapshot of what each holds, the
// common ground of `show` and of the changes `set` reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/verstamp/version_tables.h"

namespace sw {

class TResourceModule;

struct TVersionResourceState {
    std::uint16_t Language = 0;
    std::u16string Name;
    std::int32_t CodePage = 0;  // of the resource's data entry
    TVersionContents Contents;
    friend bool operator==(const TVersionResourceState&, const TVersionResourceState&) = default;
};

// The module's version items in module order.
std::vector<TVersionInfoResourceDetails*> VersionItems(const TResourceModule& Module);

TVersionResourceState SnapshotOf(TVersionInfoResourceDetails& Item);
std::vector<TVersionResourceState> SnapshotVersionResources(const TResourceModule& Module);

// "0x0409".
std::string LanguageText(std::uint32_t Language);

// The language of a string table key ("040904B0" -> 0x0409); none for a key
// that is not one.
std::optional<std::uint16_t> TableLanguage(const std::u16string& TableKey);

}  // namespace sw
