// Faults planted in the layout (through its AfterLayout hook, the moment a
// broken layout would have done its damage) are caught by the check that
// every save runs: the save fails with a message that names what differs and
// where, and says the fault is the program's; a save to a file leaves the
// file byte for byte as it was, with no temporary file and no backup left.
#include <gtest/gtest.h>

#include <filesystem>

#include "check_support.h"
#include "platform/byte_reader.h"
#include "platform/unicode.h"
#include "tests/pe/write/layout_images.h"

namespace sw {
namespace {

using namespace sw::test;

constexpr const char* kToolFault = ". This is a fault of this program, not of the file; the file was not changed";

struct TPlantedFault {
    const char* what;
    const char* fixture;
    bool grow;  // grow the resources past both alignments first
    std::function<void(TFaultyLayoutModule&)> fault;
    std::string message;  // the detail the failure names
};

void PrintTo(const TPlantedFault& fault, std::ostream* out) { *out << fault.what << " (" << fault.fixture << ")"; }

void ShiftRva(TImageSection& s, std::uint32_t by) { s.MutableSectionHeader().VirtualAddress += by; }

const std::vector<TPlantedFault>& PlantedFaults() {
    static const std::vector<TPlantedFault> cases = {
        {"the relocation section shifted by one SectionAlignment, its directory entry left behind", "hello.exe", false,
         [](TFaultyLayoutModule& m) { ShiftRva(m.Section(".reloc"), 0x1000); },
         "data-directory entry 5 (base relocation table) is (0x12000, 0x42C bytes) in the written image; "
         "(0x13000, 0x42C bytes) belongs there"},
        {"after growth, the moved relocation section shifted once more", "lib.dll", true,
         [](TFaultyLayoutModule& m) { ShiftRva(m.Section(".reloc"), 0x1000); },
         "data-directory entry 5 (base relocation table) is (0xD000, 0x1E0 bytes) in the written image; "
         "(0xE000, 0x1E0 bytes) belongs there"},
        {"the code section shifted by one SectionAlignment", "hello.exe", false,
         [](TFaultyLayoutModule& m) { ShiftRva(m.Section(".text"), 0x1000); },
         "section \".text\" moved from RVA 0x1000 to 0x2000 in the written image, but the sections before the "
         "resource section keep their addresses"},
        {"a discardable section shifted into the one after it", "withdebug.exe", true,
         [](TFaultyLayoutModule& m) { ShiftRva(m.Section(6), 0x1000); },  // .debug_aranges, "/14" in the table
         "sections \".debug_aranges\" and \".debug_info\" overlap at RVA 0x9000 in the written image"},
        {"the relocation section's data shifted by one FileAlignment", "hello.exe", false,
         [](TFaultyLayoutModule& m) { m.Section(".reloc").MutableSectionHeader().PointerToRawData += 0x200; },
         "the written COFF header has PointerToSymbolTable 0xB600; the symbol table is at file offset 0xB800"},
        {"a byte of code changed in the model during the layout", "signed.exe", true,
         [](TFaultyLayoutModule& m) { m.Section(".text").RawData().Memory()[0x1234] ^= 0x01; },
         "the written image differs from the original in section \".text\" within the 4096 bytes at RVA 0x2000"},
        {"the last section's data made longer, the certificate table left behind", "signed.exe", false,
         [](TFaultyLayoutModule& m) { m.Section(".reloc").MutableSectionHeader().SizeOfRawData += 0x200; },
         "section \".reloc\" has SizeOfRawData 0x800 in the written image; 0x600 belongs there"},
    };
    return cases;
}

class PlantedLayoutFault : public ::testing::TestWithParam<TPlantedFault> {};

TEST_P(PlantedLayoutFault, FailsTheSaveAsAFaultOfTheProgramNamingWhatDiffers) {
    const TPlantedFault& c = GetParam();
    auto module = Load<TFaultyLayoutModule>(Fixture(c.fixture));
    if (c.grow) GrowResources(*module);
    module->fault = c.fault;
    TMemoryStream out;
    const std::string failure = FailureOf([&] { module->SaveToStream(out); });
    EXPECT_EQ(failure.rfind("Internal check failed: ", 0), 0u) << failure;
    EXPECT_NE(failure.find(c.message + kToolFault), std::string::npos) << failure;
}

TEST_P(PlantedLayoutFault, LeavesTheFileExactlyAsItWasWithNothingBesideIt) {
    const TPlantedFault& c = GetParam();
    const auto original = Fixture(c.fixture);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("sw-check-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string target = (folder / c.fixture).string();
    WriteBytesToFile(target, original);

    auto module = std::make_unique<TFaultyLayoutModule>();
    module->LoadFromFile(Utf16FromNative(target));
    if (c.grow) GrowResources(*module);
    module->fault = c.fault;
    const std::string failure = FailureOf([&] { module->SaveToFile(Utf16FromNative(target)); });

    EXPECT_NE(failure.find(c.message + kToolFault), std::string::npos) << failure;
    EXPECT_EQ(ReadBytesFromFile(target), original);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{c.fixture});
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Faults, PlantedLayoutFault, ::testing::ValuesIn(PlantedFaults()),
                         [](const ::testing::TestParamInfo<TPlantedFault>& fault) {
                             return "Case" + std::to_string(fault.index);
                         });

// A data entry of the written tree that keeps its data outside the resource
// section (outside/before_rsrc.exe keeps item 10/200's 29 bytes in .rdata at
// 0xAAA0) must name the bytes the image held there: pointed four bytes lower
// in .rdata, or into .bss, which holds no file bytes, the check fails the
// save.
TEST(PlantedLayoutFault, AKeptResourceDataEntryPointedElsewhereIsCaught) {
    const struct {
        std::uint32_t rva;
        std::string message;
    } cases[] = {
        {0xAA9C, "the data of resource 10/200/1033 in the written image (29 bytes) differ from the module's item "
                 "(29 bytes)"},
        {0xD000, "the written resource section cannot be read back: a data entry points at RVA 0xD000 (0x1D bytes) "
                 "outside the tree, where no section kept the bytes it held before the save"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rva);
        auto module = Load<TFaultyLayoutModule>(Fixture("outside/before_rsrc.exe"));
        bool planted = false;
        module->fault = [&](TFaultyLayoutModule& m) {
            TMemoryStream& tree = m.Section(".rsrc").RawData();
            for (std::size_t at = 0; at + 8 <= tree.ByteSize(); at += 4) {
                std::uint8_t* entry = tree.Memory() + at;
                if (GetU32(entry) == 0xAAA0 && GetU32(entry + 4) == 29) {
                    PutU32(entry, c.rva);
                    planted = true;
                }
            }
        };
        TMemoryStream out;
        const std::string failure = FailureOf([&] { module->SaveToStream(out); });
        ASSERT_TRUE(planted);
        EXPECT_NE(failure.find(c.message + kToolFault), std::string::npos) << failure;
    }
}

// An image whose base relocations apply inside a discardable section: a
// layout that moves that section anyway is caught by what the relocations
// would patch. A 64-bit entry (DIR64) in the page before the section reaches
// into it with its last bytes.
TEST(PlantedLayoutFault, ASectionMovedUnderItsBaseRelocationsIsCaught) {
    struct TCase {
        std::int64_t page;     // relative to the section's RVA
        std::uint16_t entry;   // type and offset
        const char* rva;       // of the byte the check reports
    };
    for (const TCase& c : {TCase{0, 0x3010, "0x4010"}, TCase{-0x1000, 0xAFFC, "0x4003"}}) {
        SCOPED_TRACE(c.rva);
        TImageBuilder b;
        b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
        b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x100), .characteristics = kData});
        b.AddSection({.name = ".reloc", .data = {}, .characteristics = kDiscardable});
        b.AddSection({.name = ".extra", .data = Pattern(0x80, 3), .characteristics = kDiscardable});
        b.sections[2].data = RelocationBlock(static_cast<std::uint32_t>(b.SectionRva(3) + c.page), 0);
        PutU16(b.sections[2].data.data() + 8, c.entry);
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x100});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
        auto module = Load<TFaultyLayoutModule>(b.Build());
        module->fault = [](TFaultyLayoutModule& m) { ShiftRva(m.Section(".extra"), 0x1000); };
        TMemoryStream out;
        const std::string failure = FailureOf([&] { module->SaveToStream(out); });
        EXPECT_NE(failure.find(std::string("Internal check failed: a base relocation applies at RVA ") + c.rva +
                               ", inside section \".extra\", which moved from RVA 0x4000 to 0x5000 in the written "
                               "image"),
                  std::string::npos)
            << failure;
    }
}

// A layout that moves a section something still refers to is caught though
// no base relocation applies inside it: the section holds code (reached by
// relative calls), a relocated address elsewhere points into it, or the
// image has no base relocations to show what refers to it.
TEST(PlantedLayoutFault, ASectionMovedWhileReferencedIsCaught) {
    struct TCase {
        const char* what;
        std::uint32_t characteristics;
        bool relocations;
        std::string message;
    };
    const TCase cases[] = {
        {"code", kCode | IMAGE_SCN_MEM_DISCARDABLE, true,
         "section \".zz\" moved from RVA 0x4000 to 0x5000 in the written image, but it holds code"},
        {"a relocated address points into it", kDiscardable, true,
         "the address patched at RVA 0x1010 points to RVA 0x4004, where section \".zz\" lay before it moved to "
         "0x5000 in the written image"},
        {"no base relocations", kDiscardable, false,
         "section \".zz\" moved from RVA 0x4000 to 0x5000 in the written image, but without base relocations of a "
         "PE32 image to show what refers to it, no section but the base-relocation section may move"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b;
        b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
        b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x100), .characteristics = kData});
        b.AddSection({.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0x10), .characteristics = kDiscardable});
        b.AddSection({.name = ".zz", .data = Pattern(0x80, 3), .characteristics = c.characteristics});
        PutU32(&b.sections[0].data[0x10], b.imageBase + b.SectionRva(3) + 4);
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x100});
        if (c.relocations) b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
        auto module = Load<TFaultyLayoutModule>(b.Build());
        module->fault = [](TFaultyLayoutModule& m) { ShiftRva(m.Section(".zz"), 0x1000); };
        TMemoryStream out;
        const std::string failure = FailureOf([&] { module->SaveToStream(out); });
        EXPECT_NE(failure.find("Internal check failed: " + c.message), std::string::npos) << failure;
    }
}

// Bytes of the resource section that its tree does not reach are the
// program's own: a save that writes the tree over them anyway (here the
// module decided on the section as it was read, and a byte was put after the
// tree since) is caught by the check, which reads the section again itself.
TEST(PlantedLayoutFault, ATreeWrittenOverBytesItDoesNotReachIsCaught) {
    TImageBuilder b;
    b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
    const std::int32_t rsrc =
        b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x100), .characteristics = kData});
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = rsrc, .offset = 0, .size = 0x100});
    auto module = Load<TFaultyLayoutModule>(b.Build());
    module->Section(".rsrc").RawData().Memory()[0x80] = 0x5A;
    std::unique_ptr<TResourceDetails> owner;
    CreateNew<TResourceDetails>(module.get(), 0, u"1", owner);
    TMemoryStream out;
    const std::string failure = FailureOf([&] { module->SaveToStream(out); });
    EXPECT_NE(failure.find("Internal check failed: the resource tree was written in place, over bytes of the "
                           "resource section that the tree did not reach (the first at offset 0x80)" +
                           std::string(kToolFault)),
              std::string::npos)
        << failure;
}

}  // namespace
}  // namespace sw
