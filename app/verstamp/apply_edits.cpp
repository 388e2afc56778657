#include "app/verstamp/apply_edits.h"

#include <algorithm>
#include <memory>

#include "app/verstamp/change_report.h"
#include "app/verstamp/version_resources.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "versioninfo/version_info_details.h"
#include "versioninfo/version_table_key.h"

namespace sw {
namespace {

// The table key of a new string table: Unicode code page 1200 (04B0).
constexpr std::uint32_t kUnicodeCodePage = 0x04B0;
constexpr std::uint16_t kDefaultLanguage = 0x0409;

bool SameKeyNoCase(const std::u16string& a, const std::u16string& b) {
    return std::ranges::equal(a, b, [](char16_t x, char16_t y) {
        const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

const TStringEntry* FindEntry(const TStringTable& Table, const std::u16string& Key) {
    for (const TStringEntry& e : Table.Strings) {
        if (SameKeyNoCase(e.Key, Key)) return &e;
    }
    return nullptr;
}

void ApplyString(TVersionInfoResourceDetails& Item, const std::u16string& TableKey, const TStringEdit& Edit) {
    const TVersionContents contents = ReadVersionContents(Item);
    const TStringEntry* current = nullptr;
    for (const TStringTable& t : contents.Tables) {
        if (ParseStringTableKey(t.Key) == ParseStringTableKey(TableKey)) current = FindEntry(t, Edit.Key);
    }
    if (Edit.Value) {
        if (current == nullptr || current->Key != Edit.Key || current->Value != *Edit.Value)
            SetTableString(Item, TableKey, Edit.Key, *Edit.Value);
    } else if (current != nullptr) {
        DeleteTableString(Item, TableKey, Edit.Key);
    }
}

// The keys of the tables of the item that the edits select: with a table
// key named, that one; else every table (of the language asked for). A
// block without tables gets one when strings are to be set.
std::vector<std::u16string> SelectedTables(TVersionInfoResourceDetails& Item, const TTableEdits& Edits,
                                           std::optional<std::uint16_t> Language) {
    const TVersionContents contents = ReadVersionContents(Item);
    std::vector<std::u16string> keys;
    for (const TStringTable& t : contents.Tables) {
        if (Language && TableLanguage(t.Key) != Language) continue;
        if (Edits.Key && ParseStringTableKey(t.Key) != ParseStringTableKey(*Edits.Key)) continue;
        keys.push_back(t.Key);
    }
    if (contents.Tables.empty()) {
        const bool sets = std::ranges::any_of(Edits.Strings, [](const TStringEdit& e) { return e.Value.has_value(); });
        if (sets) {
            keys.push_back(Edits.Key ? *Edits.Key
                                     : FormatStringTableKey(Language.value_or(static_cast<std::uint16_t>(
                                                                Item.ResourceLanguage())),
                                                            kUnicodeCodePage));
        }
    }
    return keys;
}

TVersionInfoResourceDetails* CreateVersionResource(TPEResourceModule& Module, std::uint16_t Language) {
    EnsureVersionInfoRegistered();
    std::unique_ptr<TResourceDetails> owner;
    auto* item = CreateNew<TVersionInfoResourceDetails>(&Module, Language, u"1", owner);
    // The code page of the data entry does not follow the machine's locale.
    item->SetCodePage(0);
    InitVersionBlock(*item, FormatStringTableKey(Language, kUnicodeCodePage),
                     Language | (kUnicodeCodePage << 16));
    return item;
}

std::string SelectionText(const TResourceEdits& Edits) {
    std::string text;
    if (Edits.Language) text += "language " + LanguageText(*Edits.Language);
    if (Edits.Name) text += (text.empty() ? "name " : ", name ") + ToUtf8(*Edits.Name);
    return text;
}

}  // namespace

std::vector<std::string> ApplyEdits(TPEResourceModule& Module, const TSetRequest& Request) {
    const std::vector<TVersionResourceState> before = SnapshotVersionResources(Module);
    std::vector<TVersionInfoResourceDetails*> items = VersionItems(Module);
    if (items.empty()) {
        if (!Request.Create) throw Exception("the file holds no version information (--create adds it)");
        items.push_back(CreateVersionResource(Module, Request.Language.value_or(kDefaultLanguage)));
    }
    if (Request.Language) {
        std::erase_if(items, [&](TVersionInfoResourceDetails* i) { return i->ResourceLanguage() != *Request.Language; });
        if (items.empty())
            throw Exception("the file holds no version resource in language " + LanguageText(*Request.Language));
    }

    for (const TResourceEdits& edits : Request.Edits) {
        bool resourceMatched = false;
        std::vector<bool> tableMatched(edits.Tables.size(), false);
        for (TVersionInfoResourceDetails* item : items) {
            if (edits.Language && item->ResourceLanguage() != *edits.Language) continue;
            if (edits.Name && item->ResourceName() != *edits.Name) continue;
            resourceMatched = true;
            if (edits.FileVersion && item->GetFileVersion() != *edits.FileVersion) item->SetFileVersion(*edits.FileVersion);
            if (edits.ProductVersion && item->GetProductVersion() != *edits.ProductVersion)
                item->SetProductVersion(*edits.ProductVersion);
            for (std::size_t t = 0; t < edits.Tables.size(); ++t) {
                for (const std::u16string& key : SelectedTables(*item, edits.Tables[t], Request.Language)) {
                    tableMatched[t] = true;
                    for (const TStringEdit& s : edits.Tables[t].Strings) ApplyString(*item, key, s);
                }
            }
        }
        if (!resourceMatched)
            throw Exception("the file holds no version resource with " + SelectionText(edits));
        for (std::size_t t = 0; t < edits.Tables.size(); ++t) {
            if (tableMatched[t] || edits.Tables[t].Strings.empty()) continue;
            if (edits.Tables[t].Key) throw Exception("the file holds no string table " + ToUtf8(*edits.Tables[t].Key));
            // Only deletions, and no table: nothing to delete.
            if (std::ranges::none_of(edits.Tables[t].Strings, [](const TStringEdit& e) { return e.Value.has_value(); }))
                continue;
            throw Exception("the file holds no string table in language " +
                            LanguageText(Request.Language.value_or(0)));
        }
    }
    return DescribeChanges(before, SnapshotVersionResources(Module));
}

}  // namespace sw
