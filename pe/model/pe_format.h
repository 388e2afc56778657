// The plain facts of the PE32 format that more than one part of the image
// code needs: where the headers lie, the sizes of the records the image
// refers to, the fields of a debug directory entry, how a base-relocation
// table is walked, and the shared number helpers (rounding up, hexadecimal
// text). Rules of our own (where the layout puts things, what the check
// accepts) are not here: only what the format itself fixes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pe/model/pe_types.h"
#include "platform/byte_reader.h"
#include "platform/numbers.h"

namespace sw {

// ---- headers ----

inline constexpr std::uint64_t kDOSHeaderSize = sizeof(IMAGE_DOS_HEADER);
inline constexpr std::uint64_t kPESignatureSize = 4;
inline constexpr std::uint64_t kFileHeaderSize = sizeof(IMAGE_FILE_HEADER);
inline constexpr std::uint64_t kSectionHeaderSize = sizeof(IMAGE_SECTION_HEADER);
inline constexpr std::uint64_t kDataDirectorySize = sizeof(IMAGE_DATA_DIRECTORY);
// The optional header's fields before the data directories, and its field
// that counts the directories.
inline constexpr std::size_t kDataDirectoriesOffset = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
inline constexpr std::size_t kNumberOfRvaAndSizesOffset = offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes);
inline constexpr std::size_t kCheckSumOffset = offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum);
static_assert(kDataDirectoriesOffset == 96 && kNumberOfRvaAndSizesOffset == 92);

// A 64-bit (PE32+) optional header has no BaseOfData and widens ImageBase
// and the four stack and heap sizes: NumberOfRvaAndSizes and the data
// directories lie 16 bytes further on; CheckSum lies where it does in PE32.
inline constexpr std::size_t kPE32PlusFieldShift = 16;
// Offset in the optional header of the given magic of NumberOfRvaAndSizes,
// and of data-directory entry e.
constexpr std::uint64_t NumberOfRvaAndSizesOffset(std::uint16_t magic) {
    return kNumberOfRvaAndSizesOffset + (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? kPE32PlusFieldShift : 0);
}

// The PE signature and the COFF file header, which the optional header follows.
inline constexpr std::uint64_t kNTHeadersFixedSize = kPESignatureSize + kFileHeaderSize;

// File offset of the optional header of an image whose PE signature is at lfanew.
constexpr std::uint64_t OptionalHeaderOffset(std::uint64_t lfanew) { return lfanew + kNTHeadersFixedSize; }
// File offset of the section table.
constexpr std::uint64_t SectionTableOffset(std::uint64_t lfanew, std::uint64_t sizeOfOptionalHeader) {
    return OptionalHeaderOffset(lfanew) + sizeOfOptionalHeader;
}
// Offset in the optional header of data-directory entry e.
constexpr std::uint64_t DataDirectoryOffset(std::uint64_t e) { return kDataDirectoriesOffset + kDataDirectorySize * e; }
constexpr std::uint64_t DataDirectoryOffset(std::uint64_t e, std::uint16_t magic) {
    return NumberOfRvaAndSizesOffset(magic) + 4 + kDataDirectorySize * e;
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

// ---- base relocations ----

// A base-relocation block: page RVA and block size (8 bytes), then 16-bit
// entries whose high 4 bits are the type (0: padding) and low 12 bits the
// offset in the page.
inline constexpr std::uint64_t kBaseRelocationBlockHeader = 8;
inline constexpr std::uint64_t kBaseRelocationPage = 0x1000;

// Walks a base-relocation table. A block size below the block header ends
// the table (padding after the last block); a block cut short by the end of
// the table is read up to it. wantsBlock(page) says whether a block's entries
// matter; visit(rva) is called for each entry that is not padding, and ends
// the walk by returning true. Returns whether visit ended it.
template <class TWantsBlock, class TVisit>
bool WalkBaseRelocations(std::span<const std::uint8_t> table, TWantsBlock&& wantsBlock, TVisit&& visit) {
    const TByteReader relocs(table, "base relocation table");
    for (std::uint64_t pos = 0; pos + kBaseRelocationBlockHeader <= relocs.Size();) {
        const std::uint32_t page = relocs.U32(pos, "A base relocation block");
        const std::uint32_t blockSize = relocs.U32(pos + 4, "A base relocation block");
        if (blockSize < kBaseRelocationBlockHeader) break;
        const std::uint64_t blockEnd = std::min<std::uint64_t>(pos + blockSize, relocs.Size());
        if (wantsBlock(page)) {
            for (std::uint64_t at = pos + kBaseRelocationBlockHeader; at + 2 <= blockEnd; at += 2) {
                const std::uint16_t entry = relocs.U16(at, "A base relocation");
                if ((entry >> 12) != 0 && visit(std::uint64_t{page} + (entry & 0x0FFFu))) return true;
            }
        }
        pos += blockSize;
    }
    return false;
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
