/*
 * Runs the whole stampwright update. The command-line list becomes a TPEVersionInfo record and its
 * text is checked. The file is then loaded into a TPEResourceModule, the first version item gets
 * the new fixed file version and the ten keys, and the module is written back to the same file.
 */
#include "app/version_update.h"

#include <array>
#include <cstdint>

#include "app/version_list.h"
#include "app/version_part.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "versioninfo/version_info_details.h"

namespace sw {

void RunFromCommandLine(const std::u16string& FileName, const std::u16string& VersionList) {
    const TPEVersionInfo info = VersionInfoFromItems(SplitVersionList(VersionList));
    CheckVersionInfoText(info);
    UpdateFile(FileName, info);
}

void UpdateFile(const std::u16string& FileName, const TPEVersionInfo& Info) {
    TPEResourceModule module;
    ApplyVersionInfo(module, FileName, Info);
}

TVersionInfoResourceDetails* FindVersionInfoDetails(const TResourceModule& Module) {
    const std::int32_t count = Module.ResourceCount();
    for (std::int32_t i = 0; i < count; ++i) {
        // Only the first match is used; later version items are left untouched.
        if (auto* details = dynamic_cast<TVersionInfoResourceDetails*>(Module.ResourceDetails(i))) return details;
    }
    return nullptr;
}

void ApplyVersionInfo(TPEResourceModule& Module, const std::u16string& FileName, const TPEVersionInfo& Info) {
    Module.LoadFromFile(FileName);
    TVersionInfoResourceDetails* item = FindVersionInfoDetails(Module);
    if (item == nullptr) throw Exception(FormatMessage("No VersionInfo found in %s", {ToUtf8(FileName)}));

    // Four 16-bit parts, most significant first. TakeVersionPart keeps every
    // part within 0..65535, so no part spills into its neighbour.
    const std::uint64_t current = item->GetFileVersion();
    // Example: 0x0001000200030004 splits into {1, 2, 3, 4}; with Info.FileVersion "5.6" the loop
    // below makes {5, 6, 0, 0}.
    std::array<std::uint32_t, 4> parts{
        static_cast<std::uint32_t>(current >> 48) & 0xFFFFu, static_cast<std::uint32_t>(current >> 32) & 0xFFFFu,
        static_cast<std::uint32_t>(current >> 16) & 0xFFFFu, static_cast<std::uint32_t>(current) & 0xFFFFu};
    if (!Info.FileVersion.empty()) {
        std::u16string text = Info.FileVersion;
        for (auto& part : parts) part = static_cast<std::uint32_t>(TakeVersionPart(text));
    }
    // Each part is at most 0xFFFF, so shifting it by 16 inside 32 bits loses nothing before the
    // widening to 64 bits.
    const std::uint64_t ms = (parts[0] << 16) | parts[1];
    const std::uint64_t ls = (parts[2] << 16) | parts[3];
    item->SetFileVersion((ms << 32) | ls);

    for (const auto& field : kPEVersionInfoFields) item->SetKeyValue(field.KeyName, Info.*field.Field);

    Module.SaveToFile(FileName);
}

}  // namespace sw
