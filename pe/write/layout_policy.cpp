/*
 * Works out where each section of a rewritten image may go and which references must follow it.
 * The constructor records each section's old place, which data-directory entries point into it,
 * the resource section, and per-section flags drawn from the base relocations, the debug
 * directory, the dynamic-relocation pages and the pinned RVAs. Place and WhyResourceCannotGrow
 * walk the sections in order and ask WhyItCannotMove whether a section may change address,
 * refusing with EPEException when it may not. Once the new places are known, FollowReferences
 * builds the runs of old file bytes the written image keeps. It maps the certificate table, the
 * symbol table, the relocation and line-number pointers and the debug data through those runs into
 * a TReferenceUpdates.
 */
#include "pe/write/layout_policy.h"

#include <algorithm>

#include "platform/byte_reader.h"
#include "platform/exceptions.h"

namespace sw {

namespace {

// A raw pointer of 0 counts as no file data even when a raw size is given, and so does an unplaced
// section.
bool HasFileData(const TSectionPlace& p) {
    return p.placed && p.sizeOfRawData != 0 && p.pointerToRawData != 0;
}

// A section that had no place before has no old address to compare, so it never counts as moved.
bool MovedInRva(const TSectionPlace& before, const TSectionPlace& after) {
    return before.placed && before.virtualAddress != after.virtualAddress;
}

// Expects after to have at least as many entries as before. A change of file offset counts only
// for sections that had file data.
bool AnythingMoved(const std::vector<TSectionPlace>& before, const std::vector<TSectionPlace>& after,
                   const TFileFrame& frame) {
    if (frame.endCommentOld != frame.endCommentNew) return true;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (MovedInRva(before[i], after[i])) return true;
        if (HasFileData(before[i]) && before[i].pointerToRawData != after[i].pointerToRawData) return true;
    }
    return false;
}

}  // namespace

// For example, 0xFFFFFFFF is returned as is, while 0x100000000 throws.
std::uint32_t FitLayout32(std::uint64_t value) {
    if (value > 0xFFFFFFFFu)
        throw EPEException("Cannot write the image: its layout would reach past the 32-bit address range");
    return static_cast<std::uint32_t>(value);
}

// A section counts as placed when either its virtual address or its raw pointer is nonzero. The
// name comes from the facts when they cover the index, otherwise from the section itself.
TLayoutPolicy::TLayoutPolicy(const std::vector<std::unique_ptr<TImageSection>>& sections, TImageFacts facts)
    : fSections(sections), fFacts(std::move(facts)) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const IMAGE_SECTION_HEADER& h = sections[i]->SectionHeader();
        TSectionPlace p;
        p.name = i < fFacts.names.size() ? fFacts.names[i] : sections[i]->SectionName();
        p.virtualAddress = h.VirtualAddress;
        p.virtualSize = h.VirtualSize;
        p.pointerToRawData = h.PointerToRawData;
        p.sizeOfRawData = h.SizeOfRawData;
        p.characteristics = h.Characteristics;
        p.placed = h.VirtualAddress != 0 || h.PointerToRawData != 0;
        fBefore.push_back(std::move(p));
    }
    // One list per section of the entry numbers whose address falls in that section's
    // [VirtualAddress, VirtualAddress + VirtualSize).
    fReferences.resize(fBefore.size());
    for (std::uint32_t e = 0; e < fDirectories.size(); ++e) {
        const IMAGE_DATA_DIRECTORY& d = fDirectories[e];
        // An entry of size 0 still names its address: loaders read some
        // tables (the imports, for one) without looking at the size.
        if (e == IMAGE_DIRECTORY_ENTRY_SECURITY || d.VirtualAddress == 0) continue;
        // Entries whose address lies in no section are skipped. The resource section is recorded
        // only when entry 2 has a nonzero size; otherwise fResource is left as it was.
        const std::int32_t s = SectionOfRva(d.VirtualAddress);
        if (s < 0) continue;
        fReferences[static_cast<std::size_t>(s)].push_back(e);
        if (e == IMAGE_DIRECTORY_ENTRY_RESOURCE && d.Size != 0) fResource = s;
    }
    // A section added to back entry 2 holds the new resource tree; the old
    // resource section then keeps its bytes.
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (sections[i]->DirectoryEntry() == IMAGE_DIRECTORY_ENTRY_RESOURCE &&
            static_cast<std::int32_t>(i) != fResource)
            fResourceKept = fResource >= 0;
    // A pinned RVA that lies in no section marks nothing.
    fPinned.assign(fBefore.size(), false);
    for (const auto& [rva, size] : fFacts.pinned) {
        const std::int32_t s = SectionOfRva(rva);
        if (s >= 0) fPinned[static_cast<std::size_t>(s)] = true;
    }
    // ReadBaseRelocations builds fByAddress, which Locate and Mapped rely on. It must therefore
    // run before ReadDebugDirectory (which calls Mapped) and ReadDynamicRelocations (which reads
    // fByAddress).
    ReadBaseRelocations();
    ReadDebugDirectory();
    ReadDynamicRelocations();
    // The old resource section keeps its bytes in this case, so nothing that patches or addresses
    // it is disturbed and the three refusals below do not apply.
    if (fResourceKept) return;
    // The resource section is rewritten, so relocations, dynamic patches or debug data inside it
    // would be broken; the image is refused as soon as it is read.
    if (fResource >= 0 && fDynamicInside[static_cast<std::size_t>(fResource)])
        throw EPEException(
            "Cannot write the image: the load configuration's dynamic relocations patch its resource section, "
            "which is written anew");
    if (fResource >= 0 && fRelocatedInside[static_cast<std::size_t>(fResource)])
        throw EPEException(
            "Cannot write the image: base relocations apply inside its resource section, which is written anew");
    if (fResource >= 0 && fDebugData[static_cast<std::size_t>(fResource)])
        throw EPEException(
            "Cannot write the image: a debug directory entry addresses data inside its resource section, which is "
            "written anew");
}

// Two wordings: one naming the machine when a relocation type was not understood, and a plain one
// when the table could not be mapped at all.
std::string TLayoutPolicy::UnreadableRelocations() const {
    if (!fUnknownRelocations) return "its base relocations cannot be read";
    return FormatMessage("the image's base relocations hold a type whose meaning on its machine (%s) is not known "
                         "here",
                         {HexText(fFacts.machine)});
}

// Linear scan in table order against the unaligned virtual size; the first match wins. For
// example, a section at 0x1000 with size 0x200 holds 0x11FF but not 0x1200. It can run before
// fByAddress exists.
std::int32_t TLayoutPolicy::SectionOfRva(std::uint64_t rva) const {
    for (std::size_t i = 0; i < fBefore.size(); ++i) {
        const TSectionPlace& p = fBefore[i];
        if (p.virtualAddress <= rva && rva < std::uint64_t{p.virtualAddress} + p.virtualSize)
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

// upper_bound over fByAddress, which is sorted by address, finds the first section starting above
// rva; only the one before it is checked. With aligned set, the end rounds up to SectionAlignment
// (0 treated as 1): with a section at 0x1000, size 0x234 and alignment 0x1000, 0x1800 is found
// only when aligned.
std::int32_t TLayoutPolicy::Locate(std::uint64_t rva, bool aligned) const {
    // The last section (by address) that begins at or below rva.
    const auto after = std::upper_bound(fByAddress.begin(), fByAddress.end(), rva, [&](std::uint64_t r, std::size_t i) {
        return r < fBefore[i].virtualAddress;
    });
    if (after == fByAddress.begin()) return -1;
    const TSectionPlace& p = fBefore[*(after - 1)];
    std::uint64_t end = std::uint64_t{p.virtualAddress} + p.virtualSize;
    if (aligned) end = RoundUpTo(end, std::max<std::uint32_t>(fFacts.sectionAlignment, 1));
    return rva < end ? static_cast<std::int32_t>(*(after - 1)) : -1;
}

// A relocated pointer may aim into the alignment padding after a section's virtual size and still
// belongs to that section.
std::int32_t TLayoutPolicy::SectionOfTarget(std::uint64_t rva) const { return Locate(rva, true); }

// Copies size bytes at rva from the holding section's raw data and zero-fills what lies past it.
// Example: a section at 0x3000 with virtual size 0x400 and 0x200 raw bytes; Mapped(0x3180, 0x100)
// copies 0x80 bytes and leaves 0x80 zero. It fails when rva lies in no section or the run passes
// the virtual size.
std::optional<std::vector<std::uint8_t>> TLayoutPolicy::Mapped(std::uint64_t rva, std::uint64_t size) const {
    const std::int32_t s = Locate(rva, false);
    if (s < 0) return std::nullopt;
    const TSectionPlace& p = Before(s);
    const std::uint64_t start = rva - p.virtualAddress;
    // Locate without alignment guarantees rva < VirtualAddress + VirtualSize, so virtualSize -
    // start cannot wrap.
    if (size > p.virtualSize - start) return std::nullopt;
    const TMemoryStream& raw = fSections[static_cast<std::size_t>(s)]->RawData();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), 0);
    if (start < raw.ByteSize()) {
        const std::uint64_t n = std::min<std::uint64_t>(size, raw.ByteSize() - start);
        std::copy_n(raw.Memory() + start, n, bytes.begin());
    }
    return bytes;
}

void TLayoutPolicy::ReadBaseRelocations() {
    fRelocatedInside.assign(fBefore.size(), false);
    fRelocatedInto.assign(fBefore.size(), false);
    for (std::size_t i = 0; i < fBefore.size(); ++i)
        if (fBefore[i].placed && fBefore[i].virtualSize != 0) fByAddress.push_back(i);
    std::stable_sort(fByAddress.begin(), fByAddress.end(),
                     [&](std::size_t a, std::size_t b) { return fBefore[a].virtualAddress < fBefore[b].virtualAddress; });
    // The directory may hold fewer entries than entry 5 needs.
    if (fDirectories.size() <= IMAGE_DIRECTORY_ENTRY_BASERELOC) return;
    const IMAGE_DATA_DIRECTORY& d = fDirectories[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    if (d.VirtualAddress == 0 || d.Size == 0) return;
    // Set as soon as entry 5 names a table, even when the table turns out to be unreadable;
    // WhyItCannotMove then reports it as unreadable rather than absent.
    fHasRelocations = true;
    const auto table = Mapped(d.VirtualAddress, d.Size);
    // The table must lie wholly within one section's virtual span to be walked.
    if (!table) {
        fRelocationsUnreadable = true;
        return;
    }
    // The callback returns true only for an entry of unknown width; every other path returns
    // false.
    WalkBaseRelocations(
        *table, fFacts.machine, [](std::uint32_t) { return true; },
        [&](std::uint64_t target, const TBaseRelocationKind& kind) {
            // A type this machine does not have, or a machine not known
            // here: what the entry patches, and where that points, is
            // unknown.
            if (kind.width == 0) {
                // fUnknownRelocations selects the machine-naming message in UnreadableRelocations.
                fRelocationsUnreadable = true;
                fUnknownRelocations = true;
                return true;
            }
            // The sections of the first and the last byte the entry rewrites.
            for (const std::uint64_t at : {target, target + kind.width - 1})
                if (const std::int32_t s = Locate(at, false); s >= 0)
                    fRelocatedInside[static_cast<std::size_t>(s)] = true;
            // Where the patched address points: the 16-bit halves tell
            // nothing on their own.
            if (kind.value == TRelocatedValue::kPart) return false;
            // The value is read as it stands in the old image; when it crosses a section's end,
            // its target is not recorded.
            if (const auto value = Mapped(target, kind.width)) {
                if (const auto address = RelocatedAddress(kind, *value)) {
                    // For 32-bit forms only the low 32 bits of value minus image base are kept.
                    // Example: image base 0x400000 and value 0x401234 give RVA 0x1234.
                    const std::uint64_t mask =
                        kind.value == TRelocatedValue::kAddress64 ? ~std::uint64_t{0} : 0xFFFFFFFFu;
                    const std::int32_t s = SectionOfTarget((*address - fFacts.imageBase) & mask);
                    if (s >= 0) fRelocatedInto[static_cast<std::size_t>(s)] = true;
                }
            }
            return false;
        });
}

// Each page is checked against every section, placed or not, by DynamicPageReaches. A page below
// the lowest section address, or any page when no section is placed, lies in the headers and is
// refused.
void TLayoutPolicy::ReadDynamicRelocations() {
    fDynamicInside.assign(fBefore.size(), false);
    for (const std::uint32_t page : fFacts.dynamicPages) {
        // The headers: every save rewrites some of their bytes.
        if (fByAddress.empty() || page < fBefore[fByAddress.front()].virtualAddress)
            throw EPEException(FormatMessage(
                "Cannot write the image: the load configuration's dynamic relocations patch the page at RVA %s, "
                "in the image headers, which every save rewrites",
                {HexText(page)}));
        for (std::size_t i = 0; i < fBefore.size(); ++i) {
            const TSectionPlace& p = fBefore[i];
            if (DynamicPageReaches(page, p.virtualAddress, p.virtualSize)) fDynamicInside[i] = true;
        }
    }
}

// Marks sections holding data that a debug entry addresses by RVA; such sections may not move.
void TLayoutPolicy::ReadDebugDirectory() {
    fDebugData.assign(fBefore.size(), false);
    if (fDirectories.size() <= IMAGE_DIRECTORY_ENTRY_DEBUG) return;
    const IMAGE_DATA_DIRECTORY& d = fDirectories[IMAGE_DIRECTORY_ENTRY_DEBUG];
    if (d.VirtualAddress == 0 || d.Size == 0) return;
    const std::int32_t holder = SectionOfRva(d.VirtualAddress);
    // A debug directory inside the resource section is replaced with it.
    if (holder < 0 || holder == fResource) return;
    // The size is rounded down to whole entries, and leftover bytes are ignored.
    const auto entries = Mapped(d.VirtualAddress, d.Size / kDebugEntrySize * kDebugEntrySize);
    // A directory that cannot be mapped is passed over here; FollowDebugDirectory refuses it later
    // if anything moved.
    if (!entries) return;
    for (std::size_t at = 0; at + kDebugEntrySize <= entries->size(); at += kDebugEntrySize) {
        const std::uint32_t size = GetU32(entries->data() + at + kDebugSizeOfData);
        const std::uint32_t address = GetU32(entries->data() + at + kDebugAddressOfRawData);
        if (address == 0) continue;
        for (std::size_t i = 0; i < fBefore.size(); ++i) {
            const TSectionPlace& p = fBefore[i];
            // Data of size 0 still counts as one byte, so an entry pointing at a section's first
            // address marks it.
            if (std::uint64_t{address} + std::max<std::uint32_t>(size, 1) > p.virtualAddress &&
                address < std::uint64_t{p.virtualAddress} + p.virtualSize)
                fDebugData[i] = true;
        }
    }
}

// Returns the section's new RVA, its new raw pointer and whether a gap before it is to be closed.
// nextRva is the first free address after the sections before it, formerNextRva its old
// counterpart, dataEnd the first free file offset, and fileShift how far earlier file data moved.
TPlacement TLayoutPolicy::Place(std::int32_t index, std::uint64_t nextRva, std::uint64_t formerNextRva,
                                std::uint64_t dataEnd, std::uint64_t fileShift, std::uint32_t fileAlignment,
                                std::uint64_t rawSize, std::uint64_t virtualSize) const {
    const TSectionPlace& old = Before(index);
    const std::uint64_t alignedEnd = RoundUpTo(dataEnd, fileAlignment);
    // A section with no old place goes where the walk has reached, at the aligned data end.
    if (!old.placed) return {FitLayout32(nextRva), FitLayout32(alignedEnd), false};
    // An empty section is not written and takes no room.
    if (virtualSize == 0) return {old.virtualAddress, old.pointerToRawData, false};

    TPlacement p{old.virtualAddress, old.pointerToRawData, false};
    // The sections before it now reach into it, so it must move up or the write is refused.
    if (p.virtualAddress < nextRva) {
        // With the tree in a section of its own after the last one, nothing
        // may move; a section that begins inside the alignment of the one
        // before it (an address not aligned to SectionAlignment) would.
        if (fResourceKept)
            RefuseMove(index, nextRva,
                       "with the resources in a section added after the last one every section keeps its place");
        if (auto why = WhyItCannotMove(index)) RefuseMove(index, nextRva, *why);
        p.virtualAddress = FitLayout32(nextRva);
    } else if (p.virtualAddress > nextRva && formerNextRva >= p.virtualAddress) {
        // The sections before it shrank: it follows them down when it may,
        // otherwise the gap is closed behind them.
        if (WhyItCannotMove(index))
            p.closeGapBefore = true;
        else
            p.virtualAddress = FitLayout32(nextRva);
    }
    // Its file data begins where earlier sections' data now lie. Sections before the resource
    // section, and every section when the resources are kept, are refused.
    if (rawSize > 0 && p.pointerToRawData < dataEnd) {
        if (index < fResource || fResourceKept)
            throw EPEException(FormatMessage(
                "Cannot write the image: the data of section \"%s\" would have to move from file offset %s to %s, "
                "but %s",
                {old.name, HexText(p.pointerToRawData), HexText(alignedEnd),
                 fResourceKept ? "with the resources in a section added after the last one every section keeps "
                                 "its place"
                               : "the sections before the resource section keep their places"}));
        // Moved by the distance the sections before it moved, or by the
        // next multiple of the alignment that clears them: sections that
        // move keep the spacing they had, so the file grows by what the
        // resources grew and one alignment at most, however many follow.
        std::uint64_t to = std::uint64_t{p.pointerToRawData} + fileShift;
        // Example: pointer 0x800, shift 0x200, dataEnd 0xB00, alignment 0x200: 0xA00 is too low,
        // so 0x800 + RoundUpTo(0x300, 0x200) = 0xC00.
        if (to < dataEnd) to = p.pointerToRawData + RoundUpTo(dataEnd - p.pointerToRawData, fileAlignment);
        p.pointerToRawData = FitLayout32(to);
    }
    return p;
}

// Runs the placement walk ahead of time for a resource section of the given new size and returns
// the first reason a later section could not make room. Example: resource at 0x5000 growing to
// 0x1800 with alignment 0x1000 pushes next to 0x7000, so a section at 0x6000 would have to move.
std::optional<std::string> TLayoutPolicy::WhyResourceCannotGrow(std::uint64_t virtualSize) const {
    if (fResource < 0) return std::nullopt;
    const std::uint32_t alignment = std::max<std::uint32_t>(fFacts.sectionAlignment, 1);
    // The same walk as the placement's: a section moves up when the one
    // before it now reaches into it, and pushes the ones after it.
    std::uint64_t next = RoundUpTo(std::uint64_t{Before(fResource).virtualAddress} + virtualSize, alignment);
    for (std::size_t i = static_cast<std::size_t>(fResource) + 1; i < fBefore.size(); ++i) {
        const TSectionPlace& p = fBefore[i];
        if (!p.placed || p.virtualSize == 0) continue;
        std::uint64_t rva = p.virtualAddress;
        if (rva < next) {
            if (auto why = WhyItCannotMove(static_cast<std::int32_t>(i)))
                return FormatMessage("section \"%s\" would have to move from RVA %s to %s, but %s",
                                     {p.name, HexText(p.virtualAddress), HexText(next), *why});
            rva = next;
        }
        // A section that already lies above next keeps its own end as the new next.
        next = std::max(next, RoundUpTo(rva + p.virtualSize, alignment));
    }
    return std::nullopt;
}

// Always throws; its caller does not continue after it.
void TLayoutPolicy::RefuseMove(std::int32_t index, std::uint64_t newRva, const std::string& reason) const {
    const TSectionPlace& old = Before(index);
    throw EPEException(
        FormatMessage("Cannot write the image: section \"%s\" would have to move from RVA %s to %s, but %s",
                      {old.name, HexText(old.virtualAddress), HexText(newRva), reason}));
}

// Checks run in order and the first reason found is returned; nullopt means the section may move.
// Sections up to the resource section never move. Past those checks, only the base-relocation
// section, or a discardable, non-code, non-writable section without debug data in a PE32 image
// with readable base relocations, may move.
std::optional<std::string> TLayoutPolicy::WhyItCannotMove(std::int32_t index) const {
    if (index == fResource) return "the resource section keeps its address";
    if (index < fResource) return "the sections before the resource section keep their addresses";
    const auto i = static_cast<std::size_t>(index);
    const auto& refs = fReferences[i];
    // Entry 5 of size 0 lists no relocations, so its section is no
    // base-relocation section, only one that the entry points into.
    for (std::uint32_t e : refs)
        if (e != IMAGE_DIRECTORY_ENTRY_BASERELOC || !fHasRelocations)
            return FormatMessage("data-directory entry %d points into it", {std::to_string(e)});
    if (fRelocatedInside[i]) return "base relocations apply to it";
    if (fDynamicInside[i]) return "the load configuration's dynamic relocations patch it";
    if (fPinned[i]) return "resource data entries point into it";
    if (fRelocatedInto[i]) return "a relocated address in the image points into it";
    // The base-relocation section: only entry 5 points into it.
    if (!refs.empty())
        return fRelocationsUnreadable ? std::optional<std::string>(UnreadableRelocations()) : std::nullopt;
    const TSectionPlace& p = Before(index);
    if ((p.characteristics & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)) != 0)
        return "it holds code, which other code reaches by relative address";
    if ((p.characteristics & IMAGE_SCN_MEM_WRITE) != 0) return "it is writable data";
    if ((p.characteristics & IMAGE_SCN_MEM_DISCARDABLE) == 0)
        return "only the base-relocation section and discardable sections can move";
    if (fDebugData[i]) return "a debug directory entry addresses data in it";
    if (fRelocationsUnreadable) return UnreadableRelocations() + ", which would show what refers to it";
    // Evidence, never a name: without base relocations that show every
    // address the program holds, nothing proves that nothing points here.
    if (fFacts.plus)
        return "in a PE32+ image code reaches data relative to the instruction, without a base relocation that "
               "would show it";
    if (!fHasRelocations) return "the image has no base relocations to show what refers to it";
    return std::nullopt;
}

// The runs of the file as read that the written image keeps, and where the
// file as read ends: what a reference by file offset is followed by.
struct TLayoutPolicy::TFileRuns {
    // Each run maps old file offsets to new ones; KeptRuns lists the header comment, the kept
    // sections and the end comment in that order.
    std::vector<TKeptRun> kept;
    // The old file's end: the end comment's start plus its size, a negative size counting as 0.
    std::uint64_t fileEnd = 0;

    // Where a reference to the run [offset, offset + size) goes; see the
    // header for the rule.
    std::uint32_t Follow(std::uint64_t offset, std::uint64_t size, const std::string& what) const {
        // A null offset, an empty run or a run past the old file end has no bytes to follow and is
        // returned as it was.
        if (offset == 0 || size == 0 || offset + size > fileEnd) return static_cast<std::uint32_t>(offset);
        const auto moved = MapFileRun(offset, size, kept);
        if (!moved)
            throw EPEException(FormatMessage(
                "Cannot write the image: %s (file offset %s, %s bytes) would be lost, since the image does not keep "
                "those bytes",
                {what, HexText(offset), HexText(size)}));
        return FitLayout32(*moved);
    }
};

// When the resources are kept, no section is left out of the kept runs, since the old resource
// section's bytes survive. The refusal checks run before the pointers they protect are mapped.
TReferenceUpdates TLayoutPolicy::FollowReferences(const std::vector<std::unique_ptr<TImageSection>>& sections,
                                                  const std::vector<TSectionPlace>& after, const TFileFrame& frame,
                                                  std::uint32_t pointerToSymbolTable,
                                                  std::uint64_t symbolTablesSize,
                                                  std::uint64_t symbolRecordsSize) const {
    TReferenceUpdates updates;
    TFileRuns runs;
    runs.kept = KeptRuns(sections, fBefore, after, fResourceKept ? -1 : fResource, frame);
    runs.fileEnd = frame.endCommentOld + static_cast<std::uint64_t>(std::max<std::int64_t>(frame.endCommentSize, 0));
    RefuseEntriesIntoComment(frame);
    FollowRelocationEntry(after, updates);
    FollowCertificateTable(runs, updates);
    RefuseSymbolTablePlaceReached(frame, pointerToSymbolTable, symbolTablesSize, symbolRecordsSize);
    FollowSymbolTable(runs, pointerToSymbolTable, symbolTablesSize, updates);
    FollowSectionPointers(sections, runs, updates);
    FollowDebugDirectory(sections, after, frame, runs, updates);
    return updates;
}

// Null for an entry the directory lacks, or one with a zero address or zero size.
const IMAGE_DATA_DIRECTORY* TLayoutPolicy::SizedEntry(std::uint32_t e) const {
    if (e >= fDirectories.size()) return nullptr;
    const IMAGE_DATA_DIRECTORY& d = fDirectories[e];
    return d.VirtualAddress != 0 && d.Size != 0 ? &d : nullptr;
}

// Signed new-minus-old address, 0 for a section that did not move. For example, 0x6000 to 0x7000
// gives +0x1000.
std::int64_t TLayoutPolicy::RvaDelta(std::int32_t s, const std::vector<TSectionPlace>& after) const {
    const auto i = static_cast<std::size_t>(s);
    return MovedInRva(fBefore[i], after[i])
               ? std::int64_t{after[i].virtualAddress} - std::int64_t{fBefore[i].virtualAddress}
               : 0;
}

void TLayoutPolicy::RefuseEntriesIntoComment(const TFileFrame& frame) const {
    // The bytes between the section table and the first section data are
    // mapped with the headers; RVAs into them stay valid only if they stay put.
    if (frame.commentSize <= 0 || frame.commentOld == frame.commentNew) return;
    for (std::uint32_t e = 0; e < fDirectories.size(); ++e) {
        const IMAGE_DATA_DIRECTORY& d = fDirectories[e];
        if (d.VirtualAddress != 0 && e != IMAGE_DIRECTORY_ENTRY_SECURITY && d.VirtualAddress >= frame.commentOld &&
            d.VirtualAddress < frame.commentOld + static_cast<std::uint64_t>(frame.commentSize))
            throw EPEException(FormatMessage(
                "Cannot write the image: data-directory entry %d points into the bytes after the section table, "
                "which would move",
                {std::to_string(e)}));
    }
}

// Only the address changes; the size is written back as it was.
void TLayoutPolicy::FollowRelocationEntry(const std::vector<TSectionPlace>& after, TReferenceUpdates& updates) const {
    // The base-relocation section may have moved; its entry follows it.
    if (const IMAGE_DATA_DIRECTORY* d = SizedEntry(IMAGE_DIRECTORY_ENTRY_BASERELOC)) {
        const std::int32_t s = SectionOfRva(d->VirtualAddress);
        if (s >= 0 && RvaDelta(s, after) != 0)
            updates.directories.push_back(
                {IMAGE_DIRECTORY_ENTRY_BASERELOC,
                 {FitLayout32(static_cast<std::uint64_t>(std::int64_t{d->VirtualAddress} + RvaDelta(s, after))),
                  d->Size}});
    }
}

// Unlike TFileRuns::Follow, there is no pass-through: a table that is not wholly kept as one
// contiguous run is refused wherever it lies.
void TLayoutPolicy::FollowCertificateTable(const TFileRuns& runs, TReferenceUpdates& updates) const {
    // The certificate table is addressed by file offset and must be kept
    // whole, wherever it lies.
    if (const IMAGE_DATA_DIRECTORY* d = SizedEntry(IMAGE_DIRECTORY_ENTRY_SECURITY)) {
        const auto moved = MapFileRun(d->VirtualAddress, d->Size, runs.kept);
        if (!moved)
            throw EPEException(FormatMessage(
                "Cannot write the image: the certificate table (file offset %s, %d bytes) does not lie in bytes the "
                "image keeps, so it would be lost",
                {HexText(d->VirtualAddress), std::to_string(d->Size)}));
        if (*moved != d->VirtualAddress)
            updates.directories.push_back({IMAGE_DIRECTORY_ENTRY_SECURITY, {FitLayout32(*moved), d->Size}});
    }
}

void TLayoutPolicy::RefuseSymbolTablePlaceReached(const TFileFrame& frame, std::uint32_t pointerToSymbolTable,
                                                  std::uint64_t symbolTablesSize,
                                                  std::uint64_t symbolRecordsSize) const {
    // A pointer to a symbol table the file does not hold is written back as
    // it was; the rewritten file must not grow over the place it names, or
    // the next load would read whatever lies there as a symbol table.
    if (pointerToSymbolTable == 0 || symbolTablesSize != 0) return;
    const std::uint64_t newEnd =
        frame.endCommentNew + static_cast<std::uint64_t>(std::max<std::int64_t>(frame.endCommentSize, 0));
    // Example: pointer 0x9000 with 0x120 bytes of records is refused once the new file ends at or
    // beyond 0x9124.
    if (std::uint64_t{pointerToSymbolTable} + symbolRecordsSize + 4 <= newEnd)
        throw EPEException(FormatMessage(
            "Cannot write the image: its COFF symbol table pointer (file offset %s) names no table the file "
            "holds, and the rewritten file would reach that place",
            {HexText(pointerToSymbolTable)}));
}

// The update is recorded only when the table's offset changes.
void TLayoutPolicy::FollowSymbolTable(const TFileRuns& runs, std::uint32_t pointerToSymbolTable,
                                      std::uint64_t symbolTablesSize, TReferenceUpdates& updates) const {
    if (pointerToSymbolTable == 0) return;
    const std::uint32_t moved =
        runs.Follow(pointerToSymbolTable, symbolTablesSize, "the COFF symbol table with its string table");
    if (moved != pointerToSymbolTable) updates.pointerToSymbolTable = moved;
}

// Pushes one pair per section in section order, changed or not, so the updates line up with the
// sections by index. A count of 0 gives a size of 0, which Follow returns unchanged.
void TLayoutPolicy::FollowSectionPointers(const std::vector<std::unique_ptr<TImageSection>>& sections,
                                          const TFileRuns& runs, TReferenceUpdates& updates) {
    for (const auto& section : sections) {
        const IMAGE_SECTION_HEADER& h = section->SectionHeader();
        const std::string name = section->SectionName();
        updates.sectionPointers.push_back(
            {runs.Follow(h.PointerToRelocations, kRelocationRecordSize * h.NumberOfRelocations,
                         FormatMessage("the relocation table of section \"%s\"", {name})),
             runs.Follow(h.PointerToLinenumbers, kLinenumberRecordSize * h.NumberOfLinenumbers,
                         FormatMessage("the line numbers of section \"%s\"", {name}))});
    }
}

// Each patch names the holding section, a byte offset in its raw data and a new value. The RVA
// field changes only when its section moved; the file-offset field follows the kept runs.
void TLayoutPolicy::FollowDebugDirectory(const std::vector<std::unique_ptr<TImageSection>>& sections,
                                         const std::vector<TSectionPlace>& after, const TFileFrame& frame,
                                         const TFileRuns& runs, TReferenceUpdates& updates) const {
    // Debug directory entries address their data both by RVA and by file offset.
    const IMAGE_DATA_DIRECTORY* d = SizedEntry(IMAGE_DIRECTORY_ENTRY_DEBUG);
    if (d == nullptr) return;
    const std::int32_t holder = SectionOfRva(d->VirtualAddress);
    if (holder < 0 || holder == fResource) return;
    const TMemoryStream& raw = sections[static_cast<std::size_t>(holder)]->RawData();
    const TByteReader data(raw.Memory(), raw.ByteSize(), "section data");
    const std::uint64_t start = d->VirtualAddress - Before(holder).virtualAddress;
    const std::uint64_t count = d->Size / kDebugEntrySize;
    // When the entries do not all lie within the section's raw bytes, none are patched; the image
    // is refused only if some section or the end comment moved.
    const bool readable = data.Contains(start, count * kDebugEntrySize);
    for (std::uint64_t k = 0; readable && k < count; ++k) {
        const std::uint64_t at = start + k * kDebugEntrySize;
        const std::uint32_t size = data.U32(at + kDebugSizeOfData, "A debug directory entry");
        const std::uint32_t address = data.U32(at + kDebugAddressOfRawData, "A debug directory entry");
        const std::uint32_t pointer = data.U32(at + kDebugPointerToRawData, "A debug directory entry");
        if (address != 0) {
            const std::int32_t s = SectionOfRva(address);
            if (s >= 0 && RvaDelta(s, after) != 0)
                updates.patches.push_back(
                    {holder, at + kDebugAddressOfRawData,
                     FitLayout32(static_cast<std::uint64_t>(std::int64_t{address} + RvaDelta(s, after)))});
        }
        const std::uint32_t moved =
            runs.Follow(pointer, size, FormatMessage("the data of debug directory entry %d", {std::to_string(k)}));
        if (moved != pointer) updates.patches.push_back({holder, at + kDebugPointerToRawData, moved});
    }
    if (!readable && AnythingMoved(fBefore, after, frame))
        throw EPEException(
            "Cannot write the image: its debug directory lies outside its section's data, so the debug "
            "data it points to cannot be followed");
}

// The resource section being rewritten is left out, and so is any section whose new virtual size
// is 0, since it is not written. A kept length is the least of raw size, virtual size and the
// bytes held.
std::vector<TKeptRun> KeptRuns(const std::vector<std::unique_ptr<TImageSection>>& sections,
                               const std::vector<TSectionPlace>& before, const std::vector<TSectionPlace>& after,
                               std::int32_t rewritten, const TFileFrame& frame) {
    std::vector<TKeptRun> kept;
    if (frame.commentSize > 0)
        kept.push_back({frame.commentOld, static_cast<std::uint64_t>(frame.commentSize), frame.commentNew});
    for (std::size_t i = 0; i < before.size(); ++i) {
        const TSectionPlace& b = before[i];
        if (!HasFileData(b) || static_cast<std::int32_t>(i) == rewritten) continue;
        // Written are the bytes the section holds and its slack while it
        // still fits; other filler is zero bytes.
        std::uint64_t length = std::min<std::uint64_t>(
            {b.sizeOfRawData, b.virtualSize, sections[i]->RawData().ByteSize()});
        const std::size_t slack = sections[i]->KeptSlack();
        // Slack counts only when every held byte is kept, it still fits in both the old and new
        // raw size, and the new virtual size does not reach past the held bytes.
        if (slack != 0 && length == sections[i]->RawData().ByteSize() && length + slack <= after[i].sizeOfRawData &&
            length + slack <= b.sizeOfRawData && after[i].virtualSize <= length)
            length += slack;
        if (length != 0 && after[i].virtualSize != 0) kept.push_back({b.pointerToRawData, length, after[i].pointerToRawData});
    }
    if (frame.endCommentSize > 0)
        kept.push_back({frame.endCommentOld, static_cast<std::uint64_t>(frame.endCommentSize), frame.endCommentNew});
    return kept;
}

// Maps [offset, offset + size) piece by piece; each piece must continue exactly where the previous
// one ended in the new image. Example: runs 0x400..0x600 to 0x600 and 0x600..0x800 to 0x800 map
// 0x500 with size 0x200 to 0x700. A size of 0 yields nullopt.
std::optional<std::uint64_t> MapFileRun(std::uint64_t offset, std::uint64_t size, const std::vector<TKeptRun>& kept) {
    std::optional<std::uint64_t> start;
    std::uint64_t next = 0;  // where the next piece must continue in the written image
    const std::uint64_t end = offset + size;
    for (std::uint64_t at = offset; at < end;) {
        // When kept runs overlap, the first listed run that holds the offset is used.
        const auto run = std::find_if(kept.begin(), kept.end(), [at](const TKeptRun& r) {
            return r.oldStart <= at && at - r.oldStart < r.length;
        });
        if (run == kept.end()) return std::nullopt;
        const std::uint64_t mapped = at - run->oldStart + run->newStart;
        if (start && mapped != next) return std::nullopt;
        if (!start) start = mapped;
        const std::uint64_t piece = std::min(end, run->oldStart + run->length) - at;
        at += piece;
        next = mapped + piece;
    }
    return start;
}

}  // namespace sw
