// The plain facts of the PE32 and PE32+ formats that more than one part of
// the image code needs: where the headers lie and where the fields of either
// optional header do, the sizes of the records the image refers to, the
// fields of a debug directory entry, how a base-relocation table is walked,
// and the shared number helpers (rounding up, hexadecimal text). Rules of
// our own (where the layout puts things, what the check accepts) are not
// here: only what the format itself fixes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pe/model/pe_types.h"
#include "platform/byte_reader.h"
#include "platform/numbers.h"

namespace sw {

// ---- headers ----

// A 64-bit little-endian value (ImageBase and stack and heap sizes of PE32+,
// its import lookup entries).
inline std::uint64_t GetQWord(const std::uint8_t* p) { return GetU32(p) | (std::uint64_t{GetU32(p + 4)} << 32); }

inline constexpr std::uint64_t kDOSHeaderSize = sizeof(IMAGE_DOS_HEADER);
inline constexpr std::uint64_t kPESignatureSize = 4;
inline constexpr std::uint64_t kFileHeaderSize = sizeof(IMAGE_FILE_HEADER);
inline constexpr std::uint64_t kSectionHeaderSize = sizeof(IMAGE_SECTION_HEADER);
inline constexpr std::uint64_t kDataDirectorySize = sizeof(IMAGE_DATA_DIRECTORY);
// The largest FileAlignment a loader accepts (it must be a power of two).
inline constexpr std::uint32_t kMaxFileAlignment = 0x10000;
// The name of the section added after the last one to hold a resource tree
// that does not fit where the resource section is: the usual one, under
// which readers that go by name rather than by entry 2 find the new tree.
inline constexpr char kEndResourceName[] = ".rsrc";
// The name the old resource section then takes when it bore the usual one,
// so that only the live tree answers to it; its place and bytes stay.
inline constexpr char kVacatedResourceName[] = ".oldrsrc";
// The optional header comes in two forms, told apart by its magic: PE32
// and PE32+. Both have the same fields up to BaseOfCode and from
// SectionAlignment to DllCharacteristics; PE32+ has no BaseOfData, a 64-bit
// ImageBase and 64-bit stack and heap sizes, so its directory count and its
// data directories lie 16 bytes further on.
struct TOptionalHeaderFormat {
    std::uint16_t magic;
    bool plus;                        // PE32+
    std::size_t numberOfRvaAndSizes;  // the field that counts the directories
    std::size_t dataDirectories;      // the first directory entry
    std::size_t imageBase;
    std::size_t wordSize;             // of ImageBase and the stack and heap sizes
};
inline constexpr TOptionalHeaderFormat kPE32Header{IMAGE_NT_OPTIONAL_HDR32_MAGIC, false,
                                                   offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes),
                                                   offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory),
                                                   offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase), 4};
inline constexpr TOptionalHeaderFormat kPE32PlusHeader{IMAGE_NT_OPTIONAL_HDR64_MAGIC, true,
                                                       offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes),
                                                       offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory),
                                                       offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase), 8};
static_assert(kPE32Header.dataDirectories == 96 && kPE32Header.numberOfRvaAndSizes == 92);
static_assert(kPE32PlusHeader.dataDirectories == 112 && kPE32PlusHeader.numberOfRvaAndSizes == 108);

// The format a magic names; none for any other value.
constexpr const TOptionalHeaderFormat* OptionalHeaderFormatOf(std::uint16_t magic) {
    if (magic == kPE32Header.magic) return &kPE32Header;
    if (magic == kPE32PlusHeader.magic) return &kPE32PlusHeader;
    return nullptr;
}
// The format of an optional header held as bytes, which the parse has
// checked: PE32+ when its magic says so, PE32 otherwise.
inline const TOptionalHeaderFormat& OptionalHeaderFormatOf(std::span<const std::uint8_t> optionalHeader) {
    if (optionalHeader.size() >= 2 && GetU16(optionalHeader.data()) == kPE32PlusHeader.magic) return kPE32PlusHeader;
    return kPE32Header;
}

// Fields at the same offset in both forms.
#define SW_SAME_OFFSET(f) (offsetof(IMAGE_OPTIONAL_HEADER32, f) == offsetof(IMAGE_OPTIONAL_HEADER64, f))
static_assert(SW_SAME_OFFSET(SizeOfCode) && SW_SAME_OFFSET(SizeOfInitializedData) &&
              SW_SAME_OFFSET(SizeOfUninitializedData) && SW_SAME_OFFSET(AddressOfEntryPoint) &&
              SW_SAME_OFFSET(BaseOfCode) && SW_SAME_OFFSET(SectionAlignment) && SW_SAME_OFFSET(FileAlignment) &&
              SW_SAME_OFFSET(SizeOfImage) && SW_SAME_OFFSET(SizeOfHeaders) && SW_SAME_OFFSET(CheckSum) &&
              SW_SAME_OFFSET(Subsystem) && SW_SAME_OFFSET(DllCharacteristics));
#undef SW_SAME_OFFSET
inline constexpr std::size_t kCheckSumOffset = offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum);
// A DllCharacteristics bit: the loader refuses the image unless its
// Authenticode signature is valid.
inline constexpr std::uint16_t IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY = 0x0080;

// The PE signature and the COFF file header, which the optional header follows.
inline constexpr std::uint64_t kNTHeadersFixedSize = kPESignatureSize + kFileHeaderSize;

// File offset of the optional header of an image whose PE signature is at lfanew.
constexpr std::uint64_t OptionalHeaderOffset(std::uint64_t lfanew) { return lfanew + kNTHeadersFixedSize; }
// File offset of the section table.
constexpr std::uint64_t SectionTableOffset(std::uint64_t lfanew, std::uint64_t sizeOfOptionalHeader) {
    return OptionalHeaderOffset(lfanew) + sizeOfOptionalHeader;
}
// Offset in the optional header of data-directory entry e.
constexpr std::uint64_t DataDirectoryOffset(const TOptionalHeaderFormat& format, std::uint64_t e) {
    return format.dataDirectories + kDataDirectorySize * e;
}

// A section's name: the name bytes up to the first zero byte, at most 8.
inline std::string SectionNameText(const IMAGE_SECTION_HEADER& h) {
    const auto* begin = reinterpret_cast<const char*>(h.Name);
    return std::string(begin, std::find(begin, begin + sizeof h.Name, '\0'));
}

// ---- records the headers refer to ----

inline constexpr std::uint64_t kSymbolRecordSize = 18;     // COFF symbol table
inline constexpr std::uint64_t kRelocationRecordSize = 10;  // a section's relocations
inline constexpr std::uint64_t kLinenumberRecordSize = 6;   // a section's line numbers
static_assert(sizeof(TSectionReloc) == kRelocationRecordSize);

// IMAGE_DEBUG_DIRECTORY: its size and the offsets of SizeOfData,
// AddressOfRawData and PointerToRawData in it.
inline constexpr std::uint64_t kDebugEntrySize = 28;
inline constexpr std::uint64_t kDebugSizeOfData = 16;
inline constexpr std::uint64_t kDebugAddressOfRawData = 20;
inline constexpr std::uint64_t kDebugPointerToRawData = 24;

// ---- certificate table ----

// Data-directory entry 4 (IMAGE_DIRECTORY_ENTRY_SECURITY) names the
// certificate table, which holds an image's Authenticode signatures. Unlike
// the other entries' its "address" is a file offset, not an RVA: the table
// lies in the file (at its end, as signing tools put it) and is not mapped
// into memory. Either field 0 names no table.
struct TCertificateTable {
    std::uint32_t Offset = 0;  // file offset
    std::uint32_t Size = 0;
    bool operator==(const TCertificateTable&) const = default;
};

// ---- CLR header ----

// Data-directory entry 14 locates the CLR header (IMAGE_COR20_HEADER) of a
// .NET assembly. Its Flags field lies at offset 16; the strong-name flag
// says the assembly carries a strong-name signature over its bytes.
inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR = 14;
inline constexpr std::uint64_t kCor20FlagsOffset = 16;
inline constexpr std::uint32_t COMIMAGE_FLAGS_STRONGNAMESIGNED = 0x00000008;

// ---- base relocations ----

// Machine types of the COFF header.
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_ARMNT = 0x01C4;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_ARM64EC = 0xA641;

// A base-relocation block: page RVA and block size (8 bytes), then 16-bit
// entries whose high 4 bits are the type (0: padding) and low 12 bits the
// offset in the page.
inline constexpr std::uint64_t kBaseRelocationBlockHeader = 8;
inline constexpr std::uint64_t kBaseRelocationPage = 0x1000;
inline constexpr unsigned kBaseRelocationAbsolute = 0;
inline constexpr unsigned kBaseRelocationHighAdj = 4;
inline constexpr unsigned kBaseRelocationDir64 = 10;
// The most bytes one entry rewrites (DIR64, and a MOVW/MOVT pair).
inline constexpr std::uint64_t kMaxBaseRelocationWidth = 8;

// How the bytes an entry rewrites hold the address it relocates.
enum class TRelocatedValue {
    kPart,        // a 16-bit half: no whole address on its own
    kAddress32,   // a 32-bit address (HIGHLOW)
    kAddress64,   // a 64-bit address (DIR64)
    kArmMov32,    // an ARM MOVW/MOVT pair, 16 bits of the address in each
    kThumbMov32,  // a Thumb-2 MOVW/MOVT pair, the same
};

// What an entry of one type does on one machine: how many bytes the loader
// rewrites and how they hold the address. width 0: the type is unknown on
// that machine (or the machine is), so the table cannot be read for it.
struct TBaseRelocationKind {
    std::uint64_t width = 0;
    TRelocatedValue value = TRelocatedValue::kPart;
};

// The types every machine shares: HIGH (1), LOW (2), HIGHLOW (3), HIGHADJ
// (4, whose second slot holds a value, not an entry) and DIR64 (10). The
// numbers 5 to 9 mean different things on different machines; only 32-bit
// ARM's are known here: ARM_MOV32 (5) and THUMB_MOV32 (7), each patching a
// MOVW/MOVT pair of 8 bytes.
constexpr TBaseRelocationKind BaseRelocationKind(std::uint16_t machine, unsigned type) {
    switch (machine) {
        case IMAGE_FILE_MACHINE_I386:
        case IMAGE_FILE_MACHINE_AMD64:
        case IMAGE_FILE_MACHINE_ARM64:
        case IMAGE_FILE_MACHINE_ARM64EC:
        case IMAGE_FILE_MACHINE_ARMNT:
            break;
        default:
            return {};
    }
    switch (type) {
        case 1:
        case 2:
        case kBaseRelocationHighAdj:
            return {2, TRelocatedValue::kPart};
        case 3:
            return {4, TRelocatedValue::kAddress32};
        case kBaseRelocationDir64:
            return {8, TRelocatedValue::kAddress64};
        case 5:
            if (machine == IMAGE_FILE_MACHINE_ARMNT) return {8, TRelocatedValue::kArmMov32};
            return {};
        case 7:
            if (machine == IMAGE_FILE_MACHINE_ARMNT) return {8, TRelocatedValue::kThumbMov32};
            return {};
        default:
            return {};
    }
}

// The address the width bytes at `bytes` hold for an entry of that kind, or
// none for a 16-bit half (or bytes too few for the kind).
inline std::optional<std::uint64_t> RelocatedAddress(const TBaseRelocationKind& kind,
                                                     std::span<const std::uint8_t> bytes) {
    if (kind.width == 0 || bytes.size() < kind.width) return std::nullopt;
    const auto u16 = [&](std::size_t at) { return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8; };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // The 16-bit immediate of a MOVW or MOVT.
    const auto arm = [](std::uint32_t i) { return (i >> 16 & 0xF) << 12 | (i & 0xFFF); };
    const auto thumb = [](std::uint32_t first, std::uint32_t second) {
        return (first & 0xF) << 12 | (first >> 10 & 1) << 11 | (second >> 12 & 7) << 8 | (second & 0xFF);
    };
    switch (kind.value) {
        case TRelocatedValue::kAddress32:
            return u32(0);
        case TRelocatedValue::kAddress64:
            return std::uint64_t{u32(0)} | std::uint64_t{u32(4)} << 32;
        case TRelocatedValue::kArmMov32:
            return arm(u32(0)) | arm(u32(4)) << 16;
        case TRelocatedValue::kThumbMov32:
            return thumb(u16(0), u16(2)) | thumb(u16(4), u16(6)) << 16;
        default:
            return std::nullopt;
    }
}

// Walks a base-relocation table of an image for machine. A block size below
// the block header ends the table (padding after the last block); a block
// cut short by the end of the table is read up to it. wantsBlock(page) says
// whether a block's entries matter; visit(rva, kind) is called for each
// entry that is not padding, kind.width 0 for a type unknown on the
// machine, and ends the walk by returning true. A HIGHADJ entry's second
// slot holds a value, not an entry, and is passed over. Returns whether
// visit ended it.
template <class TWantsBlock, class TVisit>
bool WalkBaseRelocations(std::span<const std::uint8_t> table, std::uint16_t machine, TWantsBlock&& wantsBlock,
                         TVisit&& visit) {
    const TByteReader relocs(table, "base relocation table");
    for (std::uint64_t pos = 0; pos + kBaseRelocationBlockHeader <= relocs.Size();) {
        const std::uint32_t page = relocs.U32(pos, "A base relocation block");
        const std::uint32_t blockSize = relocs.U32(pos + 4, "A base relocation block");
        if (blockSize < kBaseRelocationBlockHeader) break;
        const std::uint64_t blockEnd = std::min<std::uint64_t>(pos + blockSize, relocs.Size());
        if (wantsBlock(page)) {
            for (std::uint64_t at = pos + kBaseRelocationBlockHeader; at + 2 <= blockEnd; at += 2) {
                const std::uint16_t entry = relocs.U16(at, "A base relocation");
                const unsigned type = entry >> 12;
                if (type != kBaseRelocationAbsolute &&
                    visit(std::uint64_t{page} + (entry & 0x0FFFu), BaseRelocationKind(machine, type)))
                    return true;
                if (type == kBaseRelocationHighAdj) at += 2;
            }
        }
        pos += blockSize;
    }
    return false;
}

// ---- dynamic value relocations ----

// Where the load configuration (data-directory entry 10) names its dynamic
// value relocation table: DynamicValueRelocTable (a virtual address, older
// images), and DynamicValueRelocTableOffset (32 bits) with
// DynamicValueRelocTableSection (16 bits, a 1-based section number), in the
// 32-bit and the 64-bit layout of the structure.
inline constexpr std::uint64_t kLoadConfigDvrtAddress32 = 0x78;
inline constexpr std::uint64_t kLoadConfigDvrtOffset32 = 0x88;
inline constexpr std::uint64_t kLoadConfigDvrtAddress64 = 0xC0;
inline constexpr std::uint64_t kLoadConfigDvrtOffset64 = 0xE0;
// The table: Version and Size (8 bytes), then, in version 1, relocations of
// a Symbol (4 or 8 bytes, the image's word) and BaseRelocSize (4 bytes)
// followed by that many bytes of blocks shaped as base-relocation blocks.
inline constexpr std::uint64_t kDvrtHeaderSize = 8;
// How far past its page a block's fixups may reach.
inline constexpr std::uint64_t kDvrtPageReach = kBaseRelocationPage + kMaxBaseRelocationWidth;

// Whether the fixups of a dynamic relocation block for page may patch a
// byte of the size bytes at rva (a section's place in memory).
constexpr bool DynamicPageReaches(std::uint32_t page, std::uint64_t rva, std::uint64_t size) {
    return size != 0 && std::uint64_t{page} + kDvrtPageReach > rva && page < rva + size;
}

// ---- resource directory ----

// A directory table's header and each of its entries; a data entry.
inline constexpr std::uint64_t kResourceTableHeaderSize = 16;
inline constexpr std::uint64_t kResourceEntrySize = 8;
inline constexpr std::uint64_t kResourceDataEntrySize = 16;
// In an entry: the high bit marks a name string (Name field) or a table
// below (OffsetToData field); the other 31 bits are the offset.
inline constexpr std::uint32_t kResourceEntryHighBit = 0x80000000u;
inline constexpr std::uint32_t kResourceOffsetMask = 0x7FFFFFFFu;

}  // namespace sw
