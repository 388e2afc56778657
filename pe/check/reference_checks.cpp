// The checks of references that must reach their bytes in the written
// image: the debug directory's entries, the file-offset references
// (certificate table, COFF symbol table, section relocation and line-number
// pointers) and the base relocations, which must not apply inside a section
// that moved or was written anew.
#include "pe/check/written_image.h"

#include <algorithm>

#include "platform/exceptions.h"

namespace sw::check {

void TWrittenImageCheck::CheckDebugDirectory() {
    // Skips the check when the debug directory's section was not found in the original (a negative
    // index) or has no header in the written image.
    if (fBefore.debugSection < 0 || Written(static_cast<std::size_t>(fBefore.debugSection)) == nullptr) return;
    // The written copy of the directory must have exactly as many bytes as the original one,
    // because the loop below reads each entry from both buffers at the same offsets.
    if (fDebugBytes.size() != fBefore.debugEntries.size())
        Fail("the written image does not hold the whole debug directory");
    // Whole entries only: a directory whose size is two and a half entries yields a count of 2,
    // and the leftover bytes are not compared.
    const std::uint64_t count = fBefore.debugEntries.size() / kDebugEntrySize;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint8_t* was = fBefore.debugEntries.data() + k * kDebugEntrySize;
        const std::uint8_t* now = fDebugBytes.data() + k * kDebugEntrySize;
        const std::uint32_t address = GetU32(now + kDebugAddressOfRawData);
        const std::uint32_t pointer = GetU32(now + kDebugPointerToRawData);
        const std::uint32_t addressBefore = GetU32(was + kDebugAddressOfRawData);
        const std::uint32_t pointerBefore = GetU32(was + kDebugPointerToRawData);
        // An AddressOfRawData of zero marks data that is not mapped, so zero must stay zero rather
        // than be passed to MapRva.
        const std::uint64_t expectedAddress = addressBefore == 0 ? 0 : MapRva(addressBefore);
        // The expected file offset comes from following the original raw data, with its original
        // offset and size, into the written file.
        const auto followed = Follow(pointerBefore, GetU32(was + kDebugSizeOfData));
        if (!followed)
            Fail(FormatMessage("the data of debug directory entry %d (file offset %s) did not come along whole "
                               "into the written image",
                               {Dec(k), HexText(pointerBefore)}));
        const std::uint64_t expectedPointer = *followed;
        // The RVA and the file offset are checked separately, so an entry can fail on either one.
        if (address != expectedAddress)
            Fail(FormatMessage("debug directory entry %d points at RVA %s in the written image; its data is at %s",
                               {Dec(k), HexText(address), HexText(expectedAddress)}));
        if (pointer != expectedPointer)
            Fail(FormatMessage(
                "debug directory entry %d points at file offset %s in the written image; its data is at %s",
                {Dec(k), HexText(pointer), HexText(expectedPointer)}));
    }
}

void TWrittenImageCheck::CheckFileOffsetReferences() {
    CheckCertificateTable();
    CheckSymbolTables();
    CheckSectionPointers();
}

// Data-directory entry 4 holds a file offset rather than an RVA, so it is mapped as a run of file
// bytes (MapRun) instead of through MapRva.
void TWrittenImageCheck::CheckCertificateTable() {
    // Certificate table: data-directory entry 4 holds a file offset.
    if (DirectoryCountIn(fOptional) <= IMAGE_DIRECTORY_ENTRY_SECURITY) return;
    const IMAGE_DATA_DIRECTORY now = DirectoryIn(fOptional, IMAGE_DIRECTORY_ENTRY_SECURITY);
    const IMAGE_DATA_DIRECTORY was = DirectoryIn(fBefore.optionalHeader, IMAGE_DIRECTORY_ENTRY_SECURITY);
    // By default the written entry must keep the original offset unchanged; this holds when the
    // original offset or size is zero.
    std::uint64_t expected = was.VirtualAddress;
    if (was.VirtualAddress != 0 && was.Size != 0) {
        const auto moved = MapRun(was.VirtualAddress, was.Size);
        if (!moved)
            Fail(FormatMessage(
                "the certificate table (file offset %s, %s bytes) did not come along whole into the written "
                "image",
                {HexText(was.VirtualAddress), HexText(was.Size)}));
        expected = *moved;
        // Beyond coming along whole, the moved table must also fit inside the written file's
        // bytes.
        if (!fFile.Contains(expected, was.Size))
            Fail(FormatMessage("the certificate table (file offset %s, %s bytes) lies outside the written file",
                               {HexText(expected), HexText(was.Size)}));
    }
    // Both the offset and the size are compared; the written size must equal the original size.
    if (now.VirtualAddress != expected || now.Size != was.Size)
        Fail(FormatMessage(
            "%s is (%s, %s bytes) in the written image; the table is at file offset %s (%s bytes)",
            {DirectoryName(IMAGE_DIRECTORY_ENTRY_SECURITY), HexText(now.VirtualAddress), HexText(now.Size),
             HexText(expected), HexText(was.Size)}));
}

// Three cases: no pointer, a pointer with no table behind it, or a real table whose new offset is
// followed.
void TWrittenImageCheck::CheckSymbolTables() {
    // COFF symbol table and the string table after it.
    const std::uint32_t symbolsBefore = fBefore.coffHeader.PointerToSymbolTable;
    if (symbolsBefore == 0) {
        if (fCOFF.PointerToSymbolTable != 0)
            Fail(FormatMessage("the written COFF header has PointerToSymbolTable %s; the original had none",
                               {HexText(fCOFF.PointerToSymbolTable)}));
    } else if (fBefore.symbolTablesSize == 0) {
        // A pointer to a table the original file did not hold: no table,
        // and the pointer stays as it was.
        if (fCOFF.PointerToSymbolTable != symbolsBefore)
            Fail(FormatMessage("the written COFF header has PointerToSymbolTable %s; the original's %s, which "
                               "points at no table, belongs there",
                               {HexText(fCOFF.PointerToSymbolTable), HexText(symbolsBefore)}));
    } else {
        // The symbol records and the string table are followed as one run of symbolTablesSize
        // bytes, so both must stay adjacent.
        const auto expected = Follow(symbolsBefore, fBefore.symbolTablesSize);
        if (!expected)
            Fail(FormatMessage(
                "the COFF symbol and string tables (file offset %s, %s bytes) did not come along whole into the "
                "written image",
                {HexText(symbolsBefore), HexText(fBefore.symbolTablesSize)}));
        if (fCOFF.PointerToSymbolTable != *expected)
            Fail(FormatMessage(
                "the written COFF header has PointerToSymbolTable %s; the symbol table is at file offset %s",
                {HexText(fCOFF.PointerToSymbolTable), HexText(*expected)}));
        // Only the case with a real table goes on to check the string table, which starts right
        // after the records.
        CheckStringTable(*expected);
    }
}

void TWrittenImageCheck::CheckStringTable(std::uint64_t symbolTable) {
    // The records' size comes from the written NumberOfSymbols. For example, 10 symbols of 18
    // bytes each take 180 bytes, so the string table starts 180 bytes past the symbol table.
    const std::uint64_t records = kSymbolRecordSize * fCOFF.NumberOfSymbols;
    const std::uint64_t strings = symbolTable + records;
    // When the four length bytes were not captured, the written file must at least hold four bytes
    // at the string table's offset.
    if (fStringTableSize.size() != 4) fFile.Require(strings, 4, "The COFF string table");
    const std::uint32_t stringsSize = GetU32(fStringTableSize.data());
    // The records plus the string table must fill the original run exactly. With 180 bytes of
    // records and a 200-byte run, the length field must read 20, and the message reports 200 -
    // 180.
    if (fBefore.symbolTablesSize != 0 && records + stringsSize != fBefore.symbolTablesSize)
        Fail(FormatMessage(
            "the COFF string table at file offset %s has length %s in the written image; it had %s",
            {HexText(strings), HexText(stringsSize), HexText(fBefore.symbolTablesSize - records)}));
    // The length field counts its own four bytes, so at least 4 bytes are required even when the
    // field reads less.
    fFile.Require(strings, std::max<std::uint32_t>(stringsSize, 4), "The COFF string table");
}

void TWrittenImageCheck::CheckSectionPointers() {
    // The relocation and line-number pointers of the section headers.
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        // Sections with no written header have no pointers to check.
        const IMAGE_SECTION_HEADER* now = Written(i);
        if (now == nullptr) continue;
        const IMAGE_SECTION_HEADER& was = fBefore.sections[i].header;
        // The expected size comes from the original section's record counts, so a pointer to zero
        // records is followed with size zero.
        CheckSectionPointer(i, "PointerToRelocations", now->PointerToRelocations, was.PointerToRelocations,
                            kRelocationRecordSize * was.NumberOfRelocations);
        CheckSectionPointer(i, "PointerToLinenumbers", now->PointerToLinenumbers, was.PointerToLinenumbers,
                            kLinenumberRecordSize * was.NumberOfLinenumbers);
    }
}

void TWrittenImageCheck::CheckSectionPointer(std::size_t i, const char* field, std::uint32_t value,
                                             std::uint32_t before, std::uint64_t size) const {
    // The written pointer must equal where the original pointer's bytes now lie in the written
    // file.
    const auto expected = Follow(before, size);
    if (!expected)
        Fail(FormatMessage("the bytes that %s %s of section \"%s\" points at (%s bytes) did not come "
                           "along whole into the written image",
                           {field, HexText(before), Label(i), HexText(size)}));
    if (value != *expected)
        Fail(FormatMessage("section \"%s\" has %s %s in the written image; %s belongs there",
                           {Label(i), field, HexText(value), HexText(*expected)}));
}

void TWrittenImageCheck::CheckBaseRelocations() {
    const std::vector<std::size_t> changed = ChangedSections();
    // There is nothing to check unless some section changed and the relocation directory is both
    // present and non-empty.
    if (changed.empty() || fRelocations.VirtualAddress == 0 || fRelocations.Size == 0) return;
    // Bytes of the table past the section's file data are zeros when mapped.
    if (RelocationHolder() != nullptr && fRelocationBytes.size() < fRelocations.Size)
        fRelocationBytes.resize(fRelocations.Size, 0);
    // Unreadable relocations are an error only if some changed section moved; sections that were
    // only rewritten in place let the check end quietly.
    if (fRelocationBytes.size() != fRelocations.Size) {
        if (std::any_of(changed.begin(), changed.end(), [&](std::size_t i) { return Moved(i); }))
            Fail(
                "the base relocations of the written image cannot be read, so the sections that moved cannot be "
                "shown free of them");
        return;
    }
    // An entry rewrites up to 8 bytes, which may reach past its page.
    const auto touches = [&](std::uint32_t page) {
        return std::any_of(changed.begin(), changed.end(), [&](std::size_t i) {
            const IMAGE_SECTION_HEADER& h = fBefore.sections[i].header;
            return page < std::uint64_t{h.VirtualAddress} + h.VirtualSize &&
                   std::uint64_t{page} + kBaseRelocationPage + kMaxBaseRelocationWidth >
                       h.VirtualAddress;
        });
    };
    // An entry whose meaning on this machine is not known: nothing shows
    // what it patches or where that points, so no section may have moved.
    const std::uint16_t machine = fBefore.coffHeader.Machine;
    // The walk visits every page, and its visitor answers true for a kind of width zero; the
    // walk's result is taken as the flag.
    const bool unknown =
        WalkBaseRelocations(fRelocationBytes, machine, [](std::uint32_t) { return true; },
                            [](std::uint64_t, const TBaseRelocationKind& kind) { return kind.width == 0; });
    // An unknown entry type only matters for sections that moved; sections written anew without
    // moving are left to the walk below.
    for (const std::size_t i : changed)
        if (unknown && Moved(i))
            Fail(FormatMessage("section \"%s\" moved in the written image, but the base relocations hold a type "
                               "whose meaning on machine %s is not known, so what they patch is not known",
                               {Label(i), HexText(machine)}));
    // Only the pages that may reach a changed section are walked, and entries of unknown width are
    // skipped here because they were handled above.
    WalkBaseRelocations(fRelocationBytes, machine, touches, [&](std::uint64_t target, const TBaseRelocationKind& kind) {
        if (kind.width == 0) return false;
        // The sections of the first and the last byte the entry rewrites.
        for (const std::uint64_t at : {target, target + kind.width - 1}) {
            const std::int32_t s = SectionBefore(at);
            // A negative index means the byte lay in no section of the original image.
            if (s < 0) continue;
            const auto i = static_cast<std::size_t>(s);
            if (Moved(i))
                Fail(FormatMessage(
                    "a base relocation applies at RVA %s, inside section \"%s\", which moved from RVA %s to %s in "
                    "the written image",
                    {HexText(at), Label(i), HexText(fBefore.sections[i].header.VirtualAddress),
                     HexText(Written(i)->VirtualAddress)}));
            // An entry inside the resource section, whose bytes were rewritten, would patch bytes
            // that no longer hold what it was made for.
            if (Encoded(i))
                Fail(FormatMessage(
                    "a base relocation applies at RVA %s, inside the resource section, whose bytes were written anew",
                    {HexText(at)}));
        }
        return false;
    });
    // After the relocation sites, the values they patch are checked for pointers into old section
    // locations.
    CheckRelocatedValues();
}

void TWrittenImageCheck::CheckRelocatedValues() {
    std::vector<std::size_t> moved;
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i)
        if (Moved(i)) moved.push_back(i);
    // Only moved sections can leave a stale pointer behind, so without one there is nothing to
    // look for.
    if (moved.empty()) return;
    const TOptionalHeaderFormat& format = OptionalHeaderFormatOf(fOptional);
    // The image base is read from the written optional header at the format's offset, 4 or 8 bytes
    // wide according to wordSize.
    const std::vector<std::uint8_t> base = std::vector<std::uint8_t>(
        fOptional.begin() + static_cast<std::ptrdiff_t>(format.imageBase),
        fOptional.begin() + static_cast<std::ptrdiff_t>(format.imageBase + format.wordSize));
    const std::uint64_t imageBase = format.wordSize == 8 ? GetQWord(base.data()) : GetU32(base.data());
    // The bytes at an RVA of the written image, as mapped: the written
    // sections hold the model's bytes (CheckSectionContents has compared
    // them), then zeros.
    std::vector<std::size_t> byAddress;
    // Only sections with a written header are indexed, sorted by their new RVA; stable_sort keeps
    // index order for equal addresses.
    for (std::size_t j = 0; j < fBefore.sections.size(); ++j)
        if (Written(j) != nullptr) byAddress.push_back(j);
    std::stable_sort(byAddress.begin(), byAddress.end(), [&](std::size_t a, std::size_t b) {
        return Written(a)->VirtualAddress < Written(b)->VirtualAddress;
    });
    const auto bytesAt = [&](std::uint64_t rva, std::uint64_t width) -> std::optional<std::vector<std::uint8_t>> {
        // upper_bound finds the first section that starts after rva, so the one before it is the
        // only candidate. With sections at 0x1000 and 0x3000 and an rva of 0x2100, the candidate
        // is the section at 0x1000.
        const auto next = std::upper_bound(byAddress.begin(), byAddress.end(), rva, [&](std::uint64_t r, std::size_t j) {
            return r < Written(j)->VirtualAddress;
        });
        if (next == byAddress.begin()) return std::nullopt;
        const std::size_t j = *(next - 1);
        const IMAGE_SECTION_HEADER* now = Written(j);
        // The whole patched width must lie within the candidate's VirtualSize; otherwise the value
        // is not read.
        if (rva + width > std::uint64_t{now->VirtualAddress} + now->VirtualSize) return std::nullopt;
        const TMemoryStream& raw = fModule.GetImageSection(static_cast<std::int32_t>(j))->RawData();
        // Bytes past the section's raw data stay zero, as they would be when mapped.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width), 0);
        const std::uint64_t start = rva - now->VirtualAddress;
        for (std::uint64_t k = 0; k < width; ++k)
            if (start + k < raw.ByteSize()) bytes[static_cast<std::size_t>(k)] = raw.Memory()[start + k];
        return bytes;
    };
    WalkBaseRelocations(fRelocationBytes, fBefore.coffHeader.Machine, [](std::uint32_t) { return true; },
                        [&](std::uint64_t site, const TBaseRelocationKind& kind) {
        // Entries of unknown width and entries that patch only part of an address (kPart) yield no
        // whole address to test.
        if (kind.width == 0 || kind.value == TRelocatedValue::kPart) return false;
        const auto bytes = bytesAt(site, kind.width);
        if (!bytes) return false;
        const auto value = RelocatedAddress(kind, *bytes);
        if (!value) return false;
        // A 32-bit value is reduced modulo 2^32. With an image base of 0x400000 and a value of
        // 0x401234, the target is RVA 0x1234; a value below the base wraps to a large RVA that
        // matches no section.
        const std::uint64_t mask = kind.value == TRelocatedValue::kAddress64 ? ~std::uint64_t{0} : 0xFFFFFFFFu;
        const std::uint64_t target = (*value - imageBase) & mask;
        for (const std::size_t i : moved) {
            const IMAGE_SECTION_HEADER& was = fBefore.sections[i].header;
            // The old range runs to VirtualSize rounded up to the section alignment, so pointers
            // into the tail padding also count. A section at 0x2000 of size 0x1234 with 0x1000
            // alignment covers up to 0x3FFF.
            if (target >= was.VirtualAddress &&
                target < RoundUpTo(std::uint64_t{was.VirtualAddress} + was.VirtualSize, fSectionAlignment))
                Fail(FormatMessage(
                    "the address patched at RVA %s points to RVA %s, where section \"%s\" lay before it moved to %s "
                    "in the written image",
                    {HexText(site), HexText(target), Label(i), HexText(Written(i)->VirtualAddress)}));
        }
        return false;
    });
}

}  // namespace sw::check
