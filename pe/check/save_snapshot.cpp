// The snapshot of an image taken before its layout runs: what the check of
// the written image compares with.
#include "pe/check/written_image.h"

#include <algorithm>

#include "pe/model/dynamic_relocations.h"
#include "pe/rsrc/resource_decoder.h"
#include "platform/exceptions.h"
#include "resources/resource_ids.h"

namespace sw {

using check::DirectoryCountIn;
using check::DirectoryIn;

// Records, before the layout runs, what the written-image check compares against: headers, each
// section's header, sizes and block digests, where the resource tree sat and which bytes it
// reached, the module's resource items, the debug directory, the pages dynamic relocations patch,
// and the blocks after the section table and after the last section data. The constructor runs the
// steps in an order later ones rely on. FindResourceSection reads the noted headers and sections,
// the resource steps need resourceSection, and TakeSectionDigests needs debugSection and its
// pointer fields to skip them.
TSaveSnapshot::TSaveSnapshot(TPEModule& module) {
    NoteHeaders(module);
    NoteSections(module);
    FindResourceSection();
    NoteDynamicPages(module);
    // An image without resources gets a resource section when its module
    // holds items to write.
    resourcesEncoded = module.EncodesResources() && (resourceSection >= 0 || module.GetResourceCount() > 0);
    // Only an existing section has an old tree whose reach can be measured.
    if (resourcesEncoded && resourceSection >= 0) NoteUnreachedResourceBytes(module);
    if (resourcesEncoded) NoteResourceItems(module);
    NoteDebugDirectory(module);
    TakeSectionDigests(module);
    NoteCommentBlock(module);
    NoteEndComment(module);
}

void TSaveSnapshot::NoteHeaders(TPEModule& module) {
    dosHeader = module.DOSHeader();
    dosStub = TBlockDigests(module.DOSStub().Memory(), module.DOSStub().ByteSize());
    coffHeader = module.COFFHeader();
    optionalHeader = module.OptionalHeaderBytes();
}

void TSaveSnapshot::NoteSections(TPEModule& module) {
    const auto count = static_cast<std::size_t>(module.ImageSectionCount());
    for (std::size_t i = 0; i < count; ++i) {
        const TImageSection& s = *module.GetImageSection(static_cast<std::int32_t>(i));
        TSection section;
        section.name = s.SectionName();
        section.header = s.SectionHeader();
        section.rawSize = s.RawData().ByteSize();
        // A negative uninitialized size is noted as zero.
        section.uninitialized = static_cast<std::uint64_t>(std::max(s.UninitializedDataSize(), 0));
        section.directoryEntry = s.DirectoryEntry();
        // A section with both RVA and file pointer zero had no place in the image before the save.
        section.placed = section.header.VirtualAddress != 0 || section.header.PointerToRawData != 0;
        section.ownContent = s.SetsOwnContent();
        sections.push_back(std::move(section));
    }
}

void TSaveSnapshot::FindResourceSection() {
    // The resource section as the resource module finds it: the first section
    // whose place holds the entry's address.
    if (DirectoryCountIn(optionalHeader) <= IMAGE_DIRECTORY_ENTRY_RESOURCE) return;
    const IMAGE_DATA_DIRECTORY d = DirectoryIn(optionalHeader, IMAGE_DIRECTORY_ENTRY_RESOURCE);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const IMAGE_SECTION_HEADER& h = sections[i].header;
        // The range is half-open, [VirtualAddress, VirtualAddress + VirtualSize), summed in 64
        // bits. A section with zero virtual size never matches.
        if (d.VirtualAddress < h.VirtualAddress ||
            d.VirtualAddress >= std::uint64_t{h.VirtualAddress} + h.VirtualSize)
            continue;
        // A zero-size entry inside a section ends the search without naming a resource section.
        if (d.Size != 0) {
            resourceSection = static_cast<std::int32_t>(i);
            // Example: an entry at 0x5100 in a section at 0x5000 gives offset 0x100.
            // CheckTreeWrittenInPlace fails on that when the tree is written in place.
            resourceOffset = d.VirtualAddress - h.VirtualAddress;
        }
        break;
    }
}

void TSaveSnapshot::NoteDynamicPages(TPEModule& module) {
    try {
        // No dynamic relocations (nullopt) is noted as an empty list.
        dynamicPages = DynamicRelocationPages(module).value_or(std::vector<std::uint32_t>{});
    } catch (const EPEException&) {
        // Unreadable: the layout refuses such an image before it writes.
    }
}

void TSaveSnapshot::NoteUnreachedResourceBytes(TPEModule& module) {
    // What of the section its tree reaches, read here on its own: bytes
    // it does not reach must not be written over.
    const TMemoryStream& raw = module.GetImageSection(resourceSection)->RawData();
    const std::span<const std::uint8_t> bytes(raw.Memory(), raw.ByteSize());
    std::vector<std::unique_ptr<TResourceDetails>> decoded;
    TReachedBytes reached;
    // Data kept outside the section is not this section's: stand-in bytes.
    std::vector<std::uint8_t> standIn;
    TOutsideResourceData outside;
    // No limit, since reads outside the section are not looked at here.
    outside.budget = ~std::uint64_t{0};
    // One buffer, grown to the largest size asked for, serves every call.
    outside.read = [&standIn](std::uint32_t, std::uint32_t size) {
        if (standIn.size() < size) standIn.resize(size);
        return std::span<const std::uint8_t>(standIn.data(), size);
    };
    try {
        // Decoded from resourceOffset, with reached collecting the bytes the tree covers.
        DecodeResourceSection(bytes, sections[static_cast<std::size_t>(resourceSection)].header.VirtualAddress,
                              resourceOffset, nullptr, decoded, &outside, &reached);
        const std::uint32_t virtualSize = sections[static_cast<std::size_t>(resourceSection)].header.VirtualSize;
        // A virtual size of zero falls back to the raw byte count as the extent to search.
        resourceUnreached = FirstUnreachedByte(bytes, virtualSize != 0 ? virtualSize : bytes.size(), reached);
    } catch (const EPEException&) {
        // A tree the load read in other ways: nothing to say of it here.
    }
}

void TSaveSnapshot::NoteResourceItems(TPEModule& module) {
    for (std::int32_t k = 0; k < module.GetResourceCount(); ++k) {
        TResourceDetails& item = *module.GetResourceDetails(k);
        const TMemoryStream& data = item.Data();
        // A type or name that is not a canonical id is noted as a name even when the item says
        // otherwise, so the check expects a name entry for it.
        items.push_back({item.ResourceType(), item.ResourceName(),
                         item.TypeIsName() || !IsCanonicalResourceId(item.ResourceType()),
                         item.NameIsName() || !IsCanonicalResourceId(item.ResourceName()),
                         item.ResourceLanguage(), static_cast<std::uint32_t>(item.CodePage()), data.ByteSize(),
                         DigestOf(data.Memory(), data.ByteSize())});
    }
}

void TSaveSnapshot::NoteDebugDirectory(TPEModule& module) {
    // The debug directory, when a section other than the resource section
    // holds all of it.
    if (DirectoryCountIn(optionalHeader) <= IMAGE_DIRECTORY_ENTRY_DEBUG) return;
    const IMAGE_DATA_DIRECTORY d = DirectoryIn(optionalHeader, IMAGE_DIRECTORY_ENTRY_DEBUG);
    // The loop ends at once when the entry has no address or no size.
    for (std::size_t i = 0; i < sections.size() && d.VirtualAddress != 0 && d.Size != 0; ++i) {
        const IMAGE_SECTION_HEADER& h = sections[i].header;
        if (!sections[i].placed || d.VirtualAddress < h.VirtualAddress ||
            d.VirtualAddress >= std::uint64_t{h.VirtualAddress} + h.VirtualSize)
            continue;
        const std::uint64_t start = d.VirtualAddress - h.VirtualAddress;
        // Rounded down to whole entries: a size of two and a half entries counts as two.
        const std::uint64_t size = d.Size / kDebugEntrySize * kDebugEntrySize;
        // The first section that holds the address decides. The entries are noted only when it is
        // not the resource section and they lie within its raw bytes.
        if (static_cast<std::int32_t>(i) != resourceSection && start + size <= sections[i].rawSize) {
            const std::uint8_t* raw = module.GetImageSection(static_cast<std::int32_t>(i))->RawData().Memory();
            debugSection = static_cast<std::int32_t>(i);
            debugOffset = start;
            debugEntries.assign(raw + start, raw + start + size);
            // Two pointer fields per entry, as offsets in the section. TakeSectionDigests leaves
            // them out of the digests.
            for (std::uint64_t at = start; at < start + size; at += kDebugEntrySize) {
                debugPointerFields.push_back(at + kDebugAddressOfRawData);
                debugPointerFields.push_back(at + kDebugPointerToRawData);
            }
        }
        break;
    }
}

void TSaveSnapshot::TakeSectionDigests(TPEModule& module) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Sections that set their own content are compared with the model after the layout, so no
        // digests are taken.
        if (sections[i].ownContent) continue;
        const TMemoryStream& raw = module.GetImageSection(static_cast<std::int32_t>(i))->RawData();
        sections[i].digests = TBlockDigests(
            raw.Memory(), raw.ByteSize(),
            static_cast<std::int32_t>(i) == debugSection ? debugPointerFields : std::vector<std::uint64_t>{});
        const TImageSection& s = *module.GetImageSection(static_cast<std::int32_t>(i));
        if (s.KeptSlack() != 0) sections[i].slack = TBlockDigests(s.Slack().data(), s.KeptSlack());
    }
}

void TSaveSnapshot::NoteCommentBlock(TPEModule& module) {
    // The comment block follows the headers of the sections that had a place.
    const auto placed = static_cast<std::uint64_t>(
        std::count_if(sections.begin(), sections.end(), [](const TSection& s) { return s.placed; }));
    // Section table offset plus one header per placed section; a negative _lfanew counts as 0.
    commentOffset = SectionTableOffset(static_cast<std::uint64_t>(std::max(dosHeader._lfanew, 0)),
                                       coffHeader.SizeOfOptionalHeader) +
                    kSectionHeaderSize * placed;
    commentSize = module.CommentSize();
    if (commentSize > 0) comment = TBlockDigests(module.CommentBlock().data(), module.CommentBlock().size());
    const auto& block = module.CommentBlock();
    // True when the block starts with at least one section header's size of zero bytes.
    headerRoom = commentSize >= static_cast<std::int64_t>(kSectionHeaderSize) &&
                 std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(kSectionHeaderSize),
                             [](std::uint8_t b) { return b == 0; });
    // The digests then cover only the bytes past those zero bytes.
    if (headerRoom)
        commentPastRoom = TBlockDigests(block.data() + static_cast<std::size_t>(kSectionHeaderSize),
                                        block.size() - static_cast<std::size_t>(kSectionHeaderSize));
}

void TSaveSnapshot::NoteEndComment(TPEModule& module) {
    // The end comment follows the last section data, as the parse found it.
    endCommentOffset = commentOffset + static_cast<std::uint64_t>(std::max<std::int64_t>(commentSize, 0));
    for (const TSection& s : sections)
        if (s.placed && s.header.PointerToRawData != 0 && s.header.SizeOfRawData != 0)
            endCommentOffset = std::max<std::uint64_t>(
                endCommentOffset, std::uint64_t{s.header.PointerToRawData} + s.header.SizeOfRawData);
    symbolTablesSize = module.SymbolTablesSize();
    endCommentSize = module.EndCommentSize();
    if (endCommentSize > 0) endComment = TBlockDigests(module.EndComment().data(), module.EndComment().size());
}

}  // namespace sw
