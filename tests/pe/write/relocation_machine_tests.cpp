// The base relocations are read for the image's machine: the types every
// machine shares, 32-bit ARM's MOVW/MOVT pairs (ARM and Thumb-2 encodings),
// and a type or machine whose meaning is not known, which leaves nothing to
// show what refers to a section, so no section moves. The dynamic value
// relocations that a load configuration names pin the pages they patch.
#include <gtest/gtest.h>

#include "layout_images.h"
#include "layout_support.h"
#include "pe/model/pe_format.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

using namespace sw::test;

// The four bytes of ARM MOVW/MOVT (A1) and of Thumb-2 MOVW/MOVT (T3) with r0
// and a 16-bit immediate.
std::vector<std::uint8_t> ArmPair(std::uint32_t address) {
    const auto mov = [](std::uint32_t op, std::uint32_t imm) { return op | (imm >> 12) << 16 | (imm & 0xFFF); };
    std::vector<std::uint8_t> v(8);
    PutU32(v.data(), mov(0xE3000000, address & 0xFFFF));      // MOVW r0, #low
    PutU32(v.data() + 4, mov(0xE3400000, address >> 16));     // MOVT r0, #high
    return v;
}

std::vector<std::uint8_t> ThumbPair(std::uint32_t address) {
    const auto mov = [](std::uint16_t op, std::uint32_t imm, std::uint8_t* out) {
        PutU16(out, static_cast<std::uint16_t>(op | (imm >> 11 & 1) << 10 | imm >> 12));
        PutU16(out + 2, static_cast<std::uint16_t>((imm >> 8 & 7) << 12 | (imm & 0xFF)));
    };
    std::vector<std::uint8_t> v(8);
    mov(0xF240, address & 0xFFFF, v.data());   // MOVW r0, #low
    mov(0xF2C0, address >> 16, v.data() + 4);  // MOVT r0, #high
    return v;
}

TEST(BaseRelocationFacts, EachMachineKnowsItsTypesAndTheAddressTheyHold) {
    const struct {
        std::uint16_t machine;
        unsigned type;
        std::uint64_t width;
    } kinds[] = {
        {IMAGE_FILE_MACHINE_I386, 3, 4},    {IMAGE_FILE_MACHINE_I386, 10, 8},  {IMAGE_FILE_MACHINE_I386, 1, 2},
        {IMAGE_FILE_MACHINE_I386, 5, 0},    {IMAGE_FILE_MACHINE_I386, 7, 0},   {IMAGE_FILE_MACHINE_AMD64, 10, 8},
        {IMAGE_FILE_MACHINE_AMD64, 9, 0},   {IMAGE_FILE_MACHINE_ARM64, 10, 8}, {IMAGE_FILE_MACHINE_ARM64, 7, 0},
        {IMAGE_FILE_MACHINE_ARMNT, 3, 4},   {IMAGE_FILE_MACHINE_ARMNT, 5, 8},  {IMAGE_FILE_MACHINE_ARMNT, 7, 8},
        {IMAGE_FILE_MACHINE_ARMNT, 8, 0},   {0x0166, 3, 0},                    {0x5064, 10, 0},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(std::to_string(k.machine) + "/" + std::to_string(k.type));
        EXPECT_EQ(BaseRelocationKind(k.machine, k.type).width, k.width);
    }
    const std::uint32_t address = 0x4001F3AC;
    EXPECT_EQ(RelocatedAddress(BaseRelocationKind(IMAGE_FILE_MACHINE_ARMNT, 5), ArmPair(address)), address);
    EXPECT_EQ(RelocatedAddress(BaseRelocationKind(IMAGE_FILE_MACHINE_ARMNT, 7), ThumbPair(address)), address);
    EXPECT_EQ(RelocatedAddress(BaseRelocationKind(IMAGE_FILE_MACHINE_ARMNT, 7), ThumbPair(0x0000FFFF)), 0xFFFFu);
    EXPECT_EQ(RelocatedAddress(BaseRelocationKind(IMAGE_FILE_MACHINE_I386, 2), ThumbPair(address)), std::nullopt);
}

// A discardable section .zzd after the resources; the one relocation, in
// .text, holds an address in .text or in .zzd. Growing the resource section
// moves .zzd only when the relocations show, for the image's machine, that
// nothing points into it; relocations that cannot be read for the machine
// keep even the base-relocation section in its place.
TEST(BaseRelocationFacts, ASectionMovesOnlyWhereTheRelocationsOfItsMachineShowNothingPointsIntoIt) {
    const struct {
        const char* what;
        std::uint16_t machine;
        unsigned type;
        bool intoZzd;
        const char* refusal;  // nullptr: .zzd moves
        const char* stuck = ".zzd";
    } cases[] = {
        {"HIGHLOW into .text", IMAGE_FILE_MACHINE_I386, 3, false, nullptr},
        {"HIGHLOW into .zzd", IMAGE_FILE_MACHINE_I386, 3, true, "a relocated address in the image points into it"},
        {"THUMB_MOV32 into .text", IMAGE_FILE_MACHINE_ARMNT, 7, false, nullptr},
        {"THUMB_MOV32 into .zzd", IMAGE_FILE_MACHINE_ARMNT, 7, true, "a relocated address in the image points into it"},
        {"ARM_MOV32 into .zzd", IMAGE_FILE_MACHINE_ARMNT, 5, true, "a relocated address in the image points into it"},
        {"type 7 on i386", IMAGE_FILE_MACHINE_I386, 7, false,
         "the image's base relocations hold a type whose meaning on its machine (0x14C) is not known here", ".reloc"},
        {"an unknown machine", 0x0166, 3, false,
         "the image's base relocations hold a type whose meaning on its machine (0x166) is not known here", ".reloc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b;
        b.machine = c.machine;
        b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
        b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x100), .characteristics = kData});
        b.AddSection(
            {.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0x10), .characteristics = kDiscardable});
        b.AddSection({.name = ".zzd", .data = Pattern(0x30), .characteristics = kDiscardable});
        PutU16(b.sections[2].data.data() + 8, static_cast<std::uint16_t>(c.type << 12 | 0x10));
        const auto address = static_cast<std::uint32_t>(b.imageBase + b.SectionRva(c.intoZzd ? 3 : 0) + 0x20);
        std::vector<std::uint8_t> site(8);
        if (c.type == 3) PutU32(site.data(), address);
        if (c.type == 5) site = ArmPair(address);
        if (c.type == 7 && c.machine == IMAGE_FILE_MACHINE_ARMNT) site = ThumbPair(address);
        std::copy(site.begin(), site.end(), b.sections[0].data.begin() + 0x10);
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x100});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
        const std::uint32_t was = b.SectionRva(3);
        auto module = LoadImage(b.Build());
        std::uint32_t offset = 0;
        module->FindResourceSection(offset)->RawData().SetSize(0x1100);
        if (c.refusal == nullptr) {
            auto reread = LoadImage(SaveImage(*module));  // the save's own check passes
            EXPECT_EQ(reread->GetImageSection(3)->SectionHeader().VirtualAddress, was + 0x1000);
            continue;
        }
        try {
            SaveImage(*module);
            ADD_FAILURE() << "the save went through";
        } catch (const EPEException& e) {
            EXPECT_NE(std::string(e.what()).find("section \"" + std::string(c.stuck) + "\" would have to move"),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

// A PE32 image .text .rdata .rsrc .reloc .zzd whose .rdata holds a load
// configuration naming a dynamic value relocation table (in .rdata, by
// section number and offset) with one block for `page`; version and block
// size as given.
std::vector<std::uint8_t> ImageWithDynamicRelocations(std::uint32_t page, std::uint32_t version = 1,
                                                      std::uint32_t blockSize = 12) {
    TImageBuilder b;
    b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
    std::vector<std::uint8_t> rdata(0x100, 0);
    PutU32(rdata.data(), 0x90);                   // the load configuration's Size
    PutU32(rdata.data() + 0x88, 0x90);            // DynamicValueRelocTableOffset
    PutU16(rdata.data() + 0x8C, 2);               // DynamicValueRelocTableSection: .rdata
    PutU32(rdata.data() + 0x90, version);         // the table: Version, Size
    PutU32(rdata.data() + 0x94, 8 + 12);
    PutU32(rdata.data() + 0x98, 6);               // Symbol
    PutU32(rdata.data() + 0x9C, 12);              // BaseRelocSize
    PutU32(rdata.data() + 0xA0, page);            // a block: page, size, entries
    PutU32(rdata.data() + 0xA4, blockSize);
    PutU16(rdata.data() + 0xA8, 0x1010);
    b.AddSection({.name = ".rdata", .data = rdata, .characteristics = kData});
    b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x100), .characteristics = kData});
    b.AddSection(
        {.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0x10), .characteristics = kDiscardable});
    b.AddSection({.name = ".zzd", .data = Pattern(0x30), .characteristics = kDiscardable});
    PutU32(&b.sections[0].data[0x10], b.imageBase + b.SectionRva(0) + 0x80);
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 2, .size = 0x100});
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 3, .size = 12});
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG, {.section = 1, .size = 0x90});
    b.commentBlock.assign(kSectionHeaderSize, 0);  // room for one more section header
    return b.Build();
}

TEST(DynamicRelocations, ThePagesTheyPatchStayWhereTheyAre) {
    const std::uint32_t text = 0x1000, zzd = 0x5000;
    const struct {
        const char* what;
        std::uint32_t page;
        std::uint32_t version;
        std::uint32_t blockSize;
        const char* refusal;  // nullptr: .zzd moves
    } cases[] = {
        {"a page of .text", text, 1, 12, nullptr},
        {"the page of .zzd", zzd, 1, 12,
         "section \".zzd\" would have to move from RVA 0x5000 to 0x6000, but the load configuration's dynamic "
         "relocations patch it"},
        {"the headers", 0, 1, 12, "dynamic relocations patch the page at RVA 0x0, in the image headers"},
        {"version 2", text, 2, 12, "The dynamic relocation table has version 2, which is not known here"},
        {"a block longer than its relocation", text, 1, 16, "has size 16, which its relocation does not hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> image = ImageWithDynamicRelocations(c.page, c.version, c.blockSize);
        auto module = LoadImage(image);
        ASSERT_EQ(module->GetImageSection(4)->SectionHeader().VirtualAddress, zzd);
        std::uint32_t offset = 0;
        module->FindResourceSection(offset)->RawData().SetSize(0x1100);
        if (c.refusal == nullptr) {
            auto reread = LoadImage(SaveImage(*module));  // the save's own check passes
            EXPECT_EQ(reread->GetImageSection(4)->SectionHeader().VirtualAddress, zzd + 0x1000);
            continue;
        }
        try {
            SaveImage(*module);
            ADD_FAILURE() << "the save went through";
        } catch (const EPEException& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

// A resource section that dynamic relocations patch keeps its bytes: the
// tree goes into a new last section, even for a change that would fit.
TEST(DynamicRelocations, AResourceSectionTheyPatchKeepsItsBytes) {
    auto module = std::make_unique<TPEResourceModule>();
    TMemoryStream in(ImageWithDynamicRelocations(0x3000));
    module->LoadFromStream(in);
    const std::vector<std::uint8_t> before = module->GetImageSection(2)->RawData().Bytes();
    std::unique_ptr<TResourceDetails> owner;
    CreateNew<TResourceDetails>(module.get(), 0, u"1", owner);
    auto reread = LoadImage(SaveImage(*module));
    ASSERT_EQ(reread->ImageSectionCount(), 6);
    EXPECT_EQ(reread->GetImageSection(2)->RawData().Bytes(), before);
    EXPECT_EQ(reread->GetImageSection(2)->SectionName(), ".oldrsrc");
    EXPECT_EQ(reread->GetDataDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE)->VirtualAddress,
              reread->GetImageSection(5)->SectionHeader().VirtualAddress);
}

}  // namespace
}  // namespace sw
