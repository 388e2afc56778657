// The layout of an image before writing: every section gets its RVA, file
// offset and sizes, and the header fields that describe the placement are
// brought up to date. Sections keep their places whenever they fit, so an
// unchanged image is laid out exactly as it was read; what has to move moves
// only as the layout policy allows (see layout_policy.h).
//
// RebuildImage runs the layout in named steps (TImageLayout): the refusals
// before anything changes, taking stock of the image as it stands, placing
// the sections, working out the references that must follow moved bytes,
// the header fields derived from the placement, and applying the references.
// One scope guard puts the headers back as they were when a step fails.
#include <algorithm>
#include <cstddef>
#include <optional>

#include "pe/model/pe_format.h"
#include "pe/model/pe_module.h"
#include "pe/model/dynamic_relocations.h"
#include "pe/write/layout_policy.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "platform/exceptions.h"
#include "platform/scope_guard.h"

namespace sw {

namespace {

[[noreturn]] void Refuse(std::string_view pattern, std::initializer_list<std::string_view> args = {}) {
    throw EPEException("Cannot write the image: " + FormatMessage(pattern, args));
}

// The optional header held as bytes, read and written field by field.
class TOptionalHeaderFields {
public:
    explicit TOptionalHeaderFields(std::vector<std::uint8_t>& bytes)
        : fBytes(bytes), fFormat(OptionalHeaderFormatOf(bytes)) {}

    std::uint32_t Get(std::size_t offset) const {
        return TByteReader(fBytes, "optional header").U32(offset, "An optional header field");
    }
    void Set(std::size_t offset, std::uint32_t value) {
        TByteWriter(fBytes, "optional header").U32(offset, value, "An optional header field");
    }
    const TOptionalHeaderFormat& Format() const { return fFormat; }
    std::uint32_t DirectoryCount() const { return Get(fFormat.numberOfRvaAndSizes); }
    IMAGE_DATA_DIRECTORY Directory(std::uint32_t e) const {
        const auto at = static_cast<std::size_t>(DataDirectoryOffset(fFormat, e));
        return {Get(at), Get(at + 4)};
    }
    void SetDirectory(std::uint32_t e, const IMAGE_DATA_DIRECTORY& d) {
        const auto at = static_cast<std::size_t>(DataDirectoryOffset(fFormat, e));
        Set(at, d.VirtualAddress);
        Set(at + 4, d.Size);
    }

private:
    std::vector<std::uint8_t>& fBytes;
    // Read from the magic before the layout begins; the layout keeps the magic.
    const TOptionalHeaderFormat& fFormat;
};

// The header fields that the placement determines, computed from section
// places by this layout's rules.
struct TDerivedFields {
    std::uint64_t code = 0;
    std::uint64_t initializedData = 0;
    std::uint64_t uninitializedData = 0;
    std::uint32_t baseOfCode = 0xFFFFFFFF;
    std::uint32_t baseOfData = 0;
    std::uint64_t sizeOfImage = 0;
};

TDerivedFields Derive(const std::vector<TSectionPlace>& places, std::uint32_t fileAlignment,
                      std::uint32_t sectionAlignment, std::uint16_t sizeOfOptionalHeader, std::uint64_t headers) {
    TDerivedFields f;
    f.sizeOfImage = RoundUpTo(headers, sectionAlignment);
    for (const TSectionPlace& p : places) {
        const std::uint64_t inFile = RoundUpTo(p.virtualSize, fileAlignment);
        if ((p.characteristics & IMAGE_SCN_MEM_EXECUTE) != 0) {
            f.code += inFile;
            f.baseOfCode = std::min(f.baseOfCode, p.virtualAddress);
        } else if ((p.characteristics & IMAGE_SCN_CNT_INITIALIZED_DATA) != 0) {
            f.initializedData += inFile;
        } else if ((p.characteristics & IMAGE_SCN_CNT_UNINITIALIZED_DATA) != 0) {
            f.uninitializedData += inFile;
        }
        if (p.virtualSize != 0)
            f.sizeOfImage = std::max(f.sizeOfImage, RoundUpTo(std::uint64_t{p.virtualAddress} + p.virtualSize, sectionAlignment));
    }
    f.baseOfData = static_cast<std::uint32_t>(
        f.baseOfCode + RoundUpTo(std::uint64_t{sizeOfOptionalHeader} + kNTHeadersFixedSize + f.code, sectionAlignment));
    return f;
}

}  // namespace

// One layout of an image, step by step, over the image's own fields.
class TImageLayout {
public:
    explicit TImageLayout(TPEModule& image) : fImage(image), fFields(image.fOptionalHeader) {}

    // Refusals before anything changes; notes the alignments and the
    // number of data-directory entries.
    void CheckPreconditions();
    // The sections, directories and file pieces as they stand, for the
    // policy and for what follows moved bytes.
    void TakeStock();
    // Each section's name, a long one looked up in the COFF string table.
    std::vector<std::string> SectionNames() const;

    // Everything the layout changes in the headers, to put back on failure.
    struct THeaders {
        IMAGE_DOS_HEADER dos{};
        IMAGE_FILE_HEADER coff{};
        std::vector<std::uint8_t> optional;
        std::vector<IMAGE_SECTION_HEADER> sections;
        std::vector<std::int32_t> tails;
    };
    THeaders SaveHeaders() const;
    void RestoreHeaders(THeaders& saved) noexcept;

    // Gives every section its RVA, file offset and sizes, in list order.
    void PlaceSections();
    // Section index reaches up to rva again (the sections after it shrank
    // and the next one cannot follow them); the part beyond its data is
    // uninitialized.
    void ReachUpTo(std::size_t index, std::uint32_t rva);
    // What must change so that references still reach their bytes; refuses
    // what cannot be kept working.
    TReferenceUpdates FollowReferences() const;
    // The header fields that describe the placement.
    void SetDerivedFields();
    // Applies the updates of FollowReferences; nothing fails from here.
    void ApplyReferences(const TReferenceUpdates& updates);

    const TLayoutPolicy& Policy() const { return *fPolicy; }

private:
    // ---- the steps of CheckPreconditions ----
    // Refuses an optional header the layout cannot use; notes its size, the alignments and the entry count.
    void CheckOptionalHeaderAndAlignments();
    // Refuses section i when the layout cannot place it.
    void CheckSection(std::size_t i) const;
    // Refuses a SizeOfHeaders short of the section table, and kept bytes that do not match their sizes.
    void CheckHeadersAndKeptBytes() const;

    // ---- the steps of PlaceSections ----
    // What the sections placed so far leave for the next one.
    struct TPlacementCursor {
        std::uint64_t nextRva = 0;        // the first RVA they leave free
        std::uint64_t formerNextRva = 0;  // the one they left free before the layout
        std::size_t lastWritten = 0;      // the last section placed that takes room
        std::uint64_t fileShift = 0;      // how far placed sections moved up in the file
    };
    // Places the headers: the PE signature's offset and the room of the section table.
    void PlaceHeaders();
    // Gives section i its RVA, file offset and sizes, and moves the cursor past it.
    void PlaceSection(std::size_t i, TPlacementCursor& cursor);
    // Sets section i's VirtualSize and SizeOfRawData from its bytes; returns the VirtualSize.
    std::uint32_t SetSectionSizes(std::size_t i, std::uint64_t uninitialized);

    TPEModule& fImage;
    TOptionalHeaderFields fFields;
    std::uint16_t fOptionalSize = 0;
    std::uint32_t fDirectoryCount = 0;
    std::uint32_t fFileAlignment = 0;
    std::uint32_t fSectionAlignment = 0;
    std::size_t fCount = 0;
    std::optional<TLayoutPolicy> fPolicy;
    std::vector<TSectionPlace> fBefore;
    std::vector<TSectionPlace> fAfter;
    TFileFrame fFrame;
    // The end of the headers (room for every section's header) and of the
    // bytes written so far.
    std::uint64_t fHeadersEnd = 0;
    std::uint64_t fDataEnd = 0;
};

void TImageLayout::CheckPreconditions() {
    CheckOptionalHeaderAndAlignments();
    for (std::size_t i = 0; i < fImage.fSectionList.size(); ++i) CheckSection(i);
    CheckHeadersAndKeptBytes();
}

void TImageLayout::CheckOptionalHeaderAndAlignments() {
    const TPEModule& m = fImage;
    fOptionalSize = m.fCOFFHeader.SizeOfOptionalHeader;
    if (m.fOptionalHeader.size() < 2 || OptionalHeaderFormatOf(GetU16(m.fOptionalHeader.data())) == nullptr)
        Refuse("its optional header is neither that of a PE32 image nor that of a PE32+ image");
    if (m.fOptionalHeader.size() < fFields.Format().dataDirectories)
        Refuse("the optional header holds %d bytes, too few for its fields",
               {std::to_string(m.fOptionalHeader.size())});
    if (m.fOptionalHeader.size() != fOptionalSize)
        Refuse("the optional header holds %d bytes but SizeOfOptionalHeader says %d",
               {std::to_string(m.fOptionalHeader.size()), std::to_string(fOptionalSize)});
    fDirectoryCount = fFields.DirectoryCount();
    if (DataDirectoryOffset(fFields.Format(), fDirectoryCount) > m.fOptionalHeader.size())
        Refuse("the optional header is too short for its %d data-directory entries", {std::to_string(fDirectoryCount)});
    fFileAlignment = fFields.Get(offsetof(IMAGE_OPTIONAL_HEADER32, FileAlignment));
    fSectionAlignment = fFields.Get(offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment));
    if (fFileAlignment == 0) Refuse("its FileAlignment is 0");
    if (fSectionAlignment == 0) Refuse("its SectionAlignment is 0");
    // Each section's file data is padded to FileAlignment: a huge one would
    // make a small image huge.
    if ((fFileAlignment & (fFileAlignment - 1)) != 0 || fFileAlignment > kMaxFileAlignment)
        Refuse("its FileAlignment %s is not a power of two from 1 to %s",
               {HexText(fFileAlignment), HexText(kMaxFileAlignment)});
}

void TImageLayout::CheckSection(std::size_t i) const {
    const TImageSection* section = fImage.fSectionList[i].get();
    const std::uint32_t e = section->DirectoryEntry();
    if (e != kNoDirectoryEntry && e >= fDirectoryCount)
        Refuse("section \"%s\" backs data-directory entry %d, but the optional header has only %d entries",
               {section->SectionName(), std::to_string(e), std::to_string(fDirectoryCount)});
    if (section->UninitializedDataSize() < 0 ||
        section->RawData().ByteSize() + static_cast<std::uint64_t>(section->UninitializedDataSize()) > 0xFFFFFFFFu)
        Refuse("section \"%s\" is larger than a section can be", {section->SectionName()});
    // File data without a file offset: where it was read from is not
    // where a loader finds it.
    if (section->ReadFromImage() && section->SectionHeader().PointerToRawData == 0 &&
        section->SectionHeader().SizeOfRawData != 0)
        Refuse("section \"%s\" has %s bytes of file data but no file offset for them",
               {section->SectionName(), HexText(section->SectionHeader().SizeOfRawData)});
    // The writer leaves out sections without size; one that the image
    // has would take its header away and renumber the sections after it.
    if (section->ReadFromImage() && section->RawData().ByteSize() + section->UninitializedDataSize() == 0)
        Refuse("section %d (\"%s\") has no size, and the image cannot be written without it",
               {std::to_string(i + 1), section->SectionName()});
    // Sections lie after the headers in memory: one without an address
    // lies over them, and a loader refuses the image; the layout would
    // have to invent a place for it.
    if (section->ReadFromImage() && section->SectionHeader().VirtualAddress == 0)
        Refuse("section \"%s\" has no address (VirtualAddress 0) for its %s bytes, so it lies over the image "
               "headers, which Windows does not load",
               {section->SectionName(),
                HexText(std::max(section->SectionHeader().VirtualSize, section->SectionHeader().SizeOfRawData))});
}

void TImageLayout::CheckHeadersAndKeptBytes() const {
    const TPEModule& m = fImage;
    const bool anyRawData = std::any_of(m.fSectionList.begin(), m.fSectionList.end(),
                                        [](const auto& section) { return section->RawData().ByteSize() > 0; });
    // SizeOfHeaders gives how much of the file a loader maps as the headers:
    // one that does not reach the end of the section table leaves part of
    // the table out, and a save would have to change it. (An image made
    // from nothing gets its value from the layout.)
    const std::uint64_t tableEnd =
        SectionTableOffset(static_cast<std::uint64_t>(std::max(m.fDOSHeader._lfanew, 0)), fOptionalSize) +
        kSectionHeaderSize * std::uint64_t{m.fCOFFHeader.NumberOfSections};
    const std::uint32_t sizeOfHeaders = fFields.Get(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders));
    const bool readFromImage = std::any_of(m.fSectionList.begin(), m.fSectionList.end(),
                                           [](const auto& section) { return section->ReadFromImage(); });
    if (readFromImage && sizeOfHeaders < tableEnd)
        Refuse("its SizeOfHeaders %s does not reach the end of its section table (%s), so a loader does not map "
               "the whole table",
               {HexText(sizeOfHeaders), HexText(tableEnd)});
    if (m.fCommentSize < 0 && anyRawData) Refuse("its section data begins before the end of its section table");
    if ((m.fCommentSize > 0 && m.fCommentBlock.size() != static_cast<std::size_t>(m.fCommentSize)) ||
        (m.fEndCommentSize > 0 && m.fEndComment.size() + (m.SourceTail() ? m.SourceTail()->length : 0) !=
                                      static_cast<std::uint64_t>(m.fEndCommentSize)))
        Refuse("the bytes kept outside its sections do not match their recorded sizes");
}

std::vector<std::string> TImageLayout::SectionNames() const {
    const TPEModule& m = fImage;
    // Long names ("/4") are offsets into the COFF string table, which lies
    // among the bytes after the last section's data when the image has one.
    std::uint64_t endOfData = 0;
    for (const auto& section : m.fSectionList) {
        const IMAGE_SECTION_HEADER& h = section->fSectionHeader;
        if (h.PointerToRawData != 0 && h.SizeOfRawData != 0)
            endOfData = std::max<std::uint64_t>(endOfData, std::uint64_t{h.PointerToRawData} + h.SizeOfRawData);
    }
    const std::uint64_t strings =
        std::uint64_t{m.fCOFFHeader.PointerToSymbolTable} + kSymbolRecordSize * m.fCOFFHeader.NumberOfSymbols;
    const std::size_t endSize = m.fEndCommentSize > 0 ? std::min(static_cast<std::size_t>(m.fEndCommentSize), m.fEndComment.size()) : 0;
    std::vector<std::string> names;
    for (const auto& section : m.fSectionList) {
        std::string name = section->SectionName();
        if (name.size() > 1 && name[0] == '/' && name.find_first_not_of("0123456789", 1) == std::string::npos &&
            name.size() < 10 && m.fCOFFHeader.PointerToSymbolTable != 0 && endOfData != 0 && strings >= endOfData) {
            const std::uint64_t at = strings - endOfData + std::stoull(name.substr(1));
            if (at < endSize) {
                const std::uint8_t* begin = m.fEndComment.data() + at;
                const std::uint8_t* end = m.fEndComment.data() + endSize;
                const std::uint8_t* zero = std::find(begin, end, std::uint8_t{0});
                if (zero != end) name.assign(begin, zero);
            }
        }
        names.push_back(std::move(name));
    }
    return names;
}

void TImageLayout::TakeStock() {
    const TPEModule& m = fImage;
    TImageFacts facts;
    for (std::uint32_t e = 0; e < fDirectoryCount; ++e) facts.directories.push_back(fFields.Directory(e));
    facts.imageBase = m.ImageBase();
    facts.plus = fFields.Format().plus;
    facts.machine = m.COFFHeader().Machine;
    facts.sectionAlignment = fSectionAlignment;
    facts.names = SectionNames();
    facts.pinned = fImage.PinnedRanges();
    facts.dynamicPages = DynamicRelocationPages(fImage).value_or(std::vector<std::uint32_t>{});
    fPolicy.emplace(m.fSectionList, std::move(facts));
    fCount = m.fSectionList.size();
    for (std::size_t i = 0; i < fCount; ++i) fBefore.push_back(fPolicy->Before(static_cast<std::int32_t>(i)));

    // Sections that have a place must follow each other in memory: one that
    // begins inside or below the one before it cannot be kept working.
    // Sections without one (added since the load) come after all of them.
    const TSectionPlace* earlier = nullptr;
    const TSectionPlace* unplaced = nullptr;
    for (const TSectionPlace& p : fBefore) {
        if (!p.placed && p.virtualSize != 0 && unplaced == nullptr) unplaced = &p;
        if (!p.placed || p.virtualSize == 0) continue;
        if (unplaced != nullptr)
            Refuse("section \"%s\" has neither an address nor file data, but section \"%s\" after it has; sections "
                   "must follow each other in memory",
                   {unplaced->name, p.name});
        if (earlier != nullptr) {
            const std::uint64_t earlierEnd = std::uint64_t{earlier->virtualAddress} + earlier->virtualSize;
            if (p.virtualAddress < earlierEnd)
                Refuse("section \"%s\" at RVA %s begins before the end of section \"%s\" (RVA %s to %s); sections "
                       "must follow each other in memory",
                       {p.name, HexText(p.virtualAddress), earlier->name, HexText(earlier->virtualAddress),
                        HexText(earlierEnd)});
        }
        earlier = &p;
    }

    // The comment block was written (or read) right after the headers of the
    // sections that had a place then; sections added since have none yet.
    const auto placedCount = static_cast<std::uint64_t>(
        std::count_if(fBefore.begin(), fBefore.end(), [](const TSectionPlace& p) { return p.placed; }));
    fFrame.commentOld =
        SectionTableOffset(static_cast<std::uint64_t>(std::max(m.fDOSHeader._lfanew, 0)), fOptionalSize) +
        kSectionHeaderSize * placedCount + m.fCommentTaken;
    fFrame.commentSize = m.fCommentSize;
    fFrame.endCommentSize = m.fEndCommentSize;
    fFrame.endCommentOld = fFrame.commentOld + static_cast<std::uint64_t>(std::max(m.fCommentSize, 0));
    for (const TSectionPlace& p : fBefore)
        if (p.placed && p.pointerToRawData != 0 && p.sizeOfRawData != 0)
            fFrame.endCommentOld = std::max(fFrame.endCommentOld, std::uint64_t{p.pointerToRawData} + p.sizeOfRawData);
}

TImageLayout::THeaders TImageLayout::SaveHeaders() const {
    const TPEModule& m = fImage;
    THeaders saved{m.fDOSHeader, m.fCOFFHeader, m.fOptionalHeader, {}, {}};
    for (const auto& section : m.fSectionList) {
        saved.sections.push_back(section->fSectionHeader);
        saved.tails.push_back(section->fUninitializedDataSize);
    }
    return saved;
}

void TImageLayout::RestoreHeaders(THeaders& saved) noexcept {
    TPEModule& m = fImage;
    m.fDOSHeader = saved.dos;
    m.fCOFFHeader = saved.coff;
    m.fOptionalHeader.swap(saved.optional);
    for (std::size_t i = 0; i < saved.sections.size() && i < m.fSectionList.size(); ++i) {
        m.fSectionList[i]->fSectionHeader = saved.sections[i];
        m.fSectionList[i]->fUninitializedDataSize = saved.tails[i];
    }
}

void TImageLayout::PlaceSections() {
    TPEModule& m = fImage;
    PlaceHeaders();

    // ---- sections, in list order ----
    TPlacementCursor cursor;
    cursor.nextRva = RoundUpTo(fHeadersEnd, fSectionAlignment);
    cursor.formerNextRva = cursor.nextRva;
    fDataEnd = fHeadersEnd + static_cast<std::uint64_t>(std::max(m.fCommentSize, 0));
    fAfter = fBefore;
    cursor.lastWritten = fCount;
    for (std::size_t i = 0; i < fCount; ++i) PlaceSection(i, cursor);
    FitLayout32(cursor.nextRva);
    fFrame.endCommentNew = fDataEnd;
    if (m.fEndCommentSize > 0) FitLayout32(fDataEnd + static_cast<std::uint64_t>(m.fEndCommentSize));
}

void TImageLayout::PlaceHeaders() {
    TPEModule& m = fImage;
    // ---- headers ----
    const std::uint64_t lfanew = kDOSHeaderSize + std::uint64_t{m.fDOSStub.ByteSize()};
    if (lfanew > 0x7FFFFFFF) Refuse("its DOS stub is too large");
    m.fDOSHeader._lfanew = static_cast<std::int32_t>(lfanew);
    m.fCOFFHeader.NumberOfSections = 0;
    // Room for every section's header, also for those not written.
    fHeadersEnd = SectionTableOffset(lfanew, fOptionalSize) + kSectionHeaderSize * fCount;
    fFrame.commentNew = fHeadersEnd;
}

void TImageLayout::PlaceSection(std::size_t i, TPlacementCursor& cursor) {
    TPEModule& m = fImage;
    TImageSection& section = *m.fSectionList[i];
    IMAGE_SECTION_HEADER& h = section.fSectionHeader;
    const auto uninitialized = static_cast<std::uint64_t>(section.fUninitializedDataSize);
    const TPlacement place = fPolicy->Place(static_cast<std::int32_t>(i), cursor.nextRva, cursor.formerNextRva,
                                            fDataEnd, cursor.fileShift, fFileAlignment, section.fRawData.ByteSize(),
                                            section.fRawData.ByteSize() + uninitialized);
    if (place.closeGapBefore && cursor.lastWritten < fCount) {
        ReachUpTo(cursor.lastWritten, place.virtualAddress);
        cursor.nextRva = place.virtualAddress;
    }
    const std::uint32_t rva = place.virtualAddress;
    const std::uint32_t offset = place.pointerToRawData;
    if (fBefore[i].placed && fBefore[i].pointerToRawData != 0 && offset > fBefore[i].pointerToRawData)
        cursor.fileShift = std::max<std::uint64_t>(cursor.fileShift, offset - fBefore[i].pointerToRawData);
    h.PointerToRawData = offset;
    h.VirtualAddress = rva;
    section.Fixup();

    const std::uint64_t rawSize = section.fRawData.ByteSize();
    const std::uint32_t virtualSize = SetSectionSizes(i, uninitialized);
    if (virtualSize != 0) {
        ++m.fCOFFHeader.NumberOfSections;
        if (section.fDirectoryEntry != kNoDirectoryEntry)
            fFields.SetDirectory(section.fDirectoryEntry, {rva, virtualSize});
        cursor.nextRva =
            std::max<std::uint64_t>(cursor.nextRva, RoundUpTo(std::uint64_t{rva} + virtualSize, fSectionAlignment));
        cursor.lastWritten = i;
    }
    if (rawSize != 0) fDataEnd = std::max<std::uint64_t>(fDataEnd, std::uint64_t{offset} + h.SizeOfRawData);
    fAfter[i].virtualAddress = rva;
    fAfter[i].virtualSize = virtualSize;
    fAfter[i].pointerToRawData = offset;
    fAfter[i].sizeOfRawData = h.SizeOfRawData;
    if (fBefore[i].placed && fBefore[i].virtualSize != 0)
        cursor.formerNextRva = std::max<std::uint64_t>(
            cursor.formerNextRva,
            RoundUpTo(std::uint64_t{fBefore[i].virtualAddress} + fBefore[i].virtualSize, fSectionAlignment));
}

std::uint32_t TImageLayout::SetSectionSizes(std::size_t i, std::uint64_t uninitialized) {
    TImageSection& section = *fImage.fSectionList[i];
    IMAGE_SECTION_HEADER& h = section.fSectionHeader;
    const std::uint64_t rawSize = section.fRawData.ByteSize();
    const std::uint32_t virtualSize = FitLayout32(rawSize + uninitialized);
    h.VirtualSize = virtualSize;
    h.SizeOfRawData = FitLayout32(RoundUpTo(rawSize, fFileAlignment));
    // A section keeps its SizeOfRawData (and its slack, see KeptSlack)
    // while its bytes still fit, so nothing after it moves in the file.
    const TSectionPlace& was = fBefore[i];
    if (was.placed && was.pointerToRawData != 0 && rawSize != 0 &&
        rawSize + section.KeptSlack() <= was.sizeOfRawData)
        h.SizeOfRawData = was.sizeOfRawData;
    return virtualSize;
}

void TImageLayout::ReachUpTo(std::size_t index, std::uint32_t rva) {
    TImageSection& previous = *fImage.fSectionList[index];
    IMAGE_SECTION_HEADER& ph = previous.fSectionHeader;
    const std::uint32_t reach = rva - ph.VirtualAddress;
    const std::uint64_t tail = std::uint64_t{reach} - previous.fRawData.ByteSize();
    if (tail > 0x7FFFFFFF) Refuse("section \"%s\" would be larger than a section can be", {previous.SectionName()});
    previous.fUninitializedDataSize = static_cast<std::int32_t>(tail);
    ph.VirtualSize = reach;
    fAfter[index].virtualSize = reach;
    if (previous.fDirectoryEntry != kNoDirectoryEntry)
        fFields.SetDirectory(previous.fDirectoryEntry, {ph.VirtualAddress, reach});
}

TReferenceUpdates TImageLayout::FollowReferences() const {
    return fPolicy->FollowReferences(fImage.fSectionList, fAfter, fFrame, fImage.fCOFFHeader.PointerToSymbolTable,
                                     fImage.SymbolTablesSize(),
                                     kSymbolRecordSize * std::uint64_t{fImage.fCOFFHeader.NumberOfSymbols});
}

void TImageLayout::SetDerivedFields() {
    TPEModule& m = fImage;
    TOptionalHeaderFields& oh = fFields;
    // Each is rewritten only when the placement changes it, so an image
    // whose sections stay as they were keeps the values its toolchain
    // wrote; the size sums move by as much as the rule's sums move.
    const TDerivedFields was = Derive(fBefore, fFileAlignment, fSectionAlignment, fOptionalSize, fHeadersEnd);
    const TDerivedFields now = Derive(fAfter, fFileAlignment, fSectionAlignment, fOptionalSize, fHeadersEnd);
    auto moveBy = [&](std::size_t field, std::uint64_t from, std::uint64_t to) {
        oh.Set(field, static_cast<std::uint32_t>(oh.Get(field) + static_cast<std::uint32_t>(to - from)));
    };
    moveBy(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfCode), was.code, now.code);
    moveBy(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfInitializedData), was.initializedData, now.initializedData);
    moveBy(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfUninitializedData), was.uninitializedData,
           now.uninitializedData);
    if (now.baseOfCode != was.baseOfCode) oh.Set(offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfCode), now.baseOfCode);
    // PE32+ has no BaseOfData.
    if (!oh.Format().plus && now.baseOfData != was.baseOfData) oh.Set(offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfData), now.baseOfData);
    // SizeOfImage moves by as much as the sections' end does, so a reserve
    // beyond the last section stays; a value that does not even cover the
    // sections as read is set to their end.
    if (now.sizeOfImage != was.sizeOfImage || oh.Get(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage)) < now.sizeOfImage)
        oh.Set(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage),
               FitLayout32(static_cast<std::uint64_t>(std::max<std::int64_t>(
                   static_cast<std::int64_t>(now.sizeOfImage),
                   std::int64_t{oh.Get(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage))} +
                       static_cast<std::int64_t>(now.sizeOfImage) - static_cast<std::int64_t>(was.sizeOfImage)))));

    // The headers as mapped must cover the section table and end before
    // the first section's data; a value that still does is kept.
    std::uint64_t firstData = fDataEnd;
    for (const TSectionPlace& p : fAfter)
        if (p.virtualSize != 0 && p.sizeOfRawData != 0)
            firstData = std::min<std::uint64_t>(firstData, p.pointerToRawData);
    const std::uint32_t sizeOfHeaders = oh.Get(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders));
    if (sizeOfHeaders < fHeadersEnd || sizeOfHeaders > std::max(firstData, RoundUpTo(fHeadersEnd, fFileAlignment)))
        oh.Set(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders), FitLayout32(RoundUpTo(fHeadersEnd, fFileAlignment)));
    oh.Set(offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum), 0);

    // A program without an entry point starts at its first code section.
    // A DLL's entry point 0 means it has none, and stays so.
    constexpr std::size_t kEntry = offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint);
    if (oh.Get(kEntry) == 0 && (m.fCOFFHeader.Characteristics & IMAGE_FILE_DLL) == 0)
        if (const TImageSection* code = m.FindSectionByCharacteristics(IMAGE_SCN_CNT_CODE))
            oh.Set(kEntry, code->fSectionHeader.VirtualAddress);
}

void TImageLayout::ApplyReferences(const TReferenceUpdates& updates) {
    TPEModule& m = fImage;
    for (const auto& [e, d] : updates.directories) fFields.SetDirectory(e, d);
    if (updates.pointerToSymbolTable) m.fCOFFHeader.PointerToSymbolTable = *updates.pointerToSymbolTable;
    for (std::size_t i = 0; i < fCount; ++i) {
        m.fSectionList[i]->fSectionHeader.PointerToRelocations = updates.sectionPointers[i].first;
        m.fSectionList[i]->fSectionHeader.PointerToLinenumbers = updates.sectionPointers[i].second;
    }
    // Checked against the raw data as it stands now, after AfterLayout.
    for (const TRawDataPatch& patch : updates.patches) {
        TMemoryStream& raw = m.fSectionList[static_cast<std::size_t>(patch.section)]->fRawData;
        TByteWriter(raw.Memory(), static_cast<std::size_t>(raw.ByteSize()), "raw data of a section")
            .U32(patch.offset, patch.value, "A debug directory entry's data pointer");
    }
}

void TPEModule::RebuildImage() {
    TImageLayout layout(*this);
    layout.CheckPreconditions();
    layout.TakeStock();
    // From here on, a step that fails leaves the headers as they were.
    TScopeGuard restore([&layout, saved = layout.SaveHeaders()]() mutable { layout.RestoreHeaders(saved); });
    layout.PlaceSections();
    const TReferenceUpdates updates = layout.FollowReferences();
    AfterLayout();
    layout.SetDerivedFields();
    layout.ApplyReferences(updates);
    restore.Dismiss();
    // The comment block now follows the room for every section's header.
    fCommentTaken = 0;
}

std::optional<std::string> TPEModule::WhyResourceCannotGrow(std::uint64_t virtualSize) {
    TImageLayout layout(*this);
    layout.CheckPreconditions();
    layout.TakeStock();
    return layout.Policy().WhyResourceCannotGrow(virtualSize);
}

}  // namespace sw
