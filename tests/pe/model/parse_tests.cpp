// Reading images into the model: headers, stub, sections, comment blocks,
// symbols and strings, shown on small built images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pe/model/pe_module.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/unicode.h"
#include "tests/pe/image_builder.h"

namespace sw {
namespace {

using test::TImageBuilder;
using test::TSectionDef;
using test::TSymbolDef;

// Returns n bytes counting up from first and wrapping past 0xFF, so Bytes(3, 0xFE) is FE FF 00.
// Different starting values let a test tell whose bytes it is seeing.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

// Copies n bytes starting at offset from. The caller keeps from + n within v.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

void Parse(TPEModule& m, const std::vector<std::uint8_t>& image) { m.ParseImage(image.data(), image.size()); }

template <class F>
void ExpectPEError(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const EPEException& e) {
        EXPECT_EQ(e.Message(), message);
    }
}

TEST(ParseImage, ReadsHeadersStubAndSections) {
    TImageBuilder b;
    b.dosStub = Bytes(16, 0x40);
    b.timeDateStamp = 0x12345678;
    b.AddSection({.name = ".text", .data = Bytes(0x30), .characteristics = IMAGE_SCN_CNT_CODE});
    b.AddSection({.name = ".bss", .uninitialized = 0x80, .characteristics = IMAGE_SCN_CNT_UNINITIALIZED_DATA});
    const auto image = b.Build();
    const auto layout = b.Layout();

    TPEModule m;
    Parse(m, image);
    const IMAGE_DOS_HEADER dos = m.DOSHeader();
    // 64 bytes for the DOS header plus the 16-byte stub.
    EXPECT_EQ(dos._lfanew, 80);
    // The DOS header is kept byte for byte, not rebuilt from its fields.
    EXPECT_EQ(std::memcmp(&dos, image.data(), 64), 0);
    EXPECT_EQ(m.DOSStub().Bytes(), b.dosStub);
    EXPECT_EQ(m.COFFHeader().NumberOfSections, 2);
    EXPECT_EQ(m.COFFHeader().TimeDateStamp, 0x12345678u);
    // 224 bytes: 96 fixed bytes plus 8 for each of the 16 default directories.
    EXPECT_EQ(m.OptionalHeaderBytes(), Slice(image, layout.optionalHeader, 224));
    ASSERT_EQ(m.ImageSectionCount(), 2);
    const TImageSection* text = m.GetImageSection(0);
    EXPECT_EQ(text->SectionName(), ".text");
    EXPECT_EQ(text->Parent(), &m);
    EXPECT_EQ(text->RawData().Bytes(), Bytes(0x30));
    // A section read from a file belongs to no directory entry.
    EXPECT_EQ(text->DirectoryEntry(), kNoDirectoryEntry);
    EXPECT_EQ(std::memcmp(&text->SectionHeader(), image.data() + layout.sectionTable, 40), 0);
    // .bss has no bytes in the file, so all 0x80 bytes are its uninitialized tail.
    EXPECT_EQ(m.GetImageSection(1)->RawData().ByteSize(), 0u);
    EXPECT_EQ(m.GetImageSection(1)->UninitializedDataSize(), 0x80);
    EXPECT_EQ(m.SymbolCount(), 0);
    EXPECT_EQ(m.StringTableCount(), 0);
}

TEST(ParseImage, StubRunsFrom64ToLfanew) {
    // The stub is whatever lies between offset 64 and _lfanew, so an empty stub puts _lfanew at
    // 64. With 0x1C0 bytes, _lfanew moves to 0x200, the headers end at 0x318, and the section data
    // moves to 0x400.
    for (std::size_t stub : {0u, 1u, 64u, 0x1C0u}) {
        SCOPED_TRACE(stub);
        TImageBuilder b;
        b.dosStub = Bytes(stub, 7);
        b.AddSection({.name = ".data", .data = Bytes(4)});
        TPEModule m;
        Parse(m, b.Build());
        EXPECT_EQ(m.DOSStub().Bytes(), b.dosStub);
        EXPECT_EQ(m.GetImageSection(0)->RawData().Bytes(), Bytes(4));
    }
}

// How VirtualSize and SizeOfRawData decide the raw data and the tail.
TEST(ParseImage, SectionSizesDecideRawDataAndUninitializedTail) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> virtualSize;
        std::uint32_t uninitialized;
        std::size_t dataSize;
        std::uint32_t expectVirtualSize;
        std::size_t expectRaw;
        std::int32_t expectTail;
    };
    // .s's 0x30 bytes are padded to a SizeOfRawData of 0x200. So VirtualSize 0 is read as 0x200,
    // and 0x10 keeps only 0x10 raw bytes. A 0x1000 tail after 0x200 bytes gives VirtualSize
    // 0x1200. The tail is what VirtualSize adds beyond the raw bytes held.
    const Case cases[] = {
        {"VirtualSize 0 takes SizeOfRawData", 0, 0, 0x30, 0x200, 0x200, 0},
        {"raw larger than virtual is cut", 0x10, 0, 0x30, 0x10, 0x10, 0},
        {"virtual equal to raw", 0x200, 0, 0x30, 0x200, 0x200, 0},
        {"data with an uninitialized tail", std::nullopt, 0x1000, 0x200, 0x1200, 0x200, 0x1000},
        {"no file data at all", std::nullopt, 0x80, 0, 0x80, 0, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b;
        b.AddSection(
            {.name = ".s", .data = Bytes(c.dataSize), .uninitialized = c.uninitialized, .virtualSize = c.virtualSize});
        TPEModule m;
        Parse(m, b.Build());
        const TImageSection* s = m.GetImageSection(0);
        EXPECT_EQ(s->SectionHeader().VirtualSize, c.expectVirtualSize);
        EXPECT_EQ(s->RawData().ByteSize(), c.expectRaw);
        EXPECT_EQ(s->UninitializedDataSize(), c.expectTail);
        // The first bytes are the section's own, the rest file filler.
        const auto keep = std::min(c.expectRaw, c.dataSize);
        EXPECT_EQ(Slice(s->RawData().Bytes(), 0, keep), Slice(Bytes(c.dataSize), 0, keep));
    }
}

TEST(ParseImage, SectionNamesStopAtTheFirstZeroOrAfterEightBytes) {
    TImageBuilder b;
    // Eight bytes with no zero fill the name field whole, an embedded zero ends the name, and an
    // empty name is all zero bytes.
    b.AddSection({.name = "ABCDEFGH", .data = Bytes(1)});
    b.AddSection({.name = std::string("ab\0cd", 5), .data = Bytes(1)});
    b.AddSection({.name = "", .data = Bytes(1)});
    TPEModule m;
    Parse(m, b.Build());
    EXPECT_EQ(m.GetImageSection(0)->SectionName(), "ABCDEFGH");
    EXPECT_EQ(m.GetImageSection(1)->SectionName(), "ab");
    EXPECT_EQ(m.GetImageSection(2)->SectionName(), "");
}

TEST(ParseImage, CommentBlockHoldsTheBytesBeforeTheFirstSectionData) {
    {
        TImageBuilder b;  // section data right after the section table
        // Without header alignment the data follows the table at once, leaving no comment bytes.
        b.alignHeaders = false;
        b.AddSection({.name = ".a", .data = Bytes(8)});
        TPEModule m;
        Parse(m, b.Build());
        EXPECT_EQ(m.CommentSize(), 0);
        EXPECT_TRUE(m.CommentBlock().empty());
    }
    {
        TImageBuilder b;  // comment bytes, then filler to the file alignment
        b.commentBlock = Bytes(12, 0xA0);
        b.AddSection({.name = ".a", .data = Bytes(8)});
        b.AddSection({.name = ".b", .uninitialized = 16});  // no file data: not a candidate
        const auto image = b.Build();
        const auto layout = b.Layout();
        TPEModule m;
        Parse(m, image);
        // Two entries end the table at 0x188, so the block is 0x200 − 0x188 = 0x78 bytes: the 12
        // comment bytes and the filler after them.
        const std::size_t expected = layout.firstSectionData - layout.commentBlock;
        EXPECT_EQ(layout.firstSectionData, 0x200u);
        EXPECT_EQ(m.CommentSize(), static_cast<std::int32_t>(expected));
        EXPECT_EQ(m.CommentBlock(), Slice(image, layout.commentBlock, expected));
        EXPECT_EQ(Slice(m.CommentBlock(), 0, 12), b.commentBlock);
    }
}

TEST(ParseImage, EndCommentStartsAfterTheLastSectionDataAnySectionHas) {
    struct Case {
        const char* what;
        std::vector<TSectionDef> sections;
    };
    const Case cases[] = {
        {"last section has data", {{.name = ".a", .data = Bytes(8)}, {.name = ".b", .data = Bytes(0x300)}}},
        {"last section has none", {{.name = ".a", .data = Bytes(8)}, {.name = ".bss", .uninitialized = 64}}},
        {"no sections", {}},
        {"no section has data", {{.name = ".bss", .uninitialized = 64}}},
        {"no end comment", {{.name = ".a", .data = Bytes(8)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b;
        b.commentBlock = Bytes(5);
        b.sections = c.sections;
        // Every case but the last adds 40 end-comment bytes.
        if (std::string(c.what) != "no end comment") b.endComment = Bytes(40, 0x60);
        const auto image = b.Build();
        const auto layout = b.Layout();
        TPEModule m;
        Parse(m, image);
        // Without section data the bytes after the section table are all end comment.
        const std::size_t start =
            layout.endOfSectionData > layout.firstSectionData ? layout.endOfSectionData : layout.commentBlock;
        // When some section has data, the end comment starts after the section data. Otherwise it
        // starts right after the section table and takes the comment block bytes with it.
        EXPECT_EQ(m.EndCommentSize(), static_cast<std::int32_t>(image.size() - start));
        EXPECT_EQ(m.EndComment(), Slice(image, start, image.size() - start));
    }
}

TEST(ParseImage, SectionDataOutOfTableOrderIsNeitherDroppedNorDuplicated) {
    // .a's data lies after .b's in the file: the end comment starts after .a.
    TImageBuilder b;
    b.AddSection({.name = ".a", .data = Bytes(0x200, 1)});
    b.AddSection({.name = ".b", .data = Bytes(0x200, 9)});
    b.endComment = Bytes(3, 0xF0);
    auto image = b.Build();
    const auto layout = b.Layout();
    // Swaps the PointerToRawData fields, at +20 in each 40-byte header, so table entry 0 names the
    // later data.
    PutU32(&image[layout.sectionTable + 20], layout.sectionData[1]);
    PutU32(&image[layout.sectionTable + 40 + 20], layout.sectionData[0]);
    TPEModule m;
    Parse(m, image);
    EXPECT_EQ(m.GetImageSection(0)->RawData().Bytes(), Bytes(0x200, 9));
    EXPECT_EQ(m.GetImageSection(1)->RawData().Bytes(), Bytes(0x200, 1));
    // The end comment starts after .a's data, the farthest in the file, not after the data of the
    // last table entry.
    EXPECT_EQ(m.EndComment(), b.endComment);
}

TEST(ParseImage, ReadsRelocations) {
    TImageBuilder b;
    // Relocations are given as virtual address, symbol table index and type. The index 0x10000
    // shows that all 32 bits of the index are kept.
    b.AddSection({.name = ".text", .data = Bytes(16), .relocs = {{0x1004, 3, 6}, {0x100C, 0x10000, 20}}});
    TPEModule m;
    Parse(m, b.Build());
    const TImageSection* s = m.GetImageSection(0);
    ASSERT_EQ(s->RelocCount(), 2);
    EXPECT_EQ(s->GetReloc(1).virtualAddress, 0x100Cu);
    EXPECT_EQ(s->GetReloc(1).symbolTableIndex, 0x10000u);
    EXPECT_EQ(s->GetReloc(1)._type, 20);
    // GetRelocPtr exposes the records as an array in table order, while GetReloc checks its index.
    EXPECT_EQ(s->GetRelocPtr()[0].symbolTableIndex, 3u);
    EXPECT_THROW(s->GetReloc(2), EListError);
}

TEST(ParseImage, SymbolsWithAuxiliaryRecordsAndLongNames) {
    TImageBuilder b;
    b.AddSection({.name = ".text", .data = Bytes(16)});
    // .file takes raw records 0 to 2 with its two auxiliary records, the long name takes 3, and
    // exactly8 takes 4 with its auxiliary record at 5: six in all, as expectedIndex lists. A name
    // of exactly 8 bytes stays in the record without a terminator. Section numbers 0xFFFE and
    // 0xFFFF are read back unsigned.
    b.symbols = {
        {.name = ".file", .value = 0, .sectionNumber = 0xFFFE, .storageClass = 103, .auxCount = 2},
        {.name = "a_rather_long_name", .value = 0x10, .sectionNumber = 1, .type = 0x20},
        {.name = "exactly8", .value = 7, .sectionNumber = 0xFFFF, .storageClass = 3, .auxCount = 1},
    };
    // The string table holds the long name first, then these two strings; the empty string still
    // takes an entry.
    b.extraStrings = {"", "tail"};
    TPEModule m;
    Parse(m, b.Build());

    ASSERT_EQ(m.SymbolCount(), 3);
    const TSymbol* file = m.GetSymbol(0);
    const TSymbol* longName = m.GetSymbol(1);
    const TSymbol* eight = m.GetSymbol(2);
    EXPECT_EQ(file->Name(), ".file");
    EXPECT_EQ(file->SectionNumber(), 0xFFFE);
    EXPECT_EQ(file->StorageClass(), 103);
    EXPECT_EQ(longName->Name(), "a_rather_long_name");
    EXPECT_EQ(longName->Index(), 3u);
    EXPECT_EQ(longName->Value(), 0x10u);
    EXPECT_EQ(longName->SectionType(), 0x20);
    EXPECT_EQ(eight->Name(), "exactly8");
    EXPECT_EQ(eight->Index(), 4u);
    EXPECT_EQ(eight->SectionNumber(), 0xFFFF);
    const std::vector<TSymbol*> expectedIndex = {m.GetSymbol(0), m.GetSymbol(0), m.GetSymbol(0),
                                                 m.GetSymbol(1), m.GetSymbol(2), m.GetSymbol(2)};
    ASSERT_NE(m.SymbolTableIndex(), nullptr);
    EXPECT_EQ(*m.SymbolTableIndex(), expectedIndex);
    // Past the last symbol GetSymbol throws, yet with no symbol table at all it returns null, as
    // the next test shows.
    EXPECT_THROW(m.GetSymbol(3), EListError);
    EXPECT_THROW(m.GetSymbol(-1), EListError);

    // Every string, empty ones included, in file order.
    ASSERT_EQ(m.StringTableCount(), 3);
    EXPECT_EQ(m.GetStringTableEntry(0), "a_rather_long_name");
    EXPECT_EQ(m.GetStringTableEntry(1), "");
    EXPECT_EQ(m.GetStringTableEntry(2), "tail");
}

TEST(ParseImage, StringTableWithoutSymbolsAndEmptyStringTable) {
    {
        TImageBuilder b;  // PointerToSymbolTable set, NumberOfSymbols 0
        // Any string makes the builder write a symbol table pointer and a string table while
        // NumberOfSymbols stays 0.
        b.extraStrings = {"caf\xE9", "x"};
        TPEModule m;
        Parse(m, b.Build());
        EXPECT_NE(m.COFFHeader().PointerToSymbolTable, 0u);
        EXPECT_EQ(m.SymbolCount(), 0);
        // With no symbols GetSymbol returns null instead of throwing, while an out-of-range string
        // index does throw.
        EXPECT_EQ(m.GetSymbol(0), nullptr);
        EXPECT_EQ(m.SymbolTableIndex(), nullptr);
        ASSERT_EQ(m.StringTableCount(), 2);
        EXPECT_EQ(m.GetStringTableEntry(0), "caf\xE9");  // through UTF-16 and back in code page 1252
        EXPECT_THROW(m.GetStringTableEntry(2), EListError);
    }
    {
        TImageBuilder b;  // a string table of its length field alone
        // The string table is then only its 4-byte length field, which gives no entries.
        b.forceSymbolTable = true;
        TPEModule m;
        Parse(m, b.Build());
        EXPECT_NE(m.COFFHeader().PointerToSymbolTable, 0u);
        EXPECT_EQ(m.StringTableCount(), 0);
        EXPECT_THROW(m.GetStringTableEntry(0), EListError);
    }
    {
        TImageBuilder b;  // a symbol count without a symbol table pointer: no table
        b.symbols = {{.name = "a_long_symbol_name"}};
        auto image = b.Build();
        // Clears PointerToSymbolTable, at +8 in the COFF header. The string table, which follows
        // the symbols, is then not read either.
        PutU32(&image[b.Layout().coffHeader + 8], 0);
        TPEModule m;
        Parse(m, image);
        EXPECT_EQ(m.COFFHeader().NumberOfSymbols, 1u);
        EXPECT_EQ(m.SymbolCount(), 0);
        EXPECT_EQ(m.SymbolTableIndex(), nullptr);
        EXPECT_EQ(m.StringTableCount(), 0);
    }
}

TEST(ParseImage, ASymbolTableTheFileDoesNotHoldIsNoTableAndItsPointerIsKept) {
    // Left behind by tools that drop the tables or cut the file; the loader
    // ignores them.
    TImageBuilder b;
    b.AddSection({.name = ".text", .data = Bytes(16)});
    b.symbols = {{.name = "a_long_symbol_name"}, {.name = "b"}};
    const auto full = b.Build();
    const auto layout = b.Layout();
    struct Case {
        const char* what;
        std::size_t size;  // the file cut to this size
        std::uint32_t pointer;
        std::uint32_t count;
    };
    // Two 18-byte records make a 36-byte table. The cuts fall at its start, 20 bytes in, and 2
    // bytes into the 4-byte string table length. 0xFFFFFFFF records would need 18 × 0xFFFFFFFF
    // bytes.
    const Case cases[] = {
        {"pointer at the end", layout.symbolTable, layout.symbolTable, 2},
        {"pointer far past the end", full.size(), 0x7FFFFFF0, 2},
        {"cut inside the records", layout.symbolTable + 20, layout.symbolTable, 2},
        {"cut inside the string table length", layout.stringTable + 2, layout.symbolTable, 2},
        {"more records than the file holds", full.size(), layout.symbolTable, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = Slice(full, 0, c.size);
        // The fields are patched after cutting, and the parsed header keeps whatever pointer and
        // count it states.
        PutU32(&image[layout.coffHeader + 8], c.pointer);
        PutU32(&image[layout.coffHeader + 12], c.count);
        TPEModule m;
        Parse(m, image);
        EXPECT_EQ(m.COFFHeader().PointerToSymbolTable, c.pointer);
        EXPECT_EQ(m.COFFHeader().NumberOfSymbols, c.count);
        EXPECT_EQ(m.SymbolCount(), 0);
        EXPECT_EQ(m.GetSymbol(0), nullptr);
        EXPECT_EQ(m.SymbolTableIndex(), nullptr);
        EXPECT_EQ(m.StringTableCount(), 0);
        EXPECT_EQ(m.SymbolTablesSize(), 0u);
    }
}

TEST(ParseImage, ParsingAgainStartsFromACleanState) {
    TImageBuilder full;
    full.dosStub = Bytes(32);
    full.commentBlock = Bytes(8);
    full.AddSection({.name = ".a", .data = Bytes(8)});
    full.AddSection({.name = ".b", .data = Bytes(8)});
    full.symbols = {{.name = "long_symbol_name"}};
    full.endComment = Bytes(9);
    TImageBuilder bare;
    bare.alignHeaders = false;
    // bare has no stub, no comment bytes, no end comment and no symbols, so anything left over
    // from the first parse would show.
    bare.AddSection({.name = ".c", .data = Bytes(4)});

    TPEModule m;
    Parse(m, full.Build());
    Parse(m, bare.Build());
    EXPECT_EQ(m.DOSStub().ByteSize(), 0u);
    EXPECT_TRUE(m.CommentBlock().empty());
    EXPECT_TRUE(m.EndComment().empty());
    ASSERT_EQ(m.ImageSectionCount(), 1);
    EXPECT_EQ(m.GetImageSection(0)->SectionName(), ".c");
    EXPECT_EQ(m.SymbolCount(), 0);
    EXPECT_EQ(m.SymbolTableIndex(), nullptr);
    EXPECT_EQ(m.StringTableCount(), 0);
}

TEST(ParseImage, LoadFromStreamReadsFromTheStartWhateverThePosition) {
    TImageBuilder b;
    b.AddSection({.name = ".a", .data = Bytes(8)});
    TMemoryStream s(b.Build());
    // Position 100 is ignored because loading reads the whole stream from its start.
    s.Seek(100, SeekOrigin::Begin);
    TPEModule m;
    m.LoadFromStream(s);
    EXPECT_EQ(m.GetImageSection(0)->RawData().Bytes(), Bytes(8));
}

TEST(ParseImage, LoadFromStreamFindsWhatParsingTheSameBytesFinds) {
    // Loading keeps the end comment inside the buffer the stream was read
    // into and gives back the pages before it; sizes around the large-page
    // size take both of the buffer's placements.
    struct Case {
        const char* what;
        std::size_t sectionSize;
        std::size_t endCommentSize;
    };
    // Sizes are in units of 1 << 20 bytes. Around them lie a 5 << 20 end comment plus 3 bytes, a 3
    // << 20 section plus 0x200, and 2 << 20 each for both, the end comment one byte short.
    const Case cases[] = {
        {"no end comment", 0x300, 0},
        {"small end comment", 0x300, 41},
        {"end comment of some large pages", 0x300, (std::size_t{5} << 20) + 3},
        {"large section, small end comment", (std::size_t{3} << 20) + 0x200, 9},
        {"large section and end comment", (std::size_t{2} << 20) + 0x200, (std::size_t{2} << 20) - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b;
        b.AddSection({.name = ".text", .data = Bytes(0x40)});
        b.AddSection({.name = ".data", .data = Bytes(c.sectionSize, 3)});
        // The symbol and string tables lie in the end comment's part of the file.
        b.symbols = {{.name = "a_long_symbol_name", .sectionNumber = 1}, {.name = "short", .sectionNumber = 2}};
        b.endComment = Bytes(c.endCommentSize, 0x21);
        const auto image = b.Build();

        TPEModule parsed;
        Parse(parsed, image);
        // A model that held another loaded image before.
        TImageBuilder other;
        other.AddSection({.name = ".other", .data = Bytes(0x20)});
        // The earlier load leaves a 0x5000-byte end comment behind, and the second load must
        // replace it in full.
        other.endComment = Bytes(0x5000, 0x77);
        TMemoryStream first(other.Build());
        TPEModule loaded;
        loaded.LoadFromStream(first);
        TMemoryStream s(image);
        loaded.LoadFromStream(s);

        EXPECT_EQ(loaded.EndCommentSize(), parsed.EndCommentSize());
        EXPECT_EQ(loaded.EndComment(), parsed.EndComment());
        // The symbol and string tables come before these bytes, so only the last endComment.size()
        // bytes are compared. The ASSERT keeps the subtraction in range.
        const auto tail = static_cast<std::ptrdiff_t>(b.endComment.size());
        ASSERT_GE(loaded.EndComment().size(), b.endComment.size());
        EXPECT_EQ(std::vector<std::uint8_t>(loaded.EndComment().end() - tail, loaded.EndComment().end()),
                  b.endComment);
        ASSERT_EQ(loaded.ImageSectionCount(), 2);
        EXPECT_EQ(loaded.GetImageSection(1)->RawData().Bytes(), Bytes(c.sectionSize, 3));
        ASSERT_EQ(loaded.SymbolCount(), 2);
        EXPECT_EQ(loaded.GetSymbol(0)->Name(), "a_long_symbol_name");
        EXPECT_EQ(loaded.GetStringTableEntry(0), "a_long_symbol_name");
    }
}

TEST(ParseImage, RefusesWhatIsNotAPE32Image) {
    TImageBuilder b;
    b.AddSection({.name = ".a", .data = Bytes(8)});
    const auto good = b.Build();
    const auto layout = b.Layout();
    TPEModule m;

    // The copy starts at the COFF header, so its first two bytes are Machine 0x014C, 4C 01, not
    // the DOS signature.
    auto coffObject = Slice(good, layout.coffHeader, good.size() - layout.coffHeader);  // starts with Machine
    ExpectPEError([&] { Parse(m, coffObject); }, "Invalid DOS signature");
    // An empty image and a lone 'M' fail the same signature check.
    ExpectPEError([&] { Parse(m, {}); }, "Invalid DOS signature");
    ExpectPEError([&] { Parse(m, {'M'}); }, "Invalid DOS signature");

    auto dosProgram = good;  // _lfanew points at bytes that are not a PE signature
    // _lfanew 0x20 points inside the DOS header, at bytes that are not "PE\0\0".
    PutU32(&dosProgram[60], 0x20);
    ExpectPEError([&] { Parse(m, dosProgram); }, "Invalid COFF signature");

    auto pe64 = good;
    // 0x020B is the PE32+ magic and 0x0107 the ROM magic; only the PE32 magic is accepted.
    PutU16(&pe64[layout.optionalHeader], 0x020B);
    ExpectPEError([&] { Parse(m, pe64); }, "Invalid Windows Image");
    auto rom = good;
    PutU16(&rom[layout.optionalHeader], 0x0107);
    ExpectPEError([&] { Parse(m, rom); }, "Invalid Windows Image");
}

TEST(ParseImage, LoadFromFileOfAMissingFileFailsToOpen) {
    TPEModule m;
    try {
        m.LoadFromFile(u"/nonexistent/dir/app.exe");
        ADD_FAILURE() << "no exception";
    } catch (const EFOpenError& e) {
        // The message must start with the quoted path followed by ". "; whatever follows is not
        // checked.
        EXPECT_EQ(e.Message().rfind("Cannot open file \"/nonexistent/dir/app.exe\". ", 0), 0u) << e.Message();
    }
}

TEST(ImageSection, CreateEmptyAndAddData) {
    TPEModule m;
    auto s = TImageSection::CreateEmpty(&m, ".rsrc", 0x40000040, IMAGE_DIRECTORY_ENTRY_RESOURCE);
    // In a new section header everything except the name and the characteristics is zero.
    IMAGE_SECTION_HEADER expected{};
    std::memcpy(expected.Name, ".rsrc", 5);
    expected.Characteristics = 0x40000040;
    EXPECT_EQ(std::memcmp(&s->SectionHeader(), &expected, sizeof expected), 0);
    EXPECT_EQ(s->DirectoryEntry(), IMAGE_DIRECTORY_ENTRY_RESOURCE);
    EXPECT_EQ(s->Parent(), &m);
    EXPECT_EQ(s->RawData().ByteSize(), 0u);
    EXPECT_EQ(s->RelocCount(), 0);

    const std::vector<std::uint8_t> one = Bytes(3), two = Bytes(5, 0x50);
    s->AddData(one.data(), 3);
    s->RawData().Seek(0, SeekOrigin::Begin);  // appends whatever the position
    s->AddData(two.data(), 5);
    // SizeOfRawData grows by each call's count: 3 + 5 = 8.
    EXPECT_EQ(s->SectionHeader().SizeOfRawData, 8u);
    std::vector<std::uint8_t> all = one;
    all.insert(all.end(), two.begin(), two.end());
    EXPECT_EQ(s->RawData().Bytes(), all);

    EXPECT_EQ(TImageSection::CreateEmpty(&m, "12345678", 0, kNoDirectoryEntry)->SectionName(), "12345678");
    // A name fills at most the 8-byte field. A ninth byte is refused with EPEException rather than
    // cut off.
    EXPECT_THROW(TImageSection::CreateEmpty(&m, "123456789", 0, kNoDirectoryEntry), EPEException);
    // AddSection takes ownership of the moved section and returns it.
    EXPECT_EQ(m.AddSection(std::move(s))->SectionName(), ".rsrc");
    EXPECT_EQ(m.ImageSectionCount(), 1);
}

}  // namespace
}  // namespace sw
