/*
 * Keeps the image's resources as an owned list of items and moves them between that list and the
 * resource section. ParseImage clears the list and per-image state, lets the base class parse the
 * image, then decodes the tree into fDetailList. While decoding it records which items' data lies
 * in another section (fKeptData, keyed by item address) and the first non-zero byte the tree
 * leaves unread (fUnreachedByte). RebuildImage reads both back: they, other data-directory entries
 * and dynamic relocation pages decide whether the tree is rewritten in place or moved to a new
 * last section, and KeptAt lets each unchanged outside item keep pointing where it lay. The
 * list-editing methods drop an item's fKeptData entry whenever it enters or leaves the list.
 */
#include "pe/rsrc/pe_resource_module.h"

#include <algorithm>
#include <span>
#include <string>

#include "pe/model/dynamic_relocations.h"
#include "pe/rsrc/resource_decoder.h"
#include "pe/rsrc/resource_encoder.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "resources/resource_ids.h"

namespace sw {

TResourceDetails* TPEResourceModule::GetResourceDetails(std::int32_t idx) const {
    // The list keeps ownership; the returned pointer is good only until the item is deleted or the
    // image is parsed again.
    if (idx < 0 || idx >= GetResourceCount()) RaiseListIndexError(idx);
    return fDetailList[static_cast<std::size_t>(idx)].get();
}

void TPEResourceModule::DeleteResource(std::int32_t idx) {
    const TResourceDetails* details = GetResourceDetails(idx);
    TResourceModule::DeleteResource(idx);
    // The item is captured before the base class acts on idx, then found again by address. Only
    // that item is erased, wherever it stands now, and nothing is erased when it is no longer in
    // the list.
    const std::int32_t at = IndexOfResource(details);
    if (at >= 0) fDetailList.erase(fDetailList.begin() + at);
    // The address serves only as a key, so the entry goes whether or not the item is still alive,
    // and a later item at the same address cannot inherit its kept RVA.
    fKeptData.erase(details);
}

void TPEResourceModule::InsertResource(std::int32_t idx, std::unique_ptr<TResourceDetails>&& details) {
    if (idx < 0 || idx > GetResourceCount()) RaiseListIndexError(idx);
    if (!details) throw EListError("Cannot insert an empty resource item");
    // A newly taken item holds no data read from outside the resource section; clearing any entry
    // at its address keeps KeptAt from pinning it.
    fKeptData.erase(details.get());
    fDetailList.insert(fDetailList.begin() + idx, std::move(details));
}

std::int32_t TPEResourceModule::AddResource(std::unique_ptr<TResourceDetails>&& details) {
    if (!details) throw EListError("Cannot add an empty resource item");
    // As in InsertResource, the new item starts with no kept outside data.
    fKeptData.erase(details.get());
    fDetailList.push_back(std::move(details));
    // The count already includes the new item, so count - 1 is its index.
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
        // Called only for the exception it may throw; the results are discarded.
        NumericResourceId(item->ResourceType());
        NumericResourceId(item->ResourceName());
    }
    // std::sort is not stable, so items that compare equal may end up in any order.
    std::sort(fDetailList.begin(), fDetailList.end(),
              [](const std::unique_ptr<TResourceDetails>& a, const std::unique_ptr<TResourceDetails>& b) {
                  return ResourceOrder(*a, *b) < 0;
              });
}

void TPEResourceModule::ParseImage(const std::uint8_t* data, std::size_t size) {
    // All per-image state is cleared before the base parse, so a parse that throws leaves an empty
    // list rather than the previous image's items.
    fDetailList.clear();
    fKeptData.clear();
    fUnreachedByte.reset();
    TPEModule::ParseImage(data, size);

    std::uint32_t offset = 0;
    // offset receives where the root directory table lies inside the section; without a resource
    // section the list stays empty.
    TImageSection* section = FindResourceSection(offset);
    if (section == nullptr) return;
    const TMemoryStream& raw = section->RawData();
    // Every item keeps a copy of its data: data outside the section, which
    // entries may share, is bounded by the file's size.
    TOutsideResourceData outside;
    // Called by the decoder for each non-empty data entry that does not lie wholly in the resource
    // section; it throws unless the bytes lie in another section's file bytes.
    outside.read = [this, section](std::uint32_t rva, std::uint32_t n) { return OutsideBytes(section, rva, n); };
    // Every entry counts its own size, even when entries share one block, so with a file of
    // 0x10000 bytes the decode stops once outside reads pass 0x10000 bytes.
    outside.budget = size;
    TReachedBytes reached;
    const std::span<const std::uint8_t> bytes(raw.Memory(), raw.ByteSize());
    DecodeResourceSection(bytes, section->SectionHeader().VirtualAddress, offset, this, fDetailList, &outside,
                          &reached);
    const std::uint32_t virtualSize = section->SectionHeader().VirtualSize;
    // Only bytes below VirtualSize are searched for unreached data; a VirtualSize of 0 falls back
    // to the raw size.
    fUnreachedByte = FirstUnreachedByte(bytes, virtualSize != 0 ? virtualSize : raw.ByteSize(), std::move(reached));
    // The decoder reports kept data by list index; it is rekeyed by item address here so that it
    // survives later inserts, deletes and sorts.
    for (const auto& [index, rva] : outside.kept) fKeptData[fDetailList[index].get()] = rva;
}

std::span<const std::uint8_t> TPEResourceModule::OutsideBytes(const TImageSection* resourceSection,
                                                              std::uint32_t rva, std::uint32_t size) const {
    // Computed in 64 bits, so rva + size cannot wrap at 2^32.
    const std::uint64_t end = std::uint64_t{rva} + size;
    const auto where = [&] {
        return FormatMessage("Resource data at RVA %s (%s bytes)", {HexText(rva), HexText(size)});
    };
    std::uint64_t firstSection = ~std::uint64_t{0};
    for (const auto& s : fSectionList) {
        const IMAGE_SECTION_HEADER& h = s->SectionHeader();
        const std::uint64_t start = h.VirtualAddress;
        const std::uint64_t held = s->RawData().ByteSize();
        // A section's extent is the larger of its virtual size and its file bytes; a section with
        // neither is skipped and does not count toward firstSection.
        const std::uint64_t extent = std::max<std::uint64_t>(h.VirtualSize, held);
        if (extent == 0) continue;
        firstSection = std::min(firstSection, start);
        if (s.get() == resourceSection) {
            // Data that fails the decoder's wholly-inside test yet overlaps the resource section
            // would straddle its edge, so it is refused.
            if (rva < start + extent && end > start)
                throw EPEException(where() + " reaches past the bytes of the resource section");
            continue;
        }
        if (rva < start || rva >= start + extent) continue;
        // The data must lie in the file bytes, not in the memory-only tail past them. For a
        // section at 0x2000 with 0x800 file bytes and VirtualSize 0x1000, RVA 0x2700 with 0x200
        // bytes ends at 0x2900, past 0x2800, and is refused.
        if (end > start + held)
            throw EPEException(FormatMessage("%s reaches past the file bytes of section \"%s\"",
                                             {where(), s->SectionName()}));
        return {s->RawData().Memory() + (rva - start), size};
    }
    // No section held rva: below the lowest section it falls in the headers, otherwise in a gap or
    // past the last section.
    if (rva < firstSection) throw EPEException(where() + " lies in the image headers");
    throw EPEException(where() + " lies outside every section");
}

std::optional<std::uint32_t> TPEResourceModule::KeptAt(TResourceDetails& item) {
    const auto kept = fKeptData.find(&item);
    if (kept == fKeptData.end()) return std::nullopt;
    std::uint32_t offset = 0;
    const TImageSection* section = FindResourceSection(offset);
    // The item's data as it stands: a changed item is written into the tree.
    TMemoryStream& data = item.Data();
    try {
        const std::span<const std::uint8_t> there =
            OutsideBytes(section, kept->second, static_cast<std::uint32_t>(data.ByteSize()));
        // Empty data is never kept, and any differing byte sends the item into the tree.
        if (data.ByteSize() != 0 && std::equal(there.begin(), there.end(), data.Memory())) return kept->second;
    } catch (const EPEException&) {
    }
    return std::nullopt;
}

// Each pair is the RVA and length of an item that KeptAt still keeps outside the section.
std::vector<std::pair<std::uint32_t, std::uint32_t>> TPEResourceModule::PinnedRanges() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const auto& item : fDetailList)
        if (const auto rva = KeptAt(*item))
            ranges.emplace_back(*rva, static_cast<std::uint32_t>(item->Data().ByteSize()));
    return ranges;
}

void TPEResourceModule::RebuildImage() {
    std::uint32_t offset = 0;
    TImageSection* section = FindResourceSection(offset);
    // Without a resource section, an empty list needs none and the image is laid out unchanged;
    // otherwise a section is added.
    if (section == nullptr) {
        if (fDetailList.empty()) {
            TPEModule::RebuildImage();
            return;
        }
        AddFirstResourceSection();
        return;
    }
    TMemoryStream& raw = section->RawData();
    // 12 bytes reach through the table header's minor version: characteristics at 0, time stamp at
    // 4, major version at 8, minor version at 10.
    if (raw.ByteSize() < std::uint64_t{offset} + 12) {
        throw EPEException(FormatMessage("Cannot save: the resource section holds %s bytes, too few for a resource "
                                         "directory header at offset %s",
                                         {std::to_string(raw.ByteSize()), std::to_string(offset)}));
    }
    // The old root table's time stamp and version go into every new table.
    const TByteReader root(raw.Memory(), raw.ByteSize(), "resource section");
    TResourceDirectoryHeader header;
    header.TimeDateStamp = root.U32(std::uint64_t{offset} + 4, "The resource directory header");
    header.MajorVersion = root.U16(std::uint64_t{offset} + 8, "The resource directory header");
    header.MinorVersion = root.U16(std::uint64_t{offset} + 10, "The resource directory header");
    const std::uint32_t rva = section->SectionHeader().VirtualAddress;

    // Written in place, the tree replaces the whole section: when the section
    // holds anything else, it stays as it is and the tree goes to the end.
    if (const std::optional<std::string> other = OtherDataInResourceSection(*section, offset)) {
        PlaceTreeAtEnd(
            header, "the resource section also holds " + *other + ", which writing the tree in place would overwrite",
            section);
        return;
    }

    // Items whose data still lies unchanged outside the section get data entries pointing there
    // instead of a copy in the tree.
    const TKeptDataLookup keptAt = [this](TResourceDetails& item) { return KeptAt(item); };
    TEncodedResourceSection encoded = EncodeResourceSection(fDetailList, rva, header, keptAt);
    // The room checked is the encoded tree plus the section's uninitialized data size, with a
    // negative size counted as 0.
    const std::uint64_t grown =
        encoded.bytes.size() + static_cast<std::uint64_t>(std::max(section->UninitializedDataSize(), 0));
    if (const std::optional<std::string> why = WhyTreeCannotGrowInPlace(*section, grown)) {
        PlaceTreeAtEnd(header, "the resources do not fit in their section, since " + *why, section);
        return;
    }
    // Taken before raw.Assign moves the bytes out of encoded.
    const auto newSize = static_cast<std::uint32_t>(encoded.bytes.size());
    raw.Assign(std::move(encoded.bytes));
    // Only the entry's size changes; offset is 0 here, so the root stays at the section's start.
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

std::optional<std::string> TPEResourceModule::OtherDataInResourceSection(const TImageSection& section,
                                                                        std::uint32_t offset) {
    // An in-place write puts the tree at the section's start, so anything before the root would be
    // lost.
    if (offset != 0) return FormatMessage("other data before its resource directory (at offset %s)", {HexText(offset)});
    const IMAGE_SECTION_HEADER& h = section.SectionHeader();
    for (std::uint32_t e = 0; e < DataDirectoryCount(); ++e) {
        // The security entry holds a file offset rather than an RVA, so it is not compared with
        // section addresses; the resource entry describes this tree itself.
        if (e == IMAGE_DIRECTORY_ENTRY_RESOURCE || e == IMAGE_DIRECTORY_ENTRY_SECURITY) continue;
        const IMAGE_DATA_DIRECTORY* d = GetDataDirectory(static_cast<std::int32_t>(e));
        if (d->VirtualAddress == 0) continue;  // of size 0 too: some tables are read without their size
        // The >= test comes first, so the unsigned subtraction cannot wrap.
        if (d->VirtualAddress >= h.VirtualAddress && d->VirtualAddress - h.VirtualAddress < h.VirtualSize)
            return FormatMessage("the data of data-directory entry %d", {std::to_string(e)});
    }
    if (fUnreachedByte)
        return FormatMessage("bytes its resource tree does not reach (the first at offset %s)",
                             {HexText(*fUnreachedByte)});
    // When DynamicRelocationPages yields no value, no pages are checked.
    for (const std::uint32_t page : DynamicRelocationPages(*this).value_or(std::vector<std::uint32_t>{}))
        if (DynamicPageReaches(page, h.VirtualAddress, h.VirtualSize))
            return FormatMessage("bytes that the load configuration's dynamic relocations patch (the page at RVA %s)",
                                 {HexText(page)});
    return std::nullopt;
}

void TPEResourceModule::AddFirstResourceSection() {
    const IMAGE_DATA_DIRECTORY entry = *GetDataDirectory(static_cast<std::int32_t>(IMAGE_DIRECTORY_ENTRY_RESOURCE));
    // An entry with a zero address or zero size counts as no resources, and the new section
    // replaces it.
    if (entry.VirtualAddress != 0 && entry.Size != 0)
        throw EPEException(FormatMessage(
            "Cannot save: the resource entry of the data directory points at RVA %s (%s bytes), which no section "
            "holds, so the resources have no section to go into",
            {HexText(entry.VirtualAddress), HexText(entry.Size)}));
    // A first tree carries the header words of a fresh one: all zero.
    PlaceTreeAtEnd(TResourceDirectoryHeader{}, "the image has no resource section");
}

void TPEResourceModule::PlaceTreeAtEnd(const TResourceDirectoryHeader& header, const std::string& why,
                                       TImageSection* vacated) {
    const std::uint32_t rva = EndTreeRva(why);
    const TKeptDataLookup keptAt = [this](TResourceDetails& item) { return KeptAt(item); };
    // The tree is encoded for the RVA of the new last section, so its data entries point into it.
    LayOutWithEndTree(EncodeResourceSection(fDetailList, rva, header, keptAt).bytes, rva, vacated);
    // The tree now fills a section of its own.
    fUnreachedByte.reset();
}

}  // namespace sw
