/*
 * Applies a set request to a loaded module's version resources and reports the difference.
 * ApplyEdits snapshots the resources, adds one when the module has none, and narrows the items to
 * Request.Language. It then applies each edit group to the resources that its language and name
 * select, and within those to the string tables that each table group chooses. Edits that select
 * nothing raise Exception after their group has run. The final report compares the snapshot taken
 * before with one taken after.
 */
#include "app/verstamp/apply_edits.h"

#include <algorithm>
#include <memory>

#include "app/verstamp/change_report.h"
#include "app/verstamp/version_resources.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "versioninfo/version_block_layout.h"
#include "versioninfo/version_info_details.h"
#include "versioninfo/version_table_key.h"

namespace sw {
namespace {

// The language of the resource added to a module that has none, when the request names no
// language.
constexpr std::uint16_t kDefaultLanguage = 0x0409;

// The tables of an item that one group of edits chooses: with a table key
// named, that one (language and code page compared as numbers); else every
// table; with --lang, only the tables of that language.
TVersionInfoResourceDetails::TTableChoice TablesChosen(const TTableEdits& Edits, std::optional<std::uint16_t> Language) {
    // The named key is parsed once here and captured by value, so the chooser can outlive Edits.
    std::optional<TStringTableKey> key;
    if (Edits.Key) key = ParseStringTableKey(*Edits.Key);
    return [key, Language](const std::u16string& TableKey) {
        // With --lang, a table of another language is refused even when its key is named.
        if (Language && TableLanguage(TableKey) != Language) return false;
        return !key || ParseStringTableKey(TableKey) == *key;
    };
}

// Whether the item holds a table the choice takes, or would make one for a
// string to be set.
bool HasChosenTable(TVersionInfoResourceDetails& Item, const TTableEdits& Edits,
                    const TVersionInfoResourceDetails::TTableChoice& Chosen) {
    bool anyTable = false;
    for (const TVersionBlockChild& child : Item.Children()) {
        for (const TVersionStringTable& table : child.Tables) {
            anyTable = true;
            if (Chosen(table.Key)) return true;
        }
    }
    // An item with no table counts only when something is set; deletions alone would find nothing
    // to remove.
    const bool sets = std::ranges::any_of(Edits.Strings, [](const TStringEdit& e) { return e.Value.has_value(); });
    // Item.StringTableKey() is checked in place of the table a set would make, so --lang or a
    // named key must still accept it.
    return !anyTable && sets && Chosen(Item.StringTableKey());
}

// Lets a resource of another language stay selected when one of its tables is in Language.
bool HoldsTableOf(TVersionInfoResourceDetails& Item, std::uint16_t Language) {
    for (const TVersionBlockChild& child : Item.Children())
        for (const TVersionStringTable& table : child.Tables)
            if (TableLanguage(table.Key) == Language) return true;
    return false;
}

void ApplyTableEdits(TVersionInfoResourceDetails& Item, const TTableEdits& Edits,
                     const TVersionInfoResourceDetails::TTableChoice& Chosen) {
    for (const TStringEdit& edit : Edits.Strings) {
        if (edit.Value)
            Item.SetKeyValueInTables(edit.Key, *edit.Value, Chosen);
        else
            Item.DeleteKeyInTables(edit.Key, Chosen);
    }
}

TVersionInfoResourceDetails* CreateVersionResource(TPEResourceModule& Module, std::uint16_t Language) {
    EnsureVersionInfoRegistered();
    std::unique_ptr<TResourceDetails> owner;
    auto* item = CreateNew<TVersionInfoResourceDetails>(&Module, Language, u"1", owner);
    // The code page of the data entry does not follow the machine's locale.
    item->SetCodePage(0);
    // The DLL flag in the COFF header picks the file type recorded in the new block.
    const bool dll = (Module.COFFHeader().Characteristics & IMAGE_FILE_DLL) != 0;
    // The low 16 bits hold the language and the high 16 bits the code page, as one translation
    // value.
    InitVersionBlock(*item, Language | (versionblock::kUnicodeCodePage << 16),
                     dll ? versionblock::kFileTypeDll : versionblock::kFileTypeApp);
    return item;
}

// With both given the text reads "language " plus LanguageText, then ", name 1"; with a name alone
// it starts with "name ".
std::string SelectionText(const TResourceEdits& Edits) {
    std::string text;
    if (Edits.Language) text += "language " + LanguageText(*Edits.Language);
    if (Edits.Name) text += (text.empty() ? "name " : ", name ") + ToUtf8(*Edits.Name);
    return text;
}

}  // namespace

TAppliedEdits ApplyEdits(TPEResourceModule& Module, const TSetRequest& Request) {
    TAppliedEdits applied;
    // Taken before any resource is added or edited, so a created resource shows as new in Changes.
    const std::vector<TVersionResourceState> before = SnapshotVersionResources(Module);
    std::vector<TVersionInfoResourceDetails*> items = VersionItems(Module);
    if (items.empty()) {
        applied.AddedLanguage = Request.Language.value_or(kDefaultLanguage);
        items.push_back(CreateVersionResource(Module, *applied.AddedLanguage));
    }
    if (Request.Language) {
        // A resource of that language, or one holding a table of it.
        std::erase_if(items, [&](TVersionInfoResourceDetails* i) {
            return i->ResourceLanguage() != *Request.Language && !HoldsTableOf(*i, *Request.Language);
        });
        if (items.empty())
            throw Exception("the file holds no version resource in language " + LanguageText(*Request.Language));
    }

    for (const TResourceEdits& edits : Request.Edits) {
        bool resourceMatched = false;
        // A table group counts as matched when any selected resource holds a chosen table.
        std::vector<bool> tableMatched(edits.Tables.size(), false);
        for (TVersionInfoResourceDetails* item : items) {
            if (edits.Language && item->ResourceLanguage() != *edits.Language) continue;
            if (edits.Name && item->ResourceName() != *edits.Name) continue;
            resourceMatched = true;
            // The value is compared first, so an equal value leaves the item untouched and adds no
            // change line.
            if (edits.FileVersion && item->GetFileVersion() != *edits.FileVersion) item->SetFileVersion(*edits.FileVersion);
            if (edits.ProductVersion && item->GetProductVersion() != *edits.ProductVersion)
                item->SetProductVersion(*edits.ProductVersion);
            for (std::size_t t = 0; t < edits.Tables.size(); ++t) {
                const auto chosen = TablesChosen(edits.Tables[t], Request.Language);
                if (!HasChosenTable(*item, edits.Tables[t], chosen)) continue;
                tableMatched[t] = true;
                ApplyTableEdits(*item, edits.Tables[t], chosen);
            }
        }
        // Edits made by earlier groups stay in the module when this throws.
        if (!resourceMatched)
            throw Exception("the file holds no version resource with " + SelectionText(edits));
        for (std::size_t t = 0; t < edits.Tables.size(); ++t) {
            if (tableMatched[t] || edits.Tables[t].Strings.empty()) continue;
            if (edits.Tables[t].Key) throw Exception("the file holds no string table " + ToUtf8(*edits.Tables[t].Key));
            // Only deletions, and no table: nothing to delete.
            if (std::ranges::none_of(edits.Tables[t].Strings, [](const TStringEdit& e) { return e.Value.has_value(); }))
                continue;
            // Reached when strings are set but no table was chosen; without --lang, the message
            // names language 0.
            throw Exception("the file holds no string table in language " +
                            LanguageText(Request.Language.value_or(0)));
        }
    }
    // Fresh snapshots are compared, so only what actually differs is reported.
    applied.Changes = DescribeChanges(before, SnapshotVersionResources(Module));
    return applied;
}

}  // namespace sw
