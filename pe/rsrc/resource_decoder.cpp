/*
 * Turns the bytes of a resource section into resource items by walking its directory tree from the
 * root table. Level 0 entries give the type, level 1 the name and level 2 the language. Each data
 * entry reached becomes one item appended to the caller's list, its data taken from the section
 * or, through the caller's callback, from elsewhere in the image. The walk refuses cycles, excess
 * depth and trees whose structures, texts or data add up to more than the section could hold. It
 * logs every byte range it reads, so that FirstUnreachedByte can then find non-zero bytes that no
 * structure covers.
 */
#include "pe/rsrc/resource_decoder.h"

#include <algorithm>
#include <set>
#include <string>

#include "pe/model/pe_format.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/numbers.h"
#include "resources/counted_string.h"
#include "resources/resource_ids.h"

namespace sw {
namespace {

// The identity a path through the tree has collected so far.
struct TResourcePath {
    // A name entry's counted string, or an ID in decimal.
    std::u16string type;
    std::u16string name;
    // Set only by a level 2 entry; 0 until then.
    std::uint32_t language = 0;
    // Read from name entries (a string of digits stays a name).
    bool typeIsName = false;
    bool nameIsName = false;
};

// One walker serves one decode: its totals and its set of visited tables count over that single
// walk.
class TResourceTreeWalker {
public:
    TResourceTreeWalker(std::span<const std::uint8_t> section, std::uint32_t sectionRva, std::uint32_t rootOffset,
                        TResourceModule* parent, std::vector<std::unique_ptr<TResourceDetails>>& items,
                        TOutsideResourceData* outside, TReachedBytes* reached)
        : fSection(section, "resource section"),
          fSectionRva(sectionRva),
          fRoot(rootOffset),
          fParent(parent),
          fItems(items),
          fOutside(outside),
          fReached(reached) {}

    // The root table is level 0, reached with an empty path.
    void Walk() { WalkTable(fRoot, 0, TResourcePath{}); }

private:
    void WalkTable(std::uint64_t table, std::uint32_t level, const TResourcePath& path) {
        // Depth is checked before any byte of the table is read.
        if (level >= kMaxResourceDirectoryDepth) {
            throw EPEException(FormatMessage("Resource directory nests deeper than %d levels",
                                             {std::to_string(kMaxResourceDirectoryDepth)}));
        }
        // Each table may be entered once; a second arrival is refused, whether it comes from a
        // cycle or from two entries sharing one subtable.
        if (!fTables.insert(table).second) {
            throw EPEException(FormatMessage(
                "Resource directory table at offset %s is reached more than once (the tree points back into itself)",
                {HexText(table)}));
        }
        fSection.Require(table, kResourceTableHeaderSize, "Resource directory table");
        const std::uint32_t characteristics = fSection.U32(table, "Resource directory table");
        const std::uint16_t major = fSection.U16(table + 8, "Resource directory table");
        const std::uint16_t minor = fSection.U16(table + 10, "Resource directory table");
        // Named entries come first in the block, then ID entries; the test i < named below tells
        // them apart.
        const std::uint32_t named = fSection.U16(table + 12, "Resource directory table");
        const std::uint32_t ids = fSection.U16(table + 14, "Resource directory table");
        const std::uint32_t count = named + ids;
        // All entries at once, before any is followed.
        fSection.Require(table + kResourceTableHeaderSize, kResourceEntrySize * count,
                         "Resource directory entry block");
        // Both sums use 64 bits; count can reach 131070.
        Charge(kResourceTableHeaderSize + kResourceEntrySize * std::uint64_t{count});
        Reach(table, kResourceTableHeaderSize + kResourceEntrySize * std::uint64_t{count});

        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t entry = table + kResourceTableHeaderSize + kResourceEntrySize * i;
            const std::uint32_t nameField = fSection.U32(entry, "Resource directory entry");
            const std::uint32_t offsetToData = fSection.U32(entry + 4, "Resource directory entry");
            const bool isName = i < named;

            TResourcePath here = path;
            // Level 0 starts a new path with the type, level 1 adds the name and level 2 the
            // language; tables deeper than that leave the path as it is.
            if (level == 0) {
                here = TResourcePath{EntryText(isName, nameField), {}, 0, isName, false};
            } else if (level == 1) {
                here.name = EntryText(isName, nameField);
                here.nameIsName = isName;
                here.language = 0;
            } else if (level == 2) {
                if (isName) throw EPEException("Unsupported non-integer language ID in resource");
                here.language = nameField;
            }

            // High bit set: the masked rest is a subtable's offset from the root; clear: the value
            // is a data entry's offset from the root.
            if ((offsetToData & kResourceEntryHighBit) != 0) {
                WalkTable(fRoot + (offsetToData & kResourceOffsetMask), level + 1, here);
            } else {
                // Major and minor version pack into one word, so major 1 and minor 2 give
                // 0x00010002.
                ReadDataEntry(fRoot + offsetToData, characteristics,
                              (static_cast<std::uint32_t>(major) << 16) | minor, here);
            }
        }
    }

    std::u16string EntryText(bool isName, std::uint32_t nameField) {
        // An ID's text is its decimal form, so ID 3 becomes "3"; a name's text is the counted
        // string at its masked offset from the root.
        if (!isName) return DecimalText(nameField);
        const std::uint64_t start = fRoot + (nameField & kResourceOffsetMask);
        std::uint64_t position = start;
        std::u16string text = ReadCountedString(fSection, position);
        // ReadCountedString advances position past the string, so the difference is the number of
        // bytes it read.
        Charge(position - start);
        Reach(start, position - start);
        return text;
    }

    // Every table with its entries, every directory string and every data
    // entry the walk reads is charged against the section's size. Tables,
    // strings and data entries that are laid out apart never add up to more
    // than the section; a tree whose tables overlap or which reads the same
    // structure again and again does, and is refused before it can decode
    // into more items than its section could hold entries.
    void Reach(std::uint64_t offset, std::uint64_t length) {
        // Empty ranges are not logged, since they cover no byte.
        if (fReached != nullptr && length != 0) fReached->emplace_back(offset, length);
    }

    void Charge(std::uint64_t bytes) {
        fStructureBytes += bytes;
        if (fStructureBytes > fSection.Size()) {
            throw EPEException(FormatMessage(
                "Resource directory tables, entries and names add up to more bytes than the resource section "
                "holds (%s bytes): they overlap or are read more than once",
                {std::to_string(fSection.Size())}));
        }
    }

    // Each item keeps its own copy of its type and name texts; together they
    // may take at most kResourceTextFactor times the section's size.
    void ChargeTexts(const TResourcePath& path) {
        // Two bytes per UTF-16 unit: a 4-unit type and a 10-unit name add 28 bytes.
        fTextBytes += 2 * (std::uint64_t{path.type.size()} + path.name.size());
        if (fTextBytes > kResourceTextFactor * fSection.Size()) {
            throw EPEException(FormatMessage(
                "Resource type and name texts add up to more than %s times the size of the resource section "
                "(%s bytes): a long name is shared by too many resources",
                {std::to_string(kResourceTextFactor), std::to_string(fSection.Size())}));
        }
    }

    void ReadDataEntry(std::uint64_t entry, std::uint32_t characteristics, std::uint32_t dataVersion,
                       const TResourcePath& path) {
        fSection.Require(entry, kResourceDataEntrySize, "Resource data entry");
        const std::uint32_t rva = fSection.U32(entry, "Resource data entry");
        const std::uint32_t size = fSection.U32(entry + 4, "Resource data entry");
        const std::uint32_t codePage = fSection.U32(entry + 8, "Resource data entry");

        // Empty data gets a pointer to a static byte rather than null.
        static const std::uint8_t kNoBytes = 0;
        const std::uint8_t* data = &kNoBytes;
        // The whole range must lie in the section's bytes; the sum is 64-bit, so a large size
        // cannot wrap.
        const bool inside = rva >= fSectionRva && std::uint64_t{rva - fSectionRva} + size <= fSection.Size();
        // Empty data is never read from outside, and without a callback, data outside the section
        // falls to the checks below.
        const bool outside = size != 0 && !inside && fOutside != nullptr;
        if (outside) {
            data = fOutside->read(rva, size).data();
            // Outside data is counted but not logged with Reach, since it lies in another
            // section's bytes.
            fOutsideData += size;
            if (fOutsideData > fOutside->budget) {
                throw EPEException(FormatMessage(
                    "Resource data outside the resource section adds up to more than %s bytes: data entries share "
                    "it too often",
                    {std::to_string(fOutside->budget)}));
            }
        } else if (size != 0) {
            // This throws only when no callback was given, because data inside the section already
            // starts at or above its RVA.
            if (rva < fSectionRva) {
                throw EPEException(FormatMessage("Resource data at RVA %s lies before the resource section (RVA %s)",
                                                 {HexText(rva), HexText(fSectionRva)}));
            }
            data = fSection.Bytes(rva - fSectionRva, size, "Resource data");
            Reach(rva - fSectionRva, size);
            // Entries sharing one block count it each time, so sharing that adds up to more than
            // the section's size is refused.
            fTotalData += size;
            if (fTotalData > fSection.Size()) {
                throw EPEException(FormatMessage(
                    "Resource data adds up to more bytes than the resource section holds (%s bytes)",
                    {std::to_string(fSection.Size())}));
            }
        }
        // The data entry is charged and logged whether or not its data is empty.
        Charge(kResourceDataEntrySize);
        Reach(entry, kResourceDataEntrySize);
        ChargeTexts(path);

        // A type named by digits is no standard type, whatever its text: the
        // classes chosen by type text do not apply to it.
        const bool digitsNamedType = path.typeIsName && IsCanonicalResourceId(path.type);
        std::unique_ptr<TResourceDetails> item =
            digitsNamedType ? ConstructDetails(DetailsClassOf<TResourceDetails>(), fParent,
                                               static_cast<std::int32_t>(path.language), path.name, path.type,
                                               static_cast<std::int32_t>(size), data)
                            : CreateResourceDetails(fParent, static_cast<std::int32_t>(path.language), path.name,
                                                    path.type, static_cast<std::int32_t>(size), data);
        item->SetTypeIsName(path.typeIsName);
        item->SetNameIsName(path.nameIsName);
        item->SetCodePage(static_cast<std::int32_t>(codePage));
        // Characteristics and data version come from the table holding this data entry, not from
        // the root.
        item->SetCharacteristics(characteristics);
        item->SetDataVersion(dataVersion);
        fItems.push_back(std::move(item));
        // The index is the item's place in the caller's list, which ParseImage maps to the item's
        // address.
        if (outside) fOutside->kept.emplace_back(fItems.size() - 1, rva);
    }

    TByteReader fSection;
    std::uint32_t fSectionRva;
    // Offset of the root table in the section; every subtable, name and data-entry offset is
    // relative to it.
    std::uint64_t fRoot;
    TResourceModule* fParent;
    std::vector<std::unique_ptr<TResourceDetails>>& fItems;
    TOutsideResourceData* fOutside;
    TReachedBytes* fReached;
    // Outside bytes read so far, checked against the caller's budget.
    std::uint64_t fOutsideData = 0;
    // Offsets of every table entered, for the once-only test.
    std::set<std::uint64_t> fTables;
    // Bytes of data read from inside the section, capped at the section's size.
    std::uint64_t fTotalData = 0;
    std::uint64_t fStructureBytes = 0;
    std::uint64_t fTextBytes = 0;
};

}  // namespace

void DecodeResourceSection(std::span<const std::uint8_t> section, std::uint32_t sectionRva, std::uint32_t rootOffset,
                           TResourceModule* parent, std::vector<std::unique_ptr<TResourceDetails>>& items,
                           TOutsideResourceData* outside, TReachedBytes* reached) {
    TResourceTreeWalker(section, sectionRva, rootOffset, parent, items, outside, reached).Walk();
}

std::optional<std::uint64_t> FirstUnreachedByte(std::span<const std::uint8_t> section, std::uint64_t end,
                                                TReachedBytes reached) {
    // The search stops at end, clamped to the bytes the section actually holds.
    end = std::min<std::uint64_t>(end, section.size());
    // Sorted by offset, gaps come in order; at marks the end of the coverage so far.
    std::sort(reached.begin(), reached.end());
    std::uint64_t at = 0;
    const auto firstNonZero = [&](std::uint64_t from, std::uint64_t to) -> std::optional<std::uint64_t> {
        for (std::uint64_t i = from; i < to; ++i)
            if (section[static_cast<std::size_t>(i)] != 0) return i;
        return std::nullopt;
    };
    for (const auto& [offset, length] : reached) {
        // Ranges that start at or past end leave nothing more to check before the final scan.
        if (offset >= end) break;
        if (offset > at)
            if (const auto found = firstNonZero(at, offset)) return found;
        // max keeps overlapping or nested ranges from moving at backward.
        at = std::max(at, offset + length);
    }
    // For example, with end 0x100 and ranges (0, 0x10) and (0x20, 0x30), bytes 0x10 to 0x20 are
    // searched, at becomes 0x50, then 0x50 to 0x100 is searched; zero bytes in the gaps pass.
    return at < end ? firstNonZero(at, end) : std::nullopt;
}

}  // namespace sw
