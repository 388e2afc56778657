#include "pe/rsrc/pe_resource_module.h"

#include <algorithm>
#include <span>
#include <string>

#include "pe/rsrc/resource_decoder.h"
#include "pe/rsrc/resource_encoder.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "resources/resource_ids.h"

namespace sw {

TResourceDetails* TPEResourceModule::GetResourceDetails(std::int32_t idx) const {
    if (idx < 0 || idx >= GetResourceCount()) RaiseListIndexError(idx);
    return fDetailList[static_cast<std::size_t>(idx)].get();
}

void TPEResourceModule::DeleteResource(std::int32_t idx) {
    const TResourceDetails* details = GetResourceDetails(idx);
    TResourceModule::DeleteResource(idx);
    const std::int32_t at = IndexOfResource(details);
    if (at >= 0) fDetailList.erase(fDetailList.begin() + at);
}

void TPEResourceModule::InsertResource(std::int32_t idx, std::unique_ptr<TResourceDetails>&& details) {
    if (idx < 0 || idx > GetResourceCount()) RaiseListIndexError(idx);
    if (!details) throw EListError("Cannot insert an empty resource item");
    fDetailList.insert(fDetailList.begin() + idx, std::move(details));
}

std::int32_t TPEResourceModule::AddResource(std::unique_ptr<TResourceDetails>&& details) {
    if (!details) throw EListError("Cannot add an empty resource item");
    fDetailList.push_back(std::move(details));
    return GetResourceCount() - 1;
}

std::int32_t TPEResourceModule::IndexOfResource(const TResourceDetails* details) const {
    for (std::size_t i = 0; i < fDetailList.size(); ++i) {
        if (fDetailList[i].get() == details) return static_cast<std::int32_t>(i);
    }
    return -1;
}

void TPEResourceModule::SortResources() {
    // The comparison fails on an all-digit text beyond the 32-bit range; find
    // such a text before the sort moves anything.
    for (const auto& item : fDetailList) {
        NumericResourceId(item->ResourceType());
        NumericResourceId(item->ResourceName());
    }
    std::sort(fDetailList.begin(), fDetailList.end(),
              [](const std::unique_ptr<TResourceDetails>& a, const std::unique_ptr<TResourceDetails>& b) {
                  return ResourceOrder(*a, *b) < 0;
              });
}

void TPEResourceModule::ParseImage(const std::uint8_t* data, std::size_t size) {
    fDetailList.clear();
    TPEModule::ParseImage(data, size);

    std::uint32_t offset = 0;
    TImageSection* section = FindResourceSection(offset);
    if (section == nullptr) return;
    const TMemoryStream& raw = section->RawData();
    DecodeResourceSection(std::span<const std::uint8_t>(raw.Memory(), raw.ByteSize()),
                          section->SectionHeader().VirtualAddress, offset, this, fDetailList);
}

void TPEResourceModule::RebuildImage() {
    std::uint32_t offset = 0;
    TImageSection* section = FindResourceSection(offset);
    if (section == nullptr) {
        TPEModule::RebuildImage();
        return;
    }
    if (offset != 0) {
        throw EPEException(FormatMessage(
            "Cannot save: the resource directory starts at offset %s of its section, and writing it again would "
            "overwrite the other data in that section",
            {std::to_string(offset)}));
    }
    // The section is written anew from the items: nothing else may live in it.
    const IMAGE_SECTION_HEADER& h = section->SectionHeader();
    for (std::uint32_t e = 0; e < DataDirectoryCount(); ++e) {
        if (e == IMAGE_DIRECTORY_ENTRY_RESOURCE || e == IMAGE_DIRECTORY_ENTRY_SECURITY) continue;
        const IMAGE_DATA_DIRECTORY* d = GetDataDirectory(static_cast<std::int32_t>(e));
        if (d->VirtualAddress == 0 || d->Size == 0) continue;
        if (d->VirtualAddress >= h.VirtualAddress && d->VirtualAddress - h.VirtualAddress < h.VirtualSize) {
            throw EPEException(FormatMessage(
                "Cannot save: data-directory entry %d points into the resource section, which is written anew from "
                "the resources, so its data would be lost",
                {std::to_string(e)}));
        }
    }
    TMemoryStream& raw = section->RawData();
    if (raw.ByteSize() < 12) {
        throw EPEException(FormatMessage("Cannot save: the resource section holds %s bytes, too few for a resource "
                                         "directory header",
                                         {std::to_string(raw.ByteSize())}));
    }

    // The old root table's time stamp and version go into every new table.
    const TByteReader root(raw.Memory(), raw.ByteSize(), "resource section");
    TResourceDirectoryHeader header;
    header.TimeDateStamp = root.U32(4, "The resource directory header");
    header.MajorVersion = root.U16(8, "The resource directory header");
    header.MinorVersion = root.U16(10, "The resource directory header");
    const std::uint32_t rva = section->SectionHeader().VirtualAddress;

    TEncodedResourceSection encoded = EncodeResourceSection(fDetailList, rva, header);
    const auto newSize = static_cast<std::uint32_t>(encoded.bytes.size());
    raw.Assign(std::move(encoded.bytes));
    GetDataDirectory(static_cast<std::int32_t>(IMAGE_DIRECTORY_ENTRY_RESOURCE))->Size = newSize;

    TPEModule::RebuildImage();

    // The data entries hold RVAs computed from the section's address.
    for (std::int32_t i = 0; i < ImageSectionCount(); ++i) {
        if (GetImageSection(i) == section && section->SectionHeader().VirtualAddress != rva) {
            throw EPEException("Cannot save: the layout moved the resource section, so its data entries would "
                               "point at the wrong addresses");
        }
    }
}

}  // namespace sw
