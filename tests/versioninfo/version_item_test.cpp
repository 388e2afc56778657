// The version item's life: registration and the class factory, the default
// block of a new item, replacing the data, and blocks without fixed
// information.
#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "resources/details_registry.h"
#include "resources/text_details.h"
#include "tests/versioninfo/block_builder.h"
#include "tests/versioninfo/test_items.h"
#include "versioninfo/version_info_details.h"

namespace swtest {
namespace {

using sw::TVersionInfoResourceDetails;

TEST(VersionItem, RegisteredBeforeTheTestsRun) {
    const sw::TResourceDetailsClass cls = sw::DetailsClassOf<TVersionInfoResourceDetails>();
    std::size_t found = 0;
    for (std::size_t i = 0; i < sw::DetailsClassCount(); ++i) found += sw::DetailsClassAt(i) == cls ? 1 : 0;
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(TVersionInfoResourceDetails::GetBaseType(), u"16");
    EXPECT_STREQ(cls->ClassName, "TVersionInfoResourceDetails");
}

TEST(VersionItem, FactoryChoosesTheClassByTypeAlone) {
    const std::string text = "Hello\r\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto byType = sw::CreateResourceDetails(nullptr, 0x409, u"1", u"16", 7, bytes);
    EXPECT_NE(dynamic_cast<TVersionInfoResourceDetails*>(byType.get()), nullptr);
    EXPECT_EQ(byType->ClassType(), sw::DetailsClassOf<TVersionInfoResourceDetails>());
    // The class never claims data by its content.
    const Bytes block = Block324();
    auto noType = sw::CreateResourceDetails(nullptr, 0x409, u"1", u"", static_cast<std::int32_t>(block.size()),
                                            block.data());
    EXPECT_EQ(dynamic_cast<TVersionInfoResourceDetails*>(noType.get()), nullptr);
}

TEST(VersionItem, NewItemHoldsTheDefaultBlock) {
    std::unique_ptr<sw::TResourceDetails> owner;
    auto* item = sw::CreateNew<TVersionInfoResourceDetails>(nullptr, 0x409, u"1", owner);
    EXPECT_EQ(item->ResourceType(), u"16");
    TFixed fixed;
    fixed.FileMS = fixed.ProductMS = 0x00010000;
    fixed.FileType = 0;
    const Bytes expected = Build(Root(fixed.ToBytes()));
    ASSERT_EQ(expected.size(), 92u);
    EXPECT_EQ(DataOf(*item), expected);
    EXPECT_EQ(item->GetFileVersion(), 0x0001000000000000u);
    EXPECT_EQ(item->GetProductVersion(), 0x0001000000000000u);
    EXPECT_EQ(item->KeyCount(), 0);
    EXPECT_TRUE(item->Translations().empty());

    // Create without data builds the same default block.
    auto fromNothing = sw::ConstructDetails(sw::DetailsClassOf<TVersionInfoResourceDetails>(), nullptr, 0x409, u"1",
                                            u"16", 0, nullptr);
    EXPECT_EQ(DataOf(*fromNothing), expected);
}

TEST(VersionItem, ChangeDataIsReadAfresh) {
    auto item = MakeItem(Block324());
    ASSERT_EQ(item->KeyCount(), 2);
    TFixed fixed;
    fixed.FileMS = 0x00070000;
    sw::TMemoryStream other(Build(Root(fixed.ToBytes(), {StringFileInfo({Table(u"040704B0", {Str(u"X", u"y")})})})));
    other.Seek(10, sw::SeekOrigin::Begin);  // the whole stream counts, whatever its position
    item->ChangeData(other);
    EXPECT_EQ(DataOf(*item), other.Bytes());
    EXPECT_EQ(item->GetFileVersion(), 0x0007000000000000u);
    EXPECT_EQ(EntriesOf(*item), (TEntries{{u"X", u"y"}}));
    EXPECT_TRUE(item->Translations().empty());
    EXPECT_EQ(item->StringTableKey(), u"040704B0");
}

// Root wValueLength 0: reading works and is done afresh on every access;
// fixed-information reads give 0 and the empty set; every write is refused
// and leaves the data as it was.
TEST(VersionItem, BlockWithoutFixedInformation) {
    const Bytes block = Build(Root({}, {StringFileInfo({Table(u"040904E4", {Str(u"A", u"abc"), Str(u"B", u"b")})}),
                                        VarFileInfo({Var({0x04E40409})})}));
    auto item = MakeItem(block);
    EXPECT_EQ(EntriesOf(*item), (TEntries{{u"A", u"abc"}, {u"B", u"b"}}));
    EXPECT_EQ(item->GetFileVersion(), 0u);
    EXPECT_EQ(item->GetProductVersion(), 0u);
    EXPECT_TRUE(item->GetFileFlags().Empty());

    const char* const message = "Invalid version resource";
    ExpectFailure<sw::Exception>([&] { item->SetFileVersion(0x0001000000000000); }, message);
    ExpectFailure<sw::Exception>([&] { item->SetProductVersion(1); }, message);
    ExpectFailure<sw::Exception>([&] { item->SetFileFlags({sw::ffDebug}); }, message);
    ExpectFailure<sw::Exception>([&] { item->SetKeyValue(u"A", u"changed"); }, message);
    ExpectFailure<sw::Exception>([&] { item->SetKeyValue(u"C", u"new"); }, message);
    ExpectFailure<sw::Exception>([&] { item->ChangeKey(u"A", u"Z"); }, message);
    ExpectFailure<sw::Exception>([&] { item->DeleteKey(0); }, message);
    EXPECT_EQ(DataOf(*item), block);
    EXPECT_EQ(EntriesOf(*item), (TEntries{{u"A", u"abc"}, {u"B", u"b"}}));

    // An entry handed out stays valid while the block reads the same.
    const sw::TVersionStringValue* first = item->GetKey(0);
    EXPECT_EQ(item->KeyCount(), 2);
    EXPECT_EQ(first->Value(), u"abc");

    // Each access reads the data again: a change made straight in the
    // buffer shows at once.
    const std::size_t valueAt = 40 + 36 + 24 + 12;  // root, StringFileInfo, table, String "A" headers
    ASSERT_EQ(Get16(block, valueAt), u'a');
    item->RawData().Memory()[valueAt] = 'x';
    EXPECT_EQ(item->GetKey(0)->Value(), u"xbc");
}

// A parsed block's view is kept; a buffer cut by hand below the fixed
// information is read again rather than trusted.
TEST(VersionItem, ViewOfABufferCutByHandIsNotTrusted) {
    auto item = MakeItem(Block324());
    EXPECT_EQ(item->GetFileVersion(), 0x00030000000000D2u);
    item->RawData().SetSize(60);
    ExpectInvalidBlock([&] { item->GetFileVersion(); });
}

}  // namespace
}  // namespace swtest
