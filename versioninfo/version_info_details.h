// The version-information resource item (type "16"): a typed view of the
// VS_VERSIONINFO block held in the item's data. The view is built on first
// use; the fixed file information is read and changed where it lies in the
// data, and every key edit writes the whole block back into the data at once.
// The class is registered in the details-class registry for the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "resources/resource_details.h"
#include "resources/resource_types.h"
#include "versioninfo/file_flags.h"
#include "versioninfo/version_block_model.h"
#include "versioninfo/version_string_value.h"

namespace sw {

class TVersionInfoResourceDetails : public TResourceDetails {
public:
    static constexpr const char* kClassName = "TVersionInfoResourceDetails";

    TVersionInfoResourceDetails() = default;
    ~TVersionInfoResourceDetails() override;

    // ---- class operations ----
    static std::u16string GetBaseType() { return ResourceTypeText(RT_VERSION); }
    TResourceDetailsClass ClassType() const override;

    // ---- initialisation ----
    void Create(TResourceModule* AParent, std::int32_t ALanguage, const std::u16string& AName,
                const std::u16string& AType, std::int32_t ASize, const std::uint8_t* AData) override;
    void CreateNew(TResourceModule* AParent, std::int32_t ALanguage, const std::u16string& AName,
                   std::unique_ptr<TResourceDetails>& self) override;
    // The 92-byte default block: version 1.0.0.0, no strings, no translations.
    void InitDefaultData() override;
    // Replaces the data; the next access reads the new block.
    void ChangeData(TMemoryStream& newData) override;

    // ---- fixed file information ----
    // The MS field in the high 32 bits, the LS field in the low 32 bits. A
    // block without fixed information reads 0 and the empty set; writing to
    // it fails with Exception "Invalid version resource" and changes nothing.
    std::uint64_t GetFileVersion();
    void SetFileVersion(std::uint64_t Value);
    std::uint64_t GetProductVersion();
    void SetProductVersion(std::uint64_t Value);
    TVersionFileFlags GetFileFlags();
    void SetFileFlags(TVersionFileFlags Value);

    // ---- string entries ----
    // The entry list is the view of one string table: the last of the block.
    // The other tables and children are held too and written back as they
    // are (see version_block_model.h).
    std::int32_t KeyCount();
    // The entry at idx, still owned by the item; "List index out of bounds
    // (%d)" outside 0 to KeyCount() - 1.
    TVersionStringValue* GetKey(std::int32_t idx);
    // The first entry whose key equals AKeyName with ASCII letters compared
    // without case; -1 when there is none.
    std::int32_t IndexOf(const std::u16string& AKeyName);
    // Sets the value of the entry AKeyName (renaming it to AKeyName's
    // spelling) or appends it; an empty AKeyName adds nothing. A block
    // without a string table gets one (see StringTableKey). Always writes the
    // block. Returns the entry's position, or -1.
    std::int32_t SetKeyValue(const std::u16string& AKeyName, const std::u16string& AValue);
    // SetKeyValue in every string table of the block: in each table the
    // first entry of that name is set in place, or the entry is appended;
    // every other entry stays. A block without a string table gets one.
    // An empty AKeyName adds nothing. Writes the block once.
    void SetKeyValueInEveryTable(const std::u16string& AKeyName, const std::u16string& AValue);
    // Chooses string tables by their key as it stands in the block.
    using TTableChoice = std::function<bool(const std::u16string& ATableKey)>;
    // SetKeyValueInEveryTable for the tables AWhich chooses. A block without
    // a string table gets one when AWhich chooses the key it would get (see
    // StringTableKey). Writes the block only when an entry changed or was
    // added; returns whether it did.
    bool SetKeyValueInTables(const std::u16string& AKeyName, const std::u16string& AValue,
                             const TTableChoice& AWhich);
    // Removes every entry named AKeyName (ASCII letters compared without
    // case) from the tables AWhich chooses. Writes the block only when an
    // entry was removed; returns whether it did.
    bool DeleteKeyInTables(const std::u16string& AKeyName, const TTableChoice& AWhich);
    // Renames AOldKey to ANewKey keeping its value; when AOldKey is absent,
    // SetKeyValue(ANewKey, empty). Equal names change nothing.
    void ChangeKey(const std::u16string& AOldKey, const std::u16string& ANewKey);
    // Removes the entry at idx of the list as it stands and writes the block.
    void DeleteKey(std::int32_t idx);

    // ---- translations and the table key ----
    // The values of the block's Translation (the first Var of that name in
    // the first VarFileInfo), low 16 bits language, high 16 bits code page.
    const std::vector<std::uint32_t>& Translations();
    // The key of the table the entries belong to, as read. For a block
    // without a string table, the key a new table gets: the first
    // Translation pair, or, with none, the item's language and code page
    // 04B0 (the block's texts are UTF-16); such a block also gets a
    // Translation holding that pair when the table is added.
    std::u16string StringTableKey();

    // ---- the whole block ----
    // The root's children in block order with the edits made so far: every
    // string table with its key and entries, every other child as its bytes
    // (see version_block_model.h). Valid until the next change of the item.
    const std::vector<TVersionBlockChild>& Children();
    // The VS_FIXEDFILEINFO as it lies in the data (the root's value, 52
    // bytes or more); empty for a block without one. Valid until the next
    // change of the item.
    std::span<const std::uint8_t> FixedInfo();

    // Builds the view from the data unless it is built.
    void ParseData();

private:
    using TUndo = std::vector<std::function<void()>>;

    // Parses when needed; true when the view was rebuilt from the data.
    bool EnsureParsed();
    // The fixed information for an edit; "Invalid version resource" without.
    std::uint8_t* FixedInfoForEdit();
    std::uint32_t FixedField(std::size_t offset);
    // The last string table of the block, or null.
    TVersionStringTable* ViewTable();
    std::vector<std::unique_ptr<TVersionStringValue>>& ViewStrings();
    // Adds an empty string table keyed as StringTableKey says (and the
    // Translation it needs); returns it. `undo` learns how to take it back.
    TVersionStringTable& AddTable(TUndo& undo);
    // Writes the block from the view into the data. When the block cannot be
    // written and the view was not rebuilt on the way, `undo` is run
    // backwards so that the view matches the unchanged data again.
    void RewriteData(const TUndo& undo);
    // Sets AKeyName in each table AWhich chooses (adding a table first when
    // the block has none and AWhich chooses its key); returns whether an
    // entry changed or was added. `undo` learns how to take the changes back.
    bool SetInTables(const std::u16string& AKeyName, const std::u16string& AValue, const TTableChoice& AWhich,
                     TUndo& undo);
    void ResetView();
    void ClearView();

    // The root's children as read, with the edits made since.
    std::vector<TVersionBlockChild> fChildren;
    // The root's key as read.
    std::u16string fRootKey = u"VS_VERSION_INFO";
    // Offset and length of the VS_FIXEDFILEINFO in fData; the offset is
    // unset while not parsed.
    std::optional<std::size_t> fFixedInfo;
    std::size_t fFixedInfoLength = 0;
    std::vector<std::uint32_t> fTranslations;
    // A Translation the block does not hold yet and the writer adds.
    std::optional<std::uint32_t> fNewTranslation;
    // Stands for the entry list of a block without a string table.
    std::vector<std::unique_ptr<TVersionStringValue>> fNoStrings;
};

// Makes sure the registration of TVersionInfoResourceDetails is part of the
// program. A program that uses the class only through the class factory
// calls it once; any use of the class itself does the same.
void EnsureVersionInfoRegistered();

}  // namespace sw
