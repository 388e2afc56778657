// For now the item's own view holds one string table and one Translation,
// and writes back only those. This file therefore reads the block itself to
// list every table, and lets an edit through the item's view only when the
// block holds nothing the view would drop: at most one string table, and no
// Var or other child besides one Translation. Other blocks are refused with
// a message rather than rewritten with parts missing.
#include "app/verstamp/version_tables.h"

#include <algorithm>
#include <memory>
#include <span>

#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/unicode.h"
#include "versioninfo/version_block_layout.h"
#include "versioninfo/version_block_writer.h"
#include "versioninfo/version_info_details.h"
#include "versioninfo/version_table_key.h"

namespace sw {
namespace {

using namespace versionblock;

[[noreturn]] void InvalidBlock() { throw Exception("Invalid version info resource"); }

struct TNode {
    std::size_t End = 0;
    std::uint16_t ValueLength = 0;
    std::u16string Key;
    std::size_t ContentStart = 0;
};

class TBlockWalker {
public:
    explicit TBlockWalker(const TByteReader& ABlock) : fBlock(ABlock) {}

    TVersionContents Walk() {
        const TNode root = Node(0, fBlock.Size());
        std::size_t pos = root.ContentStart;
        if (root.ValueLength != 0) {
            if (root.ValueLength < kFixedInfoSize || !fBlock.Contains(pos, root.ValueLength) ||
                pos + root.ValueLength > root.End)
                InvalidBlock();
            if (fBlock.U32(pos + kSignatureOffset, "fixed file information") != kFixedInfoSignature) InvalidBlock();
            fContents.Fixed = ReadFixed(pos);
            pos = Align4(pos + root.ValueLength);
        }
        int stringFileInfos = 0;
        int varFileInfos = 0;
        while (pos < root.End) {
            const TNode child = Node(pos, root.End);
            if (child.Key == kStringFileInfoKey) {
                ++stringFileInfos;
                ReadTables(child);
            } else if (child.Key == kVarFileInfoKey) {
                ++varFileInfos;
                ReadVars(child);
            } else {
                fKeepsEverything = false;
            }
            pos = Align4(child.End);
        }
        if (stringFileInfos > 1 || varFileInfos > 1 || fContents.Tables.size() > 1) fKeepsEverything = false;
        return std::move(fContents);
    }

    // True when the item's view writes the block back without losing parts.
    bool KeepsEverything() const { return fKeepsEverything; }

private:
    std::u16string Text(std::size_t pos, std::size_t end) const {
        std::u16string text;
        for (; pos + 2 <= end; pos += 2) {
            const char16_t c = fBlock.U16(pos, "version block text");
            if (c == 0) return text;
            text.push_back(c);
        }
        InvalidBlock();
    }

    TNode Node(std::size_t pos, std::size_t limit) const {
        if (pos > limit || limit - pos < kHeaderFixedSize) InvalidBlock();
        TNode n;
        const std::uint16_t length = fBlock.U16(pos, "version block structure");
        if (length < kHeaderFixedSize || length > limit - pos) InvalidBlock();
        n.End = pos + length;
        n.ValueLength = fBlock.U16(pos + 2, "version block structure");
        n.Key = Text(pos + kHeaderFixedSize, n.End);
        n.ContentStart = Align4(pos + kHeaderFixedSize + 2 * (n.Key.size() + 1));
        return n;
    }

    TFixedInfo ReadFixed(std::size_t at) const {
        const auto u32 = [&](std::size_t offset) { return fBlock.U32(at + offset, "fixed file information"); };
        const auto u64 = [&](std::size_t offset) { return (std::uint64_t{u32(offset)} << 32) | u32(offset + 4); };
        TFixedInfo f;
        f.FileVersion = u64(kFileVersionMSOffset);
        f.ProductVersion = u64(kProductVersionMSOffset);
        f.FlagsMask = u32(kFileFlagsMaskOffset);
        f.Flags = u32(kFileFlagsOffset);
        f.OS = u32(kFileOSOffset);
        f.Type = u32(kFileOSOffset + 4);
        f.Subtype = u32(kFileOSOffset + 8);
        f.Date = u64(kFileOSOffset + 12);
        return f;
    }

    void ReadTables(const TNode& fileInfo) {
        for (std::size_t pos = fileInfo.ContentStart; pos < fileInfo.End;) {
            const TNode table = Node(pos, fileInfo.End);
            TStringTable t{table.Key, {}};
            for (std::size_t p = table.ContentStart; p < table.End;) {
                const TNode str = Node(p, table.End);
                std::u16string value;
                if (str.ValueLength != 0 && str.ContentStart < str.End) value = Text(str.ContentStart, str.End);
                t.Strings.push_back({str.Key, std::move(value)});
                p = Align4(str.End);
            }
            fContents.Tables.push_back(std::move(t));
            pos = Align4(table.End);
        }
    }

    void ReadVars(const TNode& fileInfo) {
        int vars = 0;
        for (std::size_t pos = fileInfo.ContentStart; pos < fileInfo.End;) {
            const TNode var = Node(pos, fileInfo.End);
            if (++vars > 1 || var.Key != kTranslationKey) fKeepsEverything = false;
            fContents.Translations.clear();
            for (std::size_t p = var.ContentStart; p + 4 <= var.End; p += 4)
                fContents.Translations.push_back(fBlock.U32(p, "Translation"));
            pos = Align4(var.End);
        }
    }

    const TByteReader& fBlock;
    TVersionContents fContents;
    bool fKeepsEverything = true;
};

TByteReader BlockOf(TVersionInfoResourceDetails& Item) {
    const TMemoryStream& data = Item.RawData();
    return TByteReader(data.Memory(), data.ByteSize(), "version block");
}

// The contents, refusing a block the item's view would write back with
// parts missing.
TVersionContents EditableContents(TVersionInfoResourceDetails& Item) {
    const TByteReader block = BlockOf(Item);
    TBlockWalker walker(block);
    TVersionContents contents = walker.Walk();
    if (!walker.KeepsEverything())
        throw Exception(FormatMessage(
            "the version resource holds %d string tables or blocks besides one Translation; changing it is not "
            "supported yet",
            {std::to_string(contents.Tables.size())}));
    return contents;
}

bool SameTableKey(const std::u16string& a, const std::u16string& b) {
    return ParseStringTableKey(a) == ParseStringTableKey(b);
}

bool SameKey(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

void WriteBlock(TVersionInfoResourceDetails& Item, const TVersionContents& Contents, const std::u16string& TableKey,
                const std::vector<TStringEntry>& Strings) {
    const TMemoryStream& data = Item.RawData();
    const TByteReader block(data.Memory(), data.ByteSize(), "version block");
    if (!Contents.Fixed) throw Exception("the version resource has no fixed file information");
    // The fixed information lies right after the root header.
    const std::span<const std::uint8_t> fixed = block.Span(kRootHeaderSize, kFixedInfoSize, "fixed file information");
    std::vector<std::unique_ptr<TVersionStringValue>> values;
    const TStringTableKey key = ParseStringTableKey(TableKey);
    for (const TStringEntry& e : Strings)
        values.push_back(std::make_unique<TVersionStringValue>(e.Key, e.Value, static_cast<std::int32_t>(key.Language),
                                                               static_cast<std::int32_t>(key.CodePage)));
    std::vector<std::uint8_t> bytes =
        WriteVersionBlock(std::span<const std::uint8_t, kFixedInfoSize>(fixed.data(), kFixedInfoSize), TableKey,
                          values, Contents.Translations);
    TMemoryStream stream;
    stream.Assign(std::move(bytes));
    Item.ChangeData(stream);
}

}  // namespace

TVersionContents ReadVersionContents(TVersionInfoResourceDetails& Item) {
    const TByteReader block = BlockOf(Item);
    return TBlockWalker(block).Walk();
}

void SetTableString(TVersionInfoResourceDetails& Item, const std::u16string& TableKey, const std::u16string& Key,
                    const std::u16string& Value) {
    const TVersionContents contents = EditableContents(Item);
    if (contents.Tables.empty()) {
        WriteBlock(Item, contents, TableKey, {{Key, Value}});
        return;
    }
    if (!SameTableKey(contents.Tables.front().Key, TableKey))
        throw Exception(FormatMessage("no string table %s in the version resource", {ToUtf8(TableKey)}));
    Item.SetKeyValue(Key, Value);
}

void DeleteTableString(TVersionInfoResourceDetails& Item, const std::u16string& TableKey, const std::u16string& Key) {
    const TVersionContents contents = EditableContents(Item);
    if (contents.Tables.empty() || !SameTableKey(contents.Tables.front().Key, TableKey)) return;
    for (std::int32_t i = Item.KeyCount() - 1; i >= 0; --i) {
        if (SameKey(Item.GetKey(i)->KeyName(), Key)) Item.DeleteKey(i);
    }
}

void InitVersionBlock(TVersionInfoResourceDetails& Item, const std::u16string& TableKey, std::uint32_t Translation) {
    TVersionContents contents = ReadVersionContents(Item);
    contents.Tables.clear();
    contents.Translations = {Translation};
    WriteBlock(Item, contents, TableKey, {});
}

}  // namespace sw
