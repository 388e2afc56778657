// The resource module's owning list: access, adding, inserting, deleting,
// finding by identity, and sorting into resource directory order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {
namespace {

// Counts how often items of this class were told of their deletion and freed.
struct TTracked : TResourceDetails {
    // The counters are static, so they add up over every TTracked in the test program; a test
    // resets them before counting.
    static inline int beforeDelete = 0;
    static inline int destroyed = 0;
    ~TTracked() override { ++destroyed; }
    // Counts the notice the list sends before it frees an item.
    void BeforeDelete() override { ++beforeDelete; }
};

// Builds a free item holding one zero byte and no parent, so the caller owns it until a list takes
// it; the name defaults to "1" and the language to 0.
std::unique_ptr<TResourceDetails> Item(const std::u16string& type, const std::u16string& name = u"1",
                                       std::uint32_t lang = 0) {
    auto item = std::make_unique<TTracked>();
    const std::uint8_t byte = 0;
    item->Create(nullptr, static_cast<std::int32_t>(lang), name, type, 1, &byte);
    return item;
}

std::vector<std::u16string> Types(const TPEResourceModule& m) {
    std::vector<std::u16string> types;
    for (std::int32_t i = 0; i < m.ResourceCount(); ++i) types.push_back(m.ResourceDetails(i)->ResourceType());
    return types;
}

// Runs f and expects an EListError whose message quotes the offending index, for example (-1).
template <class F>
void ExpectListError(F&& f, long long index) {
    try {
        f();
        ADD_FAILURE() << "no failure";
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(index) + ")");
    }
}

TEST(ResourceModuleList, AddInsertAndIndexWorkOnTheItemsThemselves) {
    TPEResourceModule m;
    EXPECT_EQ(m.AddResource(Item(u"A")), 0);
    EXPECT_EQ(m.AddResource(Item(u"B")), 1);
    m.InsertResource(0, Item(u"front"));
    m.InsertResource(3, Item(u"end"));  // at the count: appends
    m.InsertResource(2, Item(u"middle"));
    EXPECT_EQ(Types(m), (std::vector<std::u16string>{u"front", u"A", u"middle", u"B", u"end"}));
    // Adding and inserting leave the module clean.
    EXPECT_FALSE(m.GetDirty());

    TResourceDetails* b = m.ResourceDetails(3);
    EXPECT_EQ(m.IndexOfResource(b), 3);
    const auto stranger = Item(u"B");  // equal identity, another object
    // The lookup compares pointers, so a look-alike is not found.
    EXPECT_EQ(m.IndexOfResource(stranger.get()), -1);
}

TEST(ResourceModuleList, IndexesOutsideTheListFailAndLeaveTheItemWithTheCaller) {
    TPEResourceModule m;
    m.AddResource(Item(u"A"));
    m.AddResource(Item(u"B"));
    ExpectListError([&] { m.GetResourceDetails(2); }, 2);
    ExpectListError([&] { m.GetResourceDetails(-1); }, -1);
    ExpectListError([&] { m.DeleteResource(2); }, 2);
    auto item = Item(u"C");
    // 3 is past the count of 2; on a list of three the same index would append.
    ExpectListError([&] { m.InsertResource(3, std::move(item)); }, 3);
    ExpectListError([&] { m.InsertResource(-1, std::move(item)); }, -1);
    // Both failed inserts left the item with the caller, which is why the second insert could pass
    // it again.
    EXPECT_NE(item, nullptr);
    EXPECT_EQ(m.ResourceCount(), 2);
    EXPECT_FALSE(m.GetDirty());
}

TEST(ResourceModuleList, DeleteTellsTheItemFreesItAndMarksTheModule) {
    TPEResourceModule m;
    m.AddResource(Item(u"A"));
    m.AddResource(Item(u"B"));
    m.AddResource(Item(u"C"));
    // Reset here because items from other tests also bump the shared counters.
    TTracked::beforeDelete = TTracked::destroyed = 0;

    m.DeleteResource(0);
    EXPECT_EQ(Types(m), (std::vector<std::u16string>{u"B", u"C"}));
    EXPECT_EQ(TTracked::beforeDelete, 1);
    EXPECT_EQ(TTracked::destroyed, 1);
    // Deleting marks the module dirty, unlike adding.
    EXPECT_TRUE(m.GetDirty());

    // After the first delete the list is B, C: index 1 removes C, then 0 removes B, making three
    // frees in all.
    m.DeleteResource(1);
    m.DeleteResource(0);
    EXPECT_EQ(m.ResourceCount(), 0);
    EXPECT_EQ(TTracked::destroyed, 3);
}

TEST(ResourceModuleList, NewItemsJoinTheModuleThatIsTheirParent) {
    TPEResourceModule m;
    std::unique_ptr<TResourceDetails> owner;
    TResourceDetails* item = CreateNew<TResourceDetails>(&m, 1033, u"NEW", owner);
    // The module took the item, so owner stays empty and the returned pointer is the module's own.
    EXPECT_EQ(owner, nullptr);
    ASSERT_EQ(m.ResourceCount(), 1);
    EXPECT_EQ(m.ResourceDetails(0), item);
    EXPECT_EQ(item->Parent(), &m);
}

TEST(ResourceModuleList, SortPutsNamesBeforeNumbersAndNumbersByValue) {
    TPEResourceModule m;
    for (const char16_t* type : {u"16", u"3", u"BITMAPS", u"10", u"abc"}) m.AddResource(Item(type));
    m.AddResource(Item(u"3", u"007"));
    m.AddResource(Item(u"3", u"Zeta"));
    m.AddResource(Item(u"3", u"_under"));
    // Types order first, then names within a type. Names come before numbers and compare ignoring
    // case: abc comes before BITMAPS although B < a in ASCII, and _ comes after Z, as upper-cased
    // text compares. Numbers follow by value, so 3 < 10 < 16, and the name 007 counts as 7 and
    // comes after 1.
    m.SortResources();

    std::vector<std::u16string> order;
    for (std::int32_t i = 0; i < m.ResourceCount(); ++i) {
        order.push_back(m.ResourceDetails(i)->ResourceType() + u"/" + m.ResourceDetails(i)->ResourceName());
    }
    EXPECT_EQ(order, (std::vector<std::u16string>{u"abc/1", u"BITMAPS/1", u"3/Zeta", u"3/_under", u"3/1",
                                                  u"3/007", u"10/1", u"16/1"}));
}

TEST(ResourceModuleList, SortFailsOnAnOversizedNumberWithoutMovingAnything) {
    TPEResourceModule m;
    m.AddResource(Item(u"16"));
    m.AddResource(Item(u"3", u"99999999999"));
    m.AddResource(Item(u"1"));
    try {
        // Eleven digits overflow the integer conversion, so the sort throws before it reorders
        // anything.
        m.SortResources();
        ADD_FAILURE() << "no failure";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "''99999999999'' is not a valid integer value");
    }
    // The items are still in the order they were added.
    EXPECT_EQ(Types(m), (std::vector<std::u16string>{u"16", u"3", u"1"}));
}

}  // namespace
}  // namespace sw
