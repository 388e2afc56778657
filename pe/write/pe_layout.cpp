// The layout of an image before writing: every section gets its RVA, file
// offset and sizes, and the header fields that describe the placement are
// brought up to date. Sections keep their places whenever they fit, so an
// unchanged image is laid out exactly as it was read; what has to move moves
// only as the layout policy allows (see layout_policy.h).
#include <algorithm>
#include <cstddef>

#include "pe/write/layout_policy.h"
#include "pe/model/pe_module.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"

namespace sw {

namespace {

constexpr std::uint16_t kImageFileDll = 0x2000;
constexpr std::size_t kDirectoryStart = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
constexpr std::size_t kSectionHeaderSize = sizeof(IMAGE_SECTION_HEADER);

[[noreturn]] void Refuse(std::string_view pattern, std::initializer_list<std::string_view> args = {}) {
    throw EPEException("Cannot write the image: " + FormatMessage(pattern, args));
}

// The optional header held as bytes, read and written field by field.
class TOptionalHeaderFields {
public:
    explicit TOptionalHeaderFields(std::vector<std::uint8_t>& bytes) : fBytes(bytes) {}

    std::uint32_t Get(std::size_t offset) const { return GetU32(fBytes.data() + offset); }
    void Set(std::size_t offset, std::uint32_t value) { PutU32(fBytes.data() + offset, value); }
    std::uint32_t DirectoryCount() const { return Get(offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes)); }
    IMAGE_DATA_DIRECTORY Directory(std::uint32_t e) const {
        return {Get(kDirectoryStart + 8 * std::size_t{e}), Get(kDirectoryStart + 8 * std::size_t{e} + 4)};
    }
    void SetDirectory(std::uint32_t e, const IMAGE_DATA_DIRECTORY& d) {
        Set(kDirectoryStart + 8 * std::size_t{e}, d.VirtualAddress);
        Set(kDirectoryStart + 8 * std::size_t{e} + 4, d.Size);
    }

private:
    std::vector<std::uint8_t>& fBytes;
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
        f.baseOfCode + RoundUpTo(std::uint64_t{sizeOfOptionalHeader} + 24 + f.code, sectionAlignment));
    return f;
}

}  // namespace

void TPEModule::RebuildImage() {
    // ---- refusals, before anything changes ----
    const std::uint16_t optionalSize = fCOFFHeader.SizeOfOptionalHeader;
    if (fOptionalHeader.size() < kDirectoryStart)
        Refuse("the optional header holds %d bytes, too few for its fields", {std::to_string(fOptionalHeader.size())});
    if (fOptionalHeader.size() != optionalSize)
        Refuse("the optional header holds %d bytes but SizeOfOptionalHeader says %d",
               {std::to_string(fOptionalHeader.size()), std::to_string(optionalSize)});
    TOptionalHeaderFields oh(fOptionalHeader);
    const std::uint32_t directoryCount = oh.DirectoryCount();
    if (kDirectoryStart + 8 * std::uint64_t{directoryCount} > fOptionalHeader.size())
        Refuse("the optional header is too short for its %d data-directory entries", {std::to_string(directoryCount)});
    const std::uint32_t fileAlignment = oh.Get(offsetof(IMAGE_OPTIONAL_HEADER32, FileAlignment));
    const std::uint32_t sectionAlignment = oh.Get(offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment));
    if (fileAlignment == 0) Refuse("its FileAlignment is 0");
    if (sectionAlignment == 0) Refuse("its SectionAlignment is 0");
    bool anyRawData = false;
    for (std::size_t i = 0; i < fSectionList.size(); ++i) {
        const TImageSection* section = fSectionList[i].get();
        const std::uint32_t e = section->DirectoryEntry();
        if (e != kNoDirectoryEntry && e >= directoryCount)
            Refuse("section \"%s\" backs data-directory entry %d, but the optional header has only %d entries",
                   {section->SectionName(), std::to_string(e), std::to_string(directoryCount)});
        if (section->UninitializedDataSize() < 0 ||
            section->RawData().ByteSize() + static_cast<std::uint64_t>(section->UninitializedDataSize()) > 0xFFFFFFFFu)
            Refuse("section \"%s\" is larger than a section can be", {section->SectionName()});
        // File data without a file offset: where it was read from is not
        // where a loader finds it.
        if (section->ReadFromImage() && section->fSectionHeader.PointerToRawData == 0 &&
            section->fSectionHeader.SizeOfRawData != 0)
            Refuse("section \"%s\" has %s bytes of file data but no file offset for them",
                   {section->SectionName(), HexText(section->fSectionHeader.SizeOfRawData)});
        // The writer leaves out sections without size; one that the image
        // has would take its header away and renumber the sections after it.
        if (section->ReadFromImage() && section->RawData().ByteSize() + section->UninitializedDataSize() == 0)
            Refuse("section %d (\"%s\") has no size, and the image cannot be written without it",
                   {std::to_string(i + 1), section->SectionName()});
        anyRawData = anyRawData || section->RawData().ByteSize() > 0;
    }
    if (fCommentSize < 0 && anyRawData) Refuse("its section data begins before the end of its section table");
    if ((fCommentSize > 0 && fCommentBlock.size() != static_cast<std::size_t>(fCommentSize)) ||
        (fEndCommentSize > 0 && fEndComment.size() != static_cast<std::size_t>(fEndCommentSize)))
        Refuse("the bytes kept outside its sections do not match their recorded sizes");

    // ---- the image as it stands ----
    std::vector<IMAGE_DATA_DIRECTORY> directories;
    for (std::uint32_t e = 0; e < directoryCount; ++e) directories.push_back(oh.Directory(e));
    const TLayoutPolicy policy(fSectionList, directories);
    const std::size_t count = fSectionList.size();
    std::vector<TSectionPlace> before;
    for (std::size_t i = 0; i < count; ++i) before.push_back(policy.Before(static_cast<std::int32_t>(i)));

    // Sections that have a place must follow each other in memory: one that
    // begins inside or below the one before it cannot be kept working.
    const TSectionPlace* earlier = nullptr;
    for (const TSectionPlace& p : before) {
        if (!p.placed || p.virtualSize == 0) continue;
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
    TFileFrame frame;
    const auto placedCount = static_cast<std::uint64_t>(
        std::count_if(before.begin(), before.end(), [](const TSectionPlace& p) { return p.placed; }));
    frame.commentOld = static_cast<std::uint64_t>(std::max(fDOSHeader._lfanew, 0)) + 24 + optionalSize +
                       kSectionHeaderSize * placedCount;
    frame.commentSize = fCommentSize;
    frame.endCommentSize = fEndCommentSize;
    frame.endCommentOld = frame.commentOld + static_cast<std::uint64_t>(std::max(fCommentSize, 0));
    for (const TSectionPlace& p : before)
        if (p.placed && p.pointerToRawData != 0 && p.sizeOfRawData != 0)
            frame.endCommentOld = std::max(frame.endCommentOld, std::uint64_t{p.pointerToRawData} + p.sizeOfRawData);

    // Everything the layout changes in the headers, restored if it fails.
    const IMAGE_DOS_HEADER savedDOS = fDOSHeader;
    const IMAGE_FILE_HEADER savedCOFF = fCOFFHeader;
    const std::vector<std::uint8_t> savedOptional = fOptionalHeader;
    std::vector<IMAGE_SECTION_HEADER> savedSections;
    std::vector<std::int32_t> savedTails;
    for (const auto& section : fSectionList) {
        savedSections.push_back(section->fSectionHeader);
        savedTails.push_back(section->fUninitializedDataSize);
    }
    try {
        // ---- headers ----
        const std::uint64_t lfanew = 64 + std::uint64_t{fDOSStub.ByteSize()};
        if (lfanew > 0x7FFFFFFF) Refuse("its DOS stub is too large");
        fDOSHeader._lfanew = static_cast<std::int32_t>(lfanew);
        fCOFFHeader.NumberOfSections = 0;
        // Room for every section's header, also for those not written.
        const std::uint64_t headers = lfanew + 4 + 20 + optionalSize + kSectionHeaderSize * count;
        frame.commentNew = headers;

        // ---- sections, in list order ----
        std::uint64_t nextRva = RoundUpTo(headers, sectionAlignment);
        std::uint64_t formerNextRva = nextRva;
        std::uint64_t dataEnd = headers + static_cast<std::uint64_t>(std::max(fCommentSize, 0));
        std::vector<TSectionPlace> after = before;
        std::size_t lastWritten = count;  // the last section placed that takes room
        for (std::size_t i = 0; i < count; ++i) {
            TImageSection& section = *fSectionList[i];
            IMAGE_SECTION_HEADER& h = section.fSectionHeader;
            const auto uninitialized = static_cast<std::uint64_t>(section.fUninitializedDataSize);
            const TPlacement place =
                policy.Place(static_cast<std::int32_t>(i), nextRva, formerNextRva, dataEnd, fileAlignment,
                             section.fRawData.ByteSize(), section.fRawData.ByteSize() + uninitialized);
            if (place.closeGapBefore && lastWritten < count) {
                // The section before reaches up to this one again; the part
                // of it beyond its data is uninitialized.
                TImageSection& previous = *fSectionList[lastWritten];
                IMAGE_SECTION_HEADER& ph = previous.fSectionHeader;
                const std::uint32_t reach = place.virtualAddress - ph.VirtualAddress;
                const std::uint64_t tail = std::uint64_t{reach} - previous.fRawData.ByteSize();
                if (tail > 0x7FFFFFFF)
                    Refuse("section \"%s\" would be larger than a section can be", {previous.SectionName()});
                previous.fUninitializedDataSize = static_cast<std::int32_t>(tail);
                ph.VirtualSize = reach;
                after[lastWritten].virtualSize = reach;
                if (previous.fDirectoryEntry != kNoDirectoryEntry)
                    oh.SetDirectory(previous.fDirectoryEntry, {ph.VirtualAddress, reach});
                nextRva = place.virtualAddress;
            }
            const std::uint32_t rva = place.virtualAddress;
            const std::uint32_t offset = place.pointerToRawData;
            h.PointerToRawData = offset;
            h.VirtualAddress = rva;
            section.Fixup();

            const std::uint64_t rawSize = section.fRawData.ByteSize();
            const std::uint32_t virtualSize = FitLayout32(rawSize + uninitialized);
            h.VirtualSize = virtualSize;
            h.SizeOfRawData = FitLayout32(RoundUpTo(rawSize, fileAlignment));
            if (virtualSize != 0) {
                ++fCOFFHeader.NumberOfSections;
                if (section.fDirectoryEntry != kNoDirectoryEntry)
                    oh.SetDirectory(section.fDirectoryEntry, {rva, virtualSize});
                nextRva = std::max<std::uint64_t>(nextRva, RoundUpTo(std::uint64_t{rva} + virtualSize, sectionAlignment));
                lastWritten = i;
            }
            if (rawSize != 0) dataEnd = std::max<std::uint64_t>(dataEnd, std::uint64_t{offset} + h.SizeOfRawData);
            after[i].virtualAddress = rva;
            after[i].virtualSize = virtualSize;
            after[i].pointerToRawData = offset;
            after[i].sizeOfRawData = h.SizeOfRawData;
            if (before[i].placed && before[i].virtualSize != 0)
                formerNextRva = std::max<std::uint64_t>(
                    formerNextRva,
                    RoundUpTo(std::uint64_t{before[i].virtualAddress} + before[i].virtualSize, sectionAlignment));
        }
        FitLayout32(nextRva);
        frame.endCommentNew = dataEnd;
        if (fEndCommentSize > 0) FitLayout32(dataEnd + static_cast<std::uint64_t>(fEndCommentSize));
        const TReferenceUpdates updates =
            policy.FollowReferences(fSectionList, after, frame, fCOFFHeader.PointerToSymbolTable,
                                    SymbolTablesSize());

        AfterLayout();

        // ---- header fields that describe the placement ----
        // Each is rewritten only when the placement changes it, so an image
        // whose sections stay as they were keeps the values its toolchain
        // wrote; the size sums move by as much as the rule's sums move.
        const TDerivedFields was = Derive(before, fileAlignment, sectionAlignment, optionalSize, headers);
        const TDerivedFields now = Derive(after, fileAlignment, sectionAlignment, optionalSize, headers);
        auto moveBy = [&](std::size_t field, std::uint64_t from, std::uint64_t to) {
            oh.Set(field, static_cast<std::uint32_t>(oh.Get(field) + static_cast<std::uint32_t>(to - from)));
        };
        moveBy(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfCode), was.code, now.code);
        moveBy(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfInitializedData), was.initializedData, now.initializedData);
        moveBy(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfUninitializedData), was.uninitializedData,
               now.uninitializedData);
        if (now.baseOfCode != was.baseOfCode) oh.Set(offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfCode), now.baseOfCode);
        if (now.baseOfData != was.baseOfData) oh.Set(offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfData), now.baseOfData);
        if (now.sizeOfImage != was.sizeOfImage)
            oh.Set(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage), FitLayout32(now.sizeOfImage));

        // The headers as mapped must cover the section table and end before
        // the first section's data; a value that still does is kept.
        std::uint64_t firstData = dataEnd;
        for (const TSectionPlace& p : after)
            if (p.virtualSize != 0 && p.sizeOfRawData != 0)
                firstData = std::min<std::uint64_t>(firstData, p.pointerToRawData);
        const std::uint32_t sizeOfHeaders = oh.Get(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders));
        if (sizeOfHeaders < headers || sizeOfHeaders > std::max(firstData, RoundUpTo(headers, fileAlignment)))
            oh.Set(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders), FitLayout32(RoundUpTo(headers, fileAlignment)));
        oh.Set(offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum), 0);

        // A program without an entry point starts at its first code section.
        // A DLL's entry point 0 means it has none, and stays so.
        constexpr std::size_t kEntry = offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint);
        if (oh.Get(kEntry) == 0 && (fCOFFHeader.Characteristics & kImageFileDll) == 0)
            if (const TImageSection* code = FindSectionByCharacteristics(IMAGE_SCN_CNT_CODE))
                oh.Set(kEntry, code->fSectionHeader.VirtualAddress);

        // ---- references that follow moved bytes (nothing fails from here) ----
        for (const auto& [e, d] : updates.directories) oh.SetDirectory(e, d);
        if (updates.pointerToSymbolTable) fCOFFHeader.PointerToSymbolTable = *updates.pointerToSymbolTable;
        for (std::size_t i = 0; i < count; ++i) {
            fSectionList[i]->fSectionHeader.PointerToRelocations = updates.sectionPointers[i].first;
            fSectionList[i]->fSectionHeader.PointerToLinenumbers = updates.sectionPointers[i].second;
        }
        for (const TRawDataPatch& patch : updates.patches)
            PutU32(fSectionList[static_cast<std::size_t>(patch.section)]->fRawData.Memory() + patch.offset,
                   patch.value);
    } catch (...) {
        fDOSHeader = savedDOS;
        fCOFFHeader = savedCOFF;
        fOptionalHeader = savedOptional;
        for (std::size_t i = 0; i < count && i < fSectionList.size(); ++i) {
            fSectionList[i]->fSectionHeader = savedSections[i];
            fSectionList[i]->fUninitializedDataSize = savedTails[i];
        }
        throw;
    }
}

}  // namespace sw
