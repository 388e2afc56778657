// Images: load the input as a PE image (PE32 or PE32+) with its resource section, from a
// memory stream, then read every item the way the tool does (the version
// items are parsed). A malformed image must be refused with one of the
// system's failures.
#include <vector>

#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "tests/fuzz/fuzz_support.h"
#include "versioninfo/version_info_details.h"

namespace swfuzz {

TOutcome ImageLoadTarget(const std::uint8_t* data, std::size_t size) {
    sw::TMemoryStream stream(std::vector<std::uint8_t>(data, data + size));
    sw::TPEResourceModule module;
    module.SetOpensPE32Plus(true);
    try {
        module.LoadFromStream(stream);
    } catch (const sw::Exception&) {
        return TOutcome::Refused;
    }
    const std::int32_t count = module.ResourceCount();
    for (std::int32_t i = 0; i < count; ++i) {
        sw::TResourceDetails* item = module.ResourceDetails(i);
        Expect(item != nullptr, "the module holds a null item");
        if (auto* version = dynamic_cast<sw::TVersionInfoResourceDetails*>(item)) {
            try {
                version->GetFileVersion();
                const std::int32_t keys = version->KeyCount();
                for (std::int32_t k = 0; k < keys; ++k) version->GetKey(k);
            } catch (const sw::Exception&) {
            }
        }
    }
    return TOutcome::Checked;
}

}  // namespace swfuzz

STAMPWRIGHT_FUZZ_TARGET(swfuzz::ImageLoadTarget)
