// Small built images for the layout tests, and a from-scratch image made of
// sections created with CreateEmpty.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pe/model/pe_module.h"
#include "platform/byte_reader.h"
#include "tests/pe/image_builder.h"

namespace sw::test {

inline constexpr std::uint32_t kCode = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE;
inline constexpr std::uint32_t kData = IMAGE_SCN_CNT_INITIALIZED_DATA;
inline constexpr std::uint32_t kDiscardable = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_DISCARDABLE;

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 3);
    return v;
}

// A resource directory with no entries, then zero filler: enough for
// readers, and nothing the tree does not reach (such bytes would keep the
// section as it is and send the tree to the end).
inline std::vector<std::uint8_t> EmptyResourceTree(std::size_t size) { return std::vector<std::uint8_t>(size, 0); }

// The same, with the filler made of other data of the program's.
inline std::vector<std::uint8_t> ResourceTreeWithData(std::size_t size) {
    std::vector<std::uint8_t> v(size, 0);
    for (std::size_t i = 16; i < size; ++i) v[i] = static_cast<std::uint8_t>(0xA0 + i);
    return v;
}

// One base-relocation block with one HIGHLOW entry at page + offset.
inline std::vector<std::uint8_t> RelocationBlock(std::uint32_t page, std::uint16_t offset) {
    std::vector<std::uint8_t> v;
    AppendU32(v, page);
    AppendU32(v, 12);
    AppendU16(v, static_cast<std::uint16_t>(0x3000 | offset));
    AppendU16(v, 0);
    return v;
}

// A typical linker's image: .text, .rdata holding a debug directory, the
// resources, then .reloc and a discardable .debug whose data the debug
// directory addresses by file offset only (an entry that addresses data by
// RVA would keep its section in place). A comment block after the
// section table, COFF relocations and symbols after the section data, and an
// end comment.
struct TTypicalImage {
    TImageBuilder builder;
    static constexpr std::int32_t text = 0, rdata = 1, rsrc = 2, reloc = 3, debug = 4;
    static constexpr std::uint32_t debugEntry = 0x40;  // offset in .rdata

    TTypicalImage() {
        TImageBuilder& b = builder;
        b.addressOfEntryPoint = 0x1010;
        b.commentBlock = Pattern(0x30, 0xC0);
        b.AddSection({.name = ".text", .data = Pattern(0x300), .characteristics = kCode, .relocs = {{0x10, 0, 6}}});
        b.AddSection({.name = ".rdata", .data = Pattern(0x120, 7), .characteristics = kData});
        b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x250), .characteristics = kData});
        b.AddSection(
            {.name = ".reloc", .data = RelocationBlock(b.SectionRva(text), 0x10), .characteristics = kDiscardable});
        b.AddSection({.name = ".debug", .data = Pattern(0x90, 9), .characteristics = kDiscardable});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = rsrc, .size = 0x250});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = reloc, .size = 12});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_DEBUG, {.section = rdata, .offset = debugEntry, .size = 28});
        b.symbols = {{.name = "main", .value = 0x10, .sectionNumber = 1},
                     {.name = "a_rather_long_symbol", .value = 0x20, .sectionNumber = 2}};
        b.endComment = Pattern(0x80, 0x55);
        // The debug entry: type 2, 0x20 bytes at .debug + 0x10, by file offset.
        std::vector<std::uint8_t>& entry = b.sections[rdata].data;
        PutU32(&entry[debugEntry + 12], 2);
        PutU32(&entry[debugEntry + 16], 0x20);
        PutU32(&entry[debugEntry + 20], 0);
        PutU32(&entry[debugEntry + 24], b.Layout().sectionData[debug] + 0x10);
    }
};

// An image built in memory from sections made with CreateEmpty, as a tool
// would make a new one: nothing has a place until the layout gives it one.
class TScratchImage : public TPEModule {
public:
    explicit TScratchImage(std::uint32_t fileAlignment = 0x200, std::uint32_t sectionAlignment = 0x1000,
                           std::uint16_t characteristics = 0x0102) {
        fDOSHeader.e_magic = IMAGE_DOS_SIGNATURE;
        fCOFFHeader.Machine = 0x014C;
        fCOFFHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER32);
        fCOFFHeader.Characteristics = characteristics;
        IMAGE_OPTIONAL_HEADER32 oh{};
        oh.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
        oh.ImageBase = 0x00400000;
        oh.FileAlignment = fileAlignment;
        oh.SectionAlignment = sectionAlignment;
        oh.Subsystem = 2;
        oh.NumberOfRvaAndSizes = 16;
        fOptionalHeader.resize(sizeof oh);
        std::memcpy(fOptionalHeader.data(), &oh, sizeof oh);
    }

    TImageSection* Add(const std::string& name, std::uint32_t characteristics, std::size_t dataSize,
                       std::uint32_t directoryEntry = kNoDirectoryEntry) {
        TImageSection* s = AddSection(TImageSection::CreateEmpty(this, name, characteristics, directoryEntry));
        const auto data = Pattern(dataSize, static_cast<std::uint8_t>(name.size()));
        s->AddData(data.data(), static_cast<std::uint32_t>(data.size()));
        return s;
    }
    void SetStub(std::size_t size) { fDOSStub.Assign(Pattern(size, 0x0E)); }
    void SetCommentBlock(std::vector<std::uint8_t> bytes) {
        fCommentSize = static_cast<std::int32_t>(bytes.size());
        fCommentBlock = std::move(bytes);
    }
    void SetDirectory(std::uint32_t e, IMAGE_DATA_DIRECTORY d) { *GetDataDirectory(static_cast<std::int32_t>(e)) = d; }
    void SetEntryPoint(std::uint32_t rva) {
        PutU32(fOptionalHeader.data() + offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint), rva);
    }
};

// The headers of a model, as one block of bytes, to tell whether a failed
// layout left them as they were.
inline std::vector<std::uint8_t> HeaderSnapshot(const TPEModule& m) {
    std::vector<std::uint8_t> out;
    auto add = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    const IMAGE_DOS_HEADER dos = m.DOSHeader();
    const IMAGE_FILE_HEADER coff = m.COFFHeader();
    add(&dos, sizeof dos);
    add(&coff, sizeof coff);
    add(m.OptionalHeaderBytes().data(), m.OptionalHeaderBytes().size());
    for (std::int32_t i = 0; i < m.ImageSectionCount(); ++i) {
        const IMAGE_SECTION_HEADER h = m.GetImageSection(i)->SectionHeader();
        add(&h, sizeof h);
    }
    return out;
}

}  // namespace sw::test
