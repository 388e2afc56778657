// Reading a written image back: its headers first, then one pass over all of
// it that feeds each run of bytes what it holds; and the mapping between the
// sections and bytes before the save and where they stand in the written image.
#include "pe/check/written_image.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"

namespace sw::check {

// Once a difference is noted, later bytes only advance done, so difference keeps the first
// differing offset in the run. ReadThrough feeds each run its bytes in file order, so done is
// always the run offset of p. A kModel run reads model + done, so its model must hold the run's
// length in bytes. A kCapture run appends every byte and never notes a difference.
void TExpectedRun::Feed(const std::uint8_t* p, std::uint64_t n) {
    if (difference != kNone) {
        done += n;
        return;
    }
    switch (kind) {
        case TKind::kDigests:
            FeedBlocks(p, n);
            break;
        case TKind::kModel: {
            const auto* at = std::mismatch(p, p + n, model + done).first;
            if (at != p + n) difference = done + static_cast<std::uint64_t>(at - p);
            done += n;
            break;
        }
        case TKind::kZeros: {
            const auto* at = std::find_if(p, p + n, [](std::uint8_t b) { return b != 0; });
            if (at != p + n) difference = done + static_cast<std::uint64_t>(at - p);
            done += n;
            break;
        }
        case TKind::kCapture:
            capture->insert(capture->end(), p, p + n);
            done += n;
            break;
    }
}

// A difference is placed only to the start of its block. Example with length 10000: blocks are
// 0..4095, 4096..8191 and 8192..9999 (1808 bytes). A block that arrives whole in one piece is
// digested straight from p. A block split across pieces is gathered in partial until blockLength
// bytes are there.
void TExpectedRun::FeedBlocks(const std::uint8_t* p, std::uint64_t n) {
    constexpr std::uint64_t kBlock = TBlockDigests::kBlockSize;
    while (n > 0 && difference == kNone) {
        const std::uint64_t blockStart = done / kBlock * kBlock;
        const auto blockLength = static_cast<std::size_t>(std::min(kBlock, length - blockStart));
        const std::uint64_t have = done - blockStart;
        std::uint64_t digest = 0;
        if (have == 0 && n >= blockLength) {
            digest = BlockDigest(p, blockStart, blockLength, *skipped);
            p += blockLength;
            n -= blockLength;
            done += blockLength;
        } else {
            const std::uint64_t take = std::min<std::uint64_t>(n, blockLength - have);
            partial.insert(partial.end(), p, p + take);
            p += take;
            n -= take;
            done += take;
            // The block is still incomplete, so the next piece continues it. done has already
            // counted these bytes.
            if (partial.size() < blockLength) return;
            digest = BlockDigest(partial.data(), blockStart, blockLength, *skipped);
            partial.clear();
        }
        // The block index is blockStart / kBlock, the same numbering TBlockDigests::Block uses.
        if (digest != digests->Block(static_cast<std::size_t>(blockStart / kBlock))) difference = blockStart;
    }
    // The loop stops early on a difference. The bytes it left unread still count, so done stays
    // equal to the bytes fed.
    done += n;
}

// Decimal text for FormatMessage arguments.
std::string Dec(std::uint64_t value) { return std::to_string(value); }

// Indexed by data-directory entry number, 0 to 15.
const char* const kDirectoryNames[16] = {"export table",
                                         "import table",
                                         "resource table",
                                         "exception table",
                                         "certificate table",
                                         "base relocation table",
                                         "debug directory",
                                         "architecture data",
                                         "global pointer",
                                         "TLS table",
                                         "load configuration table",
                                         "bound import table",
                                         "import address table",
                                         "delay import descriptor",
                                         "CLR runtime header",
                                         "reserved entry"};

// Entries past 15 are named by number only.
std::string DirectoryName(std::uint32_t e) {
    return e < 16 ? FormatMessage("data-directory entry %d (%s)", {Dec(e), kDirectoryNames[e]})
                  : FormatMessage("data-directory entry %d", {Dec(e)});
}

// Only the optional header's byte length is checked here, not NumberOfRvaAndSizes. An entry past
// the header's end reads as zero address and size.
IMAGE_DATA_DIRECTORY DirectoryIn(std::span<const std::uint8_t> optionalHeader, std::uint32_t e) {
    const std::uint64_t at = DataDirectoryOffset(OptionalHeaderFormatOf(optionalHeader), e);
    if (at + kDataDirectorySize > optionalHeader.size()) return {0, 0};
    return {GetU32(optionalHeader.data() + at), GetU32(optionalHeader.data() + at + 4)};
}

// The declared count is capped by the entries that fit in the header's bytes. A count of 16 with
// room for 10 gives 10. A header too short to reach the directories gives 0.
std::uint32_t DirectoryCountIn(std::span<const std::uint8_t> optionalHeader) {
    const TOptionalHeaderFormat& format = OptionalHeaderFormatOf(optionalHeader);
    if (optionalHeader.size() < format.dataDirectories) return 0;
    const std::uint32_t count = GetU32(optionalHeader.data() + format.numberOfRvaAndSizes);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, (optionalHeader.size() - format.dataDirectories) / kDataDirectorySize));
}

// No bounds check. Callers pass offsets that ReadHeaders has already seen fit inside the header.
std::uint32_t FieldIn(std::span<const std::uint8_t> optionalHeader, std::size_t offset) {
    return GetU32(optionalHeader.data() + offset);
}

// Offsets are relative to the image start fStart. The range is checked against the written bytes
// before the stream moves, and the stream is left after the bytes read.
std::vector<std::uint8_t> TWrittenImageCheck::ReadAt(std::uint64_t offset, std::uint64_t length,
                                                     std::string_view structure) const {
    fFile.Require(offset, length, structure);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    fStream.SetPosition(fStart + offset);
    fStream.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

// The head bytes are read on demand and at least doubled each time. A first request for 64 bytes
// reads 4096, if the file has them. A later request reaching 4100 grows the cache to 8192. The
// returned pointer may be invalidated by the next call, so callers copy before asking again.
const std::uint8_t* TWrittenImageCheck::Head(std::uint64_t offset, std::uint64_t length, std::string_view structure) {
    fFile.Require(offset, length, structure);
    if (offset + length > fHead.size()) {
        const std::uint64_t want = std::min<std::uint64_t>(
            fSize, std::max<std::uint64_t>({offset + length, 2 * std::uint64_t{fHead.size()}, 4096}));
        const std::vector<std::uint8_t> more = ReadAt(fHead.size(), want - fHead.size(), structure);
        fHead.insert(fHead.end(), more.begin(), more.end());
    }
    return fHead.data() + offset;
}

// A name "/digits" is an offset into the COFF string table, which follows the symbol records. The
// text up to its NUL, within 256 bytes, replaces it. The name stays as it is when there is no
// symbol table, the offset lies outside the file, or no NUL is found.
std::string TWrittenImageCheck::Label(const std::string& name) const {
    if (name.size() < 2 || name[0] != '/' || name.find_first_not_of("0123456789", 1) != std::string::npos ||
        fCOFF.PointerToSymbolTable == 0)
        return name;
    const std::uint64_t strings = fCOFF.PointerToSymbolTable + kSymbolRecordSize * std::uint64_t{fCOFF.NumberOfSymbols};
    const std::uint64_t at = strings + std::stoull(name.substr(1));
    if (!fFile.Contains(at, 1)) return name;
    const std::vector<std::uint8_t> text = ReadAt(at, std::min<std::uint64_t>(fSize - at, 256), "A section name");
    const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
    return end == text.end() ? name : std::string(text.begin(), end);
}

// Uses the name noted before the save, so a section is labelled as it was.
std::string TWrittenImageCheck::Label(std::size_t i) const {
    return Label(fBefore.sections[i].name);
}

// Each read goes through Head and is bounds-checked. Each header's position comes from the one
// before it: the DOS header gives e_lfanew, the signature and COFF header follow it, and the
// optional header's size gives the table's place.
void TWrittenImageCheck::ReadHeaders() {
    std::memcpy(&fDOS, Head(0, sizeof fDOS, "The DOS header"), sizeof fDOS);
    if (fDOS.e_magic != IMAGE_DOS_SIGNATURE) Fail("the written image does not begin with \"MZ\"");
    fLfanew = static_cast<std::uint32_t>(fDOS._lfanew);
    if (GetU32(Head(fLfanew, 4, "The PE signature")) != IMAGE_NT_SIGNATURE)
        Fail(FormatMessage("the written image has no PE signature at offset %s", {HexText(fLfanew)}));
    std::memcpy(&fCOFF, Head(fLfanew + 4, sizeof fCOFF, "The COFF file header"), sizeof fCOFF);
    const std::uint64_t optionalAt = OptionalHeaderOffset(fLfanew);
    const std::uint8_t* optional = Head(optionalAt, fCOFF.SizeOfOptionalHeader, "The optional header");
    fOptional.assign(optional, optional + fCOFF.SizeOfOptionalHeader);
    // The order matters: the magic is read only when two bytes exist, and the format's directory
    // offset is used only once the magic is known.
    if (fOptional.size() < 2 || OptionalHeaderFormatOf(GetU16(fOptional.data())) == nullptr ||
        fOptional.size() < OptionalHeaderFormatOf(fOptional).dataDirectories)
        Fail("the written optional header is not that of a PE32 or PE32+ image");
    // Kept so the checksum check knows where the stored value lies.
    fCheckSumAt = optionalAt + kCheckSumOffset;
    // The table follows the size the COFF header declares, not the format's usual size.
    fTableAt = optionalAt + fCOFF.SizeOfOptionalHeader;
    const std::uint8_t* table = Head(fTableAt, kSectionHeaderSize * fCOFF.NumberOfSections, "The section table");
    fTable.resize(fCOFF.NumberOfSections);
    for (std::size_t j = 0; j < fTable.size(); ++j)
        std::memcpy(&fTable[j], table + kSectionHeaderSize * j, kSectionHeaderSize);
    // SectionAlignment lies at the same offset in PE32 and PE32+, so the PE32 layout serves both.
    fSectionAlignment = FieldIn(fOptional, offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment));
}

// When the tree went into an appended section, the old resource section keeps its bytes and is not
// counted as encoded.
bool TWrittenImageCheck::Encoded(std::size_t i) const {
    return fBefore.resourcesEncoded && !fAppended && static_cast<std::int32_t>(i) == fBefore.resourceSection;
}

// Where the new tree is: the appended last section, or the resource section's written header. Null
// when nothing is encoded or there is no resource section.
const IMAGE_SECTION_HEADER* TWrittenImageCheck::TreeSection() const {
    if (!fBefore.resourcesEncoded) return nullptr;
    if (fAppended) return &fTable.back();
    return fBefore.resourceSection < 0 ? nullptr : Written(static_cast<std::size_t>(fBefore.resourceSection));
}

// The appended header took one header's worth of the comment bytes. The result may be zero or
// negative, so callers clamp it or test it.
std::int64_t TWrittenImageCheck::CommentSize() const {
    return fBefore.commentSize - (fAppended ? static_cast<std::int64_t>(kSectionHeaderSize) : 0);
}

bool TWrittenImageCheck::ContentFromModel(std::size_t i) const {
    return Encoded(i) || fBefore.sections[i].ownContent;
}

// Sections whose content comes from the model take their size from the module after the layout;
// the others keep the size noted before.
std::uint64_t TWrittenImageCheck::RawSize(std::size_t i) const {
    return ContentFromModel(i) ? fModule.GetImageSection(static_cast<std::int32_t>(i))->RawData().ByteSize()
                               : fBefore.sections[i].rawSize;
}

// fWritten maps a section's index before the save to its row in the written table. It holds -1 for
// a section that was not written.
const IMAGE_SECTION_HEADER* TWrittenImageCheck::Written(std::size_t i) const {
    return fWritten[i] < 0 ? nullptr : &fTable[static_cast<std::size_t>(fWritten[i])];
}

// A section with no place before cannot move. Only the virtual address is compared.
bool TWrittenImageCheck::Moved(std::size_t i) const {
    const IMAGE_SECTION_HEADER* now = Written(i);
    return fBefore.sections[i].placed && now != nullptr &&
           now->VirtualAddress != fBefore.sections[i].header.VirtualAddress;
}

// Uses the headers as they were before the save and returns the first placed section whose range
// holds rva. The end is summed in 64 bits so a section reaching 4 GiB does not wrap.
std::int32_t TWrittenImageCheck::SectionBefore(std::uint64_t rva) const {
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        const IMAGE_SECTION_HEADER& h = fBefore.sections[i].header;
        if (fBefore.sections[i].placed && h.VirtualAddress <= rva &&
            rva < std::uint64_t{h.VirtualAddress} + h.VirtualSize)
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

// Example: a section at 0x5000 now at 0x8000 maps rva 0x5010 to 0x8010. An RVA outside every
// section, or in a section that was not written, maps to itself.
std::uint64_t TWrittenImageCheck::MapRva(std::uint32_t rva) const {
    const std::int32_t s = SectionBefore(rva);
    if (s < 0 || Written(static_cast<std::size_t>(s)) == nullptr) return rva;
    return std::uint64_t{Written(static_cast<std::size_t>(s))->VirtualAddress} + rva -
           fBefore.sections[static_cast<std::size_t>(s)].header.VirtualAddress;
}

// Must follow ReadHeaders and come before anything that reads fWritten, fAppended, fCommentAt or
// fKeptRuns. Sections before the save are paired in order with written rows by name, skipping
// those that are not written.
void TWrittenImageCheck::MatchSections() {
    // One section more in the list and in the written table: the resource
    // tree went into a section after the last one.
    const auto listed = static_cast<std::size_t>(fModule.ImageSectionCount());
    // The only change allowed in the list is one extra section, and only when resources are
    // encoded.
    if (listed != fBefore.sections.size() && (listed != fBefore.sections.size() + 1 || !fBefore.resourcesEncoded))
        Fail("the image's section list changed during the save");
    fAppended = listed != fBefore.sections.size();
    fWritten.assign(fBefore.sections.size(), -1);
    std::size_t j = 0;
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        // A section with neither raw nor uninitialized bytes gets no row in the table.
        if (RawSize(i) + fBefore.sections[i].uninitialized == 0) continue;  // empty: not written
        // The table ran out; the count check below reports it.
        if (j >= fTable.size()) break;
        // The old resource section gives up the usual name to the new tree.
        IMAGE_SECTION_HEADER expected = fBefore.sections[i].header;
        // With an appended tree, an old resource section named kEndResourceName appears in the
        // table as kVacatedResourceName, zero-padded to the name field.
        const bool vacated = fAppended && static_cast<std::int32_t>(i) == fBefore.resourceSection &&
                             SectionNameText(expected) == kEndResourceName;
        if (vacated) {
            std::fill(std::begin(expected.Name), std::end(expected.Name), 0);
            std::copy_n(kVacatedResourceName, std::strlen(kVacatedResourceName), expected.Name);
        }
        if (std::memcmp(fTable[j].Name, expected.Name, sizeof fTable[j].Name) != 0)
            Fail(FormatMessage("section %d of the written section table is \"%s\"; \"%s\" belongs there",
                               {Dec(j), Label(SectionNameText(fTable[j])),
                                vacated ? std::string(kVacatedResourceName) : Label(i)}));
        fWritten[i] = static_cast<std::int32_t>(j++);
    }
    // Counts written sections by the same rule the loop used to skip them.
    const auto expected = static_cast<std::uint64_t>(
        std::count_if(fBefore.sections.begin(), fBefore.sections.end(), [&](const auto& s) {
            return RawSize(static_cast<std::size_t>(&s - fBefore.sections.data())) + s.uninitialized != 0;
        }));
    if (fTable.size() != expected + (fAppended ? 1 : 0))
        Fail(FormatMessage("the written section table has %d sections; %d belong there",
                           {Dec(fTable.size()), Dec(expected + (fAppended ? 1 : 0))}));
    // The snapshot sets headerRoom only when the bytes after the table held a header's worth of
    // zeros.
    if (fAppended && !fBefore.headerRoom)
        Fail(
            "a section header was added to the written table, but the bytes after the section table had no room "
            "for it");
    // The bytes after the section table follow the room for every
    // section's header; those after the last section follow its data.
    fCommentAt = fTableAt + kSectionHeaderSize * (fBefore.sections.size() + (fAppended ? 1 : 0));
    // Starts just past the comment, then moves past every written section's raw data. Example:
    // comment at 0x200 of 0x100 bytes gives 0x300; sections ending at 0x400 and 0x1400 give
    // 0x1400.
    fEndCommentAt = fCommentAt + static_cast<std::uint64_t>(std::max<std::int64_t>(CommentSize(), 0));
    for (const IMAGE_SECTION_HEADER& h : fTable)
        if (h.PointerToRawData != 0 && h.SizeOfRawData != 0)
            fEndCommentAt =
                std::max<std::uint64_t>(fEndCommentAt, std::uint64_t{h.PointerToRawData} + h.SizeOfRawData);
    // Computed once, after fWritten and fAppended are known, for MapRun and Follow.
    fKeptRuns = KeptRuns();
}

// The debug section's digests leave out the pointer fields the layout may rewrite. The empty
// vector is static because runs keep its address.
const std::vector<std::uint64_t>& TWrittenImageCheck::SkippedFields(std::size_t i) const {
    static const std::vector<std::uint64_t> kNone;
    return static_cast<std::int32_t>(i) == fBefore.debugSection ? fBefore.debugPointerFields : kNone;
}

// Empty runs, and runs not wholly inside the written bytes, are dropped and give -1. Indices into
// fRuns stay valid because runs are only appended.
std::int32_t TWrittenImageCheck::AddRun(TExpectedRun run) {
    if (run.length == 0 || !fFile.Contains(run.start, run.length)) return -1;
    fRuns.push_back(std::move(run));
    return static_cast<std::int32_t>(fRuns.size() - 1);
}

// The run keeps pointers to digests and skipped, so both must outlive the pass.
std::int32_t TWrittenImageCheck::AddDigests(std::uint64_t start, const TBlockDigests& digests,
                        const std::vector<std::uint64_t>& skipped) {
    TExpectedRun run;
    run.kind = TExpectedRun::TKind::kDigests;
    run.start = start;
    run.length = digests.Size();
    run.digests = &digests;
    run.skipped = &skipped;
    return AddRun(std::move(run));
}

// The bytes are gathered into into during ReadThrough. The vector is reserved first so the pass
// only appends.
std::int32_t TWrittenImageCheck::AddCapture(std::uint64_t start, std::uint64_t length,
                                            std::vector<std::uint8_t>& into) {
    TExpectedRun run;
    run.kind = TExpectedRun::TKind::kCapture;
    run.start = start;
    run.length = length;
    run.capture = &into;
    into.reserve(static_cast<std::size_t>(length));
    return AddRun(std::move(run));
}

namespace {

// No fields left out of the digests. The runs keep its address.
const std::vector<std::uint64_t> kNoFields;

}  // namespace

// Sets every expected run before the single pass. Index vectors start at -1 for sections that get
// no run.
void TWrittenImageCheck::PlanRuns() {
    fStubRun = AddDigests(kDOSHeaderSize, fBefore.dosStub, kNoFields);
    fContentRun.assign(fBefore.sections.size(), -1);
    fZeroRun.assign(fBefore.sections.size(), -1);
    fSlackRun.assign(fBefore.sections.size(), -1);
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        const IMAGE_SECTION_HEADER* now = Written(i);
        if (now != nullptr) PlanSectionRuns(i, *now);
    }
    PlanCaptures();
    PlanCommentRuns();
}

// Content is checked one of three ways. A section that sets its own content is compared byte for
// byte with the module. An encoded resource section is captured and read back as a tree. Any other
// section is compared with its digests from before.
void TWrittenImageCheck::PlanSectionRuns(std::size_t i, const IMAGE_SECTION_HEADER& now) {
    const TSaveSnapshot::TSection& was = fBefore.sections[i];
    if (was.ownContent) {
        TExpectedRun run;
        run.kind = TExpectedRun::TKind::kModel;
        run.start = now.PointerToRawData;
        run.length = RawSize(i);
        run.model = fModule.GetImageSection(static_cast<std::int32_t>(i))->RawData().Memory();
        fContentRun[i] = AddRun(std::move(run));
    } else if (Encoded(i)) {
        // The directory as mapped, cut to the resource entry's size.
        const IMAGE_DATA_DIRECTORY entry = DirectoryIn(fOptional, IMAGE_DIRECTORY_ENTRY_RESOURCE);
        // Example: an entry of 0x900, raw 0x1000 and virtual 0x880 capture 0x880 bytes.
        AddCapture(now.PointerToRawData, std::min<std::uint64_t>({entry.Size, now.SizeOfRawData, now.VirtualSize}),
                   fResourceBytes);
    } else {
        fContentRun[i] = AddDigests(now.PointerToRawData, was.digests, SkippedFields(i));
    }
    // Up to its virtual size a section is zero beyond its bytes.
    const std::uint64_t fromFile = std::min<std::uint64_t>(now.SizeOfRawData, now.VirtualSize);
    // Example: SizeOfRawData 0x1000, VirtualSize 0x1800 and 0xC00 bytes of content give a zero run
    // from 0xC00 of 0x400 bytes.
    if (fromFile > RawSize(i)) {
        TExpectedRun run;
        run.kind = TExpectedRun::TKind::kZeros;
        run.start = now.PointerToRawData + RawSize(i);
        run.length = fromFile - RawSize(i);
        fZeroRun[i] = AddRun(std::move(run));
    }
    // The slack as read follows the bytes while they keep their size
    // (CheckSectionHeaders sees to it that SizeOfRawData still holds it);
    // a resource section written anew at another size drops it.
    if (was.slack.Size() != 0 && RawSize(i) == was.rawSize &&
        RawSize(i) + was.slack.Size() <= now.SizeOfRawData && now.VirtualSize <= RawSize(i))
        fSlackRun[i] = AddDigests(now.PointerToRawData + RawSize(i), was.slack, kNoFields);
}

// Captures the structures read closer after the pass: the tree, the debug entries, the relocation
// table and the string table's size field.
void TWrittenImageCheck::PlanCaptures() {
    if (fAppended) {
        const IMAGE_SECTION_HEADER& tree = fTable.back();
        const IMAGE_DATA_DIRECTORY entry = DirectoryIn(fOptional, IMAGE_DIRECTORY_ENTRY_RESOURCE);
        AddCapture(tree.PointerToRawData, std::min<std::uint64_t>({entry.Size, tree.SizeOfRawData, tree.VirtualSize}),
                   fResourceBytes);
    }
    if (fBefore.debugSection >= 0) {
        if (const IMAGE_SECTION_HEADER* holder = Written(static_cast<std::size_t>(fBefore.debugSection)))
            AddCapture(holder->PointerToRawData + fBefore.debugOffset, fBefore.debugEntries.size(), fDebugBytes);
    }
    // The table as mapped: the bytes the file holds, then zeros (added
    // where the table is read).
    if (const IMAGE_SECTION_HEADER* holder = RelocationHolder()) {
        // The table's offset within its section, counted in the written layout.
        const std::uint64_t start = fRelocations.VirtualAddress - holder->VirtualAddress;
        const std::uint64_t inFile = std::min(holder->SizeOfRawData, holder->VirtualSize);
        // A table starting past the section's file bytes is all zeros and has nothing to capture.
        if (start < inFile)
            AddCapture(holder->PointerToRawData + start, std::min<std::uint64_t>(fRelocations.Size, inFile - start),
                       fRelocationBytes);
    }
    // The first four bytes after the symbol records give the string table's size.
    if (fCOFF.PointerToSymbolTable != 0 && fBefore.symbolTablesSize != 0)
        AddCapture(fCOFF.PointerToSymbolTable + kSymbolRecordSize * std::uint64_t{fCOFF.NumberOfSymbols}, 4,
                   fStringTableSize);
}

// With an appended header, the comment is compared with the digests taken without the room the
// header took.
void TWrittenImageCheck::PlanCommentRuns() {
    if (CommentSize() > 0)
        fCommentRun = AddDigests(fCommentAt, fAppended ? fBefore.commentPastRoom : fBefore.comment, kNoFields);
    // The end bytes are checked only when the written file ends exactly where they should. The
    // source tail's digests follow those of the bytes the image holds.
    if (fBefore.endCommentSize > 0 && fSize == fEndCommentAt + static_cast<std::uint64_t>(fBefore.endCommentSize)) {
        fEndCommentRun = AddDigests(fEndCommentAt, fBefore.endComment, kNoFields);
        fSourceTailRun = AddDigests(fEndCommentAt + fBefore.endComment.Size(), fBefore.sourceTail, kNoFields);
    }
}

// One sequential pass: each piece goes into the checksum, then to every run it overlaps, in file
// order. Example: fSize 40000 reads 16384, 16384 and 7232 bytes. A run at 10000 of 10000 bytes
// gets 6384 bytes from the first piece and 3616 from the second.
void TWrittenImageCheck::ReadThrough() {
    // Both even: every piece starts at an even offset. An image under a
    // megabyte goes through a few pages, a larger one through a large page.
    constexpr std::uint64_t kPiece = 1024 * 1024;
    constexpr std::uint64_t kSmallPiece = 16 * 1024;
    // An empty image gives a piece of 0 bytes and no iteration.
    const std::uint64_t pieceSize = fSize < kPiece ? std::min(kSmallPiece, fSize) : kPiece;
    // Pages of its own that the reads fill, not a buffer zeroed first.
    const TPageBuffer piece(static_cast<std::size_t>(pieceSize));
    fStream.SetPosition(fStart);
    for (std::uint64_t at = 0; at < fSize;) {
        const auto n = static_cast<std::size_t>(std::min(pieceSize, fSize - at));
        fStream.ReadBuffer(piece.Data(), n);
        fChecksum.Add(piece.Data(), n);
        for (TExpectedRun& run : fRuns) {
            const std::uint64_t from = std::max(at, run.start);
            const std::uint64_t to = std::min(at + n, run.start + run.length);
            if (from < to) run.Feed(piece.Data() + (from - at), to - from);
        }
        at += n;
    }
}

// Each kept run maps old file offset from, over length bytes, to new offset to. The runs are the
// comment, shifted past the room an appended header took; the raw data of each placed section that
// is not encoded, with its slack when it still fits; and the end bytes.
std::vector<TWrittenImageCheck::TKeptRun> TWrittenImageCheck::KeptRuns() const {
    std::vector<TKeptRun> runs;
    if (CommentSize() > 0)
        runs.push_back({fBefore.commentOffset + (fAppended ? kSectionHeaderSize : 0),
                        static_cast<std::uint64_t>(CommentSize()), fCommentAt});
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        const TSaveSnapshot::TSection& was = fBefore.sections[i];
        const IMAGE_SECTION_HEADER* now = Written(i);
        if (!was.placed || was.header.PointerToRawData == 0 || now == nullptr || Encoded(i)) continue;
        // Only bytes the section really held in the file before the save.
        std::uint64_t length = std::min<std::uint64_t>(was.header.SizeOfRawData, was.rawSize);
        // The slack comes along while the written SizeOfRawData holds it.
        if (was.slack.Size() != 0 && length == was.rawSize && length + was.slack.Size() <= now->SizeOfRawData &&
            now->VirtualSize <= was.rawSize)
            length += was.slack.Size();
        if (length != 0) runs.push_back({was.header.PointerToRawData, length, now->PointerToRawData});
    }
    if (fBefore.endCommentSize > 0)
        runs.push_back(
            {fBefore.endCommentOffset, static_cast<std::uint64_t>(fBefore.endCommentSize), fEndCommentAt});
    return runs;
}

// Example: a kept run from 0x400 of 0x200 bytes to 0x600 maps 0x450 (0x10 bytes) to 0x650. A range
// spanning runs whose targets are not adjacent, or touching bytes in no kept run, gives nullopt,
// and so does size 0.
std::optional<std::uint64_t> TWrittenImageCheck::MapRun(std::uint64_t offset, std::uint64_t size) const {
    std::optional<std::uint64_t> first;
    std::uint64_t at = offset;
    while (at < offset + size) {
        const TKeptRun* holder = nullptr;
        for (const TKeptRun& r : fKeptRuns)
            if (r.from <= at && at < r.from + r.length) {
                holder = &r;
                break;
            }
        if (holder == nullptr) return std::nullopt;
        const std::uint64_t target = at - holder->from + holder->to;
        if (first && target != *first + (at - offset)) return std::nullopt;
        if (!first) first = target;
        at = std::min(offset + size, holder->from + holder->length);
    }
    return first;
}

// A reference that is absent (offset or size 0), or that reaches past the old end of the file
// data, is returned as it was; any other is mapped through the kept runs.
std::optional<std::uint64_t> TWrittenImageCheck::Follow(std::uint64_t offset, std::uint64_t size) const {
    const std::uint64_t end =
        fBefore.endCommentOffset + static_cast<std::uint64_t>(std::max<std::int64_t>(fBefore.endCommentSize, 0));
    if (offset == 0 || size == 0 || offset + size > end) return offset;
    return MapRun(offset, size);
}

// Sections whose RVAs no longer hold the old bytes: moved, or rewritten in place.
std::vector<std::size_t> TWrittenImageCheck::ChangedSections() const {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i)
        if (Moved(i) || Encoded(i)) changed.push_back(i);
    return changed;
}

// Sets fRelocations as it goes, so later reads of fRelocations rely on this having run. It is null
// when no section changed, the directory has no base-relocation entry or the entry is empty, or no
// written section's virtual range holds the whole table.
const IMAGE_SECTION_HEADER* TWrittenImageCheck::RelocationHolder() {
    if (ChangedSections().empty() || DirectoryCountIn(fOptional) <= IMAGE_DIRECTORY_ENTRY_BASERELOC) return nullptr;
    fRelocations = DirectoryIn(fOptional, IMAGE_DIRECTORY_ENTRY_BASERELOC);
    if (fRelocations.VirtualAddress == 0 || fRelocations.Size == 0) return nullptr;
    for (const IMAGE_SECTION_HEADER& h : fTable)
        if (h.VirtualAddress <= fRelocations.VirtualAddress &&
            std::uint64_t{fRelocations.VirtualAddress} + fRelocations.Size <=
                std::uint64_t{h.VirtualAddress} + h.VirtualSize)
            return &h;
    return nullptr;
}

}  // namespace sw::check
