// Builds small PE32 images in memory for tests: DOS header and stub, COFF
// header, optional header with any number of data directories, a section
// table, a comment block after it, section data (with uninitialized tails and
// any 8-byte names), relocation records, a COFF symbol table with auxiliary
// records, a string table and bytes after everything else.
//
// Fill in a TImageBuilder and call Build(). Layout() reports where each piece
// landed so a test can patch single fields afterwards (PutU16/PutU32 of
// platform/byte_reader.h) to make an image malformed in one precise way.
//
// Default layout, in file order:
//   0       DOS header ("MZ", _lfanew = 64 + dosStub.size())
//   64      dosStub
//   lfanew  "PE\0\0", COFF header, optional header (96 + 8 * directories.size()
//           bytes unless sizeOfOptionalHeader says otherwise), section table
//           commentBlock, then zero bytes up to the next fileAlignment boundary
//           (when alignHeaders)
//           the data of every section that has data, in table order, each
//           padded with zero bytes to fileAlignment (when alignRawData)
//           the relocation records of each section, in table order
//           symbol table, string table
//           endComment
// Virtual addresses run from the first sectionAlignment boundary after the
// headers, each section starting at the next boundary after the previous one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe/model/pe_types.h"

namespace sw::test {

struct TSectionDef {
    // The name field: up to 8 bytes, filled with zero bytes; longer names are
    // cut to 8 bytes ("/4"-style names are written as given).
    std::string name{};
    // Initialized bytes written in the file.
    std::vector<std::uint8_t> data{};
    // Bytes in memory beyond the data (VirtualSize = data + uninitialized,
    // unless virtualSize is set).
    std::uint32_t uninitialized = 0;
    std::uint32_t characteristics = IMAGE_SCN_CNT_INITIALIZED_DATA;
    std::vector<TSectionReloc> relocs{};
    // Header values written instead of the computed ones. rawPointer and
    // rawSize change only the header: the data is still written at its place.
    std::optional<std::uint32_t> virtualSize{};
    std::optional<std::uint32_t> virtualAddress{};
    std::optional<std::uint32_t> rawSize{};
    std::optional<std::uint32_t> rawPointer{};
};

struct TSymbolDef {
    // Names longer than 8 bytes go to the string table.
    std::string name{};
    std::uint32_t value = 0;
    std::uint16_t sectionNumber = 0;
    std::uint16_t type = 0;
    std::uint8_t storageClass = 2;  // external
    // Auxiliary records written after this one (zero bytes).
    std::uint8_t auxCount = 0;
};

// A data-directory entry. With section >= 0 the RVA is that section's
// VirtualAddress + offset; otherwise it is rva.
struct TDirectoryDef {
    std::int32_t section = -1;
    std::uint32_t offset = 0;
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// Where the pieces of a built image lie (file offsets unless named RVA).
struct TImageLayout {
    std::uint32_t lfanew = 0;
    std::uint32_t coffHeader = 0;      // lfanew + 4
    std::uint32_t optionalHeader = 0;  // lfanew + 24
    std::uint32_t sectionTable = 0;
    std::uint32_t commentBlock = 0;          // end of the section table
    std::uint32_t firstSectionData = 0;      // end of the headers
    std::vector<std::uint32_t> sectionData;  // 0 for a section without data
    std::vector<std::uint32_t> sectionRva;
    std::vector<std::uint32_t> sectionRelocs;  // 0 for a section without relocations
    std::uint32_t endOfSectionData = 0;
    std::uint32_t symbolTable = 0;  // 0 when there is none
    std::uint32_t stringTable = 0;  // 0 when there is none
    std::uint32_t endComment = 0;
    std::uint32_t fileSize = 0;
};

class TImageBuilder {
public:
    TImageBuilder();

    // ---- DOS part ----
    std::vector<std::uint8_t> dosStub;

    // ---- COFF header ----
    std::uint16_t machine = 0x014C;
    std::uint32_t timeDateStamp = 0;
    std::uint16_t characteristics = 0x0102;  // executable, 32-bit
    // SizeOfOptionalHeader written instead of 96 + 8 * directories.size();
    // the optional header bytes are cut or zero-extended to it.
    std::optional<std::uint16_t> sizeOfOptionalHeader;

    // ---- optional header ----
    std::uint16_t magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    std::uint32_t imageBase = 0x00400000;
    std::uint32_t sectionAlignment = 0x1000;
    std::uint32_t fileAlignment = 0x200;
    std::uint32_t addressOfEntryPoint = 0;
    std::uint16_t subsystem = 3;
    std::uint32_t checkSum = 0;
    // NumberOfRvaAndSizes is directories.size() (16 by default, all empty).
    std::vector<TDirectoryDef> directories;
    // NumberOfRvaAndSizes written instead of directories.size().
    std::optional<std::uint32_t> numberOfRvaAndSizes;

    // ---- sections and what follows the section table ----
    std::vector<TSectionDef> sections;
    std::vector<std::uint8_t> commentBlock;
    bool alignHeaders = true;
    bool alignRawData = true;

    // ---- COFF symbols and strings ----
    std::vector<TSymbolDef> symbols;
    // Strings appended to the string table after the long symbol names.
    std::vector<std::string> extraStrings;
    // Write a symbol table pointer (and a string table) even with no symbols
    // and no strings: the string table is then its 4-byte length alone.
    bool forceSymbolTable = false;

    // ---- after everything ----
    std::vector<std::uint8_t> endComment;

    // Adds a section and returns its index.
    std::int32_t AddSection(TSectionDef def);
    // Sets directory entry index (growing the directory list if needed).
    void SetDirectory(std::uint32_t index, TDirectoryDef def);
    // The RVA section index will get (from the sections as they are now).
    std::uint32_t SectionRva(std::int32_t index) const;
    // Offset of a string in the string table (counted from its length field)
    // as it will be written; long symbol names come first, then extraStrings.
    std::uint32_t StringOffset(const std::string& s) const;

    std::vector<std::uint8_t> Build() const;
    TImageLayout Layout() const;

private:
    std::vector<std::uint8_t> BuildWithLayout(TImageLayout& layout) const;
    std::vector<std::string> StringTableStrings() const;
    std::uint32_t HeadersEnd() const;
};

// Writes bytes to a file (for tests that load from disk); fails the process
// with a message when it cannot.
void WriteBytesToFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Reads a whole file, e.g. a fixture; empty when it cannot be read.
std::vector<std::uint8_t> ReadBytesFromFile(const std::string& path);

}  // namespace sw::test
