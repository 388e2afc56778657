/*
 * Assembles a PE image byte by byte from the section, directory, symbol and string definitions
 * held in a TImageBuilder, and records in a TImageLayout where each part landed. HeadersEnd and
 * SectionRva work out positions from the definitions alone, so tests can ask for an RVA before
 * building. BuildWithLayout first plans every file offset, then writes the DOS header and stub,
 * signature, COFF and optional headers, section table, comment block, section data, COFF
 * relocations, symbol and string tables and end comment in that order, and aborts if the byte
 * count disagrees with the plan. StringTableStrings and StringOffset walk the same list, so long
 * symbol names point at their own strings.
 */
#include "tests/pe/image_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/byte_reader.h"

namespace sw::test {

namespace {

// Rounds up to a multiple of alignment, e.g. (0x1234, 0x1000) gives 0x2000; an alignment of 0
// leaves the value unchanged, and values within alignment of 2^32 wrap.
std::uint32_t AlignUp(std::uint32_t value, std::uint32_t alignment) {
    if (alignment == 0) return value;
    return (value + alignment - 1) / alignment * alignment;
}

// An explicit virtualSize wins; otherwise the size is the raw data plus the uninitialized tail
// that has no file bytes.
std::uint32_t VirtualSizeOf(const TSectionDef& s) {
    return s.virtualSize ? *s.virtualSize : static_cast<std::uint32_t>(s.data.size()) + s.uninitialized;
}

std::uint32_t U32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Only grows the buffer; if it is already past size nothing is cut.
void PadTo(std::vector<std::uint8_t>& out, std::size_t size) {
    if (out.size() < size) out.resize(size, 0);
}

}  // namespace

// Starts with 16 empty data-directory entries, which sets the default optional-header size to 96 +
// 16 * 8 = 224.
TImageBuilder::TImageBuilder() : directories(16) {}

// The returned index is what SectionRva, SetDirectory's section field and tests' sections[...] use
// to refer to the section.
std::int32_t TImageBuilder::AddSection(TSectionDef def) {
    sections.push_back(std::move(def));
    return static_cast<std::int32_t>(sections.size() - 1);
}

// An index past the end grows the list, which also raises the default NumberOfRvaAndSizes and the
// optional-header size.
void TImageBuilder::SetDirectory(std::uint32_t index, TDirectoryDef def) {
    if (directories.size() <= index) directories.resize(index + 1);
    directories[index] = def;
}

// 64-byte DOS header plus stub, 24 bytes of signature and COFF header, the optional header, 40
// bytes per section header and the comment block; e.g. no stub, 16 directories and 3 sections give
// 64 + 24 + 224 + 120 = 0x1B0, aligned to 0x200 with a FileAlignment of 0x200.
std::uint32_t TImageBuilder::HeadersEnd() const {
    const std::uint32_t optSize = sizeOfOptionalHeader ? *sizeOfOptionalHeader : U32(96 + 8 * directories.size());
    const std::uint32_t lfanew = U32(64 + dosStub.size());
    const std::uint32_t end = lfanew + 24 + optSize + U32(40 * sections.size()) + U32(commentBlock.size());
    return alignHeaders ? AlignUp(end, fileAlignment) : end;
}

std::uint32_t TImageBuilder::SectionRva(std::int32_t index) const {
    // The max with 1 keeps the first section off RVA 0 even with empty headers; with headers
    // ending at 0x200 and a SectionAlignment of 0x1000 it starts at 0x1000.
    std::uint32_t va = AlignUp(std::max<std::uint32_t>(HeadersEnd(), 1), sectionAlignment);
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(sections.size()); ++i) {
        const TSectionDef& s = sections[static_cast<std::size_t>(i)];
        // A fixed virtualAddress is taken as is, and the sections after it continue from its end,
        // not from the running address.
        const std::uint32_t rva = s.virtualAddress ? *s.virtualAddress : va;
        if (i == index) return rva;
        // A section of size 0 still takes one alignment unit, so two sections never share an RVA.
        va = AlignUp(rva + std::max<std::uint32_t>(VirtualSizeOf(s), 1), sectionAlignment);
    }
    // An index at or past the section count returns the end of the last section, which
    // BuildWithLayout writes as SizeOfImage.
    return va;
}

// Names longer than 8 bytes come first in symbol order, then extraStrings; duplicates stay in the
// list.
std::vector<std::string> TImageBuilder::StringTableStrings() const {
    std::vector<std::string> strings;
    for (const TSymbolDef& sym : symbols) {
        if (sym.name.size() > 8) strings.push_back(sym.name);
    }
    strings.insert(strings.end(), extraStrings.begin(), extraStrings.end());
    return strings;
}

// Offsets count from the 4-byte length field at the table's start; the first equal string wins,
// and a name not in the list aborts the build.
std::uint32_t TImageBuilder::StringOffset(const std::string& s) const {
    std::uint32_t offset = 4;
    for (const std::string& t : StringTableStrings()) {
        if (t == s) return offset;
        offset += U32(t.size() + 1);
    }
    std::fprintf(stderr, "image builder: string \"%s\" is not in the string table\n", s.c_str());
    std::abort();
}

// Builds the whole image only for its offsets and drops the bytes.
TImageLayout TImageBuilder::Layout() const {
    TImageLayout layout;
    BuildWithLayout(layout);
    return layout;
}

std::vector<std::uint8_t> TImageBuilder::Build() const {
    TImageLayout layout;
    return BuildWithLayout(layout);
}

std::vector<std::uint8_t> TImageBuilder::BuildWithLayout(TImageLayout& layout) const {
    layout = TImageLayout{};
    const std::size_t n = sections.size();
    std::vector<std::uint8_t> out;

    // DOS header and stub.
    layout.lfanew = U32(64 + dosStub.size());
    // e_magic at offset 0 and e_lfanew at 0x3C point the loader at the PE signature right after
    // the stub.
    out.resize(64, 0);
    PutU16(&out[0], IMAGE_DOS_SIGNATURE);
    PutU32(&out[60], layout.lfanew);
    out.insert(out.end(), dosStub.begin(), dosStub.end());

    // Where everything goes.
    const std::uint32_t headersEnd = HeadersEnd();
    layout.coffHeader = layout.lfanew + 4;
    layout.optionalHeader = layout.lfanew + 24;
    // The same size rule as HeadersEnd, so the section table lands where the headers were sized
    // for it.
    const std::uint32_t optSize = sizeOfOptionalHeader ? *sizeOfOptionalHeader : U32(96 + 8 * directories.size());
    layout.sectionTable = layout.optionalHeader + optSize;
    layout.commentBlock = layout.sectionTable + U32(40 * n);
    layout.firstSectionData = headersEnd;

    std::uint32_t offset = headersEnd;
    std::vector<std::uint32_t> rawSizes(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        layout.sectionRva.push_back(SectionRva(static_cast<std::int32_t>(i)));
        const TSectionDef& s = sections[i];
        // A section without data gets PointerToRawData 0 and takes no file bytes.
        if (s.data.empty()) {
            layout.sectionData.push_back(0);
            continue;
        }
        layout.sectionData.push_back(offset);
        // With alignRawData off, the raw size is the exact data size and the next section follows
        // without padding.
        rawSizes[i] = alignRawData ? AlignUp(U32(s.data.size()), fileAlignment) : U32(s.data.size());
        offset += rawSizes[i];
    }
    layout.endOfSectionData = offset;
    // COFF relocation records follow all section data, 10 bytes each, in section order.
    for (std::size_t i = 0; i < n; ++i) {
        if (sections[i].relocs.empty()) {
            layout.sectionRelocs.push_back(0);
            continue;
        }
        layout.sectionRelocs.push_back(offset);
        offset += U32(10 * sections[i].relocs.size());
    }
    const std::vector<std::string> strings = StringTableStrings();
    // A string table always follows the symbol table, even if empty, since it carries its own
    // 4-byte length.
    const bool hasSymbolTable = forceSymbolTable || !symbols.empty() || !strings.empty();
    std::uint32_t rawSymbolCount = 0;
    // Each auxiliary record is one more 18-byte slot, counted in NumberOfSymbols.
    for (const TSymbolDef& sym : symbols) rawSymbolCount += 1u + sym.auxCount;
    if (hasSymbolTable) {
        layout.symbolTable = offset;
        offset += 18 * rawSymbolCount;
        layout.stringTable = offset;
        std::uint32_t length = 4;
        for (const std::string& s : strings) length += U32(s.size() + 1);
        offset += length;
    }
    // The end comment is appended after the tables and counts toward fileSize, which the final
    // check compares against.
    layout.endComment = offset;
    layout.fileSize = offset + U32(endComment.size());

    // Signature and COFF header.
    const std::uint8_t signature[4] = {'P', 'E', 0, 0};
    out.insert(out.end(), signature, signature + 4);
    std::vector<std::uint8_t> coff(20, 0);
    PutU16(&coff[0], machine);
    PutU16(&coff[2], static_cast<std::uint16_t>(n));
    PutU32(&coff[4], timeDateStamp);
    PutU32(&coff[8], layout.symbolTable);
    PutU32(&coff[12], rawSymbolCount);
    PutU16(&coff[16], static_cast<std::uint16_t>(optSize));
    PutU16(&coff[18], characteristics);
    out.insert(out.end(), coff.begin(), coff.end());

    // Optional header.
    std::vector<std::uint8_t> opt(std::max<std::size_t>(96 + 8 * directories.size(), 224), 0);
    std::uint32_t sizeOfCode = 0, sizeOfIData = 0, sizeOfUData = 0, baseOfCode = 0, baseOfData = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = sections[i].characteristics;
        // SizeOfCode and SizeOfInitializedData add raw sizes; the base fields take the RVA of the
        // first matching section, which is never 0 by SectionRva.
        if (c & IMAGE_SCN_CNT_CODE) {
            sizeOfCode += rawSizes[i];
            if (baseOfCode == 0) baseOfCode = layout.sectionRva[i];
        }
        if (c & IMAGE_SCN_CNT_INITIALIZED_DATA) {
            sizeOfIData += rawSizes[i];
            if (baseOfData == 0) baseOfData = layout.sectionRva[i];
        }
        // Uninitialized data has no raw bytes, so its virtual size rounded to FileAlignment is
        // counted instead.
        if (c & IMAGE_SCN_CNT_UNINITIALIZED_DATA) sizeOfUData += AlignUp(VirtualSizeOf(sections[i]), fileAlignment);
    }
    PutU16(&opt[0], magic);
    opt[2] = 2;  // linker version
    PutU32(&opt[4], sizeOfCode);
    PutU32(&opt[8], sizeOfIData);
    PutU32(&opt[12], sizeOfUData);
    PutU32(&opt[16], addressOfEntryPoint);
    PutU32(&opt[20], baseOfCode);
    PutU32(&opt[24], baseOfData);
    PutU32(&opt[28], imageBase);
    PutU32(&opt[32], sectionAlignment);
    PutU32(&opt[36], fileAlignment);
    PutU16(&opt[40], 4);  // operating system version
    PutU16(&opt[48], 4);  // subsystem version
    // The end of the last section, as returned for an index one past the last.
    PutU32(&opt[56], SectionRva(static_cast<std::int32_t>(n)));
    PutU32(&opt[60], headersEnd);
    PutU32(&opt[64], checkSum);
    PutU16(&opt[68], subsystem);
    PutU32(&opt[72], 0x00200000);  // stack reserve
    PutU32(&opt[76], 0x00001000);  // stack commit
    PutU32(&opt[80], 0x00100000);  // heap reserve
    PutU32(&opt[84], 0x00001000);  // heap commit
    // An override lets the stated entry count differ from the entries actually written.
    PutU32(&opt[92], numberOfRvaAndSizes ? *numberOfRvaAndSizes : U32(directories.size()));
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const TDirectoryDef& d = directories[i];
        // A directory tied to a section follows that section's RVA plus offset; otherwise its
        // fixed rva is used.
        const std::uint32_t rva = d.section >= 0 ? SectionRva(d.section) + d.offset : d.rva;
        PutU32(&opt[96 + 8 * i], rva);
        PutU32(&opt[100 + 8 * i], d.size);
    }
    // A sizeOfOptionalHeader smaller than the buffer drops the trailing directory entries from the
    // file.
    opt.resize(optSize, 0);
    out.insert(out.end(), opt.begin(), opt.end());

    // Section table.
    for (std::size_t i = 0; i < n; ++i) {
        const TSectionDef& s = sections[i];
        std::uint8_t h[40] = {};
        // Names are cut at 8 bytes; shorter ones stay zero-padded by h's initializer.
        std::memcpy(h, s.name.data(), std::min<std::size_t>(s.name.size(), 8));
        PutU32(h + 8, VirtualSizeOf(s));
        PutU32(h + 12, layout.sectionRva[i]);
        // rawSize and rawPointer overrides change only the header; the bytes are still written at
        // the planned offset.
        PutU32(h + 16, s.rawSize ? *s.rawSize : rawSizes[i]);
        PutU32(h + 20, s.rawPointer ? *s.rawPointer : layout.sectionData[i]);
        // PointerToRelocations is 0 for a section without relocations, as planned above.
        PutU32(h + 24, layout.sectionRelocs[i]);
        PutU16(h + 32, static_cast<std::uint16_t>(s.relocs.size()));
        PutU32(h + 36, s.characteristics);
        out.insert(out.end(), h, h + 40);
    }

    // Comment block and header filler.
    out.insert(out.end(), commentBlock.begin(), commentBlock.end());
    // Fills the space between the comment block and the aligned headers end with zeros.
    PadTo(out, headersEnd);

    // Section data.
    for (std::size_t i = 0; i < n; ++i) {
        if (sections[i].data.empty()) continue;
        out.insert(out.end(), sections[i].data.begin(), sections[i].data.end());
        // Pads each section to its planned raw size, so the next one starts at its planned offset.
        PadTo(out, layout.sectionData[i] + rawSizes[i]);
    }

    // Relocations.
    for (const TSectionDef& s : sections) {
        for (const TSectionReloc& r : s.relocs) {
            std::uint8_t rec[10];
            PutU32(rec, r.virtualAddress);
            PutU32(rec + 4, r.symbolTableIndex);
            PutU16(rec + 8, r._type);
            out.insert(out.end(), rec, rec + 10);
        }
    }

    // Symbol and string tables.
    if (hasSymbolTable) {
        for (const TSymbolDef& sym : symbols) {
            std::uint8_t rec[18] = {};
            if (sym.name.size() > 8) {
                // A long name is stored as four zero bytes followed by its string-table offset.
                PutU32(rec + 4, StringOffset(sym.name));
            } else {
                std::memcpy(rec, sym.name.data(), sym.name.size());
            }
            PutU32(rec + 8, sym.value);
            PutU16(rec + 12, sym.sectionNumber);
            PutU16(rec + 14, sym.type);
            rec[16] = sym.storageClass;
            rec[17] = sym.auxCount;
            out.insert(out.end(), rec, rec + 18);
            // Auxiliary records are written as zeros.
            out.resize(out.size() + 18u * sym.auxCount, 0);
        }
        const std::size_t lengthAt = out.size();
        out.resize(out.size() + 4, 0);
        for (const std::string& s : strings) {
            out.insert(out.end(), s.begin(), s.end());
            out.push_back(0);
        }
        // The stored length counts its own 4 bytes, so an empty table holds 4.
        PutU32(&out[lengthAt], U32(out.size() - lengthAt));
    }

    out.insert(out.end(), endComment.begin(), endComment.end());
    // Any disagreement between the planned offsets and the bytes written stops the program rather
    // than returning an image whose layout is wrong.
    if (out.size() != layout.fileSize) {
        std::fprintf(stderr, "image builder: layout mismatch (%zu bytes, expected %u)\n", out.size(), layout.fileSize);
        std::abort();
    }
    return out;
}

// Truncates any existing file; the stream state is checked after close, so a failed flush also
// aborts.
void WriteBytesToFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) {
        std::fprintf(stderr, "image builder: cannot write %s\n", path.c_str());
        std::abort();
    }
}

std::vector<std::uint8_t> ReadBytesFromFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, the same as an empty file.
    if (!f) return {};
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace sw::test
