/*
 * Turns a list of resource items into the bytes of a resource section. EncodeResourceSection feeds
 * each item into a TResourceNode tree, creating it from the first item and adding the rest. The
 * tree merges items that share a type, name or language, and EncodeResourceSection then sorts
 * every table and hands the root to TResourceSectionWriter. The writer walks the tree twice in the
 * same depth-first order: Measure sums each region's size and raises when a count or length
 * overflows its field. Write then fills a zero-filled buffer, keeping a running position per
 * region, so tables, data entries, strings and data land where the measurement put them.
 */
#include "pe/rsrc/resource_encoder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <limits>

#include "pe/model/pe_format.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "platform/exceptions.h"
#include "platform/numbers.h"
#include "platform/unicode.h"
#include "resources/resource_ids.h"

namespace sw {
namespace {

// The 32-bit Name field of an id entry: the text as a signed 32-bit number.
std::uint32_t IdValue(const std::u16string& id) {
    std::int64_t value = 0;
    std::size_t i = 0;
    // A leading minus occurs for language texts made by DecimalText. For example, "-1" accumulates
    // 1, is negated to -1, and is written as 0xFFFFFFFF. The digits are not checked here, so
    // callers pass only texts already accepted as ids or made from a number.
    const bool negative = !id.empty() && id[0] == u'-';
    if (negative) i = 1;
    for (; i < id.size(); ++i) value = value * 10 + (id[i] - u'0');
    return static_cast<std::uint32_t>(negative ? -value : value);
}

// A language-level entry: always an id entry and a leaf, named by the decimal text of ALang. It
// points at the caller's stream without owning it.
TRNode LeafEntry(std::int32_t ALang, const TMemoryStream* aData, std::uint32_t CodePage,
                 std::optional<std::uint32_t> keptRva) {
    TRNode entry;
    entry.id = DecimalText(ALang);
    entry.intID = true;
    entry.leaf = true;
    entry.data = aData;
    entry.CodePage = CodePage;
    entry.keptRva = keptRva;
    return entry;
}

// Measuring and writing the tree.
class TResourceSectionWriter {
public:
    TResourceSectionWriter(std::uint32_t sectionRva, const TResourceDirectoryHeader& header)
        : fSectionRva(sectionRva), fHeader(header) {}

    TEncodedResourceSection Encode(const TResourceNode& root) {
        Measure(root);
        // Data blocks start at the first multiple of 16 after tables, data entries and strings.
        // For example, if D + E + S is 90, dataStart is 96 and bytes 90 to 95 stay zero.
        const std::uint64_t dataStart = RoundUpTo(fTables + fEntries + fStrings, 16);
        const std::uint64_t total = dataStart + fData;
        // Offsets in entries must stay below the high-bit flag, and every data RVA is sectionRva
        // plus an offset. Checking both on the 64-bit sums first is what lets the measures be
        // narrowed to 32 bits below.
        if (total > kResourceOffsetMask || fSectionRva + total > std::numeric_limits<std::uint32_t>::max()) {
            throw EPEException(FormatMessage("Resources of %s bytes do not fit in a resource section",
                                             {std::to_string(total)}));
        }
        TEncodedResourceSection result;
        result.measure.tables = static_cast<std::uint32_t>(fTables);
        result.measure.dataEntries = static_cast<std::uint32_t>(fEntries);
        result.measure.strings = static_cast<std::uint32_t>(fStrings);
        result.measure.dataStart = static_cast<std::uint32_t>(dataStart);
        result.measure.data = static_cast<std::uint32_t>(fData);
        // One zero-filled block of the final size: the zero fill before the
        // data and after each block needs no writing.
        result.bytes.assign(static_cast<std::size_t>(total), 0);
        fOut.emplace(result.bytes, "encoded resource section");
        // WriteEntry computes in-section data RVAs from fDataStart, so it must be set before Write
        // starts.
        fDataStart = static_cast<std::uint32_t>(dataStart);
        Write(root);
        return result;
    }

private:
    // Mirrors Write's traversal so the sums match what Write later places. Each named entry adds a
    // 2-byte length plus 2 bytes per code unit, so "MYRES" takes 12 bytes. Each leaf adds one data
    // entry and, unless its data is kept outside, its block rounded up to 4.
    void Measure(const TResourceNode& node) {
        std::uint32_t named = 0;
        std::uint32_t ids = 0;
        fTables += kResourceTableHeaderSize + kResourceEntrySize * node.nodes.size();
        for (const TRNode& entry : node.nodes) {
            if (entry.intID) {
                ++ids;
            } else {
                ++named;
                // The string's length is written as a 16-bit count, so longer texts cannot be
                // stored.
                if (entry.id.size() > 0xFFFF) {
                    throw EPEException(FormatMessage(
                        "Resource name of %s characters is too long for a resource directory string",
                        {std::to_string(entry.id.size())}));
                }
                fStrings += 2 + 2ull * entry.id.size();
            }
            if (entry.leaf) {
                fEntries += kResourceDataEntrySize;
                if (!entry.keptRva) fData += RoundUpTo(entry.data->ByteSize(), 4);
            } else {
                Measure(*entry.next);
            }
        }
        // These counts go into the table header's two 16-bit fields.
        if (named > 0xFFFF || ids > 0xFFFF) {
            throw EPEException("Too many entries in one resource directory table");
        }
    }

    void Write(const TResourceNode& node) {
        const std::uint32_t table = fTablePos;
        // The whole table and its entries are reserved before any entry is written. Subtables
        // written recursively by WriteEntry therefore land after it, giving the depth-first
        // pre-order layout.
        fTablePos += static_cast<std::uint32_t>(kResourceTableHeaderSize + kResourceEntrySize * node.nodes.size());

        std::uint16_t named = 0;
        std::uint16_t ids = 0;
        for (const TRNode& entry : node.nodes) ++(entry.intID ? ids : named);
        constexpr std::string_view kTable = "A resource directory table";
        fOut->U32(table, 0, kTable);
        fOut->U32(table + 4, fHeader.TimeDateStamp, kTable);
        fOut->U16(table + 8, fHeader.MajorVersion, kTable);
        fOut->U16(table + 10, fHeader.MinorVersion, kTable);
        fOut->U16(table + 12, named, kTable);
        fOut->U16(table + 14, ids, kTable);

        std::uint32_t entryPos = table + static_cast<std::uint32_t>(kResourceTableHeaderSize);
        // Two passes put every name entry before every id entry. Within each group the order is
        // kept from SortEntries.
        for (const bool idPass : {false, true}) {
            for (const TRNode& entry : node.nodes) {
                if (entry.intID != idPass) continue;
                WriteEntry(entry, entryPos);
                entryPos += static_cast<std::uint32_t>(kResourceEntrySize);
            }
        }
    }

    void WriteEntry(const TRNode& entry, std::uint32_t out) {
        constexpr std::string_view kEntry = "A resource directory entry";
        if (entry.intID) {
            fOut->U32(out, IdValue(entry.id), kEntry);
        } else {
            // Strings follow the tables and data entries and are packed in the order entries are
            // written. The high bit in the Name field marks the value as a string offset instead
            // of an id.
            const std::uint32_t at = TablesSize() + EntriesSize() + fStringPos;
            fOut->U32(out, kResourceEntryHighBit | at, kEntry);
            fOut->U16(at, static_cast<std::uint16_t>(entry.id.size()), "A resource directory string");
            for (std::size_t i = 0; i < entry.id.size(); ++i)
                fOut->U16(at + 2 + 2 * i, entry.id[i], "A resource directory string");
            fStringPos += 2 + 2 * static_cast<std::uint32_t>(entry.id.size());
        }

        if (!entry.leaf) {
            // fTablePos is read before the recursive Write advances it, so it is exactly where the
            // subtable will be placed.
            fOut->U32(out + 4, kResourceEntryHighBit | fTablePos, kEntry);
            Write(*entry.next);
            return;
        }
        const std::uint32_t dataEntry = TablesSize() + fEntryPos;
        fOut->U32(out + 4, dataEntry, kEntry);
        const std::uint32_t size = static_cast<std::uint32_t>(entry.data->ByteSize());
        constexpr std::string_view kDataEntry = "A resource data entry";
        // Kept data points at its outside RVA. Otherwise the RVA is sectionRva + dataStart + the
        // running data position, which is the block written just below.
        fOut->U32(dataEntry, entry.keptRva ? *entry.keptRva : fSectionRva + fDataStart + fDataPos, kDataEntry);
        fOut->U32(dataEntry + 4, size, kDataEntry);
        fOut->U32(dataEntry + 8, entry.CodePage, kDataEntry);
        fOut->U32(dataEntry + 12, 0, kDataEntry);
        fEntryPos += static_cast<std::uint32_t>(kResourceDataEntrySize);
        if (entry.keptRva) return;
        // Padding after the block is not written; it stays zero from the buffer's initial fill.
        fOut->Bytes(fDataStart + fDataPos, {entry.data->Memory(), size}, "Resource data");
        // Advances by the same rounded size Measure added, so the last block ends exactly at the
        // measured total.
        fDataPos += static_cast<std::uint32_t>(RoundUpTo(size, 4));
    }

    std::uint32_t TablesSize() const { return static_cast<std::uint32_t>(fTables); }
    std::uint32_t EntriesSize() const { return static_cast<std::uint32_t>(fEntries); }

    std::uint32_t fSectionRva;
    TResourceDirectoryHeader fHeader;
    // Measures.
    std::uint64_t fTables = 0;
    std::uint64_t fEntries = 0;
    std::uint64_t fStrings = 0;
    std::uint64_t fData = 0;
    // Writing.
    std::optional<TByteWriter> fOut;
    std::uint32_t fDataStart = 0;
    // Running positions: fTablePos within the tables region, fEntryPos and fStringPos relative to
    // the start of their regions, and fDataPos relative to fDataStart.
    std::uint32_t fTablePos = 0;
    std::uint32_t fEntryPos = 0;
    std::uint32_t fStringPos = 0;
    std::uint32_t fDataPos = 0;
};

}  // namespace

bool IsResourceIdText(const std::u16string& text, bool isName) {
    if (text.empty()) throw EConvertError(FormatMessage("''%s'' is not a valid integer value", {ToUtf8(text)}));
    // Texts that are not canonical digits are names whatever isName says, e.g. "007" or "Icon".
    // Canonical digits are ids unless marked as names.
    if (IsCanonicalResourceId(text)) return !isName;
    // Called only for the error it raises; its result is discarded.
    NumericResourceId(text);  // raises for all digits beyond 2147483647
    return false;
}

std::unique_ptr<TResourceNode> TResourceNode::Create(const std::u16string& AType, const std::u16string& AName,
                                                     std::int32_t ALang, const TMemoryStream* aData,
                                                     std::uint32_t CodePage, const TEntryOptions& options) {
    const bool intID = IsResourceIdText(AType, options.typeIsName);
    auto node = std::make_unique<TResourceNode>();
    // CreateNameNode runs as an argument before AppendText, so a rejected name leaves no type
    // entry behind.
    node->AppendText(AType, intID, CreateNameNode(AName, ALang, aData, CodePage, options));
    return node;
}

std::unique_ptr<TResourceNode> TResourceNode::CreateNameNode(const std::u16string& AName, std::int32_t ALang,
                                                             const TMemoryStream* aData, std::uint32_t CodePage,
                                                             const TEntryOptions& options) {
    const bool intID = IsResourceIdText(AName, options.nameIsName);
    auto node = std::make_unique<TResourceNode>();
    node->AppendText(AName, intID, CreateLangNode(ALang, aData, CodePage, options));
    return node;
}

std::unique_ptr<TResourceNode> TResourceNode::CreateLangNode(std::int32_t ALang, const TMemoryStream* aData,
                                                             std::uint32_t CodePage, const TEntryOptions& options) {
    auto node = std::make_unique<TResourceNode>();
    node->nodes.push_back(LeafEntry(ALang, aData, CodePage, options.keptRva));
    return node;
}

void TResourceNode::AppendText(const std::u16string& text, bool intID, std::unique_ptr<TResourceNode> next) {
    TRNode entry;
    entry.id = text;
    entry.intID = intID;
    entry.leaf = false;
    entry.next = std::move(next);
    nodes.push_back(std::move(entry));
}

void TResourceNode::Add(const std::u16string& AType, const std::u16string& AName, std::int32_t ALang,
                        const TMemoryStream* aData, std::uint32_t CodePage, const TEntryOptions& options) {
    const bool intID = IsResourceIdText(AType, options.typeIsName);
    for (TRNode& entry : nodes) {
        // Matching is by exact text and kind, so "Icon" and "ICON" become two entries, and "5" as
        // a name differs from id 5.
        if (entry.id == AType && entry.intID == intID) {
            entry.next->AddName(AName, ALang, aData, CodePage, options);
            return;
        }
    }
    // The name is checked before the type entry is appended, so a failure
    // leaves this table as it was.
    auto names = CreateNameNode(AName, ALang, aData, CodePage, options);
    AppendText(AType, intID, std::move(names));
}

void TResourceNode::AddName(const std::u16string& AName, std::int32_t ALang, const TMemoryStream* aData,
                            std::uint32_t CodePage, const TEntryOptions& options) {
    const bool intID = IsResourceIdText(AName, options.nameIsName);
    for (TRNode& entry : nodes) {
        if (entry.id == AName && entry.intID == intID) {
            entry.next->AddLang(ALang, aData, CodePage, options);
            return;
        }
    }
    AppendText(AName, intID, CreateLangNode(ALang, aData, CodePage, options));
}

void TResourceNode::AddLang(std::int32_t ALang, const TMemoryStream* aData, std::uint32_t CodePage,
                            const TEntryOptions& options) {
    // Leaves are found by the decimal text of the language. A repeat replaces data and keptRva but
    // keeps the first CodePage.
    const std::u16string id = DecimalText(ALang);
    for (TRNode& entry : nodes) {
        if (entry.id == id) {
            entry.data = aData;
            entry.keptRva = options.keptRva;
            return;
        }
    }
    nodes.push_back(LeafEntry(ALang, aData, CodePage, options.keptRva));
}

void TResourceNode::SortEntries() {
    // A stable sort on this key puts name entries before id entries. Ids are ordered by IdValue as
    // numbers, so "9" precedes "10", and language -1 (0xFFFFFFFF) sorts last. Names are compared
    // ASCII-caseless, then by code unit: "abc" precedes "ABD", and "A" (0x41) precedes "a" (0x61).
    std::stable_sort(nodes.begin(), nodes.end(), [](const TRNode& a, const TRNode& b) {
        if (a.intID != b.intID) return !a.intID;
        if (a.intID) return IdValue(a.id) < IdValue(b.id);
        if (const std::int32_t order = CompareTextAsciiCaseless(a.id, b.id); order != 0) return order < 0;
        return a.id < b.id;
    });
    for (TRNode& entry : nodes)
        if (!entry.leaf) entry.next->SortEntries();
}

TEncodedResourceSection EncodeResourceSection(const std::vector<std::unique_ptr<TResourceDetails>>& items,
                                              std::uint32_t sectionRva, const TResourceDirectoryHeader& header,
                                              const TKeptDataLookup& keptAt) {
    std::unique_ptr<TResourceNode> root;
    for (const auto& item : items) {
        const auto lang = static_cast<std::int32_t>(item->ResourceLanguage());
        const auto codePage = static_cast<std::uint32_t>(item->CodePage());
        const TMemoryStream* data = &item->Data();
        TEntryOptions options;
        options.typeIsName = item->TypeIsName();
        options.nameIsName = item->NameIsName();
        // Without a lookup every item's data is written into the section.
        options.keptRva = keptAt ? keptAt(*item) : std::nullopt;
        if (!root) {
            root = TResourceNode::Create(item->ResourceType(), item->ResourceName(), lang, data, codePage, options);
        } else {
            root->Add(item->ResourceType(), item->ResourceName(), lang, data, codePage, options);
        }
    }
    // An empty list still yields a root table, with no entries.
    if (!root) root = std::make_unique<TResourceNode>();
    root->SortEntries();
    return TResourceSectionWriter(sectionRva, header).Encode(*root);
}

}  // namespace sw
