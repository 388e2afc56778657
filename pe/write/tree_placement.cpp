// Where a resource tree goes: in place in the resource section when the
// sections after it allow the growth, otherwise in a section added after the
// last one. The resource module asks; the answers come from the image's
// headers and the layout's rules, and the end placement lays the image out
// with the new section, putting everything back when that fails.
#include <algorithm>
#include <cstring>

#include "pe/model/pe_format.h"
#include "pe/model/pe_module.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/numbers.h"
#include "platform/scope_guard.h"

namespace sw {
namespace {

// Sets the 8-byte name field of a section header (name: at most 8 bytes).
void SetSectionName(TImageSection& section, const char* name) {
    std::uint8_t* field = section.MutableSectionHeader().Name;
    std::fill(field, field + sizeof section.SectionHeader().Name, 0);
    std::copy(name, name + std::min(std::strlen(name), sizeof section.SectionHeader().Name), field);
}

}  // namespace

std::uint32_t TPEModule::OptionalHeaderField(std::size_t offset) const {
    return TByteReader(fOptionalHeader, "optional header").U32(offset, "An optional header field");
}

std::optional<std::string> TPEModule::WhyTreeCannotGrowInPlace(const TImageSection& section,
                                                                std::uint64_t virtualSize) {
    // Only a tree that reaches into the next section's addresses needs to
    // ask whether the sections after it may move.
    const std::uint32_t rva = section.SectionHeader().VirtualAddress;
    const std::uint32_t alignment =
        std::max<std::uint32_t>(OptionalHeaderField(offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment)), 1);
    const bool reachesNext = std::any_of(fSectionList.begin(), fSectionList.end(), [&](const auto& other) {
        const IMAGE_SECTION_HEADER& o = other->SectionHeader();
        return o.VirtualSize != 0 && o.VirtualAddress > rva &&
               RoundUpTo(rva + virtualSize, alignment) > o.VirtualAddress;
    });
    return reachesNext ? WhyResourceCannotGrow(virtualSize) : std::nullopt;
}

std::uint32_t TPEModule::EndTreeRva(const std::string& why) {
    const std::uint32_t fileAlignment = OptionalHeaderField(offsetof(IMAGE_OPTIONAL_HEADER32, FileAlignment));
    const std::uint32_t sectionAlignment = OptionalHeaderField(offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment));
    // The new header takes the room of zero bytes right after the section
    // table, before the first section's data.
    const std::uint64_t lfanew = kDOSHeaderSize + std::uint64_t{fDOSStub.ByteSize()};
    const std::uint64_t tableEnd =
        SectionTableOffset(lfanew, fCOFFHeader.SizeOfOptionalHeader) + kSectionHeaderSize * (fSectionList.size() + 1);
    std::uint64_t firstData = ~std::uint64_t{0};
    for (const auto& s : fSectionList) {
        const IMAGE_SECTION_HEADER& h = s->SectionHeader();
        if (h.PointerToRawData != 0 && h.SizeOfRawData != 0)
            firstData = std::min<std::uint64_t>(firstData, h.PointerToRawData);
    }
    const bool room = fCommentTaken == 0 && fCommentSize >= static_cast<std::int32_t>(kSectionHeaderSize) &&
                      fCommentBlock.size() >= kSectionHeaderSize &&
                      std::all_of(fCommentBlock.begin(),
                                  fCommentBlock.begin() + static_cast<std::ptrdiff_t>(kSectionHeaderSize),
                                  [](std::uint8_t b) { return b == 0; }) &&
                      (OptionalHeaderField(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders)) >= tableEnd ||
                       RoundUpTo(tableEnd, fileAlignment) <= firstData) &&
                      fSectionList.size() < 0xFFFF;
    if (!room)
        throw EPEException(FormatMessage(
            "Cannot save: %s; and a new section after the last one cannot hold the resources, since there is no "
            "room for one more section header before the first section's data (section data are never shifted to "
            "make room)",
            {why}));
    // Nothing moves in memory: the new section follows the last one.
    std::uint64_t rva = RoundUpTo(tableEnd, sectionAlignment);
    for (const auto& s : fSectionList) {
        const IMAGE_SECTION_HEADER& h = s->SectionHeader();
        if (h.VirtualSize != 0)
            rva = std::max(rva, RoundUpTo(std::uint64_t{h.VirtualAddress} + h.VirtualSize, sectionAlignment));
    }
    if (rva > 0xFFFFFFFFu)
        throw EPEException("Cannot save: a section after the last one would lie past the 32-bit address range");
    return static_cast<std::uint32_t>(rva);
}

void TPEModule::LayOutWithEndTree(std::vector<std::uint8_t> tree, std::uint32_t rva, TImageSection* vacated) {
    std::unique_ptr<TImageSection> added = TImageSection::CreateEmpty(
        this, kEndResourceName, IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ, IMAGE_DIRECTORY_ENTRY_RESOURCE);
    added->RawData().Assign(std::move(tree));
    const TImageSection* section = AddSection(std::move(added));

    const std::vector<std::uint8_t> comment = fCommentBlock;
    fCommentBlock.erase(fCommentBlock.begin(), fCommentBlock.begin() + static_cast<std::ptrdiff_t>(kSectionHeaderSize));
    fCommentSize -= static_cast<std::int32_t>(kSectionHeaderSize);
    fCommentTaken = static_cast<std::uint32_t>(kSectionHeaderSize);
    // The old tree no longer answers to the usual name.
    const bool rename = vacated != nullptr && vacated->SectionName() == kEndResourceName;
    if (rename) SetSectionName(*vacated, kVacatedResourceName);
    // On failure, the image as it was: its sections, the old section's name
    // and the bytes after its table.
    TScopeGuard restore([this, &comment, rename, vacated] {
        fSectionList.pop_back();
        if (rename) SetSectionName(*vacated, kEndResourceName);
        fCommentBlock = comment;
        fCommentSize += static_cast<std::int32_t>(kSectionHeaderSize);
        fCommentTaken = 0;
    });
    TPEModule::RebuildImage();
    if (section->SectionHeader().VirtualAddress != rva)
        throw EPEException(
            "Cannot save: the layout placed the new resource section elsewhere than its data entries were written "
            "for");
    restore.Dismiss();
}

}  // namespace sw
