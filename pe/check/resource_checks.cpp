// The check of the written resource section: read back with the decoder, it
// holds exactly the module's items, in the order the encoder promises.
#include "pe/check/written_image.h"

#include <algorithm>

#include "pe/rsrc/resource_decoder.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "resources/resource_ids.h"

namespace sw::check {

namespace {

// Checks the written resource section by decoding it again and comparing its items with those the
// snapshot noted before the save. CheckResources first makes sure a tree written in place
// overwrote none of the bytes it had to spare. It then finds the section that holds the tree,
// checks the resource directory entry against that section, reads the tree back and compares it
// item by item with the snapshot's items put into written order. While decoding, data entries that
// point outside the tree are served by KeptResourceData from a section that kept its place and its
// bytes. CheckAppendedSection separately checks where a section added after the last one for the
// tree lies and what it is.
std::string ItemText(const std::u16string& type, const std::u16string& name, std::uint32_t language) {
    return ToUtf8(type) + "/" + ToUtf8(name) + "/" + Dec(language);
}

// Whether an entry of text (a name entry when isName) goes before one of
// other: the order the loader's binary search needs within a table: name
// entries first, ascending without regard to ASCII case and then by code
// unit; then numbers ascending.
bool EntryBefore(const std::u16string& text, bool isName, const std::u16string& other, bool otherIsName) {
    // A name entry goes before a numeric one whatever the two texts hold.
    if (isName != otherIsName) return isName;
    // Two numeric entries compare by the value NumericResourceId gives, not as text.
    if (!isName) return NumericResourceId(text) < NumericResourceId(other);
    // Names that differ only in ASCII case get order 0 here and fall through to a code-unit
    // compare. So "ABC" (0x41) goes before "abc" (0x61), and the order stays fixed.
    if (const std::int32_t order = CompareTextAsciiCaseless(text, other); order != 0) return order < 0;
    return text < other;
}

// The items in the order a resource section written from them holds them:
// one entry per type (text and kind), then per name within it, then per
// language within that, every level in the directory's order; the same
// type, name and language again keeps the first item's code page and takes
// the later item's data.
std::vector<TSaveSnapshot::TResourceItem> ItemsInWrittenOrder(const std::vector<TSaveSnapshot::TResourceItem>& list) {
    // One name under a type, with its items by language in first-seen order until they are sorted.
    struct TName {
        std::u16string text;
        bool isName;
        std::vector<TSaveSnapshot::TResourceItem> languages;
    };
    // One type, with its names in first-seen order until they are sorted.
    struct TType {
        std::u16string text;
        bool isName;
        std::vector<TName> names;
    };
    std::vector<TType> types;
    // Lookups are linear, so first appearance fixes each entry's place before the stable sorts. A
    // type or name matches only when both its text and its isName flag agree, so a name "5" and
    // the number 5 stay separate entries.
    for (const auto& item : list) {
        auto type = std::find_if(types.begin(), types.end(),
                                 [&](const TType& t) { return t.text == item.type && t.isName == item.typeIsName; });
        // insert returns an iterator to the new element, so type is valid even if types
        // reallocated.
        if (type == types.end()) type = types.insert(types.end(), TType{item.type, item.typeIsName, {}});
        auto name = std::find_if(type->names.begin(), type->names.end(), [&](const TName& n) {
            return n.text == item.name && n.isName == item.nameIsName;
        });
        if (name == type->names.end())
            name = type->names.insert(type->names.end(), TName{item.name, item.nameIsName, {}});
        auto language = std::find_if(name->languages.begin(), name->languages.end(),
                                     [&](const auto& l) { return l.language == item.language; });
        // First time this language appears under this name: the whole item is kept, code page
        // included.
        if (language == name->languages.end()) {
            name->languages.push_back(item);
        } else {
            // A later duplicate replaces size and digest together, since both describe the data
            // the check expects.
            language->size = item.size;
            language->digest = item.digest;
        }
    }
    // stable_sort keeps first-seen order among entries that EntryBefore ranks neither way.
    const auto inOrder = [](auto& entries) {
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return EntryBefore(a.text, a.isName, b.text, b.isName);
        });
    };
    inOrder(types);
    std::vector<TSaveSnapshot::TResourceItem> ordered;
    // Types, then names within each type, then languages within each name are sorted, and the
    // leaves are emitted depth first. CheckResourceItems compares decoded items against exactly
    // this sequence.
    for (TType& type : types) {
        inOrder(type.names);
        for (TName& name : type.names) {
            // Grouping leaves each language at most once per name, so this is a plain ascending
            // sort by number.
            std::stable_sort(name.languages.begin(), name.languages.end(),
                             [](const auto& a, const auto& b) { return a.language < b.language; });
            for (const auto& language : name.languages) ordered.push_back(language);
        }
    }
    return ordered;
}

}  // namespace

void TWrittenImageCheck::CheckResources() {
    // When the snapshot decided nothing is encoded, the resource section is not checked at all.
    if (!fBefore.resourcesEncoded) return;
    // Runs before the section lookup, since it reads only the snapshot and fAppended.
    CheckTreeWrittenInPlace();
    const IMAGE_SECTION_HEADER* section = TreeSection();
    // Fail does not return, so section is non-null from here on.
    if (section == nullptr) Fail("the resource section is missing from the written section table");
    const IMAGE_DATA_DIRECTORY entry = DirectoryIn(fOptional, IMAGE_DIRECTORY_ENTRY_RESOURCE);
    // The entry is checked before the read-back, which cuts the bytes to the entry's size.
    CheckResourceEntry(*section, entry);
    CheckResourceItems(ReadBackResources(*section, entry));
}

void TWrittenImageCheck::CheckTreeWrittenInPlace() const {
    // A tree written in place starts at the section's start, because CheckResourceEntry demands
    // that. With the old directory at a nonzero offset, the bytes in front of it would have been
    // overwritten.
    if (!fAppended && fBefore.resourceOffset != 0)
        Fail(FormatMessage("the resource tree was written in place, over the data before its directory (offset %s) "
                           "in the resource section",
                           {HexText(fBefore.resourceOffset)}));
    // resourceSection is negative when the snapshot found no resource section; the index is used
    // only otherwise.
    if (!fAppended && fBefore.resourceSection >= 0) {
        const IMAGE_SECTION_HEADER& h = fBefore.sections[static_cast<std::size_t>(fBefore.resourceSection)].header;
        // Any patched page that reaches into the section's memory range fails the check.
        for (const std::uint32_t page : fBefore.dynamicPages)
            if (DynamicPageReaches(page, h.VirtualAddress, h.VirtualSize))
                Fail(FormatMessage("the resource tree was written in place, over the page at RVA %s that the load "
                                   "configuration's dynamic relocations patch",
                                   {HexText(page)}));
    }
    // resourceUnreached is set only when the snapshot could decode the old tree and found a byte
    // it did not reach.
    if (!fAppended && fBefore.resourceUnreached)
        Fail(FormatMessage("the resource tree was written in place, over bytes of the resource section that the "
                           "tree did not reach (the first at offset %s)",
                           {HexText(*fBefore.resourceUnreached)}));
}

void TWrittenImageCheck::CheckResourceEntry(const IMAGE_SECTION_HEADER& section, const IMAGE_DATA_DIRECTORY& entry) {
    // The entry must point at the section's very first byte, not just somewhere inside it.
    if (entry.VirtualAddress != section.VirtualAddress)
        Fail(FormatMessage("%s points at RVA %s in the written image; the resource section begins at %s",
                           {DirectoryName(IMAGE_DIRECTORY_ENTRY_RESOURCE), HexText(entry.VirtualAddress),
                            HexText(section.VirtualAddress)}));
    // The entry may be smaller than the section's virtual size but never larger.
    if (entry.Size > section.VirtualSize)
        Fail(FormatMessage(
            "%s gives %s bytes, more than the resource section's %s",
            {DirectoryName(IMAGE_DIRECTORY_ENTRY_RESOURCE), HexText(entry.Size), HexText(section.VirtualSize)}));
}

std::vector<std::unique_ptr<TResourceDetails>> TWrittenImageCheck::ReadBackResources(
    const IMAGE_SECTION_HEADER& section, const IMAGE_DATA_DIRECTORY& entry) {
    // The directory as mapped, cut to the entry's size: a reader that
    // honours the size must find every resource inside it.
    const std::uint64_t fromFile = std::min<std::uint64_t>({entry.Size, section.SizeOfRawData, section.VirtualSize});
    // fResourceBytes holds what the read-through captured. When its length is not fromFile, the
    // range is checked against the written image's bounds through fFile.
    if (fResourceBytes.size() != fromFile)
        fFile.Require(section.PointerToRawData, fromFile, "The resource section");
    // Cuts or zero-pads the bytes to exactly entry.Size, so the decoder sees only what the entry
    // covers.
    fResourceBytes.resize(entry.Size, 0);
    std::vector<std::unique_ptr<TResourceDetails>> decoded;
    // Data kept outside the tree is read where it lies in the written image.
    std::vector<std::vector<std::uint8_t>> outsideCopies;
    TOutsideResourceData outside;
    // Reads outside the tree are capped by the written image's size.
    outside.budget = fSize;
    outside.read = [&](std::uint32_t rva, std::uint32_t size) -> std::span<const std::uint8_t> {
        std::optional<std::vector<std::uint8_t>> kept = KeptResourceData(rva, size);
        // When no section vouches for the bytes, the throw stops the decoder.
        if (!kept)
            throw EPEException(FormatMessage("a data entry points at RVA %s (%s bytes) outside the tree, where no "
                                             "section kept the bytes it held before the save",
                                             {HexText(rva), HexText(size)}));
        outsideCopies.push_back(std::move(*kept));
        return outsideCopies.back();
    };
    try {
        // Offset 0: the tree starts at the section's start, as CheckResourceEntry made sure.
        DecodeResourceSection(fResourceBytes, section.VirtualAddress, 0, nullptr, decoded, &outside);
    } catch (const Exception& e) {
        // Any decode error becomes a check failure that carries the decoder's message.
        Fail("the written resource section cannot be read back: " + e.Message());
    }
    return decoded;
}

void TWrittenImageCheck::CheckResourceItems(const std::vector<std::unique_ptr<TResourceDetails>>& decoded) const {
    const std::vector<TSaveSnapshot::TResourceItem> expected = ItemsInWrittenOrder(fBefore.items);
    // Pairs are compared up to the shorter list, so an item in the wrong place is reported before
    // a count difference.
    for (std::size_t k = 0; k < std::min(decoded.size(), expected.size()); ++k) {
        TResourceDetails& item = *decoded[k];
        const TSaveSnapshot::TResourceItem& want = expected[k];
        const std::string wanted = ItemText(want.type, want.name, want.language);
        // Type and name must match both in text and in whether each is a name, and the language
        // must match too.
        if (item.ResourceType() != want.type || item.ResourceName() != want.name ||
            item.TypeIsName() != want.typeIsName || item.NameIsName() != want.nameIsName ||
            item.ResourceLanguage() != want.language)
            Fail(FormatMessage(
                "the written resource section holds %s as item %d; %s belongs there",
                {ItemText(item.ResourceType(), item.ResourceName(), item.ResourceLanguage()), Dec(k), wanted}));
        if (static_cast<std::uint32_t>(item.CodePage()) != want.codePage)
            Fail(FormatMessage("resource %s has code page %s in the written image; the module's item has %s",
                               {wanted, Dec(static_cast<std::uint32_t>(item.CodePage())), Dec(want.codePage)}));
        const TMemoryStream& data = item.RawData();
        // The digest is computed only when the sizes already agree.
        if (data.ByteSize() != want.size || DigestOf(data.Memory(), data.ByteSize()) != want.digest)
            Fail(FormatMessage(
                "the data of resource %s in the written image (%s bytes) differ from the module's item (%s bytes)",
                {wanted, Dec(data.ByteSize()), Dec(want.size)}));
    }
    // Checked last. For example, 5 items decoded against 4 expected fail here only after the first
    // 4 matched.
    if (decoded.size() != expected.size())
        Fail(FormatMessage("the written resource section holds %s items; the module holds %s",
                           {Dec(decoded.size()), Dec(expected.size())}));
}

std::optional<std::vector<std::uint8_t>> TWrittenImageCheck::KeptResourceData(std::uint32_t rva,
                                                                             std::uint32_t size) {
    // Only a section that kept its place and, as the content check makes
    // sure, the bytes it held before the save may hold them: the data entry
    // then names the bytes the image held at that address.
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        const TSaveSnapshot::TSection& was = fBefore.sections[i];
        const IMAGE_SECTION_HEADER* now = Written(i);
        const std::uint64_t start = was.header.VirtualAddress;
        // The larger of raw and virtual size, so an rva in either range finds its section.
        const std::uint64_t extent = std::max<std::uint64_t>(was.rawSize, was.header.VirtualSize);
        // Skips sections that had no place, are not in the written table, or do not hold rva.
        if (!was.placed || now == nullptr || rva < start || rva - start >= extent) continue;
        // The first section that holds rva decides. If it is the resource section, takes its
        // content from the model, moved, or its raw bytes end before the data does, the search
        // stops with none. Example: start 0x3000, rawSize 0x200, rva 0x3180 and size 0x100 give
        // 0x280 > 0x200, so none.
        if (static_cast<std::int32_t>(i) == fBefore.resourceSection || ContentFromModel(i) || Moved(i) ||
            rva - start + std::uint64_t{size} > was.rawSize)
            break;
        // The bytes are read from the written file at the same offset within the section's written
        // data.
        return ReadAt(now->PointerToRawData + (rva - start), size, "Resource data outside the resource section");
    }
    return std::nullopt;
}

void TWrittenImageCheck::CheckAppendedSection() {
    if (!fAppended) return;
    // The added section is the last header of the written table.
    const IMAGE_SECTION_HEADER& tree = fTable.back();
    const std::string name = Label(SectionNameText(tree));
    // Nothing else moved, in memory or in the file.
    for (std::size_t i = 0; i < fBefore.sections.size(); ++i) {
        const IMAGE_SECTION_HEADER* now = Written(i);
        const TSaveSnapshot::TSection& was = fBefore.sections[i];
        if (now == nullptr || !was.placed) continue;
        // The file pointer counts only for sections that had raw data before the save.
        if (now->VirtualAddress != was.header.VirtualAddress ||
            (was.header.SizeOfRawData != 0 && now->PointerToRawData != was.header.PointerToRawData))
            Fail(
                FormatMessage("section \"%s\" moved in the written image, though the resources went into the new "
                              "section \"%s\" after the last one",
                              {Label(i), name}));
    }
    // It follows the others in memory and in the file.
    std::uint64_t rva = RoundUpTo(fTableAt + kSectionHeaderSize * fTable.size(), fSectionAlignment);
    std::uint64_t dataEnd = 0;
    // Every header but the last, which is the new section.
    for (std::size_t j = 0; j + 1 < fTable.size(); ++j) {
        const IMAGE_SECTION_HEADER& h = fTable[j];
        // A section with zero virtual size does not push rva.
        if (h.VirtualSize != 0)
            rva = std::max(rva, RoundUpTo(std::uint64_t{h.VirtualAddress} + h.VirtualSize, fSectionAlignment));
        // Only sections with file data count toward where the file data ends.
        if (h.PointerToRawData != 0 && h.SizeOfRawData != 0)
            dataEnd = std::max<std::uint64_t>(dataEnd, std::uint64_t{h.PointerToRawData} + h.SizeOfRawData);
    }
    if (tree.VirtualAddress != rva)
        Fail(
            FormatMessage("the new resource section \"%s\" begins at RVA %s in the written image; the end of the "
                          "section before it, %s, belongs there",
                          {name, HexText(tree.VirtualAddress), HexText(rva)}));
    // The new section needs raw data that starts at or after the other sections' data.
    if (tree.SizeOfRawData == 0 || tree.PointerToRawData < dataEnd)
        Fail(
            FormatMessage("the data of the new resource section \"%s\" (file offset %s, %s bytes) do not follow "
                          "the other sections' data, which end at %s",
                          {name, HexText(tree.PointerToRawData), HexText(tree.SizeOfRawData), HexText(dataEnd)}));
    // Exactly these two flags and no others.
    if (tree.Characteristics != (IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ))
        Fail(
            FormatMessage("the new resource section \"%s\" has Characteristics %s; initialized readable data "
                          "belongs there",
                          {name, HexText(tree.Characteristics)}));
    // SizeOfImage sits at the same offset in PE32 and PE32+ optional headers, so the PE32 layout
    // serves both.
    const std::uint32_t sizeOfImage = FieldIn(fOptional, offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage));
    if (RoundUpTo(std::uint64_t{tree.VirtualAddress} + tree.VirtualSize, fSectionAlignment) > sizeOfImage)
        Fail(FormatMessage("the new resource section \"%s\" reaches past the image size (SizeOfImage %s)",
                           {name, HexText(sizeOfImage)}));
    const IMAGE_DATA_DIRECTORY entry = DirectoryIn(fOptional, IMAGE_DIRECTORY_ENTRY_RESOURCE);
    if (entry.VirtualAddress != tree.VirtualAddress)
        Fail(FormatMessage("%s points at RVA %s in the written image; the new resource section begins at %s",
                           {DirectoryName(IMAGE_DIRECTORY_ENTRY_RESOURCE), HexText(entry.VirtualAddress),
                            HexText(tree.VirtualAddress)}));
}

}  // namespace sw::check
