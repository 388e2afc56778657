// Resource data outside the resource section (tests/fixtures/outside: hello.exe
// with some items' data moved into .rdata's slack, before .rsrc, or into a
// section after .reloc): an unchanged item's data stays where it lies and its
// data entry keeps pointing there; a changed one is written into the tree;
// the section holding kept data never moves, so a tree that must grow past
// it goes into a new last section. Data entries pointing where no section
// holds file bytes are refused on load.
#include <gtest/gtest.h>

#include <map>

#include "layout_support.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/numbers.h"

namespace sw {
namespace {

using namespace sw::test;

const std::string kOutsideDir = kFixtureDir + "/outside";

// File offset of an RVA through the section table of image.
std::size_t OffsetOf(const TPEModule& image, std::uint32_t rva) {
    for (std::int32_t i = 0; i < image.ImageSectionCount(); ++i) {
        const IMAGE_SECTION_HEADER& h = image.GetImageSection(i)->SectionHeader();
        if (h.VirtualAddress <= rva && rva < h.VirtualAddress + std::max(h.VirtualSize, h.SizeOfRawData))
            return h.PointerToRawData + (rva - h.VirtualAddress);
    }
    ADD_FAILURE() << "RVA " << rva << " lies in no section";
    return 0;
}

// File offset of the data entry of the first language of type/name, walked
// by hand (id entries only, as in the fixtures).
std::size_t DataEntryAt(const std::vector<std::uint8_t>& bytes, std::uint32_t type, std::uint32_t name) {
    auto image = LoadImage<TPEModule>(bytes);
    const std::size_t root = OffsetOf(*image, image->OptionalHeader().DataDirectory[2].VirtualAddress);
    auto child = [&](std::size_t table, std::optional<std::uint32_t> id) -> std::size_t {
        const std::uint32_t count = GetU16(&bytes[table + 12]) + GetU16(&bytes[table + 14]);
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint8_t* entry = &bytes[table + 16 + 8 * k];
            if (!id || GetU32(entry) == *id) return root + (GetU32(entry + 4) & 0x7FFFFFFFu);
        }
        ADD_FAILURE() << "no entry " << (id ? *id : 0);
        return table;
    };
    return child(child(child(root, type), name), std::nullopt);
}

std::uint32_t DataRva(const std::vector<std::uint8_t>& bytes, std::uint32_t type, std::uint32_t name) {
    return GetU32(&bytes[DataEntryAt(bytes, type, name)]);
}

TResourceDetails& Item(TPEResourceModule& module, const std::u16string& type, const std::u16string& name) {
    for (std::int32_t i = 0; i < module.GetResourceCount(); ++i) {
        TResourceDetails& item = *module.GetResourceDetails(i);
        if (item.ResourceType() == type && item.ResourceName() == name) return item;
    }
    throw EPEException("no such item in the test image");
}

TEST(OutsideResourceData, UnchangedItemsKeepTheirDataWhereItLies) {
    struct TCase {
        const char* fixture;
        std::uint32_t editType;  // the item whose data changes
        std::uint32_t editName;
        std::size_t more;        // bytes added to its data
        bool appended;           // the tree goes into a new last section
    };
    const TCase cases[] = {
        {"before_rsrc.exe", 16, 1, 16, false},    // the tree stays within its page
        {"before_rsrc.exe", 16, 1, 6000, false},  // it grows, .reloc moves up
        {"before_rsrc.exe", 10, 200, 0, false},   // an outside item itself changes
        {"after_rsrc.exe", 16, 1, 16, false},     // the outside version item changes
        {"after_rsrc.exe", 16, 1, 6000, true},    // .rdat2 holds kept data: it may not move
    };
    const std::pair<std::uint32_t, std::uint32_t> items[] = {{3, 1}, {6, 7}, {10, 200}, {14, 1}, {16, 1}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.editType) + " +" + std::to_string(c.more));
        const std::vector<std::uint8_t> original = FileBytes(kOutsideDir + "/" + c.fixture);
        ASSERT_FALSE(original.empty());
        auto module = LoadImage<TPEResourceModule>(original);
        const std::uint32_t tree = module->OptionalHeader().DataDirectory[2].VirtualAddress;
        const std::uint32_t treeEnd = tree + module->GetImageSection(8)->SectionHeader().VirtualSize;
        std::map<std::uint32_t, std::uint32_t> rvaBefore;
        for (const auto& [type, name] : items) rvaBefore[type] = DataRva(original, type, name);

        TResourceDetails& edited = Item(*module, DecimalText(c.editType), DecimalText(c.editName));
        std::vector<std::uint8_t> data = edited.RawData().Bytes();
        data[data.size() / 2] ^= 0x5A;
        data.resize(data.size() + c.more, 0x33);
        edited.RawData().Assign(data);
        std::map<std::uint32_t, std::vector<std::uint8_t>> wanted;
        for (const auto& [type, name] : items)
            wanted[type] = Item(*module, DecimalText(type), DecimalText(name)).RawData().Bytes();

        const std::vector<std::uint8_t> written = SaveImage(*module);
        auto reread = LoadImage<TPEResourceModule>(written);
        EXPECT_EQ(reread->ImageSectionCount(), module->ImageSectionCount());
        EXPECT_EQ(reread->ImageSectionCount() == 12, c.appended);
        const std::uint32_t newTree = reread->OptionalHeader().DataDirectory[2].VirtualAddress;
        const std::uint32_t newTreeEnd = newTree + reread->OptionalHeader().DataDirectory[2].Size;
        for (const auto& [type, name] : items) {
            SCOPED_TRACE(type);
            EXPECT_EQ(Item(*reread, DecimalText(type), DecimalText(name)).RawData().Bytes(), wanted[type]);
            const std::uint32_t was = rvaBefore[type];
            const std::uint32_t now = DataRva(written, type, name);
            const bool outside = was < tree || was >= treeEnd;
            if (outside && type != c.editType) {
                EXPECT_EQ(now, was) << "kept data moved";
                EXPECT_TRUE(std::equal(wanted[type].begin(), wanted[type].end(),
                                       original.begin() + static_cast<std::ptrdiff_t>(OffsetOf(*module, was))));
            } else {
                EXPECT_TRUE(now >= newTree && now < newTreeEnd) << "not in the tree: " << now;
            }
        }

        if (auto missing = IndependentCheckMissing()) GTEST_SKIP() << *missing;
        TScratchFolder folder;
        PutFile(folder.File("in.exe"), original);
        PutFile(folder.File("out.exe"), written);
        const TCheckResult check =
            CheckIndependently(folder.File("in.exe"), folder.File("out.exe"), "resources",
                               std::to_string(c.editType) + "/" + std::to_string(c.editName) + "/1033");
        EXPECT_EQ(check.status, 0) << check.output;
    }
}

// Data entries that point where no section other than the resource section
// holds file bytes cannot be kept where they point, and are refused on load.
TEST(OutsideResourceData, DataWhereNoSectionHoldsFileBytesIsRefused) {
    const std::vector<std::uint8_t> original = FileBytes(kOutsideDir + "/before_rsrc.exe");
    ASSERT_FALSE(original.empty());
    const std::size_t entry = DataEntryAt(original, 10, 200);  // 29 bytes
    const struct {
        std::uint32_t rva;
        const char* message;
    } cases[] = {
        {0x100, "Resource data at RVA 0x100 (0x1D bytes) lies in the image headers"},
        {0x40000, "Resource data at RVA 0x40000 (0x1D bytes) lies outside every section"},
        {0xAAB0, "Resource data at RVA 0xAAB0 (0x1D bytes) reaches past the file bytes of section \".rdata\""},
        {0x11960, "Resource data at RVA 0x11960 (0x1D bytes) reaches past the bytes of the resource section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::uint8_t> bytes = original;
        PutU32(&bytes[entry], c.rva);
        try {
            LoadImage<TPEResourceModule>(bytes);
            ADD_FAILURE() << "loaded";
        } catch (const EPEException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace sw
