// An independent, minimal reader of PE32 images for checking what the writer
// produced: the headers, each section as the system's loader maps it, and the
// bytes after the last section. It shares no code with the library and reads
// untrusted bytes without ever leaving them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace swfuzz {

struct TViewSection {
    std::string Name;  // the 8 raw bytes
    // The name as the COFF string table spells out a name "/N", or the raw
    // name up to its first zero byte.
    std::string LongName;
    std::uint32_t VirtualSize = 0;
    std::uint32_t VirtualAddress = 0;
    std::uint32_t SizeOfRawData = 0;
    std::uint32_t PointerToRawData = 0;
    std::uint32_t Characteristics = 0;
    // The size the loader gives the section: VirtualSize, or SizeOfRawData
    // when VirtualSize is 0.
    std::uint32_t MappedSize() const { return VirtualSize != 0 ? VirtualSize : SizeOfRawData; }
    // The section's bytes as mapped: its raw data up to the virtual size,
    // without the trailing zeros that the mapping adds anyway.
    std::vector<std::uint8_t> Mapped;
    // How many bytes of its own the file holds for it: its raw data up to the
    // virtual size (all of it when that is 0), the trailing zeros included.
    std::uint64_t Stored = 0;
};

struct TImageView {
    std::size_t FileSize = 0;
    std::uint32_t PEOffset = 0;
    std::uint64_t SectionTableEnd = 0;
    // Bytes 0 .. end of the COFF file header, PointerToSymbolTable zeroed
    // (a file offset, which moves when the sections grow).
    std::vector<std::uint8_t> Front;
    std::vector<std::uint8_t> OptionalHeader;
    std::vector<TViewSection> Sections;
    // From the end of the section table to the end of the headers: the
    // smallest of SizeOfHeaders, the first section data and the file size.
    std::vector<std::uint8_t> HeaderTail;
    // The file after the last byte of section data.
    std::vector<std::uint8_t> Trailer;

    std::uint32_t Optional32(std::size_t offset) const;
    std::uint32_t SizeOfImage() const { return Optional32(56); }
    std::uint32_t SizeOfHeaders() const { return Optional32(60); }
    // Whether SizeOfHeaders falls short of the section table or reaches into
    // a section's addresses or file data; a rewrite may then correct it.
    bool HeadersSizeIrregular() const;
    std::uint32_t CheckSum() const { return Optional32(64); }
    // Whether the optional header is that of a PE32+ image.
    bool Plus() const;
    // The COFF header's Machine.
    unsigned Machine() const;
    std::uint32_t DirectoryCount() const;
    std::uint32_t DirectoryRva(std::uint32_t index) const;
    std::uint32_t DirectorySize(std::uint32_t index) const;
    // The index of the section that holds the resource directory's RVA, or -1.
    int ResourceSection() const;
};

// None when the bytes are not a PE32 image whose headers lie in the file.
std::optional<TImageView> ReadImageView(const std::uint8_t* data, std::size_t size);

// What differs between two images outside the resource section, in the
// image as loaded. Allowed to differ: the checksum, the size and base fields
// that follow from the sections, the resource directory's size, the certificate
// table's file position, a SizeOfHeaders that did not fit the headers, a
// program's missing entry point set to its first code section; a new
// address for a section after the resource section that nothing but updated
// references points into and no dynamic relocation of the load configuration
// patches (the base relocations; a discardable section without code that no
// directory or debug entry, base relocation or relocated address points into,
// and in an image without such evidence a debug section), with the directory
// entries into it following it; the data and file pointers of debug directory
// entries. Everything else must be equal: headers, every other section's
// place, size, flags and mapped bytes, the bytes after the section table and
// the data after the last section. Also checks that the rewritten resource
// section does not run into the next section or past the image (when it did
// not before), and that the old one, which it replaced whole, began with its
// directory and held no non-zero byte that its tree did not reach and no page
// that dynamic relocations patch. When the rewritten image has one section
// more and its resource directory lies in it, the tree went into a section
// added after the last one: then no section may move, the old resource
// section maps to the same bytes too, and the new one must follow every other
// section in memory and in the file, be initialized readable data inside the
// image, and hold the directory; its header takes the room of zero bytes
// after the section table. Empty when the images agree.
std::string DifferencesOutsideResources(const TImageView& before, const TImageView& after);

// The PE checksum of an image, computed here without the library.
std::uint32_t ImageChecksum(const std::uint8_t* data, std::size_t size, std::size_t checkSumOffset);

}  // namespace swfuzz
