// The layout's rules on small built images: what stays, what moves, which
// references follow, and the header fields it computes.
#include <gtest/gtest.h>

#include <functional>

#include "layout_images.h"
#include "layout_support.h"
#include "platform/pe_checksum.h"

namespace sw {
namespace {

using namespace sw::test;

std::uint32_t U32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return GetU32(bytes.data() + at);
}

// The independent checker's verdict on a rewrite that may change only the
// resources.
TCheckResult CheckResourceRewrite(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& written) {
    TScratchFolder folder;
    PutFile(folder.File("before.exe"), image);
    PutFile(folder.File("after.exe"), written);
    return CheckIndependently(folder.File("before.exe"), folder.File("after.exe"), "resources");
}

TEST(Layout, AWellPlacedImageIsWrittenBackByteForByteApartFromItsChecksum) {
    TImageBuilder b = TTypicalImage().builder;
    // Also a section with an uninitialized tail and one with no file data.
    b.AddSection({.name = ".data", .data = Pattern(0x80), .uninitialized = 0x2000, .characteristics = kData});
    b.AddSection({.name = ".bss", .uninitialized = 0x400, .characteristics = IMAGE_SCN_CNT_UNINITIALIZED_DATA});
    const auto image = b.Build();
    auto module = LoadImage(image);

    const auto written = SaveImage(*module);
    ASSERT_EQ(written.size(), image.size());
    const std::size_t field = CheckSumOffset(image);
    auto withoutChecksum = [&](std::vector<std::uint8_t> v) {
        PutU32(v.data() + field, 0);
        return v;
    };
    EXPECT_EQ(withoutChecksum(written), withoutChecksum(image));
    std::uint32_t stored = 0;
    std::uint32_t computed = 0;
    ASSERT_TRUE(CheckSumMappedFile(written.data(), written.size(), stored, computed));
    EXPECT_EQ(stored, computed);
    EXPECT_NE(stored, 0u);

    // Laying out again changes nothing, and the second save is the same.
    const auto headers = HeaderSnapshot(*module);
    module->RebuildImage();
    EXPECT_EQ(HeaderSnapshot(*module), headers);
    EXPECT_EQ(SaveImage(*module), written);
}

// Growth of one section: within its slots nothing moves; past the file slot
// the later sections move in the file; past the memory slot the relocation
// and discardable sections after the resources take new RVAs. Every
// reference to moved bytes follows them.
struct TGrowth {
    std::int32_t section;
    std::size_t newSize;
    std::uint32_t rvaShift;
    std::uint32_t fileShift;
};

class LayoutGrowth : public ::testing::TestWithParam<TGrowth> {};

TEST_P(LayoutGrowth, LaterSectionsMoveOnlyAsFarAsTheGrowthNeedsAndReferencesFollow) {
    const TGrowth g = GetParam();
    using T = TTypicalImage;
    const TImageBuilder b = TTypicalImage().builder;
    const auto image = b.Build();
    const TImageLayout at = b.Layout();
    auto module = LoadImage(image);
    const IMAGE_OPTIONAL_HEADER32 was = module->OptionalHeader();

    TImageSection* grown = module->GetImageSection(g.section);
    const std::size_t oldSize = grown->RawData().ByteSize();
    grown->RawData().SetSize(g.newSize);
    for (std::size_t i = oldSize; i < g.newSize; ++i) grown->RawData().Memory()[i] = 0x5A;
    const auto written = SaveImage(*module);
    EXPECT_EQ(written.size(), image.size() + g.fileShift);

    auto reread = LoadImage(written);
    const IMAGE_OPTIONAL_HEADER32 oh = reread->OptionalHeader();
    for (std::int32_t i = 0; i < reread->ImageSectionCount(); ++i) {
        SCOPED_TRACE(reread->GetImageSection(i)->SectionName());
        const IMAGE_SECTION_HEADER h = reread->GetImageSection(i)->SectionHeader();
        const bool after = i > T::rsrc;
        EXPECT_EQ(h.VirtualAddress, at.sectionRva[static_cast<std::size_t>(i)] + (after ? g.rvaShift : 0));
        EXPECT_EQ(h.PointerToRawData, at.sectionData[static_cast<std::size_t>(i)] + (after ? g.fileShift : 0));
        if (i == g.section) {
            EXPECT_EQ(h.VirtualSize, g.newSize);
            EXPECT_EQ(h.SizeOfRawData, (g.newSize + 0x1FF) / 0x200 * 0x200);
        } else if (i != T::rdata) {
            EXPECT_EQ(reread->GetImageSection(i)->RawData().Bytes(), b.sections[static_cast<std::size_t>(i)].data)
                << "section data changed";
        }
    }
    EXPECT_EQ(oh.DataDirectory[2].VirtualAddress, was.DataDirectory[2].VirtualAddress);
    EXPECT_EQ(oh.DataDirectory[5].VirtualAddress, was.DataDirectory[5].VirtualAddress + g.rvaShift);
    EXPECT_EQ(oh.DataDirectory[6].VirtualAddress, was.DataDirectory[6].VirtualAddress);
    EXPECT_EQ(oh.SizeOfImage, was.SizeOfImage + g.rvaShift);
    EXPECT_EQ(oh.SizeOfInitializedData,
              was.SizeOfInitializedData + ((g.newSize + 0x1FF) & ~0x1FFu) - ((oldSize + 0x1FF) & ~0x1FFu));
    EXPECT_EQ(oh.SizeOfCode, was.SizeOfCode);
    EXPECT_EQ(oh.BaseOfCode, was.BaseOfCode);
    EXPECT_EQ(oh.BaseOfData, was.BaseOfData);
    EXPECT_EQ(oh.AddressOfEntryPoint, was.AddressOfEntryPoint);

    // File-offset references: the symbol table, the COFF relocations of
    // .text, the debug entry's raw-data pointer; its RVA stays 0.
    EXPECT_EQ(reread->COFFHeader().PointerToSymbolTable, at.symbolTable + g.fileShift);
    EXPECT_EQ(reread->SymbolCount(), 2);
    EXPECT_EQ(reread->GetImageSection(T::text)->SectionHeader().PointerToRelocations,
              at.sectionRelocs[T::text] + g.fileShift);
    EXPECT_EQ(reread->GetImageSection(T::text)->GetReloc(0)._type, 6);
    // .rdata is as built but for the two pointers of its debug entry.
    auto rdata = reread->GetImageSection(T::rdata)->RawData().Bytes();
    EXPECT_EQ(U32At(rdata, T::debugEntry + 20), 0u);
    EXPECT_EQ(U32At(rdata, T::debugEntry + 24), at.sectionData[T::debug] + 0x10 + g.fileShift);
    PutU32(&rdata[T::debugEntry + 24], at.sectionData[T::debug] + 0x10);
    if (g.section != T::rdata) {
        EXPECT_EQ(rdata, b.sections[T::rdata].data);
    }
    EXPECT_EQ(reread->EndComment(), module->EndComment());

    if (g.section != T::rsrc) return;  // the independent check allows only resource changes
    if (auto missing = IndependentCheckMissing()) GTEST_SKIP() << *missing;
    const TCheckResult check = CheckResourceRewrite(image, written);
    EXPECT_EQ(check.status, 0) << check.output;
}

INSTANTIATE_TEST_SUITE_P(
    Growth, LayoutGrowth,
    ::testing::Values(TGrowth{TTypicalImage::rdata, 0x1F0, 0, 0},  // a section before the resources, within its slots
                      TGrowth{TTypicalImage::rsrc, 0x3F0, 0, 0},   // within both slots
                      TGrowth{TTypicalImage::rsrc, 0x450, 0, 0x200},           // past FileAlignment only
                      TGrowth{TTypicalImage::rsrc, 0x1250, 0x1000, 0x1000}));  // past SectionAlignment too

TEST(Layout, AnUninitializedTailIsKeptAndCountsInTheSizeSum) {
    TImageBuilder b;
    b.AddSection({.name = ".text", .data = Pattern(0x40), .characteristics = kCode});
    b.AddSection({.name = ".data", .data = Pattern(0x100), .uninitialized = 0x3000, .characteristics = kData});
    auto module = LoadImage(b.Build());
    const IMAGE_OPTIONAL_HEADER32 was = module->OptionalHeader();
    // Read as 0x200 bytes of data (SizeOfRawData) and a tail of 0x3100 - 0x200.
    ASSERT_EQ(module->GetImageSection(1)->UninitializedDataSize(), 0x2F00);
    module->GetImageSection(1)->RawData().SetSize(0x1200);
    const auto reread = LoadImage(SaveImage(*module));

    const IMAGE_SECTION_HEADER h = reread->GetImageSection(1)->SectionHeader();
    EXPECT_EQ(h.VirtualSize, 0x1200u + 0x2F00u);
    EXPECT_EQ(h.SizeOfRawData, 0x1200u);
    EXPECT_EQ(reread->GetImageSection(1)->UninitializedDataSize(), 0x2F00);
    // The sum moves by VirtualSize rounded to FileAlignment: 0x3200 -> 0x4200,
    // more than SizeOfRawData grew.
    EXPECT_EQ(reread->OptionalHeader().SizeOfInitializedData, was.SizeOfInitializedData + 0x1000);
    EXPECT_EQ(reread->OptionalHeader().SizeOfImage, was.SizeOfImage + 0x1000);
}

TEST(Layout, ALowAlignmentImageGrowsOnItsOwnSmallGrid) {
    // FileAlignment equal to a SectionAlignment below the page size: the
    // loader maps such an image as it lies in the file.
    TImageBuilder b;
    b.fileAlignment = 0x20;
    b.sectionAlignment = 0x20;
    b.AddSection({.name = ".text", .data = Pattern(0x40), .characteristics = kCode});
    b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x40), .characteristics = kData});
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x40});
    const auto image = b.Build();
    auto module = LoadImage(image);
    std::uint32_t offset = 0;
    module->FindResourceSection(offset)->RawData().SetSize(0x70);
    const auto written = SaveImage(*module);
    const auto reread = LoadImage(written);

    EXPECT_EQ(reread->OptionalHeader().FileAlignment, 0x20u);
    const IMAGE_SECTION_HEADER rsrc = reread->GetImageSection(1)->SectionHeader();
    EXPECT_EQ(rsrc.VirtualSize, 0x70u);
    EXPECT_EQ(rsrc.SizeOfRawData, 0x80u);
    EXPECT_EQ(reread->OptionalHeader().SizeOfImage, rsrc.VirtualAddress + 0x80u);
    EXPECT_EQ(written.size(), image.size() + 0x40u);
}

// ---- images made from scratch: every field comes from the rules ----

TEST(ScratchLayout, PlacesSectionsFromTheHeadersOnAndComputesTheHeaderFields) {
    TScratchImage m;
    m.SetStub(0x40);
    m.Add(".data", kData, 0x1234);
    m.Add(".text", kCode, 0x300);
    m.Add(".bss", IMAGE_SCN_CNT_UNINITIALIZED_DATA, 0);
    m.Add(".rdata", kData | IMAGE_SCN_CNT_UNINITIALIZED_DATA, 0x10);
    const auto written = SaveImage(m);

    const IMAGE_OPTIONAL_HEADER32 oh = m.OptionalHeader();
    EXPECT_EQ(m.DOSHeader()._lfanew, 64 + 0x40);
    // Headers: 0x80 + 24 + 224 + 4 * 40 = 0x218, in file 0x400, in memory 0x1000.
    EXPECT_EQ(oh.SizeOfHeaders, 0x400u);
    const std::uint32_t rva[] = {0x1000, 0x3000, 0x4000, 0x4000};
    const std::uint32_t offset[] = {0x400, 0x1800, 0x1C00, 0x1C00};
    for (std::int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        if (i == 2) continue;  // empty: not written
        EXPECT_EQ(m.GetImageSection(i)->SectionHeader().VirtualAddress, rva[i]);
        EXPECT_EQ(m.GetImageSection(i)->SectionHeader().PointerToRawData, offset[i]);
    }
    EXPECT_EQ(m.COFFHeader().NumberOfSections, 3);
    EXPECT_EQ(oh.SizeOfCode, 0x400u);
    EXPECT_EQ(oh.SizeOfInitializedData, 0x1400u + 0x200u);  // a section with both flags counts as initialized
    EXPECT_EQ(oh.SizeOfUninitializedData, 0u);
    EXPECT_EQ(oh.BaseOfCode, 0x3000u);
    EXPECT_EQ(oh.BaseOfData, 0x3000u + 0x1000u);  // BaseOfCode + (224 + 24 + 0x400) rounded to 0x1000
    EXPECT_EQ(oh.SizeOfImage, 0x5000u);
    EXPECT_EQ(oh.AddressOfEntryPoint, 0x3000u);  // the first code section
    EXPECT_EQ(written.size(), 0x1E00u);

    auto reread = LoadImage(written);
    ASSERT_EQ(reread->ImageSectionCount(), 3);
    EXPECT_EQ(reread->GetImageSection(1)->SectionName(), ".text");
    EXPECT_EQ(reread->GetImageSection(1)->RawData().Bytes(), Pattern(0x300, 5));
}

TEST(ScratchLayout, AnEmptySectionLeavesTheTableButKeepsItsRoomInTheHeaders) {
    TScratchImage m;
    // With this stub the headers fill 0x200 bytes exactly with two section
    // headers; the third pushes them past it.
    m.SetStub(120);
    m.Add(".text", kCode, 0x10);
    m.Add(".empty", kData, 0);
    m.Add(".data", kData, 0x10);
    const auto written = SaveImage(m);

    EXPECT_EQ(m.COFFHeader().NumberOfSections, 2);
    EXPECT_EQ(m.OptionalHeader().SizeOfHeaders, 0x400u);
    EXPECT_EQ(m.GetImageSection(0)->SectionHeader().PointerToRawData, 0x400u);
    // The written table: .text, .data, then 40 zero bytes.
    const std::size_t table = 64 + 120 + 24 + 224;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&written[table + 40])), ".data");
    EXPECT_EQ(std::vector<std::uint8_t>(written.begin() + table + 80, written.begin() + table + 120),
              std::vector<std::uint8_t>(40, 0));
    auto reread = LoadImage(written);
    ASSERT_EQ(reread->ImageSectionCount(), 2);
    EXPECT_EQ(reread->GetImageSection(1)->SectionHeader().VirtualAddress, 0x2000u);
}

TEST(ScratchLayout, ASectionBackingADirectoryEntrySetsItOnlyWhenItHasContent) {
    TScratchImage m;
    m.Add(".text", kCode, 0x10);
    TImageSection* rsrc = m.Add(".rsrc", kData, 1000, IMAGE_DIRECTORY_ENTRY_RESOURCE);
    m.SetDirectory(IMAGE_DIRECTORY_ENTRY_EXPORT, {0x1234, 0x56});
    m.Add(".edata", kData, 0, IMAGE_DIRECTORY_ENTRY_EXPORT);
    m.RebuildImage();
    EXPECT_EQ(m.OptionalHeader().DataDirectory[2].VirtualAddress, rsrc->SectionHeader().VirtualAddress);
    EXPECT_EQ(m.OptionalHeader().DataDirectory[2].VirtualAddress, 0x2000u);
    EXPECT_EQ(m.OptionalHeader().DataDirectory[2].Size, 1000u);
    EXPECT_EQ(m.OptionalHeader().DataDirectory[0].VirtualAddress, 0x1234u);
    EXPECT_EQ(m.OptionalHeader().DataDirectory[0].Size, 0x56u);
}

TEST(ScratchLayout, AFirstDataOffsetPastTheHeadersLeavesSizeOfHeadersToTheHeaders) {
    TScratchImage m;
    m.SetCommentBlock(Pattern(0x300, 0x33));
    m.Add(".text", kCode, 0x10);
    const auto written = SaveImage(m);
    // Headers 64 + 24 + 224 + 40 = 352 bytes; with the comment block 1120.
    EXPECT_EQ(m.OptionalHeader().SizeOfHeaders, 0x200u);
    EXPECT_EQ(m.GetImageSection(0)->SectionHeader().PointerToRawData, 0x600u);
    EXPECT_EQ(std::vector<std::uint8_t>(written.begin() + 352, written.begin() + 352 + 0x300), Pattern(0x300, 0x33));
}

struct TEntryCase {
    const char* what;
    std::uint16_t characteristics;
    std::uint32_t entryPoint;
    bool withCode;
    std::uint32_t expected;
};

class ScratchEntryPoint : public ::testing::TestWithParam<TEntryCase> {};

TEST_P(ScratchEntryPoint, FallsBackToTheFirstCodeSectionOnlyForAProgramWithout) {
    const TEntryCase c = GetParam();
    TScratchImage m(0x200, 0x1000, c.characteristics);
    m.Add(".data", kData, 0x10);
    if (c.withCode) m.Add(".text", IMAGE_SCN_CNT_CODE, 0x10);
    m.SetEntryPoint(c.entryPoint);
    m.RebuildImage();
    EXPECT_EQ(m.OptionalHeader().AddressOfEntryPoint, c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScratchEntryPoint,
                         ::testing::Values(TEntryCase{"program without entry point", 0x0102, 0, true, 0x2000},
                                           TEntryCase{"program without code", 0x0102, 0, false, 0},
                                           TEntryCase{"program with an entry point", 0x0102, 0x1004, true, 0x1004},
                                           TEntryCase{"DLL without entry point", 0x2102, 0, true, 0}));

// Resources that shrink by a memory slot: a section after them that may move
// follows them down; one that may not stays, and the resource section keeps
// reaching up to it. Either way the sections follow each other in memory
// without a gap, as the loader requires.
TEST(Layout, AfterResourcesShrinkTheSectionsStillFollowEachOtherInMemory) {
    for (const bool movable : {true, false}) {
        SCOPED_TRACE(movable ? "relocations after the resources" : "data after the resources");
        TImageBuilder b;
        b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
        b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x1800), .characteristics = kData});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x1800});
        if (movable) {
            b.AddSection(
                {.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0x10), .characteristics = kDiscardable});
            b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
        } else {
            b.AddSection({.name = ".data", .data = Pattern(0x10), .characteristics = kData});
        }
        const auto image = b.Build();
        auto module = LoadImage(image);
        const IMAGE_OPTIONAL_HEADER32 was = module->OptionalHeader();
        module->GetImageSection(1)->RawData().SetSize(0x100);
        const auto written = SaveImage(*module);

        auto reread = LoadImage(written);
        const IMAGE_SECTION_HEADER rsrc = reread->GetImageSection(1)->SectionHeader();
        const IMAGE_SECTION_HEADER last = reread->GetImageSection(2)->SectionHeader();
        EXPECT_EQ(rsrc.VirtualAddress, 0x2000u);
        EXPECT_EQ(last.VirtualAddress, rsrc.VirtualAddress + (rsrc.VirtualSize + 0xFFF) / 0x1000 * 0x1000);
        EXPECT_EQ(reread->GetImageSection(2)->RawData().Bytes(), b.sections[2].data);
        if (movable) {
            EXPECT_EQ(rsrc.VirtualSize, 0x100u);
            EXPECT_EQ(last.VirtualAddress, 0x3000u);
            EXPECT_EQ(reread->OptionalHeader().DataDirectory[5].VirtualAddress, 0x3000u);
            EXPECT_EQ(reread->OptionalHeader().SizeOfImage, was.SizeOfImage - 0x1000);
        } else {
            EXPECT_EQ(rsrc.VirtualSize, 0x2000u);
            EXPECT_EQ(module->GetImageSection(1)->UninitializedDataSize(), 0x2000 - 0x100);
            EXPECT_EQ(last.VirtualAddress, 0x4000u);
            EXPECT_EQ(reread->OptionalHeader().SizeOfImage, was.SizeOfImage);
        }

        if (auto missing = IndependentCheckMissing()) GTEST_SKIP() << *missing;
        const TCheckResult check = CheckResourceRewrite(image, written);
        EXPECT_EQ(check.status, 0) << check.output;
    }
}

// With the resources last, their growth moves the end of the section data,
// and the certificate table after it moves the same way; when they shrink,
// the section keeps its SizeOfRawData and the table stays.
TEST(Layout, TheCertificateTableFollowsTheEndOfTheSectionData) {
    TImageBuilder b;
    b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
    b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x500), .characteristics = kData});
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x500});
    b.endComment = Pattern(0x40, 0x77);
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_SECURITY, {.rva = b.Layout().endComment + 0x10, .size = 0x30});
    const std::uint32_t certificate = b.Layout().endComment + 0x10;
    for (const auto& [size, shift] : {std::pair{0x700, 0x200}, std::pair{0x100, 0}}) {
        SCOPED_TRACE(size);
        auto copy = LoadImage(b.Build());
        copy->GetImageSection(1)->RawData().SetSize(static_cast<std::size_t>(size));
        const auto written = SaveImage(*copy);
        const IMAGE_DATA_DIRECTORY entry = copy->OptionalHeader().DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
        EXPECT_EQ(entry.VirtualAddress, static_cast<std::uint32_t>(static_cast<std::int32_t>(certificate) + shift));
        ASSERT_EQ(written.size(), std::size_t{entry.VirtualAddress} + 0x30);
        EXPECT_EQ(std::vector<std::uint8_t>(written.begin() + entry.VirtualAddress, written.end()),
                  std::vector<std::uint8_t>(b.endComment.begin() + 0x10, b.endComment.end()));
    }
}

TEST(Layout, AnImageWithoutExecutableSectionsKeepsItsBaseFields) {
    // A resource-only image: the bases it was built with stay, also when
    // its resources grow and the image grows with them.
    TImageBuilder b;
    b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x100), .characteristics = kData});
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 0, .size = 0x100});
    auto module = LoadImage(b.Build());
    const IMAGE_OPTIONAL_HEADER32 was = module->OptionalHeader();
    module->GetImageSection(0)->RawData().SetSize(0x1800);
    module->RebuildImage();
    const IMAGE_OPTIONAL_HEADER32 oh = module->OptionalHeader();
    EXPECT_EQ(oh.BaseOfCode, was.BaseOfCode);
    EXPECT_EQ(oh.BaseOfData, was.BaseOfData);
    EXPECT_EQ(oh.SizeOfImage, was.SizeOfImage + 0x1000);
}

// Section-header pointers by file offset: one to bytes the image keeps
// follows them; one with no count points at nothing and stays; one to bytes
// past the end of the file as read, which no save can lose, stays too.
TEST(Layout, LineNumberPointersFollowKeptBytesAndOthersStay) {
    using T = TTypicalImage;
    const TImageBuilder b = TTypicalImage().builder;
    const TImageLayout at = b.Layout();
    std::vector<std::uint8_t> image = b.Build();
    auto header = [&](std::int32_t s) { return at.sectionTable + 40u * static_cast<std::uint32_t>(s); };
    struct TPointer {
        std::int32_t section;
        std::uint32_t pointer;
        std::uint16_t count;
        std::uint32_t expected;  // after the resources grow past FileAlignment
    };
    const TPointer pointers[] = {
        {T::text, at.endComment + 0x10, 3, at.endComment + 0x10 + 0x200},     // end comment: follows
        {T::rdata, at.sectionData[T::debug] + 8, 1, at.sectionData[T::debug] + 8 + 0x200},  // moved section
        {T::rsrc, at.endComment + 0x10, 0, at.endComment + 0x10},             // no count: stays
        {T::reloc, at.fileSize - 4, 2, at.fileSize - 4},                      // past the end: stays
        {T::debug, at.sectionData[T::text] + 0x20, 2, at.sectionData[T::text] + 0x20},  // kept in place
    };
    for (const TPointer& p : pointers) {
        PutU32(&image[header(p.section) + 28], p.pointer);
        PutU16(&image[header(p.section) + 34], p.count);
    }
    auto module = LoadImage(image);
    std::uint32_t offset = 0;
    module->FindResourceSection(offset)->RawData().SetSize(0x450);
    auto reread = LoadImage(SaveImage(*module));
    for (const TPointer& p : pointers) {
        SCOPED_TRACE(p.section);
        const IMAGE_SECTION_HEADER h = reread->GetImageSection(p.section)->SectionHeader();
        EXPECT_EQ(h.PointerToLinenumbers, p.expected);
        EXPECT_EQ(h.NumberOfLinenumbers, p.count);
    }
}

// Sections are placed from their memory ends: one at an address off the
// alignment grid does not push a later section that still fits after it.
TEST(Layout, ASectionOffTheAlignmentGridDoesNotPushTheNextOne) {
    TImageBuilder b;
    b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
    b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x100), .characteristics = kData});
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x100});
    b.AddSection({.name = ".data", .data = Pattern(0x20), .characteristics = kData, .virtualAddress = 0x3100});
    b.AddSection({.name = ".disc", .data = Pattern(0x20), .characteristics = kDiscardable});
    const TImageLayout at = b.Layout();
    ASSERT_EQ(at.sectionRva[3], 0x4000u);
    auto module = LoadImage(b.Build());
    const auto written = SaveImage(*module);
    auto reread = LoadImage(written);
    EXPECT_EQ(reread->GetImageSection(2)->SectionHeader().VirtualAddress, 0x3100u);
    EXPECT_EQ(reread->GetImageSection(3)->SectionHeader().VirtualAddress, 0x4000u);
    EXPECT_EQ(reread->OptionalHeader().SizeOfImage, module->OptionalHeader().SizeOfImage);
}

// Sections after the resources that nothing can refer to move when the
// resources grow past SectionAlignment: a base-relocation section whose
// entry 5 lies in its zero-filled part (the loader reads no relocation
// there); a debug section of an image without base relocations; a
// discardable data section that no relocated address points into.
TEST(Layout, SectionsThatNothingReferencesMoveWithTheirEvidence) {
    struct TCase {
        const char* what;
        std::function<void(TImageBuilder&)> add;  // sections 2 and on
        std::int32_t moving;
    };
    const TCase cases[] = {
        {"entry 5 in the zero-filled part",
         [](TImageBuilder& b) {
             b.AddSection({.name = ".reloc", .data = Pattern(0x10), .uninitialized = 0x100,
                           .characteristics = kDiscardable});
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .offset = 0x40, .size = 0x20});
         },
         2},
        {"a discardable section no relocated address points into",
         [](TImageBuilder& b) {
             b.AddSection(
                 {.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0x10), .characteristics = kDiscardable});
             b.AddSection({.name = ".zzd", .data = Pattern(0x30), .characteristics = kDiscardable});
             PutU32(&b.sections[0].data[0x10], b.imageBase + b.SectionRva(0) + 0x80);
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
         },
         3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b;
        b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
        b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x100), .characteristics = kData});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x100});
        c.add(b);
        const std::uint32_t was = b.SectionRva(c.moving);
        auto module = LoadImage(b.Build());
        std::uint32_t offset = 0;
        module->FindResourceSection(offset)->RawData().SetSize(0x1100);
        auto reread = LoadImage(SaveImage(*module));  // the save's own check passes
        EXPECT_EQ(reread->GetImageSection(c.moving)->SectionHeader().VirtualAddress, was + 0x1000);
        std::vector<std::uint8_t> bytes = reread->GetImageSection(c.moving)->RawData().Bytes();
        bytes.resize(b.sections[static_cast<std::size_t>(c.moving)].data.size());
        EXPECT_EQ(bytes, b.sections[static_cast<std::size_t>(c.moving)].data);
    }
}

// Nothing outside the resources moves unless it must: a section's file
// bytes past its VirtualSize (slack), its SizeOfRawData, and the overlay's
// offset stay while the new resources fit in the resource section's file
// room; when they do not, the later sections and the overlay follow, the
// slack with its section. SizeOfImage moves only by as much as the sections'
// end, keeping a reserve beyond the last one.
TEST(Layout, SlackSizeOfRawDataOverlayAndImageReserveStayUnlessTheyMust) {
    struct TCase {
        std::size_t resources;  // new raw size of .rsrc
        std::uint32_t fileShift;
        std::uint32_t rvaShift;
    };
    for (const TCase& c : {TCase{0x180, 0, 0}, TCase{0x80, 0, 0}, TCase{0x500, 0x200, 0},
                           TCase{0x1100, 0xE00, 0x1000}}) {
        SCOPED_TRACE(c.resources);
        TImageBuilder b;
        b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
        // .rsrc: 0x100 bytes mapped, 0x400 in the file.
        b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x400), .characteristics = kData,
                      .virtualSize = 0x100});
        b.AddSection(
            {.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0x20), .characteristics = kDiscardable});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x100});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
        b.endComment = Pattern(0x80, 0x55);
        const TImageLayout at = b.Layout();
        std::vector<std::uint8_t> image = b.Build();
        // .text's slack: bytes the loader does not map, up to its SizeOfRawData.
        const std::vector<std::uint8_t> slack = Pattern(0x100, 0x77);
        std::copy(slack.begin(), slack.end(), image.begin() + at.sectionData[0] + 0x100);
        const std::uint32_t reserve = 0x4000;
        const std::size_t sizeOfImage = at.optionalHeader + offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage);
        const std::uint32_t imageSize = U32At(image, sizeOfImage) + reserve;
        PutU32(&image[sizeOfImage], imageSize);

        auto module = LoadImage(image);
        std::uint32_t offset = 0;
        module->FindResourceSection(offset)->RawData().SetSize(c.resources);
        const auto written = SaveImage(*module);  // the save's own check passes
        auto reread = LoadImage(written);

        EXPECT_EQ(written.size(), image.size() + c.fileShift);
        const IMAGE_SECTION_HEADER text = reread->GetImageSection(0)->SectionHeader();
        EXPECT_EQ(text.SizeOfRawData, 0x200u);
        EXPECT_TRUE(std::equal(slack.begin(), slack.end(), written.begin() + at.sectionData[0] + 0x100));
        const IMAGE_SECTION_HEADER rsrc = reread->GetImageSection(1)->SectionHeader();
        EXPECT_EQ(rsrc.SizeOfRawData, c.fileShift == 0 ? 0x400u : (c.resources + 0x1FF) / 0x200 * 0x200);
        const IMAGE_SECTION_HEADER reloc = reread->GetImageSection(2)->SectionHeader();
        EXPECT_EQ(reloc.PointerToRawData, at.sectionData[2] + c.fileShift);
        EXPECT_EQ(reloc.VirtualAddress, at.sectionRva[2] + c.rvaShift);
        EXPECT_TRUE(std::equal(b.endComment.begin(), b.endComment.end(),
                               written.end() - static_cast<std::ptrdiff_t>(b.endComment.size())));
        EXPECT_EQ(reread->OptionalHeader().SizeOfImage, imageSize + c.rvaShift);
    }
}

// A section that must reach up to a section that cannot follow it down
// maps its file bytes up to SizeOfRawData: its slack is then written as
// zeros, which the loader maps in place of the bytes it did not map before.
TEST(Layout, ASectionThatReachesOverItsSlackGetsZerosThere) {
    TImageBuilder b;
    b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
    b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x1800), .characteristics = kData});
    b.AddSection({.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0x10), .characteristics = kDiscardable});
    b.AddSection({.name = ".data", .data = Pattern(0x10), .characteristics = kData});
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x1800});
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
    const TImageLayout at = b.Layout();
    std::vector<std::uint8_t> image = b.Build();
    const std::vector<std::uint8_t> slack = Pattern(0x100, 0x99);
    std::copy(slack.begin(), slack.end(), image.begin() + at.sectionData[2] + 12);
    auto module = LoadImage(image);
    module->GetImageSection(1)->RawData().SetSize(0x100);
    const auto written = SaveImage(*module);  // the save's own check passes
    auto reread = LoadImage(written);
    const IMAGE_SECTION_HEADER reloc = reread->GetImageSection(2)->SectionHeader();
    EXPECT_EQ(reloc.VirtualAddress, 0x3000u);
    EXPECT_EQ(reloc.VirtualAddress + reloc.VirtualSize, reread->GetImageSection(3)->SectionHeader().VirtualAddress);
    EXPECT_EQ(std::vector<std::uint8_t>(written.begin() + reloc.PointerToRawData + 12,
                                        written.begin() + reloc.PointerToRawData + reloc.SizeOfRawData),
              std::vector<std::uint8_t>(reloc.SizeOfRawData - 12, 0));
}

}  // namespace
}  // namespace sw
