// Images the layout will not write, because the result would not work or
// would lose bytes: each is refused with a clear failure, the model keeps its
// headers, and a save to a file leaves the file exactly as it was.
#include <gtest/gtest.h>

#include <functional>

#include "layout_images.h"
#include "layout_support.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

using namespace sw::test;

struct TRefusal {
    const char* what;
    std::function<std::vector<std::uint8_t>()> image;
    std::function<void(TPEModule&)> change;
    std::string message;  // a part of the failure's message
};

// .text, .rsrc, then whatever follows.
TImageBuilder CodeAndResources() {
    TImageBuilder b;
    b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
    b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x100), .characteristics = kData});
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 1, .size = 0x100});
    return b;
}

void GrowResources(TPEModule& m) {
    std::uint32_t offset = 0;
    m.FindResourceSection(offset)->RawData().SetSize(0x1100);
}

void NoChange(TPEModule&) {}

// CodeAndResources with a symbol table, whose records and string table are
// then copied to file offset `to` and pointed at there.
std::vector<std::uint8_t> SymbolTablesAt(std::function<std::uint32_t(const TImageLayout&)> to) {
    TImageBuilder b = CodeAndResources();
    b.symbols = {{.name = "main", .value = 0x10, .sectionNumber = 1}};
    const TImageLayout at = b.Layout();
    std::vector<std::uint8_t> image = b.Build();
    const std::uint32_t place = to(at);
    std::copy(image.begin() + at.symbolTable, image.begin() + at.endComment, image.begin() + place);
    PutU32(&image[at.coffHeader + 8], place);
    return image;
}

// Section header field offsets.
constexpr std::uint32_t kPointerToLinenumbers = 28;
constexpr std::uint32_t kNumberOfLinenumbers = 34;

const std::vector<TRefusal>& Refusals() {
    static const std::vector<TRefusal> cases = {
        {"FileAlignment 0",
         [] {
             TImageBuilder b = CodeAndResources();
             b.fileAlignment = 0;
             return b.Build();
         },
         NoChange, "Cannot write the image: its FileAlignment is 0"},
        {"SectionAlignment 0",
         [] {
             TImageBuilder b = CodeAndResources();
             b.sectionAlignment = 0;
             return b.Build();
         },
         NoChange, "Cannot write the image: its SectionAlignment is 0"},
        // Each section's data is padded to FileAlignment, so a huge one
        // would turn a small image into hundreds of megabytes.
        {"FileAlignment 0x8000000",
         [] {
             const TImageBuilder b = CodeAndResources();
             std::vector<std::uint8_t> image = b.Build();
             PutU32(&image[b.Layout().optionalHeader + 36], 0x8000000);
             return image;
         },
         NoChange, "Cannot write the image: its FileAlignment 0x8000000 is"},
        {"FileAlignment not a power of two",
         [] {
             const TImageBuilder b = CodeAndResources();
             std::vector<std::uint8_t> image = b.Build();
             PutU32(&image[b.Layout().optionalHeader + 36], 0x300);
             return image;
         },
         NoChange, "Cannot write the image: its FileAlignment 0x300 is"},
        {"section data inside the headers",
         [] {
             TImageBuilder b = CodeAndResources();
             b.sections[0].rawPointer = 0x100;
             return b.Build();
         },
         NoChange, "Cannot write the image: its section data begins before the end of its section table"},
        {"a directory index past NumberOfRvaAndSizes",
         [] {
             TImageBuilder b = CodeAndResources();
             b.numberOfRvaAndSizes = 2;
             return b.Build();
         },
         [](TPEModule& m) {
             TImageSection* s = m.AddSection(TImageSection::CreateEmpty(&m, ".new", kData, 2));
             const std::uint8_t byte = 1;
             s->AddData(&byte, 1);
         },
         "section \".new\" backs data-directory entry 2, but the optional header has only 2 entries"},
        {"a data section after the resources",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".data", .data = Pattern(0x10), .characteristics = kData});
             return b.Build();
         },
         GrowResources,
         "section \".data\" would have to move from RVA 0x3000 to 0x4000, but only the base-relocation section and "
         "discardable sections can move"},
        {"a relocation section that another directory points into",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .data = Pattern(0x40), .characteristics = kDiscardable});
             b.sections[2].data = RelocationBlock(b.SectionRva(0), 0);
             b.sections[2].data.resize(0x40);
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_DEBUG, {.section = 2, .offset = 0x10, .size = 28});
             return b.Build();
         },
         GrowResources,
         "section \".reloc\" would have to move from RVA 0x3000 to 0x4000, but data-directory entry 6 points into it"},
        // Loaders read some tables (the imports, for one) without looking at
        // the size, so an entry of size 0 still holds its section in place.
        {"a relocation section that an import entry of size 0 points into",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0), .characteristics = kDiscardable});
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_IMPORT, {.section = 2, .offset = 4, .size = 0});
             return b.Build();
         },
         GrowResources,
         "section \".reloc\" would have to move from RVA 0x3000 to 0x4000, but data-directory entry 1 points into it"},
        {"a discardable section that base relocations apply to",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .data = Pattern(12), .characteristics = kDiscardable});
             b.AddSection({.name = ".disc", .data = Pattern(0x20), .characteristics = kDiscardable});
             b.sections[2].data = RelocationBlock(b.SectionRva(3), 8);
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
             return b.Build();
         },
         GrowResources,
         "section \".disc\" would have to move from RVA 0x4000 to 0x5000, but base relocations apply to it"},
        {"a discardable section that a 64-bit relocation before it reaches into",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .data = Pattern(12), .characteristics = kDiscardable});
             b.AddSection({.name = ".disc", .data = Pattern(0x20), .characteristics = kDiscardable});
             // One DIR64 entry (type 10) at the page's last 4 bytes: its 8
             // bytes end inside .disc.
             b.sections[2].data = RelocationBlock(b.SectionRva(3) - 0x1000, 0xFFC);
             b.sections[2].data[9] = 0xAF;
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
             return b.Build();
         },
         GrowResources,
         "section \".disc\" would have to move from RVA 0x4000 to 0x5000, but base relocations apply to it"},
        {"code after the resources, reached by relative calls that carry no relocation",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0), .characteristics = kDiscardable});
             b.AddSection({.name = ".zz", .data = Pattern(0x20), .characteristics = kCode | IMAGE_SCN_MEM_DISCARDABLE});
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
             return b.Build();
         },
         GrowResources, "section \".zz\" would have to move from RVA 0x4000 to 0x5000, but it holds code"},
        {"a discardable section that a relocated address in another section points into",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0x10), .characteristics = kDiscardable});
             b.AddSection({.name = ".zzd", .data = Pattern(0x20), .characteristics = kDiscardable});
             PutU32(&b.sections[0].data[0x10], b.imageBase + b.SectionRva(3) + 0x1C);
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
             return b.Build();
         },
         GrowResources,
         "section \".zzd\" would have to move from RVA 0x4000 to 0x5000, but a relocated address in the image points "
         "into it"},
        {"the relocation section, when a relocated address points into it",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0x10), .characteristics = kDiscardable});
             PutU32(&b.sections[0].data[0x10], b.imageBase + b.SectionRva(2) + 0x20);
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
             return b.Build();
         },
         GrowResources,
         "section \".reloc\" would have to move from RVA 0x3000 to 0x4000, but a relocated address in the image points "
         "into it"},
        {"a discardable section that a debug directory entry addresses",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0), .characteristics = kDiscardable});
             b.AddSection({.name = ".zzd", .data = Pattern(0x20), .characteristics = kDiscardable});
             PutU32(&b.sections[0].data[0x40 + 16], 0x10);
             PutU32(&b.sections[0].data[0x40 + 20], b.SectionRva(3));
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_DEBUG, {.section = 0, .offset = 0x40, .size = 28});
             return b.Build();
         },
         GrowResources,
         "section \".zzd\" would have to move from RVA 0x4000 to 0x5000, but a debug directory entry addresses data "
         "in it"},
        {"a discardable data section in an image without base relocations",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".zzd", .data = Pattern(0x20), .characteristics = kDiscardable});
             return b.Build();
         },
         GrowResources,
         "section \".zzd\" would have to move from RVA 0x3000 to 0x4000, but the image has no base relocations to "
         "show what refers to it"},
        {"base relocations that apply inside the resource section",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .data = RelocationBlock(b.SectionRva(1), 0x20), .characteristics = kDiscardable});
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
             return b.Build();
         },
         NoChange, "Cannot write the image: base relocations apply inside its resource section, which is written anew"},
        {"a debug directory entry whose data lies inside the resource section",
         [] {
             TImageBuilder b = CodeAndResources();
             PutU32(&b.sections[0].data[0x40 + 16], 0x10);
             PutU32(&b.sections[0].data[0x40 + 20], b.SectionRva(1) + 0x20);
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_DEBUG, {.section = 0, .offset = 0x40, .size = 28});
             return b.Build();
         },
         NoChange,
         "Cannot write the image: a debug directory entry addresses data inside its resource section, which is "
         "written anew"},
        {"a section before the resources that outgrows its file slot",
         [] {
             TImageBuilder b = CodeAndResources();
             b.sections.insert(b.sections.begin() + 1,
                               {.name = ".rdata", .data = Pattern(0x10), .characteristics = kData});
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 2, .size = 0x100});
             return b.Build();
         },
         [](TPEModule& m) { m.GetImageSection(0)->RawData().SetSize(0x300); },
         "the data of section \".rdata\" would have to move from file offset 0x400 to 0x600, but the sections "
         "before the resource section keep their places"},
        {"a certificate table in a section's filler",
         [] {
             TImageBuilder b = CodeAndResources();
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_SECURITY, {.rva = b.Layout().sectionData[1] + 0x180, .size = 0x20});
             return b.Build();
         },
         NoChange, "the certificate table (file offset 0x580, 32 bytes) does not lie in bytes the image keeps"},
        {"a certificate table reaching past the end of the file",
         [] {
             TImageBuilder b = CodeAndResources();
             b.endComment = Pattern(0x100);
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_SECURITY, {.rva = b.Layout().endComment, .size = 0x200});
             return b.Build();
         },
         NoChange, "the certificate table (file offset 0x600, 512 bytes) does not lie in bytes the image keeps"},
        {"a symbol table in the filler of the resource section, which is written anew",
         [] { return SymbolTablesAt([](const TImageLayout& at) { return at.sectionData[1] + 0x100; }); }, NoChange,
         "the COFF symbol table with its string table (file offset 0x500, 0x16 bytes) would be lost, since the image "
         "does not keep those bytes"},
        {"a symbol table reaching from the resource section's bytes into its filler",
         [] { return SymbolTablesAt([](const TImageLayout& at) { return at.sectionData[1] + 0xF0; }); }, NoChange,
         "the COFF symbol table with its string table (file offset 0x4F0, 0x16 bytes) would be lost"},
        {"line numbers in the resource section, which is written anew",
         [] {
             TImageBuilder b = CodeAndResources();
             const TImageLayout at = b.Layout();
    std::vector<std::uint8_t> image = b.Build();
             PutU32(&image[at.sectionTable + kPointerToLinenumbers], at.sectionData[1] + 0x20);
             PutU16(&image[at.sectionTable + kNumberOfLinenumbers], 2);
             return image;
         },
         NoChange, "the line numbers of section \".text\" (file offset 0x420, 0xC bytes) would be lost"},
        {"a section header with no size",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".empty"});
             b.AddSection({.name = ".data", .data = Pattern(0x10), .characteristics = kData});
             return b.Build();
         },
         NoChange, "section 3 (\".empty\") has no size, and the image cannot be written without it"},
        {"file data without a file offset",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".data", .data = Pattern(0x10), .characteristics = kData, .rawPointer = 0});
             return b.Build();
         },
         NoChange, "section \".data\" has 0x200 bytes of file data but no file offset for them"},
        {"a section without an address before sections with one",
         [] {
             TImageBuilder b;
             b.AddSection({.name = ".bss", .uninitialized = 0x100, .characteristics = kData, .virtualAddress = 0});
             b.AddSection({.name = ".text", .data = Pattern(0x100), .characteristics = kCode});
             b.AddSection({.name = ".rsrc", .data = EmptyResourceTree(0x100), .characteristics = kData});
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = 2, .size = 0x100});
             return b.Build();
         },
         NoChange,
         "section \".bss\" has no address (VirtualAddress 0) for its 0x100 bytes, so it lies over the image headers"},
        {"a section without an address or file data after the others",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .uninitialized = 0x42C, .characteristics = 0, .virtualAddress = 0});
             return b.Build();
         },
         NoChange,
         "section \".reloc\" has no address (VirtualAddress 0) for its 0x42C bytes, so it lies over the image "
         "headers"},
        {"SizeOfHeaders short of the section table",
         [] {
             TImageBuilder b = CodeAndResources();
             std::vector<std::uint8_t> image = b.Build();
             PutU32(image.data() + b.Layout().optionalHeader + offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders), 0);
             return image;
         },
         NoChange, "its SizeOfHeaders 0x0 does not reach the end of its section table (0x188)"},
        {"sections overlapping in memory",
         [] {
             TImageBuilder b = CodeAndResources();
             b.AddSection({.name = ".reloc", .data = RelocationBlock(b.SectionRva(0), 0), .characteristics = kDiscardable});
             b.SetDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, {.section = 2, .size = 12});
             b.sections[1].virtualSize = 0x1800;
             b.sections[2].virtualAddress = 0x3000;
             return b.Build();
         },
         GrowResources,
         "section \".reloc\" at RVA 0x3000 begins before the end of section \".rsrc\" (RVA 0x2000 to 0x3800)"},
    };
    return cases;
}

TEST(Refusal, IsClearAndLeavesTheModelAsItWas) {
    for (const TRefusal& c : Refusals()) {
        SCOPED_TRACE(c.what);
        auto module = LoadImage(c.image());
        c.change(*module);
        const auto headers = HeaderSnapshot(*module);
        TMemoryStream out;
        try {
            module->SaveToStream(out);
            ADD_FAILURE() << "written";
        } catch (const EPEException& e) {
            EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
        }
        EXPECT_EQ(HeaderSnapshot(*module), headers);
    }
}

TEST(Refusal, LeavesTheFileByteForByteAsItWas) {
    for (const TRefusal& c : Refusals()) {
        SCOPED_TRACE(c.what);
        TScratchFolder folder;
        const std::string path = folder.File("app.exe");
        const auto bytes = c.image();
        PutFile(path, bytes);
        TPEModule module;
        module.LoadFromFile(Utf16FromNative(path));
        c.change(module);
        EXPECT_THROW(module.SaveToFile(Utf16FromNative(path)), EPEException);
        EXPECT_EQ(FileBytes(path), bytes);
        EXPECT_EQ(folder.Names(), std::vector<std::string>{"app.exe"});
    }
}

}  // namespace
}  // namespace sw
