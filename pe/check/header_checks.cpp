// The checks of the written headers: DOS and COFF headers, the section
// table (which sections may move, and how far they reach), the optional
// header field by field, and the data directories.
#include "pe/check/written_image.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/exceptions.h"

namespace sw::check {

namespace {

// Names a byte range of the optional header, so that a difference at any byte can be reported by
// field name and a derived field can be skipped whole.
struct TFieldName {
    std::size_t offset;
    std::size_t size;
    const char* name;
};

// One entry from a header type and member: its offset, its size and the member's name as text.
#define SW_FIELD(H, f) \
    { offsetof(H, f), sizeof(H::f), #f }
// The fields of both header forms in layout order; the variadic argument is spliced in between
// BaseOfCode and ImageBase, where PE32 has BaseOfData and PE32+ has nothing.
#define SW_FIELDS(H, ...)                                                                                        \
    SW_FIELD(H, Magic), SW_FIELD(H, MajorLinkerVersion), SW_FIELD(H, MinorLinkerVersion), SW_FIELD(H, SizeOfCode), \
        SW_FIELD(H, SizeOfInitializedData), SW_FIELD(H, SizeOfUninitializedData), SW_FIELD(H, AddressOfEntryPoint), \
        SW_FIELD(H, BaseOfCode), __VA_ARGS__ SW_FIELD(H, ImageBase), SW_FIELD(H, SectionAlignment),               \
        SW_FIELD(H, FileAlignment), SW_FIELD(H, MajorOperatingSystemVersion),                                      \
        SW_FIELD(H, MinorOperatingSystemVersion), SW_FIELD(H, MajorImageVersion), SW_FIELD(H, MinorImageVersion),  \
        SW_FIELD(H, MajorSubsystemVersion), SW_FIELD(H, MinorSubsystemVersion), SW_FIELD(H, Win32VersionValue),    \
        SW_FIELD(H, SizeOfImage), SW_FIELD(H, SizeOfHeaders), SW_FIELD(H, CheckSum), SW_FIELD(H, Subsystem),       \
        SW_FIELD(H, DllCharacteristics), SW_FIELD(H, SizeOfStackReserve), SW_FIELD(H, SizeOfStackCommit),          \
        SW_FIELD(H, SizeOfHeapReserve), SW_FIELD(H, SizeOfHeapCommit), SW_FIELD(H, LoaderFlags),                   \
        SW_FIELD(H, NumberOfRvaAndSizes)
const TFieldName kOptionalHeaderFields[] = {
    SW_FIELDS(IMAGE_OPTIONAL_HEADER32, SW_FIELD(IMAGE_OPTIONAL_HEADER32, BaseOfData), )};
// In PE32+ ImageBase and the stack and heap sizes are 8 bytes wide, so this table's offsets and
// sizes differ from the PE32 table's after BaseOfCode.
const TFieldName kOptionalHeader64Fields[] = {SW_FIELDS(IMAGE_OPTIONAL_HEADER64, )};
#undef SW_FIELDS
#undef SW_FIELD

// Whether the optional header's field at offset is one the layout may change.
bool DerivedField(const TOptionalHeaderFormat& format, std::size_t offset) {
    // PE32+ has no BaseOfData: its ImageBase starts where BaseOfData lies in PE32.
    if (format.plus && offset == offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfData)) return false;
    // Fields the layout derives from the placement; those with rules of
    // their own are checked below or at the end.
    switch (offset) {
        // These PE32 offsets name the same fields in PE32+: up to BaseOfCode the layouts agree,
        // and from SizeOfImage on, PE32+'s 8-byte ImageBase fills the place of BaseOfData and the
        // 4-byte ImageBase, so SizeOfImage, SizeOfHeaders and CheckSum lie at 56, 60 and 64 in
        // both.
        case offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfCode):
        case offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfInitializedData):
        case offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfUninitializedData):
        case offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint):
        case offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfCode):
        case offsetof(IMAGE_OPTIONAL_HEADER32, BaseOfData):
        case offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage):
        case offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders):
        case offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum):
            return true;
        default:
            return false;
    }
}

}  // namespace

// Except for e_lfanew, the DOS header must match the original byte for byte; e_lfanew must place
// the PE header directly after the original stub, so a 0x40-byte stub gives kDOSHeaderSize + 0x40.
void TWrittenImageCheck::CheckDOSHeader() {
    IMAGE_DOS_HEADER expected = fBefore.dosHeader;
    expected._lfanew = static_cast<std::int32_t>(kDOSHeaderSize + fBefore.dosStub.Size());
    if (std::memcmp(&expected, &fDOS, sizeof expected) != 0)
        Fail("the written DOS header differs from the original");
    // A written e_lfanew at or below the DOS header size counts as an empty stub.
    const std::uint64_t stubSize = fLfanew > kDOSHeaderSize ? fLfanew - kDOSHeaderSize : 0;
    if (stubSize != fBefore.dosStub.Size())
        Fail(FormatMessage("the written DOS stub holds %s bytes; the original held %s",
                           {Dec(stubSize), Dec(fBefore.dosStub.Size())}));
}

// The stub's bytes are judged by their digest run; with no run there is nothing to compare.
void TWrittenImageCheck::CheckDOSStub() {
    if (fStubRun >= 0 && !fRuns[static_cast<std::size_t>(fStubRun)].Same())
        Fail("the written DOS stub differs from the original");
}

// Compares five fields by value; NumberOfSections and PointerToSymbolTable are not among them.
void TWrittenImageCheck::CheckCOFFHeader() {
    const IMAGE_FILE_HEADER& was = fBefore.coffHeader;
    auto same = [&](const char* field, std::uint64_t now, std::uint64_t before) {
        if (now != before)
            Fail(FormatMessage("the written COFF header has %s %s; the original had %s",
                               {field, HexText(now), HexText(before)}));
    };
    same("Machine", fCOFF.Machine, was.Machine);
    same("TimeDateStamp", fCOFF.TimeDateStamp, was.TimeDateStamp);
    same("NumberOfSymbols", fCOFF.NumberOfSymbols, was.NumberOfSymbols);
    same("SizeOfOptionalHeader", fCOFF.SizeOfOptionalHeader, was.SizeOfOptionalHeader);
    same("Characteristics", fCOFF.Characteristics, was.Characteristics);
}

// Gives the reason section i must keep its RVA, or an empty string when it may move. The tests run
// in a fixed order: the resource section and those before it, then data directory entries, dynamic
// relocation pages, the base-relocation exemption, and only then the section's characteristics,
// debug entries and the presence of PE32 base relocations.
std::string TWrittenImageCheck::WhyNotMovable(std::size_t i) const {
    const auto index = static_cast<std::int32_t>(i);
    if (index == fBefore.resourceSection) return "the resource section keeps its address";
    if (index < fBefore.resourceSection) return "the sections before the resource section keep their addresses";
    bool relocations = false;
    const std::uint32_t count = DirectoryCountIn(fBefore.optionalHeader);
    for (std::uint32_t e = 0; e < count; ++e) {
        const IMAGE_DATA_DIRECTORY d = DirectoryIn(fBefore.optionalHeader, e);
        // The security entry holds a file offset, not an RVA, so it never pins a section; an entry
        // with address 0 points nowhere.
        if (e == IMAGE_DIRECTORY_ENTRY_SECURITY || d.VirtualAddress == 0 || SectionBefore(d.VirtualAddress) != index)
            continue;
        // An entry of size 0 still names its address; entry 5 of size 0
        // lists no relocations.
        if (e != IMAGE_DIRECTORY_ENTRY_BASERELOC || d.Size == 0) return DirectoryName(e) + " points into it";
        relocations = true;
    }
    const IMAGE_SECTION_HEADER& h = fBefore.sections[i].header;
    // Even the relocation section is pinned when a page the load configuration's dynamic
    // relocations patch reaches into it.
    for (const std::uint32_t page : fBefore.dynamicPages)
        if (DynamicPageReaches(page, h.VirtualAddress, h.VirtualSize))
            return "the load configuration's dynamic relocations patch it";
    // The base-relocation section may move once no directory entry or dynamic page holds it.
    if (relocations) return {};  // the base-relocation section
    // From here on a section may move only if it is neither code nor writable and is discardable.
    if ((h.Characteristics & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE)) != 0)
        return "it holds code, which other code may call by relative address";
    if ((h.Characteristics & IMAGE_SCN_MEM_WRITE) != 0) return "it is writable data";
    if ((h.Characteristics & IMAGE_SCN_MEM_DISCARDABLE) == 0)
        return "only the base-relocation section and discardable sections may move";
    // Steps through the debug entries kDebugEntrySize bytes at a time, ignoring a partial trailing
    // entry; an AddressOfRawData of 0 refers to no memory.
    for (std::size_t at = 0; at + kDebugEntrySize <= fBefore.debugEntries.size(); at += kDebugEntrySize) {
        const std::uint32_t address = GetU32(fBefore.debugEntries.data() + at + kDebugAddressOfRawData);
        if (address != 0 && SectionBefore(address) == index) return "a debug directory entry addresses data in it";
    }
    // Whether anything refers to it shows only through the base relocations
    // of a PE32 image (checked where they are read); without them nothing
    // but the base-relocation section may move, whatever a section's name.
    const IMAGE_DATA_DIRECTORY relocs =
        count > IMAGE_DIRECTORY_ENTRY_BASERELOC ? DirectoryIn(fBefore.optionalHeader, IMAGE_DIRECTORY_ENTRY_BASERELOC)
                                                : IMAGE_DATA_DIRECTORY{};
    // PE32+ images never qualify, so in them no section but the base-relocation section may move.
    const bool evidence = !OptionalHeaderFormatOf(fBefore.optionalHeader).plus && relocs.VirtualAddress != 0 &&
                          relocs.Size != 0;
    if (!evidence) return "without base relocations of a PE32 image to show what refers to it, no section but the "
                          "base-relocation section may move";
    return {};
}

// For every section still written, compares its header with the snapshot: VirtualSize has a lower
// bound, Characteristics and the relocation and line-number counts stay, SizeOfRawData is kept
// where it still fits and always covers the data inside the file, and moves in memory or in the
// file pass only where allowed.
void TWrittenImageCheck::CheckSectionHeaders() {
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        const IMAGE_SECTION_HEADER* now = Written(i);
        if (now == nullptr) continue;
        const TSaveSnapshot::TSection& was = fBefore.sections[i];
        const std::uint64_t rawSize = RawSize(i);
        auto field = [&](const char* name, std::uint64_t value, std::uint64_t expected) {
            if (value != expected)
                Fail(FormatMessage("section \"%s\" has %s %s in the written image; %s belongs there",
                                   {Label(i), name, HexText(value), HexText(expected)}));
        };
        // A section may reach further in memory than its bytes and its
        // uninitialized tail (up to the next section; it is zero there),
        // never less far.
        const std::uint64_t virtualSize = rawSize + (was.ownContent ? 0 : was.uninitialized);
        if (now->VirtualSize < virtualSize)
            Fail(
                FormatMessage("section \"%s\" has VirtualSize %s in the written image, less than the %s its "
                              "bytes and uninitialized tail need",
                              {Label(i), HexText(now->VirtualSize), HexText(virtualSize)}));
        field("Characteristics", now->Characteristics, was.header.Characteristics);
        field("NumberOfRelocations", now->NumberOfRelocations, was.header.NumberOfRelocations);
        field("NumberOfLinenumbers", now->NumberOfLinenumbers, was.header.NumberOfLinenumbers);
        // A section whose bytes (and slack) still fit in its SizeOfRawData as
        // read keeps it, so that nothing after it moves in the file.
        if (was.placed && was.header.PointerToRawData != 0 && rawSize != 0 &&
            rawSize + was.slack.Size() <= was.header.SizeOfRawData)
            field("SizeOfRawData", now->SizeOfRawData, was.header.SizeOfRawData);
        if (now->SizeOfRawData < rawSize)
            Fail(FormatMessage("section \"%s\" holds %s bytes of data, but its written SizeOfRawData is %s",
                               {Label(i), HexText(rawSize), HexText(now->SizeOfRawData)}));
        // A section without raw data has no file range to check.
        if (now->SizeOfRawData != 0 && !fFile.Contains(now->PointerToRawData, now->SizeOfRawData))
            Fail(
                FormatMessage("the data of section \"%s\" (file offset %s, %s bytes) lies outside the written "
                              "file",
                              {Label(i), HexText(now->PointerToRawData), HexText(now->SizeOfRawData)}));

        // Only sections that were placed are checked for a move; WhyNotMovable decides whether the
        // new RVA is allowed.
        if (was.placed && now->VirtualAddress != was.header.VirtualAddress) {
            const std::string why = WhyNotMovable(i);
            if (!why.empty())
                Fail(FormatMessage("section \"%s\" moved from RVA %s to %s in the written image, but %s",
                                   {Label(i), HexText(was.header.VirtualAddress), HexText(now->VirtualAddress), why}));
        }
        // Data of the sections before the resource section keeps its file offset; sections without
        // data or without a file offset are exempt.
        if (was.placed && static_cast<std::int32_t>(i) < fBefore.resourceSection && rawSize != 0 &&
            was.header.PointerToRawData != 0 && now->PointerToRawData != was.header.PointerToRawData)
            Fail(
                FormatMessage("the data of section \"%s\" moved from file offset %s to %s, but the sections "
                              "before the resource section keep their places",
                              {Label(i), HexText(was.header.PointerToRawData), HexText(now->PointerToRawData)}));
    }
}

// Checks each written section's memory range, its end rounded up to SectionAlignment, against
// SizeOfImage and against the other sections' ranges.
void TWrittenImageCheck::CheckSectionExtents() {
    struct TRange {
        std::uint64_t start;
        std::uint64_t end;
        std::size_t section;
    };
    std::vector<TRange> ranges;
    const std::uint32_t sizeOfImage = FieldIn(fOptional, offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage));
    const std::uint32_t sizeOfImageBefore =
        FieldIn(fBefore.optionalHeader, offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage));
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        const IMAGE_SECTION_HEADER* now = Written(i);
        if (now == nullptr) continue;
        const TSaveSnapshot::TSection& was = fBefore.sections[i];
        const std::uint64_t virtualSize = now->VirtualSize;
        // A section's memory reaches up to the alignment boundary after its end.
        const std::uint64_t end = RoundUpTo(now->VirtualAddress + virtualSize, fSectionAlignment);
        const std::uint64_t endBefore =
            RoundUpTo(std::uint64_t{was.header.VirtualAddress} + was.header.VirtualSize, fSectionAlignment);
        // A section ending past SizeOfImage passes only when it was placed, already ended past the
        // old SizeOfImage, and ends no further than before, so an image that was already too small
        // keeps passing but cannot grow the excess.
        if (end > sizeOfImage && (!was.placed || endBefore <= sizeOfImageBefore || end > endBefore))
            Fail(FormatMessage(
                "section \"%s\" ends at RVA %s in the written image, beyond the image size (SizeOfImage %s)",
                {Label(i), HexText(end), HexText(sizeOfImage)}));
        ranges.push_back({now->VirtualAddress, end, i});
    }
    // Once sorted by start, any overlap shows in at least one neighbouring pair, so comparing each
    // start with the previous end suffices.
    std::sort(ranges.begin(), ranges.end(), [](const TRange& a, const TRange& b) { return a.start < b.start; });
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        if (ranges[k].start < ranges[k - 1].end)
            Fail(FormatMessage("sections \"%s\" and \"%s\" overlap at RVA %s in the written image",
                               {Label(ranges[k - 1].section), Label(ranges[k].section), HexText(ranges[k].start)}));
    }
}

// Fields first, then the two fields that may differ within their own rules.
void TWrittenImageCheck::CheckOptionalHeader() {
    CheckOptionalHeaderFields();
    CheckEntryPoint();
    CheckSizeOfHeaders();
}

// Compares the optional header byte by byte, leaving out the data directories and the derived
// fields, which are skipped whole; the first differing byte is reported by the name of its field.
void TWrittenImageCheck::CheckOptionalHeaderFields() {
    const auto& before = fBefore.optionalHeader;
    if (before.size() != fOptional.size())
        Fail(FormatMessage("the written optional header holds %s bytes; the original held %s",
                           {Dec(fOptional.size()), Dec(before.size())}));
    const TOptionalHeaderFormat& format = OptionalHeaderFormatOf(before);
    const auto directoriesEnd = static_cast<std::size_t>(DataDirectoryOffset(format, DirectoryCountIn(before)));
    const std::span<const TFieldName> fields =
        format.plus ? std::span<const TFieldName>(kOptionalHeader64Fields) : std::span<const TFieldName>(kOptionalHeaderFields);
    for (std::size_t k = 0; k < before.size(); ++k) {
        // The data directories are checked in CheckDirectories.
        if (k >= format.dataDirectories && k < directoriesEnd) continue;  // CheckDirectories
        const TFieldName* field = nullptr;
        for (const TFieldName& f : fields)
            if (f.offset <= k && k < f.offset + f.size) field = &f;
        if (field != nullptr && DerivedField(format, field->offset)) {
            // Jumps to the field's last byte, so the loop's ++k resumes at the next field.
            k = field->offset + field->size - 1;
            continue;
        }
        if (before[k] != fOptional[k])
            Fail(FormatMessage("the written optional header differs from the original in %s (offset %s)",
                               {field != nullptr ? field->name : "the bytes after the data directories", HexText(k)}));
    }
}

// AddressOfEntryPoint may differ from the original only in one case.
void TWrittenImageCheck::CheckEntryPoint() {
    const auto& before = fBefore.optionalHeader;
    constexpr std::size_t kEntry = offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint);
    const std::uint32_t entry = FieldIn(fOptional, kEntry);
    const std::uint32_t entryBefore = FieldIn(before, kEntry);
    if (entry != entryBefore) {
        // Only a missing entry point may be supplied: the first code section.
        const bool toCode = std::any_of(fTable.begin(), fTable.end(), [&](const IMAGE_SECTION_HEADER& h) {
            return (h.Characteristics & IMAGE_SCN_CNT_CODE) != 0 && h.VirtualAddress == entry;
        });
        if (entryBefore != 0 || !toCode)
            Fail(FormatMessage("the written AddressOfEntryPoint is %s; the original was %s",
                               {HexText(entry), HexText(entryBefore)}));
    }
}

// SizeOfHeaders may change only within bounds: it must reach the end of the section table,
// fTableAt plus kSectionHeaderSize for each section, and must not pass the lowest section RVA, or
// SizeOfImage when there are no sections.
void TWrittenImageCheck::CheckSizeOfHeaders() {
    const auto& before = fBefore.optionalHeader;
    constexpr std::size_t kHeaders = offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders);
    const std::uint32_t sizeOfHeaders = FieldIn(fOptional, kHeaders);
    if (sizeOfHeaders != FieldIn(before, kHeaders)) {
        // The headers as mapped end before the first section, or within
        // the image when it has none.
        std::uint64_t firstSection = fTable.empty()
                                         ? FieldIn(fOptional, offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage))
                                         : std::numeric_limits<std::uint64_t>::max();
        for (const IMAGE_SECTION_HEADER& h : fTable)
            firstSection = std::min<std::uint64_t>(firstSection, h.VirtualAddress);
        if (sizeOfHeaders < fTableAt + kSectionHeaderSize * fTable.size() || sizeOfHeaders > firstSection)
            Fail(
                FormatMessage("the written SizeOfHeaders %s does not cover the headers, or reaches into the "
                              "first section",
                              {HexText(sizeOfHeaders)}));
    }
}

// For each written directory entry, decides what value belongs there: that of the section backing
// it, the resource tree's address, the base relocations' mapped address, or else the original
// value, which then must not point into a moved or rewritten section.
void TWrittenImageCheck::CheckDirectories() {
    const std::uint32_t count = DirectoryCountIn(fOptional);
    for (std::uint32_t e = 0; e < count; ++e) {
        const IMAGE_DATA_DIRECTORY now = DirectoryIn(fOptional, e);
        const IMAGE_DATA_DIRECTORY was = DirectoryIn(fBefore.optionalHeader, e);
        auto expect = [&](std::uint64_t address, std::uint64_t size) {
            if (now.VirtualAddress != address || now.Size != size)
                Fail(FormatMessage("%s is (%s, %s bytes) in the written image; (%s, %s bytes) belongs there",
                                   {DirectoryName(e), HexText(now.VirtualAddress), HexText(now.Size), HexText(address),
                                    HexText(size)}));
        };

        // An entry that a section backs follows that section.
        bool backed = false;
        // The first snapshot section tied to entry e that is still written decides it: the entry
        // must span exactly that section's RVA and VirtualSize.
        for (std::size_t i = 0; i < fBefore.sections.size() && !backed; ++i) {
            if (fBefore.sections[i].directoryEntry != e || Written(i) == nullptr) continue;
            expect(Written(i)->VirtualAddress, Written(i)->VirtualSize);
            backed = true;
        }
        if (backed) continue;
        // The security entry holds a file offset and is checked with the file-offset references.
        if (e == IMAGE_DIRECTORY_ENTRY_SECURITY) continue;  // CheckFileOffsetReferences
        if (e == IMAGE_DIRECTORY_ENTRY_RESOURCE && fBefore.resourcesEncoded) {
            // The size is that of the new tree (CheckResources); a tree in
            // a section added after the last one: CheckAppendedSection.
            if (!fAppended && now.VirtualAddress != was.VirtualAddress)
                Fail(FormatMessage("%s points at RVA %s in the written image; the resource section is at %s",
                                   {DirectoryName(e), HexText(now.VirtualAddress), HexText(was.VirtualAddress)}));
            continue;
        }
        // A nonempty base-relocation entry keeps its size and follows its section's move through
        // MapRva.
        if (e == IMAGE_DIRECTORY_ENTRY_BASERELOC && was.VirtualAddress != 0 && was.Size != 0) {
            expect(MapRva(was.VirtualAddress), was.Size);
            continue;
        }
        expect(was.VirtualAddress, was.Size);
        if (was.VirtualAddress == 0) continue;
        const std::int32_t s = SectionBefore(was.VirtualAddress);
        // An address outside every section as read can neither move nor be rewritten.
        if (s < 0) continue;
        const auto i = static_cast<std::size_t>(s);
        if (Moved(i))
            Fail(FormatMessage("%s points into section \"%s\", which moved from RVA %s to %s in the written image",
                               {DirectoryName(e), Label(i), HexText(fBefore.sections[i].header.VirtualAddress),
                                HexText(Written(i)->VirtualAddress)}));
        // The resource section's bytes were written anew, so anything else pointing into it could
        // find different bytes there.
        if (Encoded(i))
            Fail(FormatMessage("%s points into the resource section, whose bytes were written anew",
                               {DirectoryName(e)}));
    }
}

}  // namespace sw::check
