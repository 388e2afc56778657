// The resource module on small built images: where the resource section is
// found (or not), a directory that does not start its section, malformed
// trees, reloading, and the checks a save makes before anything is written.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "raw_tree.h"
#include "tests/pe/image_builder.h"

namespace sw {
namespace {

using test::TImageBuilder;
using test::TRawTree;

// A tree of `count` items of type 10, named 1..count, language 1033, whose
// data is "item<n>", with its root table at `base` of a section at `rva`.
TRawTree ItemsTree(std::uint32_t rva, std::uint32_t count, std::uint32_t base = 0) {
    // Worked layout for count 2 at base 0: the root table fills 0..23 and the name table starts at
    // 24 (16-byte header plus 8 per entry) and ends at 56. The two 24-byte language tables run to
    // 104, the two 16-byte data entries to 136, and the texts sit in 8-byte slots from 136.
    TRawTree t;
    // With base 0 this writes nothing; otherwise offsets 0..base-1 hold 0xEE, so the tree no
    // longer starts its section.
    t.Data(0, std::vector<std::uint8_t>(base, 0xEE));  // other data before the directory
    const std::uint32_t names = base + 24;
    const std::uint32_t langs = names + 16 + 8 * count;
    const std::uint32_t entries = langs + 24 * count;
    const std::uint32_t data = entries + 16 * count;
    // Entry targets are offsets from the directory start, hence the subtraction of base, while
    // every `at` position counts from the section start.
    t.Table(base, 0, 1).ToTable(base, 0, 10, names - base);
    t.Table(names, 0, static_cast<std::uint16_t>(count));
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t lang = langs + 24 * i;
        // Item i gets the numeric name i + 1 and leads to its own language table.
        t.ToTable(names, i, i + 1, lang - base);
        t.Table(lang, 0, 1).ToData(lang, 0, 1033, entries + 16 * i - base);
        const std::string text = "item" + std::to_string(i + 1);
        // A data entry holds an RVA rather than a directory offset, so the section RVA is added to
        // the text's section offset; the code page stays 0.
        t.DataEntry(entries + 16 * i, rva + data + 8 * i, static_cast<std::uint32_t>(text.size()));
        // Each slot is 8 bytes, which holds "item" plus up to four digits, so counts up to 9999.
        t.Data(data + 8 * i, {text.begin(), text.end()});
    }
    return t;
}

// An image with a code section and a resource section holding `tree`;
// directory entry 2 points at `dirOffset` in it.
std::vector<std::uint8_t> ImageWith(const std::function<TRawTree(std::uint32_t)>& tree, std::uint32_t dirOffset = 0) {
    TImageBuilder b;
    b.AddSection({.name = ".text", .data = std::vector<std::uint8_t>(0x40, 0xC3),
                  .characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE});
    // The section is added empty first because the tree needs its RVA for the data entries; only
    // then does it get the tree's bytes.
    const std::int32_t rsrc = b.AddSection({.name = ".rsrc"});
    b.sections[static_cast<std::size_t>(rsrc)].data = tree(b.SectionRva(rsrc)).bytes;
    const auto size = static_cast<std::uint32_t>(b.sections[static_cast<std::size_t>(rsrc)].data.size());
    // The entry runs from dirOffset to the section's end, so bytes placed after the tree still
    // fall inside it.
    b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, {.section = rsrc, .offset = dirOffset, .size = size - dirOffset});
    return b.Build();
}

// Loads the whole image from memory; the reload test shows it replaces whatever the module held.
void Load(TPEResourceModule& m, const std::vector<std::uint8_t>& image) {
    TMemoryStream s(image);
    m.LoadFromStream(s);
}

// One string per item, in module order, made from its raw bytes, so tests compare contents without
// decoding them.
std::vector<std::string> Texts(const TPEResourceModule& m) {
    std::vector<std::string> texts;
    for (std::int32_t i = 0; i < m.ResourceCount(); ++i) {
        const TResourceDetails* d = m.ResourceDetails(i);
        texts.emplace_back(d->RawData().Bytes().begin(), d->RawData().Bytes().end());
    }
    return texts;
}

TEST(ResourceModuleImage, ImagesWithoutAResourceDirectoryLoadWithNoItems) {
    const struct {
        const char* what;
        test::TDirectoryDef directory;
    } cases[] = {{"no entry", {}},
                 {"entry of size 0 inside a section", {.section = 0, .offset = 0, .size = 0}},
                 {"entry outside every section", {.rva = 0x00F00000, .size = 0x100}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b;
        // A bare 16-byte table header that claims one ID entry; only the directory entry decides
        // whether the module reads it.
        b.AddSection({.name = ".data", .data = TRawTree().Table(0, 0, 1).bytes});
        b.SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, c.directory);
        TPEResourceModule m;
        Load(m, b.Build());
        EXPECT_EQ(m.ResourceCount(), 0);
    }
}

TEST(ResourceModuleImage, TooFewDataDirectoriesFailTheLoad) {
    TImageBuilder b;
    b.AddSection({.name = ".data", .data = {1, 2, 3, 4}});
    // Two directories stop short of index 2, the resource entry, so the load throws instead of
    // treating the entry as absent.
    b.directories.resize(2);
    TPEResourceModule m;
    try {
        Load(m, b.Build());
        ADD_FAILURE() << "no failure";
    } catch (const ERangeError& e) {
        EXPECT_EQ(e.Message(), "Index exceeds data directory count");
    }
}

TEST(ResourceModuleImage, LoadingASecondImageReplacesTheItems) {
    TPEResourceModule m;
    Load(m, ImageWith([](std::uint32_t rva) { return ItemsTree(rva, 3); }));
    EXPECT_EQ(Texts(m), (std::vector<std::string>{"item1", "item2", "item3"}));
    // The second load into the same module drops the three earlier items instead of adding to
    // them.
    Load(m, ImageWith([](std::uint32_t rva) { return ItemsTree(rva, 1); }));
    EXPECT_EQ(Texts(m), (std::vector<std::string>{"item1"}));
}

TEST(ResourceModuleImage, AMalformedTreeFailsTheLoad) {
    TPEResourceModule m;
    const auto image = ImageWith([](std::uint32_t rva) {
        // With base 0 the name table sits at offset 24 and its entry 1 is item 2's, so retargeting
        // it to 24 turns the tree into a cycle.
        TRawTree t = ItemsTree(rva, 2);
        t.ToTable(24, 1, 2, 24);  // name 2 leads back to the name table
        return t;
    });
    EXPECT_THROW(Load(m, image), EPEException);
}

// Written in place, the tree would replace the whole section, so a section
// that holds anything besides the tree keeps every byte, and the tree goes
// into a new last section: data before the directory, data that another
// directory entry finds in it (of size 0 too: loaders read some tables, the
// imports for one, without their size), and bytes after the tree that it
// does not reach.
TEST(ResourceModuleImage, ASectionHoldingMoreThanItsTreeKeepsItsBytesAndTheTreeGoesToTheEnd) {
    // base moves the directory into the section, entry12Size optionally aims data directory 12
    // into the section after loading, and after holds bytes placed beyond the tree.
    const struct {
        const char* what;
        std::uint32_t base;
        std::optional<std::uint32_t> entry12Size;
        std::vector<std::uint8_t> after;
    } cases[] = {
        {"data before the directory", 0x40, std::nullopt, {}},
        {"entry 12 of 8 bytes", 0, 8u, {}},
        {"entry 12 of 0 bytes", 0, 0u, {}},
        {"a string after the tree", 0, std::nullopt, {'k', 'e', 'p', 't', 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TPEResourceModule m;
        Load(m, ImageWith(
                    [&](std::uint32_t rva) {
                        TRawTree t = ItemsTree(rva, 2, c.base);
                        // The bytes land 16 past the tree's end with zeros between; they lie
                        // inside the entry's range, but no table or data entry reaches them.
                        if (!c.after.empty()) t.Data(static_cast<std::uint32_t>(t.bytes.size() + 16), c.after);
                        return t;
                    },
                    c.base));
        EXPECT_EQ(Texts(m), (std::vector<std::string>{"item1", "item2"}));
        // Section 1 is .rsrc, because ImageWith adds the code section first.
        const IMAGE_SECTION_HEADER rsrc = m.GetImageSection(1)->SectionHeader();
        // Set after the load, so only the save sees it: the entry covers the last 8 bytes of the
        // section's virtual range, or names that spot with size 0.
        if (c.entry12Size) *m.GetDataDirectory(12) = {rsrc.VirtualAddress + rsrc.VirtualSize - 8, *c.entry12Size};
        // Copied before the edit, since the saved image must hold exactly these bytes in section
        // 1.
        const auto before = m.GetImageSection(1)->RawData().Bytes();
        // Changing an item's data makes the save write the tree again.
        m.ResourceDetails(0)->RawData().Assign({'n', 'e', 'w'});

        TMemoryStream out;
        m.SaveToStream(out);
        TPEResourceModule back;
        Load(back, out.Bytes());
        // The code section, the kept original and one new section for the tree.
        ASSERT_EQ(back.ImageSectionCount(), 3);
        EXPECT_EQ(back.GetImageSection(1)->RawData().Bytes(), before);
        EXPECT_EQ(back.GetImageSection(1)->SectionHeader().VirtualAddress, rsrc.VirtualAddress);
        // The resource entry now starts the new section, while the old section keeps its RVA and
        // its bytes.
        EXPECT_EQ(back.GetDataDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE)->VirtualAddress,
                  back.GetImageSection(2)->SectionHeader().VirtualAddress);
        EXPECT_EQ(Texts(back), (std::vector<std::string>{"new", "item2"}));
        // Saved again, the tree that now fills its own section grows in place.
        back.ResourceDetails(1)->RawData().Assign({'a', 'g', 'a', 'i', 'n'});
        TMemoryStream again;
        back.SaveToStream(again);
        TPEResourceModule twice;
        Load(twice, again.Bytes());
        // Still three sections, so the second save reused the tree's own section instead of adding
        // a fourth.
        EXPECT_EQ(twice.ImageSectionCount(), 3);
        EXPECT_EQ(Texts(twice), (std::vector<std::string>{"new", "again"}));
    }
}

TEST(ResourceModuleImage, ASectionTooShortForTheHeaderWordsIsRefusedOnSave) {
    TPEResourceModule m;
    Load(m, ImageWith([](std::uint32_t rva) { return ItemsTree(rva, 1); }));
    TImageSection* rsrc = m.GetImageSection(1);
    // The section is cut after the load, so only the save meets it.
    rsrc->RawData().SetSize(8);
    TMemoryStream out;
    try {
        m.SaveToStream(out);
        ADD_FAILURE() << "no failure";
    } catch (const EPEException& e) {
        EXPECT_NE(e.Message().find("holds 8 bytes"), std::string::npos) << e.Message();
    }
    // Nothing reached the stream and the section was not resized, so the check runs before any
    // writing or rebuilding.
    EXPECT_EQ(out.ByteSize(), 0u);
    EXPECT_EQ(rsrc->RawData().ByteSize(), 8u);
}

TEST(ResourceModuleImage, SavingWritesTheListAndSizesTheDirectoryEntry) {
    TPEResourceModule m;
    Load(m, ImageWith([](std::uint32_t rva) { return ItemsTree(rva, 2); }));
    const std::uint32_t rva = m.GetImageSection(1)->SectionHeader().VirtualAddress;
    m.DeleteResource(0);
    std::unique_ptr<TResourceDetails> owner;
    // With the module as parent the item joins it; the name has a code unit above 0xFF, showing
    // that names keep full UTF-16.
    TResourceDetails* added = CreateNew<TResourceDetails>(&m, 1031, u"N\u0100ME", owner);
    const std::string text(3000, 'x');  // grows the section past its file alignment
    added->RawData().Assign(std::vector<std::uint8_t>(text.begin(), text.end()));

    TMemoryStream out;
    m.SaveToStream(out);
    // Read from the module after saving: the save also rebuilt section 1 in the model and set the
    // entry's Size to its full byte count.
    const auto size = static_cast<std::uint32_t>(m.GetImageSection(1)->RawData().ByteSize());
    EXPECT_EQ(m.GetDataDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE)->Size, size);

    TPEResourceModule back;
    Load(back, out.Bytes());
    // Although its data grew past the file alignment, the section keeps its RVA.
    EXPECT_EQ(back.GetImageSection(1)->SectionHeader().VirtualAddress, rva);
    EXPECT_EQ(back.GetDataDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE)->Size, size);
    ASSERT_EQ(back.ResourceCount(), 2);
    // Type 0 goes before type 10 in the directory, though it was added last.
    EXPECT_EQ(Texts(back), (std::vector<std::string>{text, "item2"}));
    // The type CreateNew gave the item reads back as "0".
    EXPECT_EQ(back.ResourceDetails(0)->ResourceType(), u"0");
    EXPECT_EQ(back.ResourceDetails(0)->ResourceName(), u"N\u0100ME");
    EXPECT_EQ(back.ResourceDetails(0)->ResourceLanguage(), 1031u);
}

TEST(ResourceModuleImage, TheFirstItemsOfAnImageWithoutResourcesGoIntoANewLastSection) {
    TImageBuilder b;
    b.AddSection({.name = ".data", .data = {1, 2, 3, 4}});
    b.commentBlock.assign(kSectionHeaderSize, 0);  // room for one more header
    const std::vector<std::uint8_t> image = b.Build();
    TPEResourceModule m;
    Load(m, image);

    // Nothing to write: the image keeps its one section.
    TMemoryStream same;
    // With no items and no resource section, the save adds no section and leaves the resource
    // entry at RVA 0.
    m.SaveToStream(same);
    TPEResourceModule unchanged;
    Load(unchanged, same.Bytes());
    EXPECT_EQ(unchanged.ImageSectionCount(), 1);
    EXPECT_EQ(unchanged.GetDataDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE)->VirtualAddress, 0u);

    std::unique_ptr<TResourceDetails> owner;
    // The first item is what makes the next save build a resource section.
    CreateNew<TResourceDetails>(&m, 0x409, u"1", owner)->RawData().Assign({'n', 'e', 'w'});
    TMemoryStream out;
    m.SaveToStream(out);
    TPEResourceModule back;
    Load(back, out.Bytes());
    ASSERT_EQ(back.ImageSectionCount(), 2);
    const IMAGE_SECTION_HEADER& data = back.GetImageSection(0)->SectionHeader();
    const IMAGE_SECTION_HEADER& rsrc = back.GetImageSection(1)->SectionHeader();
    // The new section is named .rsrc and marked as readable initialised data.
    EXPECT_EQ(back.GetImageSection(1)->SectionName(), ".rsrc");
    EXPECT_EQ(rsrc.Characteristics, IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ);
    // The existing section keeps its RVA, and the new one starts at or after its virtual end.
    EXPECT_EQ(data.VirtualAddress, unchanged.GetImageSection(0)->SectionHeader().VirtualAddress);
    EXPECT_GE(rsrc.VirtualAddress, data.VirtualAddress + data.VirtualSize);
    const IMAGE_DATA_DIRECTORY entry = *back.GetDataDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE);
    // The entry covers the whole new section from its first byte.
    EXPECT_EQ(entry.VirtualAddress, rsrc.VirtualAddress);
    EXPECT_EQ(entry.Size, back.GetImageSection(1)->RawData().ByteSize());
    ASSERT_EQ(back.ResourceCount(), 1);
    EXPECT_EQ(back.ResourceDetails(0)->ResourceLanguage(), 0x409u);
    EXPECT_EQ(back.ResourceDetails(0)->RawData().Bytes(), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

TEST(ResourceModuleImage, FirstResourcesAreRefusedWhereNoSectionCanTakeThem) {
    const struct {
        const char* what;
        std::size_t room;  // bytes after the section table, all of value fill
        std::uint8_t fill;
        std::uint32_t entryRva;
        const char* message;
    } cases[] = {
        {"headers that end where the data begins", 0, 0, 0, "no room for one more section header"},
        {"room of non-zero bytes", 40, 0x5A, 0, "no room for one more section header"},
        {"entry points nowhere", 40, 0, 0x70000, "which no section holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TImageBuilder b;
        b.AddSection({.name = ".data", .data = {1, 2, 3, 4}});
        // Header alignment is on only where there is room, so the first case leaves no byte
        // between the section table and the first section's data.
        b.alignHeaders = c.room != 0;
        b.commentBlock.assign(c.room, c.fill);
        // Only the third case sets an entry, and it names an RVA outside every section.
        if (c.entryRva != 0) b.directories[IMAGE_DIRECTORY_ENTRY_RESOURCE] = {.rva = c.entryRva, .size = 0x100};
        const std::vector<std::uint8_t> image = b.Build();
        TPEResourceModule m;
        Load(m, image);
        std::unique_ptr<TResourceDetails> owner;
        // One item, even with empty data, is enough to make the save need a resource section.
        CreateNew<TResourceDetails>(&m, 0, u"1", owner);
        TMemoryStream out;
        try {
            m.SaveToStream(out);
            ADD_FAILURE() << "no failure";
        } catch (const EPEException& e) {
            EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
        }
        // Neither the stream nor the module's section list changed, so each refusal comes before
        // anything is written.
        EXPECT_EQ(out.ByteSize(), 0u);
        EXPECT_EQ(m.ImageSectionCount(), 1);
    }
}

}  // namespace
}  // namespace sw
