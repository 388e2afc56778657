// The rules that keep a rewritten image working. The layout asks them where
// each section may go, and afterwards which references must follow the bytes
// that moved:
// - a section keeps the RVA and file offset it had, whenever it still fits;
// - the resource section and every section before it never change their RVA,
//   and the sections before it never change their file offset either;
// - a later section that must take a new RVA may do so only when nothing
//   points at it that cannot be updated: the base-relocation section (only
//   data-directory entry 5 points into it, no base relocation applies to it),
//   and a discardable section that holds no code (code is reached by relative
//   calls, which carry no relocation), is not writable, that no
//   data-directory or debug entry points into, that no base relocation
//   applies to, and that no relocated value points into (the value each
//   HIGHLOW or DIR64 entry patches, read from the image). Where that
//   evidence does not exist (a PE32+ image, whose code reaches data relative
//   to the instruction, or an image without base relocations) no section
//   but the base-relocation section moves, whatever its name (a .debug_*
//   section may be read by the program too); a section holding resource
//   data that is kept outside the resource section never moves;
// - the resource section is written anew, so a base relocation applying
//   inside it, or a debug entry whose data lies inside it, is refused;
//   unless the new tree goes into a section added after the last one (the
//   resource section then keeps its bytes, and nothing moves in memory);
// - sections follow each other in memory without gaps: when sections shrink,
//   the ones after them follow them down if they may move, and otherwise the
//   shrunk section keeps reaching up to them;
// - a section keeps its SizeOfRawData, and the file bytes past its
//   VirtualSize (slack), while its bytes still fit in it, so that nothing
//   after it (the overlay included) moves in the file unless it must;
// - references by file offset (the certificate table of entry 4, the COFF
//   symbol and string tables, the debug directory's raw-data pointers, the
//   section headers' relocation and line-number pointers) follow their
//   bytes, which must come along whole: bytes between sections, in a
//   section's zero filler or in a resource section written anew are not
//   kept.
// Whatever cannot be kept working is refused with EPEException before
// anything is written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe/model/image_section.h"
#include "pe/model/pe_format.h"

namespace sw {

// A section's header values as they stood before the layout.
struct TSectionPlace {
    std::string name;
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t pointerToRawData = 0;
    std::uint32_t sizeOfRawData = 0;
    std::uint32_t characteristics = 0;
    // Read from an image or laid out before; a section made with CreateEmpty
    // and never laid out has no place yet.
    bool placed = false;
};

// Where the file's pieces stood before the layout and where they go.
struct TFileFrame {
    std::uint64_t commentOld = 0;     // offset of the comment block as read
    std::uint64_t commentNew = 0;     // offset at which it is written
    std::int64_t commentSize = 0;     // signed, as the model holds it
    std::uint64_t endCommentOld = 0;  // offset of the end comment as read
    std::uint64_t endCommentNew = 0;  // offset at which it is written
    std::int64_t endCommentSize = 0;
};

// One change to make after the sections are placed: a 32-bit value written
// into a section's raw data (a debug directory entry).
struct TRawDataPatch {
    std::int32_t section = 0;
    std::uint64_t offset = 0;
    std::uint32_t value = 0;
};

// Where the layout puts a section. closeGapBefore: the sections before it
// shrank, it cannot follow them, and the last of them is to reach up to it.
struct TPlacement {
    std::uint32_t virtualAddress = 0;
    std::uint32_t pointerToRawData = 0;
    bool closeGapBefore = false;
};

// Everything that must change so that references still reach their bytes.
struct TReferenceUpdates {
    std::vector<std::pair<std::uint32_t, IMAGE_DATA_DIRECTORY>> directories;
    std::vector<TRawDataPatch> patches;
    std::optional<std::uint32_t> pointerToSymbolTable;
    // Per section: new PointerToRelocations and PointerToLinenumbers.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sectionPointers;
};

// What the policy needs of the image besides its sections.
struct TImageFacts {
    std::vector<IMAGE_DATA_DIRECTORY> directories;
    std::uint64_t imageBase = 0;
    bool plus = false;  // PE32+
    // The COFF header's Machine, which gives the base relocations' meaning.
    std::uint16_t machine = 0;
    std::uint32_t sectionAlignment = 0;
    // Per section, its name with a long name ("/4") looked up in the COFF
    // string table; a section without an entry goes by its header's name.
    std::vector<std::string> names;
    // RVA ranges (start, size) that stay where they are: resource data kept
    // outside the resource section, which its data entries reach by address.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pinned;
    // The pages that the load configuration's dynamic value relocations
    // patch at load time (DynamicRelocationPages): their bytes stay.
    std::vector<std::uint32_t> dynamicPages;
};

class TLayoutPolicy {
public:
    // Captures the sections and data directories as they stand, before any
    // section is placed, and reads the base relocations and the debug
    // directory. Refuses (EPEException) a base relocation that applies inside
    // the resource section and a debug entry whose data lies inside it.
    TLayoutPolicy(const std::vector<std::unique_ptr<TImageSection>>& sections, TImageFacts facts);

    const TSectionPlace& Before(std::int32_t index) const { return fBefore[static_cast<std::size_t>(index)]; }
    // The section that holds data-directory entry 2, or -1.
    std::int32_t ResourceIndex() const { return fResource; }

    // Where section index goes. nextRva is the first RVA the sections placed
    // so far leave free, formerNextRva the one they left free before the
    // layout, dataEnd the end of the bytes written so far, fileShift how far
    // the sections placed so far moved up in the file. A section without
    // a place goes to nextRva and to dataEnd rounded up to fileAlignment. A
    // placed one stays where it was unless an earlier section reaches into
    // it; then it moves up when the rules allow, and the layout is refused
    // otherwise. When earlier sections shrank and left a gap before it, it
    // moves down when the rules allow; otherwise the placement asks for the
    // gap to be closed, since an image's sections must follow each other in
    // memory without gaps.
    // A placed section whose data must move in the file moves by fileShift,
    // or by the next multiple of fileAlignment that clears dataEnd when that
    // is not enough (never to the next aligned offset each: many small
    // sections would each take a whole alignment).
    TPlacement Place(std::int32_t index, std::uint64_t nextRva, std::uint64_t formerNextRva, std::uint64_t dataEnd,
                     std::uint64_t fileShift, std::uint32_t fileAlignment, std::uint64_t rawSize,
                     std::uint64_t virtualSize) const;

    // Why the resource section cannot take virtualSize bytes where it is: the
    // first section after it that would have to take a new RVA and may not
    // (the message Place would refuse with); nothing when it can.
    std::optional<std::string> WhyResourceCannotGrow(std::uint64_t virtualSize) const;

    // After every section is placed (after: the new header values, in list
    // order): the updates that keep every reference pointing at the same
    // bytes. pointerToSymbolTable is the COFF header's value and
    // symbolTablesSize the bytes of the symbol and string tables there.
    // A reference by file offset to bytes of the file as read follows them
    // when the image keeps them whole (see KeptRuns); when it does not, the
    // layout is refused, since they would be lost. A reference with no size,
    // and one to bytes that lie (partly) past the end of the file as read,
    // which a file cannot lose, is left as it is; the certificate table,
    // which must be whole, is refused in that case too.
    TReferenceUpdates FollowReferences(const std::vector<std::unique_ptr<TImageSection>>& sections,
                                       const std::vector<TSectionPlace>& after, const TFileFrame& frame,
                                       std::uint32_t pointerToSymbolTable, std::uint64_t symbolTablesSize,
                                       std::uint64_t symbolRecordsSize) const;

private:
    // Index of the first section whose old RVA range holds rva, or -1.
    std::int32_t SectionOfRva(std::uint64_t rva) const;
    // The same, with each section's range reaching up to the next alignment
    // boundary (an address just past a table still belongs to it).
    std::int32_t SectionOfTarget(std::uint64_t rva) const;
    // The section whose range holds rva (reaching to the next alignment
    // boundary when aligned), found among fByAddress; -1 for none.
    std::int32_t Locate(std::uint64_t rva, bool aligned) const;
    // size bytes at rva as a loader maps them: the section's bytes, then
    // zeros up to its virtual size; none when they do not lie in one section.
    std::optional<std::vector<std::uint8_t>> Mapped(std::uint64_t rva, std::uint64_t size) const;
    // Reads the base relocations: where they apply and where the values
    // they patch point.
    void ReadBaseRelocations();
    // Notes the sections that debug directory entries address by RVA.
    void ReadDebugDirectory();
    // Why section index may not take another RVA, or nothing when it may.
    std::optional<std::string> WhyItCannotMove(std::int32_t index) const;
    [[noreturn]] void RefuseMove(std::int32_t index, std::uint64_t newRva, const std::string& reason) const;

    // ---- the steps of FollowReferences ----
    // The bytes the written image keeps, which references by file offset follow.
    struct TFileRuns;
    // Data-directory entry e when it has an address and a size, or null.
    const IMAGE_DATA_DIRECTORY* SizedEntry(std::uint32_t e) const;
    // How far section s moved in memory (after: the new header values).
    std::int64_t RvaDelta(std::int32_t s, const std::vector<TSectionPlace>& after) const;
    // Refuses an entry that points into the bytes after the section table when they move.
    void RefuseEntriesIntoComment(const TFileFrame& frame) const;
    // The base-relocation entry follows its section.
    void FollowRelocationEntry(const std::vector<TSectionPlace>& after, TReferenceUpdates& updates) const;
    // The certificate table follows its bytes, which must be kept whole.
    void FollowCertificateTable(const TFileRuns& runs, TReferenceUpdates& updates) const;
    // Refuses a file that would grow over the place a pointer to no symbol table names.
    void RefuseSymbolTablePlaceReached(const TFileFrame& frame, std::uint32_t pointerToSymbolTable,
                                       std::uint64_t symbolTablesSize, std::uint64_t symbolRecordsSize) const;
    // The COFF header's symbol table pointer follows the symbol and string tables.
    void FollowSymbolTable(const TFileRuns& runs, std::uint32_t pointerToSymbolTable,
                           std::uint64_t symbolTablesSize, TReferenceUpdates& updates) const;
    // Each section header's relocation and line-number pointers follow their bytes.
    static void FollowSectionPointers(const std::vector<std::unique_ptr<TImageSection>>& sections,
                                      const TFileRuns& runs, TReferenceUpdates& updates);
    // The debug directory's entries follow their data, by RVA and by file offset.
    void FollowDebugDirectory(const std::vector<std::unique_ptr<TImageSection>>& sections,
                              const std::vector<TSectionPlace>& after, const TFileFrame& frame,
                              const TFileRuns& runs, TReferenceUpdates& updates) const;

    const std::vector<std::unique_ptr<TImageSection>>& fSections;
    TImageFacts fFacts;
    const std::vector<IMAGE_DATA_DIRECTORY>& fDirectories = fFacts.directories;
    std::vector<TSectionPlace> fBefore;
    // Per section: the data-directory entries (other than the certificate
    // table, whose address is a file offset) that point into it.
    std::vector<std::vector<std::uint32_t>> fReferences;
    std::int32_t fResource = -1;
    // The resource section keeps its bytes: a section added after the last
    // one backs entry 2 and holds the new tree.
    bool fResourceKept = false;
    // Whether the image has base relocations and they could be read; per
    // section, whether one applies inside it, whether a relocated value
    // points into it, whether a debug entry addresses data in it.
    // The sections that take room in memory, by address, for lookups per
    // base relocation.
    std::vector<std::size_t> fByAddress;
    bool fHasRelocations = false;
    bool fRelocationsUnreadable = false;
    // Per section: dynamic value relocations patch it.
    std::vector<bool> fDynamicInside;
    void ReadDynamicRelocations();
    // Unreadable because a type is unknown on the image's machine (or the
    // machine is); the reason as a message.
    bool fUnknownRelocations = false;
    std::string UnreadableRelocations() const;
    std::vector<bool> fRelocatedInside;
    std::vector<bool> fRelocatedInto;
    std::vector<bool> fDebugData;
    // Per section, whether a pinned range lies in it.
    std::vector<bool> fPinned;
};

// A run of bytes of the image as read that the written image holds again,
// and where it holds them.
struct TKeptRun {
    std::uint64_t oldStart = 0;
    std::uint64_t length = 0;
    std::uint64_t newStart = 0;
};

// The runs the written image keeps: the bytes after the section table, each
// section's bytes as read with its slack while it fits (not its zero filler
// up to SizeOfRawData, and not those of the section `rewritten`, whose
// content is made anew), and the
// bytes after the last section's data. The headers are written from the
// model and keep no bytes of their own.
std::vector<TKeptRun> KeptRuns(const std::vector<std::unique_ptr<TImageSection>>& sections,
                               const std::vector<TSectionPlace>& before, const std::vector<TSectionPlace>& after,
                               std::int32_t rewritten, const TFileFrame& frame);

// Where the run [offset, offset + size) of the image as read stands in the
// written image, when the kept runs hold all of it, in one piece; none
// otherwise. size is not 0.
std::optional<std::uint64_t> MapFileRun(std::uint64_t offset, std::uint64_t size, const std::vector<TKeptRun>& kept);

// A layout value for a 32-bit header field; EPEException when it does not fit.
std::uint32_t FitLayout32(std::uint64_t value);

}  // namespace sw
