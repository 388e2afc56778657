/*
 * Reads one version item into plain values and gives a new item its first block.
 * ReadVersionContents flattens the string tables of every child in block order, decodes the fixed
 * information from its raw bytes, and copies the translations. InitVersionBlock starts from the
 * fixed information already in the item's data, resets the versions and a few fields, and hands a
 * freshly written block with one empty table and one translation to the item.
 */
#include "app/verstamp/version_tables.h"

#include "platform/byte_reader.h"
#include "platform/stream.h"
#include "versioninfo/version_block_layout.h"
#include "versioninfo/version_block_writer.h"
#include "versioninfo/version_info_details.h"
#include "versioninfo/version_table_key.h"

namespace sw {
namespace {

using namespace versionblock;

std::optional<TFixedInfo> FixedOf(TVersionInfoResourceDetails& Item) {
    const std::span<const std::uint8_t> bytes = Item.FixedInfo();
    // An item with no fixed information yields none rather than a zero-filled TFixedInfo.
    if (bytes.empty()) return std::nullopt;
    const TByteReader fixed(bytes, "fixed file information");
    const auto u32 = [&](std::size_t offset) { return fixed.U32(offset, "fixed file information"); };
    // Joins the MS dword at msOffset with the LS dword four bytes on: MS 0x00010002 and LS
    // 0x00030004 give 0x0001000200030004, the packed form of 1.2.3.4.
    const auto u64 = [&](std::size_t msOffset) { return (std::uint64_t{u32(msOffset)} << 32) | u32(msOffset + 4); };
    TFixedInfo f;
    f.FileVersion = u64(kFileVersionMSOffset);
    f.ProductVersion = u64(kProductVersionMSOffset);
    f.FlagsMask = u32(kFileFlagsMaskOffset);
    f.Flags = u32(kFileFlagsOffset);
    f.OS = u32(kFileOSOffset);
    f.Type = u32(kFileTypeOffset);
    f.Subtype = u32(kFileSubtypeOffset);
    f.Date = u64(kFileDateMSOffset);
    return f;
}

}  // namespace

TVersionContents ReadVersionContents(TVersionInfoResourceDetails& Item) {
    TVersionContents contents;
    for (const TVersionBlockChild& child : Item.Children()) {
        // Tables from all children land in one list in block order; a child without tables adds
        // nothing.
        for (const TVersionStringTable& table : child.Tables) {
            TStringTable t{table.Key, {}};
            for (const auto& entry : table.Strings) t.Strings.push_back({entry->KeyName(), entry->Value()});
            contents.Tables.push_back(std::move(t));
        }
    }
    contents.Fixed = FixedOf(Item);
    contents.Translations = Item.Translations();
    return contents;
}

void InitVersionBlock(TVersionInfoResourceDetails& Item, std::uint32_t Translation, std::uint32_t FileType) {
    const TMemoryStream& data = Item.RawData();
    // The defaults are the fixed-information bytes right after the root header of the item's
    // current data; the reader fails if the data is too short to hold them.
    const TByteReader block(data.Memory(), data.ByteSize(), "version block");
    const std::span<const std::uint8_t> defaults =
        block.Span(kRootHeaderSize, kFixedInfoSize, "fixed file information");
    std::vector<std::uint8_t> fixed(defaults.begin(), defaults.end());
    // The fixed versions are 0 until the edits set them.
    for (const std::size_t offset :
         {kFileVersionMSOffset, kFileVersionLSOffset, kProductVersionMSOffset, kProductVersionLSOffset})
        PutU32(fixed.data() + offset, 0);
    // Every flag bit is declared valid while the flags themselves keep their default value.
    PutU32(fixed.data() + kFileFlagsMaskOffset, kFileFlagsMaskAll);
    PutU32(fixed.data() + kFileOSOffset, kFileOSNTWindows32);
    PutU32(fixed.data() + kFileTypeOffset, FileType);

    std::vector<TVersionBlockChild> children(1);
    children[0].Kind = TVersionChildKind::StringFileInfo;
    children[0].Key = kStringFileInfoKey;
    // The low 16 bits are the language and the high 16 the code page: 0x04B00409 keys the table by
    // 0x0409 and 0x04B0.
    children[0].Tables.push_back({FormatStringTableKey(Translation & 0xFFFF, Translation >> 16), {}});
    TMemoryStream stream;
    stream.Assign(WriteVersionBlock(fixed, children, Translation));
    Item.ChangeData(stream);
}

}  // namespace sw
