#include "app/stampwright/version_update.h"

#include <array>
#include <cstdint>
#include <vector>

#include "app/stampwright/version_list.h"
#include "app/stampwright/version_part.h"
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
    const std::vector<TVersionInfoResourceDetails*> items = FindAllVersionInfoDetails(Module);
    return items.empty() ? nullptr : items.front();
}

std::vector<TVersionInfoResourceDetails*> FindAllVersionInfoDetails(const TResourceModule& Module) {
    std::vector<TVersionInfoResourceDetails*> items;
    const std::int32_t count = Module.ResourceCount();
    for (std::int32_t i = 0; i < count; ++i) {
        if (auto* details = dynamic_cast<TVersionInfoResourceDetails*>(Module.ResourceDetails(i))) {
            items.push_back(details);
        }
    }
    return items;
}

namespace {

// Sets the fixed file version from Info.FileVersion (kept when that is
// empty) and the ten strings in every string table of the item.
void StampItem(TVersionInfoResourceDetails& item, const TPEVersionInfo& Info) {
    // Four 16-bit parts, most significant first. TakeVersionPart keeps every
    // part within 0..65535, so no part spills into its neighbour.
    const std::uint64_t current = item.GetFileVersion();
    std::array<std::uint32_t, 4> parts{
        static_cast<std::uint32_t>(current >> 48) & 0xFFFFu, static_cast<std::uint32_t>(current >> 32) & 0xFFFFu,
        static_cast<std::uint32_t>(current >> 16) & 0xFFFFu, static_cast<std::uint32_t>(current) & 0xFFFFu};
    if (!Info.FileVersion.empty()) {
        std::u16string text = Info.FileVersion;
        for (auto& part : parts) part = static_cast<std::uint32_t>(TakeVersionPart(text));
    }
    const std::uint64_t ms = (parts[0] << 16) | parts[1];
    const std::uint64_t ls = (parts[2] << 16) | parts[3];
    item.SetFileVersion((ms << 32) | ls);

    for (const auto& field : kPEVersionInfoFields) item.SetKeyValueInEveryTable(field.KeyName, Info.*field.Field);
}

}  // namespace

void ApplyVersionInfo(TPEResourceModule& Module, const std::u16string& FileName, const TPEVersionInfo& Info) {
    Module.LoadFromFile(FileName);
    const std::vector<TVersionInfoResourceDetails*> items = FindAllVersionInfoDetails(Module);
    if (items.empty()) throw Exception(FormatMessage("No VersionInfo found in %s", {ToUtf8(FileName)}));
    // A signed image marked to load only with a valid signature would no
    // longer load; any other signed file is stamped, its certificate table
    // left as it is.
    if (Module.HasCertificateTable() && Module.ForcesIntegrity())
        throw Exception(FormatMessage("Cannot stamp %s: the file is signed and marked to load only with a valid "
                                      "signature (force integrity), so stamping it would leave it unable to load",
                                      {ToUtf8(FileName)}));
    // Windows shows the resource of the user's language, so every one is
    // stamped. A failure on any leaves the file unsaved.
    for (TVersionInfoResourceDetails* item : items) StampItem(*item, Info);
    Module.SaveToFile(FileName);
}

}  // namespace sw
