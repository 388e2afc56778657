// Images whose structures reach past their end, or whose counts and sizes
// cannot be right, are refused with an error naming what is wrong.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pe/model/pe_module.h"
#include "platform/exceptions.h"
#include "tests/pe/image_builder.h"

namespace sw {
namespace {

using test::TImageBuilder;
using test::TImageLayout;

// One image with every structure the parser reads, in this file order:
// headers, .text data, .data data, .data relocations, symbols, strings.
TImageBuilder FullImage() {
    // Symbol 0's name is longer than 8 bytes, so it goes to the string table; with its auxiliary
    // record, the symbol table holds 3 raw records. .bss has no file data. The relocations are
    // given as virtual address, symbol index and type.
    TImageBuilder b;
    b.dosStub = std::vector<std::uint8_t>(16, 0xCC);
    b.commentBlock = {1, 2, 3};
    b.AddSection(
        {.name = ".text", .data = std::vector<std::uint8_t>(0x40, 0x90), .characteristics = IMAGE_SCN_CNT_CODE});
    b.AddSection(
        {.name = ".data", .data = std::vector<std::uint8_t>(0x20, 0x11), .relocs = {{0x2000, 0, 6}, {0x2004, 1, 6}}});
    b.AddSection({.name = ".bss", .uninitialized = 0x100, .characteristics = IMAGE_SCN_CNT_UNINITIALIZED_DATA});
    b.symbols = {{.name = "_main_function", .sectionNumber = 1, .auxCount = 1}, {.name = "_x", .sectionNumber = 2}};
    b.extraStrings = {"another string"};
    return b;
}

// Parses only the first size bytes of image and returns the EPEException message, or "(no error)"
// when parsing succeeds. An exception of any other type fails the test.
std::string ParseError(const std::vector<std::uint8_t>& image, std::size_t size) {
    TPEModule m;
    try {
        m.ParseImage(image.data(), size);
    } catch (const EPEException& e) {
        return e.Message();
    }
    return "(no error)";
}

std::string ParseError(const std::vector<std::uint8_t>& image) { return ParseError(image, image.size()); }

// Messages are compared by prefix because some end with details, such as a table length, that the
// cases leave open.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(MalformedImage, FullImageParses) {
    // The base of every case below is itself sound.
    EXPECT_EQ(ParseError(FullImage().Build()), "(no error)");
}

// Each case parses a prefix of the same full image and names the first structure the cut reaches.
TEST(MalformedImage, TruncatedAtEachStructure) {
    const TImageBuilder b = FullImage();
    const auto image = b.Build();
    const TImageLayout l = b.Layout();
    struct Case {
        std::size_t size;
        const char* expected;
    };
    // Each size stops one structure short. The cuts leave 40 of the 64-byte DOS header, 2 of the
    // 4-byte signature and 10 of the 20-byte COFF header. They leave 1 and 100 of the 224-byte
    // optional header (96 + 8 × 16 directories) and 50 bytes of the table's three 40-byte entries.
    // They leave 15 of .data's two 10-byte relocation records, and the string table's 4-byte
    // length plus 2. A 1-byte image is reported as a wrong signature, not as a short header.
    const Case cases[] = {
        {1, "Invalid DOS signature"},
        {40, "The DOS header lies outside the image (offset 0, length 64, size 40)"},
        {64 + 8, "The PE signature lies outside the image"},  // inside the DOS stub
        {l.lfanew + 2, "The PE signature lies outside the image"},
        {l.coffHeader + 10, "The COFF file header lies outside the image"},
        {l.optionalHeader + 1, "The optional header lies outside the image"},
        {l.optionalHeader + 100, "The optional header lies outside the image"},
        {l.sectionTable + 50, "The section table lies outside the image"},
        {l.sectionData[0] + 4, "The data of section '.text' lies outside the image"},
        {l.sectionData[1] + 4, "The data of section '.data' lies outside the image"},
        {l.sectionRelocs[1] + 15, "The relocation table of section '.data' lies outside the image"},
        {l.stringTable + 6, "The COFF string table lies outside the image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The cut is a real copy, so the parser sees the shorter buffer and nothing behind it.
        const auto cut = std::vector<std::uint8_t>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(c.size));
        const std::string error = ParseError(cut);
        EXPECT_TRUE(StartsWith(error, c.expected)) << error;
    }
}

TEST(MalformedImage, CountsOffsetsAndSizesPastTheEnd) {
    const TImageBuilder b = FullImage();
    const auto good = b.Build();
    const TImageLayout l = b.Layout();
    // These are the first two 40-byte section headers, .text and .data. The cases patch them at +8
    // VirtualSize, +16 SizeOfRawData, +20 PointerToRawData, +24 PointerToRelocations and +32
    // NumberOfRelocations.
    const std::uint32_t sec0 = l.sectionTable, sec1 = l.sectionTable + 40;
    const std::uint32_t size = static_cast<std::uint32_t>(good.size());
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> patch;
        const char* expected;
    };
    // Other offsets used below: 60 is _lfanew. In the COFF header, +2 is NumberOfSections and +16
    // is SizeOfOptionalHeader. In the optional header, +92 is NumberOfRvaAndSizes; 224 bytes hold
    // 16 entries, so 17 need 232. Symbol records are 18 bytes, with +4 holding a long name's
    // string-table offset and +17 the auxiliary count. Several values make offset plus size pass
    // 2^32 or simply exceed the file.
    const Case cases[] = {
        {"_lfanew past the end", [&](auto& i) { PutU32(&i[60], size + 100); },
         "The PE signature lies outside the image"},
        {"negative _lfanew", [&](auto& i) { PutU32(&i[60], 0xFFFFFFFE); }, "The PE signature lies outside the image"},
        {"optional header shorter than 96 bytes", [&](auto& i) { PutU16(&i[l.coffHeader + 16], 64); },
         "The optional header is too short (64 bytes, at least 96 needed)"},
        {"optional header past the end", [&](auto& i) { PutU16(&i[l.coffHeader + 16], 0xFFFF); },
         "The optional header lies outside the image"},
        {"more directories than the header holds", [&](auto& i) { PutU32(&i[l.optionalHeader + 92], 17); },
         "The optional header is too short for its 17 data directory entries (224 bytes)"},
        {"huge directory count", [&](auto& i) { PutU32(&i[l.optionalHeader + 92], 0xFFFFFFFF); },
         "The optional header is too short for its 4294967295 data directory entries (224 bytes)"},
        {"huge section count", [&](auto& i) { PutU16(&i[l.coffHeader + 2], 0xFFFF); },
         "The section table lies outside the image"},
        {"section data offset past the end", [&](auto& i) { PutU32(&i[sec0 + 20], 0xFFFFFF00); },
         "The data of section '.text' lies outside the image"},
        {"section raw size past the end",
         [&](auto& i) {
             // VirtualSize 0xFFFFFFFF makes the held size the full SizeOfRawData of 0xFFFFFFF0,
             // whose end, counted from the data offset, passes 2^32.
             PutU32(&i[sec0 + 8], 0xFFFFFFFF);
             PutU32(&i[sec0 + 16], 0xFFFFFFF0);
         },
         "The data of section '.text' lies outside the image"},
        {"section filler past the end while its bytes are whole", [&](auto& i) { PutU32(&i[sec0 + 16], size); },
         "The data of section '.text' lies outside the image"},
        {"both sections' data the whole file after the first byte",
         [&](auto& i) {
             // Each range, offset 1 with size − 1, fits the file on its own. Only the sum of both,
             // 2 × (size − 1), exceeds it, so this case reaches the check over all sections
             // together.
             for (const std::size_t sec : {sec0, sec1}) {
                 PutU32(&i[sec + 8], size - 1);
                 PutU32(&i[sec + 16], size - 1);
                 PutU32(&i[sec + 20], 1);
             }
         },
         "The sections' data and relocation records add up to more bytes than the image holds"},
        {"uninitialized tail beyond 2 GB", [&](auto& i) { PutU32(&i[sec0 + 8], 0xF0000000); },
         "The uninitialized size of section '.text' is too large"},
        {"huge relocation count", [&](auto& i) { PutU16(&i[sec1 + 32], 0xFFFF); },
         "The relocation table of section '.data' lies outside the image"},
        {"relocations past the end", [&](auto& i) { PutU32(&i[sec1 + 24], 0xFFFFFFF0); },
         "The relocation table of section '.data' lies outside the image"},
        {"string table length past the end", [&](auto& i) { PutU32(&i[l.stringTable], 0x7FFFFFFF); },
         "The COFF string table lies outside the image"},
        {"string table length below 4", [&](auto& i) { PutU32(&i[l.stringTable], 2); },
         "The COFF string table length 2 is below 4"},
        {"last string not ended", [&](auto& i) { i.back() = 'x'; },
         "The last COFF string is not ended within the COFF string table"},
        {"long name past the string table", [&](auto& i) { PutU32(&i[l.symbolTable + 4], 0x10000); },
         "The long name of COFF symbol 0 lies outside the COFF string table (offset 65536, table length"},
        {"auxiliary records past the symbol table", [&](auto& i) { i[l.symbolTable + 2 * 18 + 17] = 1; },
         "The auxiliary records of COFF symbol 2 run past the end of the symbol table (3 records)"},
    };
    // Each case patches a fresh copy, so no patch carries into the next. FullImage has no end
    // comment, so the image's last byte is the terminator of the last string. Raw record 2 is _x,
    // after _main_function and its auxiliary record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = good;
        c.patch(image);
        const std::string error = ParseError(image);
        EXPECT_TRUE(StartsWith(error, c.expected)) << error;
    }
}

// A section without file data states an offset that means nothing: far
// beyond the image, or before the first real data, it ends nothing, and the
// bytes after the section table stay one block up to the first real data.
TEST(MalformedImage, AnOffsetWithoutFileDataEndsNothing) {
    // With no stub, the section table of two 40-byte entries runs from 0x138 to 0x188. The 3
    // comment bytes end at 0x18B, and filler follows up to .data at 0x200. 0x190 lies in that
    // filler, and 0x10000000 lies far past the file.
    for (const std::uint32_t offset : {0x10000000u, 0x190u}) {
        SCOPED_TRACE(offset);
        TImageBuilder b;
        b.commentBlock = {1, 2, 3};
        // rawPointer changes only .bss's header; the builder writes no data for this section.
        b.AddSection({.name = ".bss", .uninitialized = 0x100, .rawPointer = offset});
        b.AddSection({.name = ".data", .data = std::vector<std::uint8_t>(0x20, 0x11)});
        const auto image = b.Build();
        const TImageLayout l = b.Layout();
        TPEModule m;
        m.ParseImage(image.data(), image.size());
        // The comment block runs unbroken from 0x188 to 0x200, 0x78 bytes, so neither offset
        // splits it.
        EXPECT_EQ(m.CommentSize(), static_cast<std::int32_t>(l.sectionData[1] - l.commentBlock));
        EXPECT_EQ(m.CommentBlock().size(), static_cast<std::size_t>(m.CommentSize()));
    }
}

TEST(MalformedImage, ImagesLargerThanTwoGigabytesAreRefusedBeforeReading) {
    const auto image = FullImage().Build();
    // The real buffer is far smaller than the size given, so the refusal must come from the size
    // alone, before any byte is read. The call is repeated only to print the message on failure.
    EXPECT_TRUE(StartsWith(ParseError(image, 0x80000000u), "The image is too large")) << ParseError(image, 0x80000000u);
}

}  // namespace
}  // namespace sw
