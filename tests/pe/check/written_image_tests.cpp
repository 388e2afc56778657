// The check reads the written bytes themselves: a save whose resources grew
// past both alignments passes it, and the same bytes with one thing changed
// are refused with a message naming what differs and where.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "check_support.h"
#include "tests/pe/write/layout_images.h"

namespace sw {
namespace {

using namespace sw::test;

// The written bytes and what the save grew, for the changes to aim at.
struct TWritten {
    // The bytes exactly as saved; each change reads its offsets from these, not from the copy it
    // damages.
    std::vector<std::uint8_t> bytes;
    // Set only for fixture images; the "typical" case leaves it empty.
    std::vector<std::uint8_t> grownItem;  // the data of the grown resource item

    // e_lfanew, the file offset of the PE signature.
    std::size_t Lfanew() const { return GetU32(bytes.data() + 0x3C); }
    // The COFF header follows the 4-byte signature.
    std::size_t Coff() const { return Lfanew() + 4; }
    // The optional header follows the 4-byte signature and the 20-byte COFF header.
    std::size_t Optional() const { return Lfanew() + 24; }
    // The 8-byte entry e: changes write its RVA at +0 and its size at +4.
    std::size_t Directory(std::uint32_t e) const { return DirectoryAt(bytes, e); }
    // The section table follows the optional header, whose size is SizeOfOptionalHeader at COFF +
    // 16.
    std::size_t SectionTable() const { return Optional() + GetU16(bytes.data() + Coff() + 16); }
    // Offset of the header of the section named name in the written table.
    std::size_t SectionHeaderAt(const std::string& name) const {
        // NumberOfSections at COFF + 2; each header is 40 bytes.
        const std::size_t count = GetU16(bytes.data() + Coff() + 2);
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t at = SectionTable() + 40 * j;
            // Compares the whole 8-byte name field; a name shorter than 8 matches only where the
            // table pads it with a zero.
            if (std::strncmp(reinterpret_cast<const char*>(bytes.data() + at), name.c_str(), 8) == 0) return at;
        }
        // A change aimed at a section the image lacks fails its case with this exception.
        throw Exception("no section " + name);
    }
    IMAGE_SECTION_HEADER Section(const std::string& name) const { return WrittenSection(bytes, name); }
};

struct TChange {
    const char* what;
    const char* image;  // a fixture, or "typical" for the built image with a debug directory
    // Receives the copy to damage and the unchanged written image for finding offsets.
    std::function<void(std::vector<std::uint8_t>&, const TWritten&)> change;
    std::string message;
};

// Lets gtest print a case by its description and image rather than its bytes.
void PrintTo(const TChange& c, std::ostream* out) { *out << c.what << " (" << c.image << ")"; }

// Toggles the lowest bit; at() throws if the offset is past the end.
void Flip(std::vector<std::uint8_t>& b, std::size_t at) { b.at(at) ^= 0x01; }
// Adds to a little-endian 32-bit value in place, wrapping past 2^32.
void Add32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t by) {
    PutU32(b.data() + at, GetU32(b.data() + at) + by);
}

// Built once and kept, since ValuesIn reads the cases when the suite is instantiated.
const std::vector<TChange>& Changes() {
    using B = std::vector<std::uint8_t>;
    static const std::vector<TChange> cases = {
        // Headers.
        {"a byte of the DOS stub", "hello.exe", [](B& b, const TWritten&) { Flip(b, 0x50); },
         "the written DOS stub differs from the original"},
        {"one section fewer in the COFF header", "hello.exe",
         [](B& b, const TWritten& w) {
             // One fewer than the stored count; hello.exe has 10 sections, so the table claims 9.
             PutU16(b.data() + w.Coff() + 2, static_cast<std::uint16_t>(GetU16(b.data() + w.Coff() + 2) - 1));
         },
         "the written section table has 9 sections; 10 belong there"},
        {"a section renamed in the table", "hello.exe",
         [](B& b, const TWritten& w) { b[w.SectionHeaderAt(".data") + 1] = 'D'; },
         "section 1 of the written section table is \".Data\"; \".data\" belongs there"},
        {"the code section given another RVA in the table", "hello.exe",
         [](B& b, const TWritten& w) { Add32(b, w.SectionHeaderAt(".text") + 12, 0x1000); },
         "section \".text\" moved from RVA 0x1000 to 0x2000 in the written image, but the sections before the "
         "resource section keep their addresses"},
        {"ImageBase", "lib.dll", [](B& b, const TWritten& w) { Flip(b, w.Optional() + 30); },
         "the written optional header differs from the original in ImageBase (offset 0x1E)"},
        {"the stored checksum", "hello.exe", [](B& b, const TWritten& w) { Flip(b, w.Optional() + 64); },
         "the written image stores the checksum"},
        {"the headers cut short", "hello.exe", [](B& b, const TWritten&) { b.resize(0x100); },
         "the written image cannot be read back: The optional header lies outside the written image"},

        // Section bytes, mapped.
        {"a byte of code", "hello.exe",
         [](B& b, const TWritten& w) { Flip(b, w.Section(".text").PointerToRawData + 0x123); },
         "the written image differs from the original in section \".text\" at RVA 0x1123"},
        {"a byte of the relocations at their new place", "lib.dll",
         [](B& b, const TWritten& w) { Flip(b, w.Section(".reloc").PointerToRawData + 0x40); },
         "the written image differs from the original in section \".reloc\" at RVA 0xD040 (it moved there from "
         "RVA 0xC000)"},

        // Data directories.
        {"the export table's size", "lib.dll", [](B& b, const TWritten& w) { Add32(b, w.Directory(0) + 4, 1); },
         "data-directory entry 0 (export table) is (0x7000, 0x80 bytes) in the written image; (0x7000, 0x7F bytes) "
         "belongs there"},
        {"the relocation entry left at the old place", "hello.exe",
         [](B& b, const TWritten& w) { PutU32(b.data() + w.Directory(5), 0x12000); },
         "data-directory entry 5 (base relocation table) is (0x12000, 0x42C bytes) in the written image; (0x13000, "
         "0x42C bytes) belongs there"},
        {"the certificate table's offset", "signed.exe", [](B& b, const TWritten& w) { Add32(b, w.Directory(4), 8); },
         "data-directory entry 4 (certificate table) is (0x13A10, 0x668 bytes) in the written image; the table is at "
         "file offset 0x13A08 (0x668 bytes)"},

        // Bytes addressed by file offset.
        // PE32+: ImageBase is 64 bits where PE32 has BaseOfData and ImageBase,
        // and the stack and heap sizes are 64 bits each.
        {"the low half of a PE32+ ImageBase", "x64/lib64.dll",
         [](B& b, const TWritten& w) { Flip(b, w.Optional() + 24); },
         "the written optional header differs from the original in ImageBase (offset 0x18)"},
        {"the high half of a PE32+ SizeOfStackReserve", "x64/lib64.dll",
         [](B& b, const TWritten& w) { Flip(b, w.Optional() + 76); },
         "the written optional header differs from the original in SizeOfStackReserve (offset 0x4C)"},
        {"a PE32+ base-relocation entry that does not follow its section", "x64/debug64.exe",
         [](B& b, const TWritten& w) { Add32(b, w.Directory(5), 0x1000); },
         "data-directory entry 5 (base relocation table) is (0x9000, 0xC bytes) in the written image; (0x8000, 0xC "
         "bytes) belongs there"},
        {"the COFF symbol table pointer", "hello.exe", [](B& b, const TWritten& w) { Add32(b, w.Coff() + 8, 0x200); },
         "the written COFF header has PointerToSymbolTable 0xCC00; the symbol table is at file offset 0xCA00"},
        {"a byte of the overlay", "overlay.exe", [](B& b, const TWritten&) { Flip(b, b.size() - 5); },
         "the bytes after the last section differ from the original at file offset 0x13A00"},
        {"the overlay one byte short", "overlay.exe", [](B& b, const TWritten&) { b.pop_back(); },
         "the written file holds 0x14A03 bytes; the sections' data end at 0xCA00 and 0x8004 bytes follow them"},
        {"the debug data's file offset", "typical",
         [](B& b, const TWritten& w) {
             // Byte 24 of an IMAGE_DEBUG_DIRECTORY entry is PointerToRawData; 20, used below, is
             // AddressOfRawData.
             Add32(b, w.Section(".rdata").PointerToRawData + TTypicalImage::debugEntry + 24, 4);
         },
         "debug directory entry 0 points at file offset"},
        {"the debug data's RVA", "typical",
         [](B& b, const TWritten& w) {
             Add32(b, w.Section(".rdata").PointerToRawData + TTypicalImage::debugEntry + 20, 4);
         },
         "debug directory entry 0 points at RVA"},

        // Resources.
        {"a byte of the grown resource's data", "multilang.exe",
         [](B& b, const TWritten& w) {
             // Finds the grown item in the written bytes by its last 64 bytes, so it needs an item
             // of at least 64 bytes, and flips a byte 10 bytes into that tail.
             const auto tail = w.grownItem.end() - 64;
             const auto at = std::search(b.begin(), b.end(), tail, w.grownItem.end());
             Flip(b, static_cast<std::size_t>(at - b.begin()) + 10);
         },
         "the data of resource 16/1/1031 in the written image"},
        {"a resource type changed in the root table", "noversion.exe",
         [](B& b, const TWritten& w) { Add32(b, w.Section(".rsrc").PointerToRawData + 16, 1); },
         "the written resource section holds 11/300/1033 as item 0; 10/300/1033 belongs there"},
        {"the resource entry's size cut below the tree", "hello.exe",
         [](B& b, const TWritten& w) { PutU32(b.data() + w.Directory(2) + 4, 0x20); },
         "the written resource section cannot be read back"},
    };
    return cases;
}

class ChangedWrittenImage : public ::testing::TestWithParam<TChange> {};

// Saves once, requires the untouched bytes to pass, then damages a copy and expects the check to
// refuse it with the case's message.
TEST_P(ChangedWrittenImage, IsRefusedNamingWhatDiffers) {
    const TChange& c = GetParam();
    std::unique_ptr<TPEModule> module;
    TWritten written;
    if (std::string(c.image) == "typical") {
        // A model of the raw image: its resource section grows as bytes, and
        // the relocation and debug sections after it move.
        module = Load<TPEModule>(TTypicalImage().builder.Build());
        // Filled by FindResourceSection and not needed here.
        std::uint32_t offset = 0;
        // Growing the resource section's raw data to 0x1400 forces the sections after it to move.
        module->FindResourceSection(offset)->RawData().SetSize(0x1400);
    } else {
        auto resources = Load<TPEResourceModule>(Fixture(c.image));
        // Keeps the grown item's data so the resource case can find it in the written bytes.
        written.grownItem = GrowResources(*resources);
        module = std::move(resources);
    }
    TCheckedSave save = SaveKeepingSnapshot(*module);
    // If the untouched save failed, every refusal below would prove nothing, so the test stops
    // here.
    ASSERT_EQ(FailureOf([&] { CheckWrittenImage(*save.before, *module, save.bytes); }), "");

    // Filled only after the save, so the offsets the changes read belong to the unchanged image.
    written.bytes = save.bytes;
    std::vector<std::uint8_t> changed = save.bytes;
    c.change(changed, written);
    const std::string failure = FailureOf([&] { CheckWrittenImage(*save.before, *module, changed); });
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(failure.rfind("Internal check failed: ", 0), 0u) << failure;
    EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
}

// Names cases by index, as the descriptions contain characters gtest does not allow in test names.
INSTANTIATE_TEST_SUITE_P(Changes, ChangedWrittenImage, ::testing::ValuesIn(Changes()),
                         [](const ::testing::TestParamInfo<TChange>& change) {
                             return "Case" + std::to_string(change.index);
                         });

// The written image is read in pieces of 1 MB: runs that straddle pieces,
// and a difference far beyond the first piece, are found all the same.
TEST(ChangedWrittenImage, ALargeImageIsCheckedAcrossThePiecesItIsReadIn) {
    std::vector<std::uint8_t> image = Fixture("overlay.exe");
    const std::size_t overlayAt = image.size();
    // Extends the overlay by over 3 MB so the written file spans several 1 MB pieces.
    image.resize(overlayAt + 3 * 1024 * 1024 + 0x123);
    // Fills the overlay with bytes that change with position rather than zeros.
    for (std::size_t i = overlayAt; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
    auto module = Load<TPEResourceModule>(image);
    GrowResources(*module);
    TCheckedSave save = SaveKeepingSnapshot(*module);
    ASSERT_EQ(FailureOf([&] { CheckWrittenImage(*save.before, *module, save.bytes); }), "");

    // The last byte, and a byte 0x180000 (1.5 MB) before the end, far past the first piece.
    for (const std::size_t fromEnd : {std::size_t{1}, std::size_t{0x180000}}) {
        std::vector<std::uint8_t> changed = save.bytes;
        const std::size_t at = changed.size() - fromEnd;
        changed[at] ^= 0x80;
        // The offset where the end comment, the bytes after the last section, starts in the
        // written file.
        const std::size_t endComment = save.bytes.size() - static_cast<std::size_t>(module->EndCommentSize());
        // The check reports the 4096-byte block, counted from that start, that holds the change; a
        // byte at endComment + 0x1234 reports endComment + 0x1000.
        const std::size_t block = endComment + (at - endComment) / 4096 * 4096;
        EXPECT_NE(FailureOf([&] { CheckWrittenImage(*save.before, *module, changed); })
                      .find("the bytes after the last section differ from the original at file offset " + Hex(block)),
                  std::string::npos)
            << "byte at " << Hex(at);
    }
}

}  // namespace
}  // namespace sw
