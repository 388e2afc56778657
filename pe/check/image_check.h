// What a save promises, checked on the bytes it has just written.
//
// Before the layout runs, TSaveSnapshot notes what the image is: where every
// section lies, a digest of each block of its bytes, the headers and data
// directories, the file-offset references (certificate table, COFF symbol
// table, debug directory) and the resource items that will be encoded.
// After the image is written, CheckWrittenImage reads it back once, from
// the start to the end of the stream, in pieces of bounded size: the headers
// and section table first, then everything else in one pass that compares
// each run of bytes with what it must hold and sums the checksum, keeping
// only the small structures it has to look at closer (no second model is
// built, and no copy of the whole image is made). It checks that
// - the image can be read: headers, section table and section data lie
//   inside the written bytes;
// - mapped as a loader maps it (each section at its RVA, zero-filled to its
//   virtual size), it holds the bytes it held before outside the resource
//   section; a section the layout may move (one after the resource section,
//   see below) holds the same bytes at its new place; a section may reach further in
//   memory than before (zero bytes up to the next section), never less far;
// - a section may move only when nothing can still point at its old place:
//   the base-relocation section, or a discardable section without code that
//   no data-directory or debug entry points into and no relocated address
//   (the value a HIGHLOW or DIR64 entry patches, read from the written
//   image) points into; without base relocations of a PE32 image, only a
//   debug section;
// - a section whose bytes still fit in its SizeOfRawData as read keeps it,
//   with the file bytes past its VirtualSize (slack) as they were, and the
//   bytes after the last section stay where they were unless some section's
//   file data moved or grew;
//   a section that sets its own content in Fixup (SetsOwnContent) holds
//   what it holds after the layout;
// - the headers are as they were, apart from the fields the layout derives
//   from the placement (sizes, bases, the checksum);
// - every data-directory entry is as it was, except the resource entry (same
//   address, size of the new tree), the certificate table (follows its bytes
//   by file offset) and the base-relocation entry (follows its section);
// - the certificate table, the COFF symbol and string tables, the debug
//   directory's data, the bytes after the section table and those after the
//   last section are where their references say, with their original bytes;
// - the resource section, read back, holds exactly the module's items (types,
//   names, languages, code pages, data), in the order the encoder promises;
// - or, when the written table holds one section more than the image had:
//   that section is last, follows the others in memory and in the file, is
//   initialized readable data, took the room of zero bytes right after the
//   section table, and holds the new resource tree, which entry 2 points
//   at; every other section, the old resource section included, keeps its
//   place and its bytes;
// - the bytes a load left in the file (see TPEBase::LoadFromFile), which the
//   writer copies from there, are those it read: their digests are taken as
//   they pass through the writer, and the one pass compares the written
//   bytes with them;
// - the stored checksum is the checksum of the written bytes.
// Any difference raises Exception "Internal check failed: ...", naming what
// differs and where: a fault of this program, not of the image. The class is
// the general one of the program's own messages, not EPEException, which
// says that an image is not what it should be; here the image was fine and
// the save went wrong. SaveToFile deletes its temporary file on any failure
// of the save, so the target is left as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pe/model/pe_types.h"

namespace sw {

class TPEModule;
class TStream;

// Digests of consecutive blocks of a run of bytes, so that a difference can be
// placed within one block. Some 4-byte fields may be left out (hashed as zero
// bytes): fields the save is allowed to rewrite and that are checked apart.
class TBlockDigests {
public:
    static constexpr std::size_t kBlockSize = 4096;

    TBlockDigests() = default;
    // skippedFields: sorted offsets in the run of the fields left out.
    TBlockDigests(const std::uint8_t* data, std::size_t size, const std::vector<std::uint64_t>& skippedFields = {});

    // Adds the digests of the next size bytes of the run; every piece but
    // the last must end on a block boundary.
    void Append(const std::uint8_t* data, std::size_t size);

    std::size_t Size() const { return fSize; }
    // The digest of block k (bytes k * kBlockSize up to the next block).
    std::uint64_t Block(std::size_t k) const { return fBlocks[k]; }

private:
    std::size_t fSize = 0;
    std::vector<std::uint64_t> fBlocks;
};

// A 64-bit digest of a run of bytes (not cryptographic; it tells accidental
// differences apart).
std::uint64_t DigestOf(const std::uint8_t* data, std::size_t size);

// The image as it stands before a save.
class TSaveSnapshot {
public:
    // Notes module as it is now; call before RebuildImage.
    explicit TSaveSnapshot(TPEModule& module);

    struct TSection {
        std::string name;
        IMAGE_SECTION_HEADER header{};  // before the layout
        std::uint64_t rawSize = 0;
        std::uint64_t uninitialized = 0;
        std::uint32_t directoryEntry = 0;
        // Read from an image or laid out before (a section made with
        // CreateEmpty and never laid out has no place yet).
        bool placed = false;
        // A section that sets its own content (SetsOwnContent): its Fixup may
        // set it during the layout, so its bytes are compared with what it
        // holds after it.
        bool ownContent = false;
        // Digests of the raw data (of the resource section too: it keeps its
        // bytes when the new tree goes into a section after the last one);
        // empty for a section that sets its own content.
        TBlockDigests digests;
        // Digests of the slack (the file bytes past VirtualSize up to
        // SizeOfRawData) that the save writes back; empty when there is none.
        TBlockDigests slack;
    };
    struct TResourceItem {
        std::u16string type;
        std::u16string name;
        // Written as name entries (any text but a canonical number, or one
        // marked as a name).
        bool typeIsName = false;
        bool nameIsName = false;
        std::uint32_t language = 0;
        std::uint32_t codePage = 0;
        std::uint64_t size = 0;
        std::uint64_t digest = 0;
    };

    IMAGE_DOS_HEADER dosHeader{};
    TBlockDigests dosStub;
    IMAGE_FILE_HEADER coffHeader{};
    std::vector<std::uint8_t> optionalHeader;
    std::vector<TSection> sections;

    // The section that holds data-directory entry 2, or -1; whether the save
    // encodes its content anew from the items below.
    std::int32_t resourceSection = -1;
    bool resourcesEncoded = false;
    // Where in that section the directory begins, and the first non-zero
    // byte of the section that its tree does not reach (none when the tree
    // reaches every one): a tree written in place would write over it.
    std::uint32_t resourceOffset = 0;
    std::optional<std::uint64_t> resourceUnreached;
    // The pages the load configuration's dynamic value relocations patch at
    // load time.
    std::vector<std::uint32_t> dynamicPages;
    std::vector<TResourceItem> items;

    // The debug directory, when it lies wholly inside a section's raw data:
    // that section, the directory's offset in it and its entries' bytes.
    std::int32_t debugSection = -1;
    std::uint64_t debugOffset = 0;
    std::vector<std::uint8_t> debugEntries;
    // Offsets in that section's raw data of the entries' address and file
    // pointer fields, which the layout may rewrite.
    std::vector<std::uint64_t> debugPointerFields;

    // The bytes the COFF symbol and string tables took as read; 0 for none.
    std::uint64_t symbolTablesSize = 0;

    // The bytes after the section table and those after the last section's
    // data: where they were (file offsets) and their digests.
    std::uint64_t commentOffset = 0;
    std::int64_t commentSize = 0;
    TBlockDigests comment;
    // The same bytes without the first section header's worth, when those
    // are zero: a section header added to the table takes their room.
    bool headerRoom = false;
    TBlockDigests commentPastRoom;
    std::uint64_t endCommentOffset = 0;
    // All of the bytes after the last section's data; the digests are of
    // those the image holds, which the bytes of the source tail (the ones
    // the load left in the file) follow.
    std::int64_t endCommentSize = 0;
    TBlockDigests endComment;
    // Digests of the source tail's bytes as the save read them from the
    // file, taken by the writer while it copies them.
    TBlockDigests sourceTail;

private:
    // ---- the steps of the constructor (save_snapshot.cpp) ----
    // Notes the DOS header and stub, the COFF header and the optional header.
    void NoteHeaders(TPEModule& module);
    // Notes every section's header, sizes and kind.
    void NoteSections(TPEModule& module);
    // Finds the section that holds data-directory entry 2 and where in it the directory begins.
    void FindResourceSection();
    // Notes the pages the dynamic value relocations patch.
    void NoteDynamicPages(TPEModule& module);
    // Finds the first non-zero byte of the resource section that its tree does not reach.
    void NoteUnreachedResourceBytes(TPEModule& module);
    // Notes the resource items the save will encode.
    void NoteResourceItems(TPEModule& module);
    // Notes the debug directory's section, offset, entries and pointer fields.
    void NoteDebugDirectory(TPEModule& module);
    // Takes the digests of each section's raw data and slack.
    void TakeSectionDigests(TPEModule& module);
    // Notes where the bytes after the section table lie, and their digests.
    void NoteCommentBlock(TPEModule& module);
    // Notes where the bytes after the last section data lie, their digests and the symbol tables' size.
    void NoteEndComment(TPEModule& module);
};

// Checks the bytes written by a save of module (whose layout has run since
// before was taken). Raises Exception "Internal check failed: ..." on any
// difference; returns normally when the image is as promised.
void CheckWrittenImage(const TSaveSnapshot& before, TPEModule& module, std::span<const std::uint8_t> written);

// The same for an image just written to s from position start to the
// stream's end. The stream is left at its end.
void CheckWrittenImage(const TSaveSnapshot& before, TPEModule& module, TStream& s, std::uint64_t start);

}  // namespace sw
