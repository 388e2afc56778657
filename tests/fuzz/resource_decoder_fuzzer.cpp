// Resource sections: the input is a section's RVA (4 bytes, little-endian)
// followed by the raw data of a resource section whose root table starts it,
// decoded into items as a load does. A
// malformed tree must be refused with one of the system's failures, and what
// a tree decodes into must stay within what its section's size allows: no
// more items than the section could hold distinct data entries with an entry
// leading to each, no more data than the section holds, and type and name
// texts within the decoder's factor of the section's size. Data entries may
// also point outside the section, at RVA kOutsideRva onwards, where the
// input is served again as another section's bytes would be: that data may
// add up to no more than the budget given (the input's size).
#include <memory>
#include <vector>

#include "pe/model/pe_format.h"
#include "pe/rsrc/resource_decoder.h"
#include "platform/exceptions.h"
#include "resources/resource_details.h"
#include "tests/fuzz/fuzz_support.h"

namespace swfuzz {

constexpr std::uint32_t kOutsideRva = 0x40000000;

TOutcome ResourceDecoderTarget(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return TOutcome::Refused;
    const std::uint32_t rva = sw::GetU32(data);
    data += 4;
    size -= 4;
    std::vector<std::unique_ptr<sw::TResourceDetails>> items;
    TOutcome outcome = TOutcome::Checked;
    sw::TOutsideResourceData outside;
    outside.budget = size;
    outside.read = [&](std::uint32_t at, std::uint32_t n) -> std::span<const std::uint8_t> {
        if (at < kOutsideRva || at - kOutsideRva > size || n > size - (at - kOutsideRva))
            throw sw::EPEException("Resource data lies in no section");
        return {data + (at - kOutsideRva), n};
    };
    try {
        sw::DecodeResourceSection({data, size}, rva, 0, nullptr, items, &outside);
    } catch (const sw::Exception&) {
        // The items decoded before the fault stay: they too must keep within
        // the bounds.
        outcome = TOutcome::Refused;
    }
    std::uint64_t bytes = 0;
    std::uint64_t texts = 0;
    for (const auto& item : items) {
        Expect(item != nullptr, "the decoder made a null item");
        bytes += item->RawData().ByteSize();
        texts += 2 * (std::uint64_t{item->ResourceType().size()} + item->ResourceName().size());
    }
    Expect(items.size() * (sw::kResourceEntrySize + sw::kResourceDataEntrySize) <= size,
           "more items than the section could hold entries for");
    std::uint64_t outsideBytes = 0;
    for (const auto& [index, at] : outside.kept) {
        Expect(index < items.size(), "data read outside for an item that is not there");
        if (index < items.size()) outsideBytes += items[index]->RawData().ByteSize();
        Expect(at >= kOutsideRva, "data inside the section counted as outside");
    }
    Expect(outsideBytes <= outside.budget, "more data read outside the section than the budget");
    Expect(bytes - outsideBytes <= size, "more data than the section holds");
    Expect(texts <= sw::kResourceTextFactor * size, "type and name texts beyond the bound");
    return outcome;
}

}  // namespace swfuzz

STAMPWRIGHT_FUZZ_TARGET(swfuzz::ResourceDecoderTarget)
