// One section of an image: its header, its initialized bytes, the size of its
// uninitialized tail, its relocation records and the data-directory entry it
// backs. Invariant after reading and after every layout:
// VirtualSize == raw data size + uninitialized size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pe/model/pe_types.h"
#include "platform/byte_reader.h"
#include "platform/stream.h"

namespace sw {

class TPEBase;

class TImageSection {
public:
    // Builds a section from the header and the image the header came from.
    // Every byte read is checked against the image.
    TImageSection(TPEBase* AParent, const IMAGE_SECTION_HEADER& AHeader, const TByteReader& image);
    // An empty section that the layout will place; ADirectoryEntry is the
    // data-directory index it backs, or kNoDirectoryEntry. Names longer than
    // 8 bytes are refused.
    static std::unique_ptr<TImageSection> CreateEmpty(TPEBase* AParent, const std::string& AName,
                                                      std::uint32_t ACharacteristics, std::uint32_t ADirectoryEntry);
    virtual ~TImageSection() = default;
    TImageSection(const TImageSection&) = delete;
    TImageSection& operator=(const TImageSection&) = delete;

    // Hooks for derived section classes.
    virtual void Initialize() {}
    virtual void Fixup() {}

    // Appends bytes to the raw data and adds len to SizeOfRawData.
    void AddData(const std::uint8_t* data, std::uint32_t len);

    TPEBase* Parent() const { return fParent; }
    std::string SectionName() const;
    const IMAGE_SECTION_HEADER& SectionHeader() const { return fSectionHeader; }
    IMAGE_SECTION_HEADER& MutableSectionHeader() { return fSectionHeader; }
    TMemoryStream& RawData() { return fRawData; }
    const TMemoryStream& RawData() const { return fRawData; }
    bool ContainsCode() const { return (fSectionHeader.Characteristics & IMAGE_SCN_CNT_CODE) != 0; }
    std::int32_t RelocCount() const { return static_cast<std::int32_t>(fRelocs.size()); }
    TSectionReloc GetReloc(std::int32_t idx) const;
    const TSectionReloc* GetRelocPtr() const { return fRelocs.data(); }
    std::int32_t UninitializedDataSize() const { return fUninitializedDataSize; }
    // The file bytes past VirtualSize up to SizeOfRawData as read (slack a
    // loader does not map, but which a program may read by file offset).
    const std::vector<std::uint8_t>& Slack() const { return fSlack; }
    // The slack a save writes back after the raw data: all of it while the
    // raw data has the size it was read with, none once it has changed.
    std::size_t KeptSlack() const { return fRawData.ByteSize() == fSlackAt ? fSlack.size() : 0; }
    std::uint32_t DirectoryEntry() const { return fDirectoryEntry; }
    // Made from a section header of an image (not with CreateEmpty).
    bool ReadFromImage() const { return fReadFromImage; }
    // Whether the section sets its own content during the layout (in Fixup),
    // so that the check of a save compares its bytes with what it holds after
    // the layout rather than before. A section made by a derived class
    // through the constructor below does; one read from an image or made
    // with CreateEmpty does not. A derived class may answer otherwise.
    virtual bool SetsOwnContent() const { return fSetsOwnContent; }

protected:
    // For derived section classes, whose Fixup may set the content.
    TImageSection() : fSetsOwnContent(true) {}

    TPEBase* fParent = nullptr;
    IMAGE_SECTION_HEADER fSectionHeader{};
    std::int32_t fUninitializedDataSize = 0;
    std::uint32_t fDirectoryEntry = kNoDirectoryEntry;
    std::vector<TSectionReloc> fRelocs;
    TMemoryStream fRawData;
    std::vector<std::uint8_t> fSlack;
    std::size_t fSlackAt = 0;  // the raw data's size when the slack was read
    bool fReadFromImage = false;

private:
    struct TPlainSection {};
    explicit TImageSection(TPlainSection) {}

    bool fSetsOwnContent = false;

    friend class TPEModule;
    friend class TImageLayout;
};

// One primary record of the COFF symbol table. The name stays as the image
// stores it (the record's 8 bytes, or a string of the string table) and is
// read out only when asked for; the bytes belong to the image object.
class TSymbol {
public:
    // The name is the bytes from nameBytes up to the first zero byte or to
    // nameBytes + nameLimit, whichever comes first.
    TSymbol(const std::uint8_t* nameBytes, std::size_t nameLimit, std::uint32_t AIndex, std::uint32_t AValue,
            std::uint16_t ASectionNumber, std::uint16_t AType, std::uint8_t AStorageClass)
        : fNameBytes(nameBytes), fNameLimit(nameLimit), fValue(AValue), fSectionNumber(ASectionNumber), fType(AType),
          fStorageClass(AStorageClass), fIndex(AIndex) {}

    std::string Name() const {
        const auto* begin = reinterpret_cast<const char*>(fNameBytes);
        return std::string(begin, std::find(begin, begin + fNameLimit, '\0'));
    }
    std::uint32_t Value() const { return fValue; }
    std::uint16_t SectionNumber() const { return fSectionNumber; }
    std::uint16_t SectionType() const { return fType; }
    std::uint8_t StorageClass() const { return fStorageClass; }
    std::uint32_t Index() const { return fIndex; }

private:
    const std::uint8_t* fNameBytes;
    std::size_t fNameLimit;
    std::uint32_t fValue;
    std::uint16_t fSectionNumber;
    std::uint16_t fType;
    std::uint8_t fStorageClass;
    std::uint32_t fIndex;
};

}  // namespace sw
