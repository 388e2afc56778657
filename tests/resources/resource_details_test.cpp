/*
 * Tests how the details factory picks a class for a resource, how the class registry stores and
 * grows, and how items keep their identity, data and dirty flag. Five small details classes each
 * offer one way of being chosen: by base type, by raw-data name, by content, by a construction
 * that throws, or by default data. Tests register them through TDetailsClassRegistrar objects
 * local to each test. Factory builds an item with CreateResourceDetails, checks that type, name
 * and bytes came through, and returns the chosen class name. Standard type names, code pages per
 * language and counted-string reads are covered too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "resources/counted_string.h"
#include "resources/details_registry.h"
#include "resources/resource_details.h"
#include "resources/resource_types.h"
#include "resources/text_details.h"
#include "test_module.h"

namespace sw {
namespace {

// Claims type "77" by type alone.
class TTypedDetails : public TResourceDetails {
public:
    // The class name that ClassNameOf results are compared against in the factory rows.
    static constexpr const char* kClassName = "TTypedDetails";
    static std::u16string GetBaseType() { return u"77"; }
    TResourceDetailsClass ClassType() const override { return DetailsClassOf<TTypedDetails>(); }
};

// Registered for raw data, but only takes the resource named MINE.
class TRCDataDetails : public TResourceDetails {
public:
    static constexpr const char* kClassName = "TRCDataDetails";
    static std::u16string GetBaseType() { return u"10"; }
    // Only the name decides; language and data are ignored, so the row named OTHER falls through
    // to the base class.
    static bool AcceptsRCData(const std::u16string& AName, std::int32_t, const std::uint8_t*) {
        return AName == u"MINE";
    }
    TResourceDetailsClass ClassType() const override { return DetailsClassOf<TRCDataDetails>(); }
};

// Claims any resource whose bytes start with CLAIM.
class TClaimingDetails : public TResourceDetails {
public:
    static constexpr const char* kClassName = "TClaimingDetails";
    static std::u16string GetBaseType() { return u"claiming"; }
    // The size check comes first, so memcmp never reads past a shorter buffer; four bytes "CLAI"
    // are refused.
    static bool AcceptsData(std::int32_t ASize, const std::uint8_t* AData) {
        return ASize >= 5 && std::memcmp(AData, "CLAIM", 5) == 0;
    }
    TResourceDetailsClass ClassType() const override { return DetailsClassOf<TClaimingDetails>(); }
};

// Registered for type "66" and for every content, but its construction fails.
class TFailingDetails : public TResourceDetails {
public:
    static constexpr const char* kClassName = "TFailingDetails";
    static std::u16string GetBaseType() { return u"66"; }
    // Accepts every content, so this class would take any resource if building it ever succeeded.
    static bool AcceptsData(std::int32_t, const std::uint8_t*) { return true; }
    TResourceDetailsClass ClassType() const override { return DetailsClassOf<TFailingDetails>(); }
    // Any attempt to build this class throws, which lets the tests see how the factory handles a
    // class that fails.
    void Create(TResourceModule*, std::int32_t, const std::u16string&, const std::u16string&, std::int32_t,
                const std::uint8_t*) override {
        throw Exception("cannot build");
    }
};

// Default content "DEFAULT" marks that InitDefaultData ran.
class TDefaultingDetails : public TResourceDetails {
public:
    static constexpr const char* kClassName = "TDefaultingDetails";
    static std::u16string GetBaseType() { return u"42"; }
    TResourceDetailsClass ClassType() const override { return DetailsClassOf<TDefaultingDetails>(); }
    // Clearing first makes the marker replace whatever fData held, so tests see exactly the seven
    // bytes DEFAULT.
    void InitDefaultData() override {
        fData.Clear();
        fData.WriteBuffer("DEFAULT", 7);
    }
};

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Appends each code unit through AppendU16 with no terminator, so u"ab" gives four bytes.
std::vector<std::uint8_t> Utf16(const std::u16string& s) {
    std::vector<std::uint8_t> out;
    for (char16_t c : s) AppendU16(out, static_cast<std::uint16_t>(c));
    return out;
}

std::string ClassNameOf(const std::unique_ptr<TResourceDetails>& item) { return item->ClassType()->ClassName; }

// Uses language 0x409 and no module. An empty vector is passed as a pointer to a literal rather
// than data(), so the factory never gets a null pointer, and the RawData check can expect the
// empty bytes that were given.
std::string Factory(const std::u16string& type, const std::u16string& name, const std::vector<std::uint8_t>& data) {
    auto item = CreateResourceDetails(nullptr, 0x409, name, type, static_cast<std::int32_t>(data.size()),
                                      data.empty() ? reinterpret_cast<const std::uint8_t*>("") : data.data());
    EXPECT_EQ(item->ResourceType(), type);
    EXPECT_EQ(item->ResourceName(), name);
    EXPECT_EQ(item->RawData().Bytes(), data);
    return ClassNameOf(item);
}

TEST(ResourceTypes, StandardTypesGoByNumberAndByName) {
    const struct {
        std::uint32_t id;
        const char* name;
    } types[] = {{1, "CURSOR"}, {3, "ICON"}, {10, "RCDATA"}, {14, "GROUP_ICON"}, {16, "VERSION"}, {24, "MANIFEST"}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.name);
        // Round trip: the id rendered as text maps to its name, and the name maps back to the id.
        EXPECT_EQ(StandardTypeName(ResourceTypeText(t.id)), t.name);
        EXPECT_EQ(StandardTypeByName(t.name), t.id);
    }
    // Name lookup ignores letter case.
    EXPECT_EQ(StandardTypeByName("manifest"), RT_MANIFEST);
    // Not standard: a number without a name, a non-canonical text, a name.
    for (const std::u16string text : {u"13", u"016", u"VERSION", u""}) EXPECT_EQ(StandardTypeName(text), std::nullopt);
    // Only names are looked up; an unknown name and a numeric text such as 16 both give no type.
    EXPECT_EQ(StandardTypeByName("VERSIONS"), std::nullopt);
    EXPECT_EQ(StandardTypeByName("16"), std::nullopt);
}

TEST(ClassFactory, PicksByTypeThenContentThenText) {
    // Registration order matters: the failing class is asked first, both for type 66 and at the
    // content step.
    TDetailsClassRegistrar failing(DetailsClassOf<TFailingDetails>());  // first, and always fails
    TDetailsClassRegistrar typed(DetailsClassOf<TTypedDetails>());
    TDetailsClassRegistrar rcdata(DetailsClassOf<TRCDataDetails>());
    TDetailsClassRegistrar claiming(DetailsClassOf<TClaimingDetails>());

    struct Row {
        std::u16string type, name;
        std::vector<std::uint8_t> data;
        std::string expected;
    };
    // None of the four test classes names type 5 or the empty type, so those rows are decided by
    // content. ASCII text ending in CR LF is ANSI text, UTF-16 letters are Unicode text, and empty
    // data is neither.
    const std::vector<Row> rows = {
        // By type, whatever the bytes.
        {u"77", u"1", Bytes("CLAIM me"), "TTypedDetails"},
        // Raw data goes to the raw-data class only when it accepts the name.
        {u"10", u"MINE", Bytes("\x01\x02"), "TRCDataDetails"},
        {u"10", u"OTHER", Bytes("\x01\x02"), "TResourceDetails"},
        // A failing registered class ends its step at once: the claiming class
        // after it is never asked, and the fall-back makes a text item.
        {u"66", u"1", Bytes("CLAIM it"), "TAnsiResourceDetails"},
        // By content, also with an empty type.
        {u"", u"1", Bytes("\x01\x02"), "TResourceDetails"},
        {u"5", u"1", Bytes("Hello\r\n"), "TAnsiResourceDetails"},
        {u"5", u"1", Utf16(u"Hello world"), "TUnicodeResourceDetails"},
        {u"5", u"1", {}, "TResourceDetails"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(Factory(row.type, row.name, row.data), row.expected);
    }
}

// TClaimingDetails has base type "claiming", so neither the empty type nor 9 matches it; only its
// AcceptsData can choose it.
TEST(ClassFactory, ContentStepRunsWhenNoClassTakesTheType) {
    TDetailsClassRegistrar claiming(DetailsClassOf<TClaimingDetails>());
    EXPECT_EQ(Factory(u"", u"n", Bytes("CLAIM\x01")), "TClaimingDetails");
    EXPECT_EQ(Factory(u"9", u"n", Bytes("CLAIM\x01")), "TClaimingDetails");
}

// Counts are measured from the count beforehand, because the registry may already hold other
// classes.
TEST(DetailsRegistry, KeepsOrderDuplicatesAndGrowsByTen) {
    const std::size_t before = DetailsClassCount();
    const auto typed = DetailsClassOf<TTypedDetails>();
    const auto claiming = DetailsClassOf<TClaimingDetails>();
    // Eleven registrations with the claiming class at index 5 show that insertion order is kept
    // and duplicates are stored.
    for (int i = 0; i < 11; ++i) RegisterDetailsClass(i == 5 ? claiming : typed);
    EXPECT_EQ(DetailsClassCount(), before + 11);
    EXPECT_GE(DetailsClassCapacity(), before + 11);
    // Capacity stays a multiple of ten.
    EXPECT_EQ(DetailsClassCapacity() % 10, 0u);
    EXPECT_EQ(DetailsClassAt(before + 5), claiming);

    UnregisterDetailsClass(typed);  // every occurrence goes, the others keep their order
    EXPECT_EQ(DetailsClassCount(), before + 1);
    EXPECT_EQ(DetailsClassAt(before), claiming);
    // Removing entries never shrinks the capacity.
    const std::size_t capacity = DetailsClassCapacity();
    UnregisterDetailsClass(claiming);
    UnregisterDetailsClass(claiming);  // not registered: nothing happens
    EXPECT_EQ(DetailsClassCount(), before);
    EXPECT_EQ(DetailsClassCapacity(), capacity);
}

TEST(DetailsRegistry, AFullRegistryGrowsByTenEntries) {
    const auto typed = DetailsClassOf<TTypedDetails>();
    const std::size_t before = DetailsClassCount();
    // Fill the registry to its capacity (ten entries when it starts empty) ...
    RegisterDetailsClass(typed);
    // Takes the capacity after one registration, then fills up to it; the capacity must not move
    // while filling.
    const std::size_t capacity = DetailsClassCapacity();
    while (DetailsClassCount() < capacity) RegisterDetailsClass(typed);
    EXPECT_EQ(DetailsClassCapacity(), capacity);
    // ... and one more enlarges it by ten.
    RegisterDetailsClass(typed);
    EXPECT_EQ(DetailsClassCapacity(), capacity + 10);
    UnregisterDetailsClass(typed);
    EXPECT_EQ(DetailsClassCount(), before);
}

TEST(ResourceDetails, CreateUsesDefaultDataOnlyWithoutBytes) {
    // A null data pointer with size 0 makes creation fall back to InitDefaultData.
    auto withNull = ConstructDetails(DetailsClassOf<TDefaultingDetails>(), nullptr, 0, u"n", u"42", 0, nullptr);
    EXPECT_EQ(withNull->RawData().Bytes(), Bytes("DEFAULT"));

    // A non-null pointer with size 0 keeps the data empty and the item clean, even though the
    // class has default data.
    const std::uint8_t none = 0;
    auto empty = ConstructDetails(DetailsClassOf<TDefaultingDetails>(), nullptr, 0, u"n", u"42", 0, &none);
    EXPECT_TRUE(empty->RawData().Bytes().empty());
    EXPECT_FALSE(empty->Dirty());
}

TEST(ResourceDetails, CreateNewTakesTheBaseTypeAndJoinsTheModule) {
    std::unique_ptr<TResourceDetails> owner;
    // Without a module, the new item goes into owner and the same pointer is returned. Its type is
    // the class's base type ("0" for the base class), and language 0x419 gives code page 1251.
    TResourceDetails* free = CreateNewDetails(DetailsClassOf<TResourceDetails>(), nullptr, 0x419, u"X", owner);
    ASSERT_EQ(owner.get(), free);
    EXPECT_EQ(free->ResourceType(), u"0");
    EXPECT_EQ(free->CodePage(), 1251);

    test::TListModule module;
    // With a module, ownership moves into it and owner is left empty. The item gets the class's
    // base type and default data, and the module is not marked dirty.
    TDefaultingDetails* added = CreateNew<TDefaultingDetails>(&module, 0x409, u"7", owner);
    EXPECT_EQ(owner, nullptr);  // the module owns it now
    ASSERT_EQ(module.ResourceCount(), 1);
    EXPECT_EQ(module.ResourceDetails(0), added);
    EXPECT_EQ(added->ResourceType(), u"42");
    EXPECT_EQ(added->RawData().Bytes(), Bytes("DEFAULT"));
    EXPECT_FALSE(module.GetDirty());
}

TEST(ResourceDetails, IdentityChangesSetDirtyOnlyWhenTheTextDiffers) {
    const std::uint8_t b = 1;
    auto item = ConstructDetails(DetailsClassOf<TResourceDetails>(), nullptr, 0, u"Name", u"T", 1, &b);
    item->SetResourceName(u"Name");
    item->SetResourceType(u"T");
    EXPECT_FALSE(item->Dirty());
    // Names are compared case-sensitively, so NAME counts as a change from Name.
    item->SetResourceName(u"NAME");
    EXPECT_TRUE(item->Dirty());
    // Clears the flag so the type change is seen on its own.
    item->SetDirty(false);
    item->SetResourceType(u"t");
    EXPECT_TRUE(item->Dirty());
}

TEST(ResourceDetails, ChangeDataCopiesTheWholeBufferWhateverItsPosition) {
    const std::uint8_t b = 1;
    auto item = ConstructDetails(DetailsClassOf<TResourceDetails>(), nullptr, 0, u"n", u"t", 1, &b);
    TMemoryStream source;
    source.WriteBuffer("abcdef", 6);
    source.SetPosition(3);
    // Copies from offset 0 although the source sits at 3, leaves the source at its end (6), and
    // leaves the item clean.
    item->ChangeData(source);
    EXPECT_EQ(item->RawData().Bytes(), Bytes("abcdef"));
    EXPECT_EQ(source.Position(), 6u);
    EXPECT_FALSE(item->Dirty());
}

TEST(CodePageOfLanguage, MapsLanguagesToTheirAnsiCodePage) {
    // 0, 0x007F and -1 show that a language missing from the table gets 1252; German (0x0407) also
    // gets 1252.
    const std::vector<std::pair<std::int32_t, std::int32_t>> rows = {
        {0x0409, 1252}, {0x0407, 1252}, {0x0405, 1250}, {0x0419, 1251}, {0x0408, 1253}, {0x041F, 1254},
        {0x040D, 1255}, {0x0401, 1256}, {0x0426, 1257}, {0x042A, 1258}, {0x041E, 874},  {0x0411, 932},
        {0x0804, 936},  {0x0412, 949},  {0x0404, 950},  {0, 1252},      {0x007F, 1252}, {-1, 1252},
    };
    for (const auto& [language, codePage] : rows) {
        EXPECT_EQ(CodePageOfLanguage(language), codePage) << "language " << language;
    }
}

TEST(CountedString, ReadsAndAdvancesWithinTheBytes) {
    // Layout: count 0 at offset 0; count 3 at offset 2, then the code units 'a', U+4E20 and 'c';
    // then the two bytes 9, 9.
    std::vector<std::uint8_t> bytes = {0, 0, 3, 0, 'a', 0, 0x20, 0x4E, 'c', 0, 9, 9};
    TByteReader reader(bytes, "resource section");
    std::uint64_t pos = 0;
    EXPECT_EQ(ReadCountedString(reader, pos), u"");
    EXPECT_EQ(pos, 2u);
    // Advances by 2 + 2*3 bytes, from 2 to 10.
    EXPECT_EQ(ReadCountedAnsiString(reader, pos, 0), "a?c");  // U+4E20 has no place in 1252
    EXPECT_EQ(pos, 10u);
    // A count that runs past the end is refused, not read.
    std::uint64_t bad = 10;
    // At 10 the count reads 0x0909 units, far beyond the 12 bytes; the position must stay where it
    // was.
    EXPECT_THROW(ReadCountedString(reader, bad), EPEException);
    EXPECT_EQ(bad, 10u);
    // At 11 only one byte is left, too few even for the count.
    std::uint64_t past = 11;
    EXPECT_THROW(ReadCountedString(reader, past), EPEException);
}

}  // namespace
}  // namespace sw
