// Encoding of a resource section: builds the resource directory tree from a
// list of resource items (TResourceNode, three levels: type, name, language),
// puts every table in the order the PE format prescribes, measures it, and
// writes tables, data entries, directory strings and data in one pass.
//
// Layout of the bytes written: every directory table with its entries in
// depth-first pre-order from offset 0 (D bytes), then one 16-byte data entry
// per leaf (E bytes), then the directory strings packed without gaps (S
// bytes), zero bytes up to the next multiple of 16 (DataStart), then the data
// of each leaf, each block padded with zero bytes to a multiple of 4 (T
// bytes). Within a table name entries precede id entries, each group in
// ascending order, whatever order the list brings them in. Type and name
// texts are written as their UTF-16 text, unchanged; a text of digits is an
// id entry unless the item says it is a name.
//
// A leaf whose data is kept where it lies (outside the section, at an RVA the
// caller vouches for) gets a data entry pointing there and no data block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "resources/resource_details.h"

namespace sw {

class TResourceNode;

// One entry of a directory table under construction.
struct TRNode {
    // Type or name text, or the language as signed decimal text.
    std::u16string id;
    // Written as an id entry (true) or as a name entry with a string (false).
    bool intID = false;
    // On the language level: leads to a data entry.
    bool leaf = false;
    // When not a leaf: the table of the next level, owned.
    std::unique_ptr<TResourceNode> next;
    // When a leaf: the item's data, not owned.
    const TMemoryStream* data = nullptr;
    std::uint32_t CodePage = 0;
    // When a leaf whose data stays outside the section: where it lies.
    std::optional<std::uint32_t> keptRva;
};

// What a leaf brings besides its identity texts: whether a type or name
// text of digits is written as a name entry, and, when its data stays where
// it lies outside the section, where that is.
struct TEntryOptions {
    bool typeIsName = false;
    bool nameIsName = false;
    std::optional<std::uint32_t> keptRva;
};

// One directory table of the tree being built; owns the tables below it and
// none of the data.
class TResourceNode {
public:
    // A root table with one type entry leading to a name and a language.
    static std::unique_ptr<TResourceNode> Create(const std::u16string& AType, const std::u16string& AName,
                                                 std::int32_t ALang, const TMemoryStream* aData, std::uint32_t CodePage,
                                                 const TEntryOptions& options = {});
    static std::unique_ptr<TResourceNode> CreateNameNode(const std::u16string& AName, std::int32_t ALang,
                                                         const TMemoryStream* aData, std::uint32_t CodePage,
                                                         const TEntryOptions& options = {});
    static std::unique_ptr<TResourceNode> CreateLangNode(std::int32_t ALang, const TMemoryStream* aData,
                                                         std::uint32_t CodePage, const TEntryOptions& options = {});

    // On the root: goes down the entry of the same kind (id or name) whose
    // text equals AType exactly, or adds a new one. A language met again
    // takes the later data and keeps the earlier code page.
    void Add(const std::u16string& AType, const std::u16string& AName, std::int32_t ALang, const TMemoryStream* aData,
             std::uint32_t CodePage, const TEntryOptions& options = {});
    void AddName(const std::u16string& AName, std::int32_t ALang, const TMemoryStream* aData, std::uint32_t CodePage,
                 const TEntryOptions& options = {});
    void AddLang(std::int32_t ALang, const TMemoryStream* aData, std::uint32_t CodePage,
                 const TEntryOptions& options = {});

    // Puts the entries of this table and of every table below it in the
    // order the loader's binary search needs: name entries first, ascending
    // without regard to ASCII letter case (texts equal that way by code
    // unit), then id entries by ascending number.
    void SortEntries();

    // Whether entry idx is written as an id entry.
    bool IsID(std::int32_t idx) const { return nodes.at(static_cast<std::size_t>(idx)).intID; }

    std::int32_t count() const { return static_cast<std::int32_t>(nodes.size()); }
    std::vector<TRNode> nodes;

private:
    void AppendText(const std::u16string& text, bool intID, std::unique_ptr<TResourceNode> next);
};

// Whether a type or name text is written as an id entry: digits only and in
// canonical decimal form ("16", "0"; not "007"), and not marked as a name
// (isName). An empty text or a value beyond 2147483647 raises EConvertError
// "''%s'' is not a valid integer value", marked or not.
bool IsResourceIdText(const std::u16string& text, bool isName = false);

// The header words every written table carries (taken from the old root).
struct TResourceDirectoryHeader {
    std::uint32_t TimeDateStamp = 0;
    std::uint16_t MajorVersion = 0;
    std::uint16_t MinorVersion = 0;
};

// Byte counts of the regions of an encoded section.
struct TResourceSectionMeasure {
    std::uint32_t tables = 0;       // D
    std::uint32_t dataEntries = 0;  // E
    std::uint32_t strings = 0;      // S
    std::uint32_t dataStart = 0;    // D + E + S rounded up to 16
    std::uint32_t data = 0;         // T
};

struct TEncodedResourceSection {
    // The whole new raw data of the section; its size is also the size of
    // the resource directory (tree, strings and data).
    std::vector<std::uint8_t> bytes;
    TResourceSectionMeasure measure;
};

// Encodes the items into a resource section that will lie at sectionRva. An
// empty list gives an empty root table. Fails with EConvertError (see
// IsResourceIdText) before anything is written, or with EPEException when a
// name, a table or the whole section exceeds what the format can hold.
// keptAt, when given, names the items whose data stays where it lies outside
// the section (their data entries point there); the others' data is written
// into the section.
using TKeptDataLookup = std::function<std::optional<std::uint32_t>(TResourceDetails&)>;
TEncodedResourceSection EncodeResourceSection(const std::vector<std::unique_ptr<TResourceDetails>>& items,
                                              std::uint32_t sectionRva, const TResourceDirectoryHeader& header,
                                              const TKeptDataLookup& keptAt = {});

}  // namespace sw
