// The check's read-back view of a written image (see image_check.h): the
// pieces of the one pass over the written bytes (digests of blocks, the
// checksum sum, the runs each part must hold) and the class that reads the
// image back and runs the checks. Its member functions are defined by
// concern: read_back.cpp (reading and matching the written image),
// header_checks.cpp (headers, section table, data directories),
// content_checks.cpp (section bytes, kept bytes, checksum),
// reference_checks.cpp (debug directory, file-offset references, base
// relocations), resource_checks.cpp (the resource section) and
// image_check.cpp (the entry that runs them in order).
//
// The check works out again on its own what the layout may and may not do;
// it shares only the plain format facts (pe/model/pe_format.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pe/check/image_check.h"
#include "pe/model/pe_format.h"
#include "pe/model/pe_module.h"
#include "platform/byte_reader.h"
#include "platform/stream.h"

namespace sw::check {

// ---- digests and the checksum (digests.cpp) ----

inline constexpr std::uint64_t kFieldSize = 4;

// The digest of one block that starts at blockStart in its run of bytes, the
// skipped fields' bytes (sorted offsets in the run) taken as zero.
std::uint64_t BlockDigest(const std::uint8_t* block, std::uint64_t blockStart, std::size_t n,
                          const std::vector<std::uint64_t>& skipped);

// The PE image checksum, summed over the image handed over in consecutive
// pieces that each start at an even offset: the 16-bit little-endian words
// are added in 64 bits and folded at the end, after the CheckSum field's own
// bytes are taken out again.
class TImageChecksum {
public:
    void Add(const std::uint8_t* p, std::size_t n);
    // fieldOffset: where the 4 bytes of the CheckSum field lie; field: them.
    std::uint32_t Value(std::uint64_t fieldOffset, const std::uint8_t* field) const;

private:
    std::uint64_t fSum = 0;
    std::uint64_t fLength = 0;
};

// ---- the optional header as bytes (read_back.cpp) ----

// Entry e, or (0, 0) when the bytes do not hold it.
IMAGE_DATA_DIRECTORY DirectoryIn(std::span<const std::uint8_t> optionalHeader, std::uint32_t e);
// The entries the header counts and holds.
std::uint32_t DirectoryCountIn(std::span<const std::uint8_t> optionalHeader);
std::uint32_t FieldIn(std::span<const std::uint8_t> optionalHeader, std::size_t offset);
// "data-directory entry 2 (resource table)".
std::string DirectoryName(std::uint32_t e);
std::string Dec(std::uint64_t value);

// A run of the written file and what it must hold, fed its bytes in order
// while the file is read.
struct TExpectedRun {
    enum class TKind {
        kDigests,  // the blocks have these digests
        kModel,    // these bytes, held by the model
        kZeros,    // zero bytes
        kCapture,  // kept for a later look
    };
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    TKind kind = TKind::kZeros;
    std::uint64_t start = 0;  // file offset
    std::uint64_t length = 0;
    const TBlockDigests* digests = nullptr;
    const std::vector<std::uint64_t>* skipped = nullptr;
    const std::uint8_t* model = nullptr;
    std::vector<std::uint8_t>* capture = nullptr;

    std::uint64_t done = 0;
    // Offset in the run of the first difference (for digests, of the first
    // block that differs), or kNone.
    std::uint64_t difference = kNone;
    std::vector<std::uint8_t> partial;  // a block that straddles two pieces

    bool Same() const { return difference == kNone; }
    void Feed(const std::uint8_t* p, std::uint64_t n);

private:
    void FeedBlocks(const std::uint8_t* p, std::uint64_t n);
};

// ---- the check ----

class TWrittenImageCheck {
public:
    TWrittenImageCheck(const TSaveSnapshot& before, TPEModule& module, TStream& s, std::uint64_t start)
        : fBefore(before),
          fModule(module),
          fStream(s),
          fStart(start),
          fSize(s.Seek(0, SeekOrigin::End) - start),
          fFile(nullptr, static_cast<std::size_t>(fSize), "written image") {}

    // Runs every check; raises Exception "Internal check failed: ..." at the
    // first difference. Leaves the stream at its end.
    void Run();

private:
    [[noreturn]] static void Fail(const std::string& what);

    // ---- reading the written image (read_back.cpp) ----
    // length bytes at offset, read from the stream (for the headers and for
    // a closer look once a difference is found).
    std::vector<std::uint8_t> ReadAt(std::uint64_t offset, std::uint64_t length, std::string_view structure) const;
    // The first bytes of the image, read as far as the headers need them.
    const std::uint8_t* Head(std::uint64_t offset, std::uint64_t length, std::string_view structure);
    // A section's name for messages: a long name ("/14", an offset into the
    // COFF string table) is looked up in the written string table.
    std::string Label(const std::string& name) const;
    std::string Label(std::size_t i) const;
    void ReadHeaders();
    // Pairs every section of the list with its header in the written table.
    void MatchSections();
    // What each part of the written image must hold, by file offset.
    void PlanRuns();
    // The runs of section i, written with header now: its bytes, its zero filler and its slack.
    void PlanSectionRuns(std::size_t i, const IMAGE_SECTION_HEADER& now);
    // The captures of what is looked at closer: the resource tree, the debug
    // directory, the base relocations, the string table's size.
    void PlanCaptures();
    // The runs of the bytes after the section table, after the last section's data and of the source tail.
    void PlanCommentRuns();
    std::int32_t AddRun(TExpectedRun run);
    std::int32_t AddDigests(std::uint64_t start, const TBlockDigests& digests,
                            const std::vector<std::uint64_t>& skipped);
    std::int32_t AddCapture(std::uint64_t start, std::uint64_t length, std::vector<std::uint8_t>& into);
    // Reads the whole written image once, in pieces, feeding every run and
    // the checksum.
    void ReadThrough();

    // ---- sections of the list and their written headers (read_back.cpp) ----
    bool Encoded(std::size_t i) const;
    // Whether section i's bytes are compared with the model after the layout
    // rather than with the image before the save: a resource section written
    // anew, or a section whose Fixup may set its content.
    bool ContentFromModel(std::size_t i) const;
    // The size of section i's initialized bytes as written.
    std::uint64_t RawSize(std::size_t i) const;
    const IMAGE_SECTION_HEADER* Written(std::size_t i) const;
    bool Moved(std::size_t i) const;
    // The section whose place before the save holds rva, or -1.
    std::int32_t SectionBefore(std::uint64_t rva) const;
    // Where an RVA of the image before the save lies now.
    std::uint64_t MapRva(std::uint32_t rva) const;
    const std::vector<std::uint64_t>& SkippedFields(std::size_t i) const;
    std::vector<std::size_t> ChangedSections() const;
    // The written section whose bytes hold the base relocations; looked for
    // only when a section moved or was written anew.
    const IMAGE_SECTION_HEADER* RelocationHolder();

    // ---- bytes addressed by file offset (read_back.cpp) ----
    // The runs of bytes of the image before the save that the written image
    // holds again: the bytes after the section table, each section's bytes
    // as the model held them (not the zero filler after them, not a resource
    // section written anew) and the bytes after the last section's data.
    struct TKeptRun {
        std::uint64_t from = 0;
        std::uint64_t length = 0;
        std::uint64_t to = 0;
    };
    std::vector<TKeptRun> KeptRuns() const;
    // Where the run [offset, offset + size) of the image before the save
    // stands in the written one, when kept runs hold all of it in one piece.
    std::optional<std::uint64_t> MapRun(std::uint64_t offset, std::uint64_t size) const;
    // Where a reference by file offset to size bytes must point in the
    // written image: at the bytes' new place when the image kept them; as it
    // was when it points at nothing (no offset, no size) or (partly) past
    // the end of the image before the save. None when the bytes were lost,
    // which the layout should have refused.
    std::optional<std::uint64_t> Follow(std::uint64_t offset, std::uint64_t size) const;

    // ---- headers, section table, data directories (header_checks.cpp) ----
    void CheckDOSHeader();
    void CheckDOSStub();
    void CheckCOFFHeader();
    void CheckSectionHeaders();
    // Why section i may not take a new RVA, or empty when it may.
    std::string WhyNotMovable(std::size_t i) const;
    // Every section lies inside SizeOfImage, and no two overlap in memory.
    void CheckSectionExtents();
    void CheckOptionalHeader();
    // The optional header is as it was, but for the fields the layout derives and the data directories.
    void CheckOptionalHeaderFields();
    // AddressOfEntryPoint is as it was or, when the image had none, the start of a code section.
    void CheckEntryPoint();
    // A SizeOfHeaders that changed covers the headers and stops before the first section.
    void CheckSizeOfHeaders();
    void CheckDirectories();

    // ---- content (content_checks.cpp) ----
    // Mapped, each section holds the bytes it held before the save (a section
    // that sets its own content: those it holds after the layout), then zero
    // bytes up to its virtual size.
    void CheckSectionContents();
    // Names the first byte of the block that differs from the model's copy;
    // when the model's copy agrees with the written bytes (so the model itself
    // was changed), only the block can be named.
    [[noreturn]] void ReportDifference(std::size_t i, const IMAGE_SECTION_HEADER& now, std::uint64_t blockStart) const;
    void CheckCommentAndEndComment();
    void CheckChecksum();

    // ---- references (reference_checks.cpp) ----
    // The debug directory's entries address their data by RVA and by file
    // offset; both must follow the data.
    void CheckDebugDirectory();
    void CheckFileOffsetReferences();
    // The certificate table (entry 4, a file offset) follows its bytes.
    void CheckCertificateTable();
    // The COFF header's PointerToSymbolTable follows the symbol and string tables.
    void CheckSymbolTables();
    // The string table after the symbol table at file offset symbolTable has the length it had.
    void CheckStringTable(std::uint64_t symbolTable);
    // Every written section header's relocation and line-number pointers follow their bytes.
    void CheckSectionPointers();
    // Section i's pointer field, now value, points where the size bytes it pointed at (before) are.
    void CheckSectionPointer(std::size_t i, const char* field, std::uint32_t value, std::uint32_t before,
                             std::uint64_t size) const;
    // A base relocation inside a section that moved, or inside a resource
    // section written anew, would patch the wrong bytes when the image loads.
    void CheckBaseRelocations();
    // No relocated address (the value a HIGHLOW or DIR64 entry patches, read
    // from the written image) points to where a section lay before it moved.
    void CheckRelocatedValues();

    // ---- resources (resource_checks.cpp) ----
    void CheckResources();
    // A tree written in place wrote over no bytes it had to spare: data before
    // its directory, a page dynamic relocations patch, bytes it did not reach.
    void CheckTreeWrittenInPlace() const;
    // Entry 2 points at the start of the section that holds the tree and fits in it.
    static void CheckResourceEntry(const IMAGE_SECTION_HEADER& section, const IMAGE_DATA_DIRECTORY& entry);
    // The items of the tree in section, as a reader that honours entry's size finds them.
    std::vector<std::unique_ptr<TResourceDetails>> ReadBackResources(const IMAGE_SECTION_HEADER& section,
                                                                     const IMAGE_DATA_DIRECTORY& entry);
    // The items read back are the module's, in the order the encoder promises.
    void CheckResourceItems(const std::vector<std::unique_ptr<TResourceDetails>>& decoded) const;
    // size bytes at rva of the written image, for a data entry that points
    // outside the tree: they must lie in the file bytes a section held before
    // the save and still holds at the same address; none otherwise.
    std::optional<std::vector<std::uint8_t>> KeptResourceData(std::uint32_t rva, std::uint32_t size);
    // The section added after the last one for the resource tree: where it
    // lies, what it is, and that nothing else moved.
    void CheckAppendedSection();
    // The written section that holds the new resource tree, or none.
    const IMAGE_SECTION_HEADER* TreeSection() const;
    // The bytes after the section table, as the written image must hold them.
    std::int64_t CommentSize() const;

    const TSaveSnapshot& fBefore;
    TPEModule& fModule;
    TStream& fStream;
    std::uint64_t fStart;
    std::uint64_t fSize;
    // Bounds of the written image (no bytes: it is read from the stream).
    TByteReader fFile;
    std::vector<std::uint8_t> fHead;

    IMAGE_DOS_HEADER fDOS{};
    std::uint64_t fLfanew = 0;
    IMAGE_FILE_HEADER fCOFF{};
    std::vector<std::uint8_t> fOptional;
    std::uint64_t fCheckSumAt = 0;
    std::uint64_t fTableAt = 0;
    std::vector<IMAGE_SECTION_HEADER> fTable;
    std::uint32_t fSectionAlignment = 0;
    // Per section of the list: its index in the written table, or -1.
    std::vector<std::int32_t> fWritten;
    // The written table holds one section more than the image had, added
    // after the last one for the resource tree.
    bool fAppended = false;
    // Where the bytes after the section table and those after the last
    // section's data stand in the written image.
    std::uint64_t fCommentAt = 0;
    std::uint64_t fEndCommentAt = 0;
    // The runs of the image before the save that the written one keeps (set
    // once the written sections are matched to the original ones).
    std::vector<TKeptRun> fKeptRuns;

    // What the pass checks, and what it keeps for a closer look.
    std::vector<TExpectedRun> fRuns;
    std::int32_t fStubRun = -1;
    std::int32_t fCommentRun = -1;
    std::int32_t fEndCommentRun = -1;
    std::int32_t fSourceTailRun = -1;
    std::vector<std::int32_t> fContentRun;
    std::vector<std::int32_t> fZeroRun;
    std::vector<std::int32_t> fSlackRun;
    std::vector<std::uint8_t> fResourceBytes;
    std::vector<std::uint8_t> fDebugBytes;
    IMAGE_DATA_DIRECTORY fRelocations{};
    std::vector<std::uint8_t> fRelocationBytes;
    std::vector<std::uint8_t> fStringTableSize;
    TImageChecksum fChecksum;
};

}  // namespace sw::check
