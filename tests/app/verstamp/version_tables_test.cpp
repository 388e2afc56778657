// What verstamp reads from a version block: every string table with its key
// as read, the fixed information and the translations; and the first block
// of a resource it creates.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/verstamp/version_tables.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "resources/resource_details.h"
#include "versioninfo/version_info_details.h"

namespace sw {
namespace {

// A block structure: header, key, value, children, each 4-aligned.
struct TNode {
    // Key is written as UTF-16 with a terminator; ValueLength goes into the header as given, so it
    // counts UTF-16 units for text nodes and bytes for binary ones.
    std::u16string Key;
    std::vector<std::uint8_t> Value;
    std::uint16_t ValueLength = 0;
    std::uint16_t Type = 1;
    std::vector<TNode> Children;
};

void Pad(std::vector<std::uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// Pads before the node, not after, so its length covers its last child but not the padding that
// follows; the 6-byte header is filled only after the children, when the length is known.
void Emit(const TNode& n, std::vector<std::uint8_t>& out) {
    Pad(out);
    const std::size_t start = out.size();
    out.resize(start + 6);
    for (const char16_t c : n.Key) AppendU16(out, c);
    AppendU16(out, 0);
    Pad(out);
    out.insert(out.end(), n.Value.begin(), n.Value.end());
    for (const TNode& c : n.Children) Emit(c, out);
    // Writes through out.data() only now, since each earlier append could move the buffer.
    PutU16(out.data() + start, static_cast<std::uint16_t>(out.size() - start));
    PutU16(out.data() + start + 2, n.ValueLength);
    PutU16(out.data() + start + 4, n.Type);
}

// For "Acme Corp" (9 units) ValueLength is 10, terminator included; an empty value still gets 1
// and two zero bytes.
TNode Text(const std::u16string& key, const std::u16string& value) {
    TNode n{key, {}, static_cast<std::uint16_t>(value.size() + 1), 1, {}};
    for (const char16_t c : value) AppendU16(n.Value, c);
    AppendU16(n.Value, 0);
    return n;
}

std::vector<std::uint8_t> Block(const std::vector<TNode>& tables, std::vector<TNode> vars) {
    // Offsets 8 and 12 of the fixed information hold the high and low halves of the file version,
    // read back as 0x0001000200030004.
    TNode root{u"VS_VERSION_INFO", std::vector<std::uint8_t>(52, 0), 52, 0, {}};
    PutU32(root.Value.data(), 0xFEEF04BD);
    PutU32(root.Value.data() + 8, 0x00010002);  // file version 1.2.3.4
    PutU32(root.Value.data() + 12, 0x00030004);
    root.Children.push_back({u"StringFileInfo", {}, 0, 1, tables});
    // Without translations the block has no VarFileInfo at all, which the empty block in the
    // creation test relies on.
    if (!vars.empty()) root.Children.push_back({u"VarFileInfo", {}, 0, 1, std::move(vars)});
    std::vector<std::uint8_t> out;
    Emit(root, out);
    return out;
}

TNode Translation(std::uint32_t value) {
    TNode n{u"Translation", {}, 4, 0, {}};
    AppendU32(n.Value, value);
    return n;
}

std::unique_ptr<TResourceDetails> Item(const std::vector<std::uint8_t>& block) {
    EnsureVersionInfoRegistered();
    return ConstructDetails(DetailsClassOf<TVersionInfoResourceDetails>(), nullptr, 0x0409, u"1", u"16",
                            static_cast<std::int32_t>(block.size()), block.data());
}

TEST(VersionTables, ListsEveryTableInBlockOrder) {
    // The second key is lower-case and repeats CompanyName: the reader must keep the key as
    // written and both entries in order.
    const auto block = Block({{u"040904B0", {}, 0, 1, {Text(u"CompanyName", u"Acme Corp"), Text(u"Empty", u"")}},
                              {u"040704b0", {}, 0, 1, {Text(u"CompanyName", u"Firma"), Text(u"CompanyName", u"Dup")}}},
                             {Translation(0x04B00409), Translation(0x04B00407)});
    auto item = Item(block);
    auto& details = static_cast<TVersionInfoResourceDetails&>(*item);
    const TVersionContents contents = ReadVersionContents(details);
    ASSERT_TRUE(contents.Fixed.has_value());
    EXPECT_EQ(contents.Fixed->FileVersion, 0x0001'0002'0003'0004u);
    ASSERT_EQ(contents.Tables.size(), 2u);
    EXPECT_EQ(contents.Tables[0].Key, u"040904B0");
    EXPECT_EQ(contents.Tables[0].Strings, (std::vector<TStringEntry>{{u"CompanyName", u"Acme Corp"}, {u"Empty", u""}}));
    EXPECT_EQ(contents.Tables[1].Key, u"040704b0");
    EXPECT_EQ(contents.Tables[1].Strings,
              (std::vector<TStringEntry>{{u"CompanyName", u"Firma"}, {u"CompanyName", u"Dup"}}));
    // The first Translation, where the version lookup finds it.
    EXPECT_EQ(contents.Translations, (std::vector<std::uint32_t>{0x04B00409}));
    // Reading changes nothing.
    const TMemoryStream& data = details.RawData();
    // A byte-for-byte match with the built block shows the read rewrote nothing.
    EXPECT_EQ(std::vector<std::uint8_t>(data.Memory(), data.Memory() + data.ByteSize()), block);
}

TEST(VersionTables, ANewResourceGetsItsTranslationTheTableItNamesAndFixedFieldsForItsKind) {
    for (const std::uint32_t type : {1u, 2u}) {  // VFT_APP, VFT_DLL
        SCOPED_TRACE(type);
        // An empty block has an empty StringFileInfo; InitVersionBlock must add the table named by
        // 0x04B00407, whose low then high half in upper-case hex gives 040704B0.
        auto empty = Item(Block({}, {}));
        auto& bare = static_cast<TVersionInfoResourceDetails&>(*empty);
        InitVersionBlock(bare, 0x04B00407, type);
        TVersionContents contents = ReadVersionContents(bare);
        ASSERT_EQ(contents.Tables.size(), 1u);
        EXPECT_EQ(contents.Tables[0].Key, u"040704B0");
        EXPECT_TRUE(contents.Tables[0].Strings.empty());
        EXPECT_EQ(contents.Translations, (std::vector<std::uint32_t>{0x04B00407}));
        ASSERT_TRUE(contents.Fixed.has_value());
        EXPECT_EQ(contents.Fixed->FileVersion, 0u);
        EXPECT_EQ(contents.Fixed->ProductVersion, 0u);
        EXPECT_EQ(contents.Fixed->FlagsMask, 0x3Fu);
        EXPECT_EQ(contents.Fixed->OS, 0x00040004u);  // VOS_NT_WINDOWS32
        EXPECT_EQ(contents.Fixed->Type, type);

        // The predicate accepts every table and only the created one exists, so the string lands
        // there and Translation stays as it was.
        bare.SetKeyValueInTables(u"ProductName", u"P", [](const std::u16string&) { return true; });
        contents = ReadVersionContents(bare);
        ASSERT_EQ(contents.Tables.size(), 1u);
        EXPECT_EQ(contents.Tables[0].Strings, (std::vector<TStringEntry>{{u"ProductName", u"P"}}));
        EXPECT_EQ(contents.Translations, (std::vector<std::uint32_t>{0x04B00407}));
    }
}

TEST(VersionTables, MalformedBlocksAreRefused) {
    std::vector<std::uint8_t> block = Block({{u"040904B0", {}, 0, 1, {Text(u"A", u"a")}}}, {});
    // At 4 even the 6-byte header is incomplete; at 60 the cut falls inside the fixed information
    // (bytes 40 to 91, after the header and key padded to 40); size - 2 drops the last value's
    // terminator.
    for (const std::size_t cut : {std::size_t{4}, std::size_t{60}, block.size() - 2}) {
        std::vector<std::uint8_t> shorter(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
        PutU16(shorter.data(), static_cast<std::uint16_t>(block.size()));  // the length still says more
        auto item = Item(shorter);
        EXPECT_THROW(ReadVersionContents(static_cast<TVersionInfoResourceDetails&>(*item)), Exception) << cut;
    }
}

}  // namespace
}  // namespace sw
