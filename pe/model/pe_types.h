// PE/COFF on-disk structures (little-endian, copied byte for byte) and the
// flag and index constants the image model uses.
#pragma once

#include <bit>
#include <cstdint>

namespace sw {

// A big-endian build fails here instead of reading every field byte-swapped.
static_assert(std::endian::native == std::endian::little, "structures are copied as little-endian bytes");

// The parser reads only e_magic and _lfanew. _lfanew is cast to unsigned before use, so a negative
// value becomes a large offset that the bounds check rejects.
struct IMAGE_DOS_HEADER {
    std::uint16_t e_magic;
    std::uint8_t e_rest[58];  // carried unchanged
    std::int32_t _lfanew;
};
static_assert(sizeof(IMAGE_DOS_HEADER) == 64);

// 20 bytes, with natural alignment and no padding. NumberOfSections is 16 bits, so the section
// table is at most 65535 × 40 bytes. SizeOfOptionalHeader sets how many bytes the parser copies as
// the optional header.
struct IMAGE_FILE_HEADER {
    std::uint16_t Machine;
    std::uint16_t NumberOfSections;
    std::uint32_t TimeDateStamp;
    std::uint32_t PointerToSymbolTable;
    std::uint32_t NumberOfSymbols;
    std::uint16_t SizeOfOptionalHeader;
    std::uint16_t Characteristics;
};
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);

// An RVA and a size. For the security entry, the address is a file offset instead.
struct IMAGE_DATA_DIRECTORY {
    std::uint32_t VirtualAddress;
    std::uint32_t Size;
};
static_assert(sizeof(IMAGE_DATA_DIRECTORY) == 8);

// 96 fixed bytes plus 16 directories of 8 bytes each, giving 224. A header holding fewer
// directories leaves the rest zero when copied into this struct.
struct IMAGE_OPTIONAL_HEADER32 {
    std::uint16_t Magic;
    std::uint8_t MajorLinkerVersion;
    std::uint8_t MinorLinkerVersion;
    std::uint32_t SizeOfCode;
    std::uint32_t SizeOfInitializedData;
    std::uint32_t SizeOfUninitializedData;
    std::uint32_t AddressOfEntryPoint;
    std::uint32_t BaseOfCode;
    std::uint32_t BaseOfData;
    std::uint32_t ImageBase;
    std::uint32_t SectionAlignment;
    std::uint32_t FileAlignment;
    std::uint16_t MajorOperatingSystemVersion;
    std::uint16_t MinorOperatingSystemVersion;
    std::uint16_t MajorImageVersion;
    std::uint16_t MinorImageVersion;
    std::uint16_t MajorSubsystemVersion;
    std::uint16_t MinorSubsystemVersion;
    std::uint32_t Win32VersionValue;
    std::uint32_t SizeOfImage;
    std::uint32_t SizeOfHeaders;
    std::uint32_t CheckSum;
    std::uint16_t Subsystem;
    std::uint16_t DllCharacteristics;
    std::uint32_t SizeOfStackReserve;
    std::uint32_t SizeOfStackCommit;
    std::uint32_t SizeOfHeapReserve;
    std::uint32_t SizeOfHeapCommit;
    std::uint32_t LoaderFlags;
    std::uint32_t NumberOfRvaAndSizes;
    IMAGE_DATA_DIRECTORY DataDirectory[16];
};
static_assert(sizeof(IMAGE_OPTIONAL_HEADER32) == 224);

// The PE32+ optional header: no BaseOfData; ImageBase and the stack and heap
// sizes are 64-bit.
struct IMAGE_OPTIONAL_HEADER64 {
    std::uint16_t Magic;
    std::uint8_t MajorLinkerVersion;
    std::uint8_t MinorLinkerVersion;
    std::uint32_t SizeOfCode;
    std::uint32_t SizeOfInitializedData;
    std::uint32_t SizeOfUninitializedData;
    std::uint32_t AddressOfEntryPoint;
    std::uint32_t BaseOfCode;
    // PE32+ has no BaseOfData. ImageBase takes its four bytes and widens to eight, so every field
    // from SectionAlignment onward keeps its PE32 offset.
    std::uint64_t ImageBase;
    std::uint32_t SectionAlignment;
    std::uint32_t FileAlignment;
    std::uint16_t MajorOperatingSystemVersion;
    std::uint16_t MinorOperatingSystemVersion;
    std::uint16_t MajorImageVersion;
    std::uint16_t MinorImageVersion;
    std::uint16_t MajorSubsystemVersion;
    std::uint16_t MinorSubsystemVersion;
    std::uint32_t Win32VersionValue;
    std::uint32_t SizeOfImage;
    std::uint32_t SizeOfHeaders;
    std::uint32_t CheckSum;
    std::uint16_t Subsystem;
    std::uint16_t DllCharacteristics;
    std::uint64_t SizeOfStackReserve;
    std::uint64_t SizeOfStackCommit;
    std::uint64_t SizeOfHeapReserve;
    std::uint64_t SizeOfHeapCommit;
    std::uint32_t LoaderFlags;
    std::uint32_t NumberOfRvaAndSizes;
    // 112 fixed bytes plus 128 bytes of directories, giving 240.
    IMAGE_DATA_DIRECTORY DataDirectory[16];
};
static_assert(sizeof(IMAGE_OPTIONAL_HEADER64) == 240);

// Copied from the section table with memcpy, 40 bytes per entry. Sections with PointerToRawData or
// SizeOfRawData at 0 are treated as having no file data.
struct IMAGE_SECTION_HEADER {
    std::uint8_t Name[8];
    std::uint32_t VirtualSize;  // the Misc union
    std::uint32_t VirtualAddress;
    std::uint32_t SizeOfRawData;
    std::uint32_t PointerToRawData;
    std::uint32_t PointerToRelocations;
    std::uint32_t PointerToLinenumbers;
    std::uint16_t NumberOfRelocations;
    std::uint16_t NumberOfLinenumbers;
    std::uint32_t Characteristics;
};
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);

#pragma pack(push, 1)
// Packed to 10 bytes so the struct matches a relocation record as stored in the file. Without
// packing, alignment would pad it to 12.
struct TSectionReloc {
    std::uint32_t virtualAddress;
    std::uint32_t symbolTableIndex;
    std::uint16_t _type;
};
#pragma pack(pop)
static_assert(sizeof(TSectionReloc) == 10);
using PSectionReloc = TSectionReloc*;

// Characteristics holds the import lookup table RVA, which GetImportedFunctions prefers over
// FirstThunk. A descriptor whose five fields are all zero ends the table.
struct TImageImportDescriptor {
    std::uint32_t Characteristics;
    std::uint32_t TimeDateStamp;
    std::uint32_t ForwarderChain;
    std::uint32_t Name;
    std::uint32_t FirstThunk;
};
static_assert(sizeof(TImageImportDescriptor) == 20);
using PImageImportDescriptor = const TImageImportDescriptor*;

// Signatures and magic values are compared with integers read little-endian from the image.
inline constexpr std::uint16_t IMAGE_DOS_SIGNATURE = 0x5A4D;
inline constexpr std::uint32_t IMAGE_NT_SIGNATURE = 0x00004550;
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B;
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x020B;

inline constexpr std::uint16_t IMAGE_FILE_DLL = 0x2000;

// Bit masks tested against a section header's Characteristics.
inline constexpr std::uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr std::uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr std::uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr std::uint32_t IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

// Indexes into DataDirectory. The gaps in the numbering are entries that have no constant here.
inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG = 10;

// "No data-directory entry" for a section.
inline constexpr std::uint32_t kNoDirectoryEntry = 0xFFFFFFFF;

}  // namespace sw
