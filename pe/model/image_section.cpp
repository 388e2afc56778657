// Sections: building one from an image's section header, empty sections for
// the layout to place, and the section's own small queries.
#include "pe/model/image_section.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "pe/model/pe_format.h"
#include "platform/exceptions.h"

namespace sw {

namespace {

// The name as it appears in messages: printable bytes only.
std::string PrintableName(const IMAGE_SECTION_HEADER& h) {
    // Bytes below 0x20 or above 0x7E become '?'. With a signed char the high bytes are negative
    // and are caught by the first test, so either signedness gives the same result.
    std::string name = SectionNameText(h);
    for (char& c : name) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return name;
}

}  // namespace

TImageSection::TImageSection(TPEBase* AParent, const IMAGE_SECTION_HEADER& AHeader, const TByteReader& image)
    : fSectionHeader(AHeader) {
    IMAGE_SECTION_HEADER& h = fSectionHeader;
    const std::string label = "section '" + PrintableName(h) + "'";
    // All of the section's file data must be there, also the filler past
    // what the section keeps: a loader refuses an image cut short of it.
    if (h.PointerToRawData != 0 && h.SizeOfRawData != 0) {
        image.Require(h.PointerToRawData, h.SizeOfRawData, "The data of " + label);
    }
    std::uint32_t rawLength = 0;
    // When the file holds less than VirtualSize, all file bytes are raw data and the rest is the
    // uninitialized tail: VirtualSize 0x3000 with SizeOfRawData 0x1000 gives 0x1000 raw bytes and
    // a tail of 0x2000. The tail must fit the signed 32-bit field.
    if (h.SizeOfRawData < h.VirtualSize) {
        const std::uint32_t tail = h.VirtualSize - h.SizeOfRawData;
        if (tail > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
            throw EPEException("The uninitialized size of " + label + " is too large (" + std::to_string(tail) +
                               " bytes)");
        }
        rawLength = h.SizeOfRawData;
        fUninitializedDataSize = static_cast<std::int32_t>(tail);
    } else {
        // Otherwise the raw data is VirtualSize bytes, with a VirtualSize of 0 read as
        // SizeOfRawData; the copied header is changed so that the invariant holds.
        if (h.VirtualSize == 0) h.VirtualSize = h.SizeOfRawData;
        rawLength = h.VirtualSize;
    }
    if (rawLength > 0) {
        fRawData.Assign(image.Copy(h.PointerToRawData, rawLength, "The data of " + label));
    }
    // File bytes past the raw data become slack, remembered with the raw size they followed:
    // VirtualSize 0x1234 with SizeOfRawData 0x1400 keeps 0x1CC bytes of slack at 0x1234.
    if (h.PointerToRawData != 0 && rawLength < h.SizeOfRawData) {
        fSlack = image.Copy(std::uint64_t{h.PointerToRawData} + rawLength, h.SizeOfRawData - rawLength,
                            "The data of " + label);
        fSlackAt = rawLength;
    }

    if (h.NumberOfRelocations > 0) {
        // All records are bounds-checked at once, so the unchecked reads in the loop stay inside
        // them.
        const std::uint8_t* p = image.Bytes(h.PointerToRelocations, kRelocationRecordSize * h.NumberOfRelocations,
                                            "The relocation table of " + label);
        fRelocs.resize(h.NumberOfRelocations);
        for (TSectionReloc& r : fRelocs) {
            r.virtualAddress = GetU32(p);
            r.symbolTableIndex = GetU32(p + 4);
            r._type = GetU16(p + 8);
            p += kRelocationRecordSize;
        }
    }

    fParent = AParent;
    fReadFromImage = true;
    // Called from the constructor, this runs TImageSection's own Initialize rather than a derived
    // override, and only after every field is set.
    Initialize();
}

std::unique_ptr<TImageSection> TImageSection::CreateEmpty(TPEBase* AParent, const std::string& AName,
                                                          std::uint32_t ACharacteristics,
                                                          std::uint32_t ADirectoryEntry) {
    if (AName.size() > sizeof(IMAGE_SECTION_HEADER::Name)) {
        throw EPEException("Section name '" + AName + "' is longer than 8 bytes");
    }
    // The private constructor leaves fSetsOwnContent false, unlike the protected one that derived
    // classes use.
    std::unique_ptr<TImageSection> s(new TImageSection(TPlainSection{}));
    // The header starts zeroed, so a shorter name is zero-padded, while an 8-byte name fills the
    // field with no ending zero.
    std::memcpy(s->fSectionHeader.Name, AName.data(), AName.size());
    s->fSectionHeader.Characteristics = ACharacteristics;
    s->fDirectoryEntry = ADirectoryEntry;
    s->fParent = AParent;
    s->Initialize();
    return s;
}

void TImageSection::AddData(const std::uint8_t* data, std::uint32_t len) {
    if (len == 0) return;
    // Seeking to the end appends whatever the stream's position was. VirtualSize is left as it is,
    // and once the raw size no longer equals fSlackAt, KeptSlack drops the slack.
    fRawData.Seek(0, SeekOrigin::End);
    fRawData.WriteBuffer(data, len);
    fSectionHeader.SizeOfRawData += len;
}

std::string TImageSection::SectionName() const { return SectionNameText(fSectionHeader); }

TSectionReloc TImageSection::GetReloc(std::int32_t idx) const {
    // Returns a copy; an index outside 0 to RelocCount - 1 goes to RaiseListIndexError.
    if (idx < 0 || idx >= RelocCount()) RaiseListIndexError(idx);
    return fRelocs[static_cast<std::size_t>(idx)];
}

}  // namespace sw
