/*
 * Keeps a parsed view of the version block in the item's data and keeps it in step with those
 * bytes. Reading methods call EnsureParsed, which rebuilds the view whenever the fixed-information
 * offset is unset or no longer fits the data. Setters of fixed fields patch the data in place,
 * because their offsets do not move. String edits change the view first and collect undo steps,
 * then RewriteData writes the whole block from the view. When that write fails, the steps run
 * backwards so the view matches the unchanged data again.
 */
#include "versioninfo/version_info_details.h"

#include <array>
#include <memory>
#include <utility>
#include <span>

#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/scope_guard.h"
#include "platform/unicode.h"
#include "resources/details_registry.h"
#include "versioninfo/version_block_layout.h"
#include "versioninfo/version_block_reader.h"
#include "versioninfo/version_block_writer.h"
#include "versioninfo/version_table_key.h"

namespace sw {

using namespace versionblock;

namespace {

// Registered before the entry runs, unregistered when the program ends. It
// lives in the file that holds the class's methods and its virtual table, so
// every program that uses the class keeps it.
const TDetailsClassRegistrar gVersionInfoRegistrar(DetailsClassOf<TVersionInfoResourceDetails>());

// True only when both lists hold the same number of entries and each position has equal key,
// value, language and code page. Order counts, and keys are compared exactly, with case.
bool SameEntries(const std::vector<std::unique_ptr<TVersionStringValue>>& a,
                 const std::vector<std::unique_ptr<TVersionStringValue>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i]->KeyName() != b[i]->KeyName() || a[i]->Value() != b[i]->Value() ||
            a[i]->LangId() != b[i]->LangId() || a[i]->CodePage() != b[i]->CodePage()) {
            return false;
        }
    }
    return true;
}

// The array starts zeroed, so every field not set here stays 0, the LS version halves included.
// Only the MS halves carry the 1.0 of the default version 1.0.0.0.
std::array<std::uint8_t, kFixedInfoSize> DefaultFixedInfo() {
    std::array<std::uint8_t, kFixedInfoSize> fixed{};
    PutU32(fixed.data() + kSignatureOffset, kFixedInfoSignature);
    PutU32(fixed.data() + kStrucVersionOffset, 0x00010000);
    PutU32(fixed.data() + kFileVersionMSOffset, 0x00010000);
    PutU32(fixed.data() + kProductVersionMSOffset, 0x00010000);
    PutU32(fixed.data() + kFileFlagsMaskOffset, kFileFlagsMaskAll);
    PutU32(fixed.data() + kFileOSOffset, kFileOSWindows32);
    return fixed;
}

}  // namespace

void EnsureVersionInfoRegistered() {
    // Nothing to do at run time: referring to this function keeps this file,
    // and with it the registrar above, in the program.
}

TVersionInfoResourceDetails::~TVersionInfoResourceDetails() = default;

TResourceDetailsClass TVersionInfoResourceDetails::ClassType() const {
    return DetailsClassOf<TVersionInfoResourceDetails>();
}

void TVersionInfoResourceDetails::ResetView() { fFixedInfo.reset(); }

void TVersionInfoResourceDetails::ClearView() {
    fChildren.clear();
    fTranslations.clear();
    fNewTranslation.reset();
    ResetView();
}

// The view of the previous data is dropped before the base class takes the new data, so the first
// access parses the new block.
void TVersionInfoResourceDetails::Create(TResourceModule* AParent, std::int32_t ALanguage,
                                         const std::u16string& AName, const std::u16string& AType,
                                         std::int32_t ASize, const std::uint8_t* AData) {
    ClearView();
    TResourceDetails::Create(AParent, ALanguage, AName, AType, ASize, AData);
}

// As in Create, no view of earlier data survives into the new item.
void TVersionInfoResourceDetails::CreateNew(TResourceModule* AParent, std::int32_t ALanguage,
                                            const std::u16string& AName, std::unique_ptr<TResourceDetails>& self) {
    ClearView();
    TResourceDetails::CreateNew(AParent, ALanguage, AName, self);
}

// The fixed information goes through the same writer as an edit, with no children and no
// Translation. ResetView then makes the next access parse the new block.
void TVersionInfoResourceDetails::InitDefaultData() {
    const auto fixed = DefaultFixedInfo();
    const std::vector<std::uint8_t> block = WriteVersionBlock(fixed, {}, std::nullopt);
    fData.Clear();
    fData.WriteBuffer(block.data(), block.size());
    ResetView();
}

// Only the offset is reset, so the next access reads the block again. EnsureParsed can then keep
// entry objects whose contents came out equal.
void TVersionInfoResourceDetails::ChangeData(TMemoryStream& newData) {
    TResourceDetails::ChangeData(newData);
    ResetView();
}

// ---- parsing ----

namespace {

// Walks the children from the back and returns the last table of the last child that holds any
// tables. Children without tables are passed over.
TVersionStringTable* LastTable(std::vector<TVersionBlockChild>& children) {
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        if (!child->Tables.empty()) return &child->Tables.back();
    }
    return nullptr;
}

}  // namespace

bool TVersionInfoResourceDetails::EnsureParsed() {
    // A view whose fixed information no longer lies inside the data (the raw
    // buffer was cut by hand) is read again rather than trusted.
    if (fFixedInfo && *fFixedInfo <= fData.ByteSize() && fData.ByteSize() - *fFixedInfo >= fFixedInfoLength) {
        return false;
    }
    // Unset before reading, so a read that throws leaves the view unparsed and cleared by the
    // guard, and the next access tries again.
    fFixedInfo.reset();
    TScopeGuard clearOnFailure([this] { ClearView(); });
    // Texts are decoded with fCodePage; an exception reaches the caller after the guard has
    // cleared the view.
    TVersionBlockContent content = ReadVersionBlock(fData.Memory(), fData.ByteSize(), fCodePage);
    clearOnFailure.Dismiss();
    // A block without fixed information is read again on every access. When
    // its entries came out the same, the entries already handed out stay
    // valid instead of being replaced by equal copies.
    TVersionStringTable* oldTable = LastTable(fChildren);
    TVersionStringTable* newTable = LastTable(content.Children);
    if (oldTable != nullptr && newTable != nullptr && SameEntries(oldTable->Strings, newTable->Strings)) {
        // Moving the old unique_ptrs in keeps the addresses GetKey returned. Only the last table
        // of each view is compared, because that is the table the entry list shows.
        newTable->Strings = std::move(oldTable->Strings);
    }
    fChildren = std::move(content.Children);
    // Without a Translation the list is empty, and StringTableKey falls back to the item's
    // language.
    fTranslations = content.Translations.value_or(std::vector<std::uint32_t>{});
    // A pending Translation belonged to the old view and is dropped with it.
    fNewTranslation.reset();
    fFixedInfo = content.FixedInfoOffset;
    fFixedInfoLength = content.FixedInfoLength;
    fRootKey = std::move(content.RootKey);
    return true;
}

void TVersionInfoResourceDetails::ParseData() { EnsureParsed(); }

TVersionStringTable* TVersionInfoResourceDetails::ViewTable() { return LastTable(fChildren); }

// fNoStrings stands in when there is no table, so KeyCount gives 0 and GetKey's index check fails
// instead of following a null table.
std::vector<std::unique_ptr<TVersionStringValue>>& TVersionInfoResourceDetails::ViewStrings() {
    TVersionStringTable* table = ViewTable();
    return table != nullptr ? table->Strings : fNoStrings;
}

// ---- fixed file information ----

std::uint32_t TVersionInfoResourceDetails::FixedField(std::size_t offset) {
    // Precondition: EnsureParsed has run and fFixedInfo is set. The offset is relative to the
    // VS_FIXEDFILEINFO start and is not checked against fFixedInfoLength.
    return GetU32(fData.Memory() + *fFixedInfo + offset);
}

// Parses first so that the pointer is into the current data; it stays valid only until fData is
// rewritten.
std::uint8_t* TVersionInfoResourceDetails::FixedInfoForEdit() {
    EnsureParsed();
    if (!fFixedInfo) throw Exception("Invalid version resource");
    return fData.Memory() + *fFixedInfo;
}

std::uint64_t TVersionInfoResourceDetails::GetFileVersion() {
    EnsureParsed();
    if (!fFixedInfo) return 0;
    // Example: MS 0x00010002 and LS 0x00030004 give 0x0001000200030004.
    return (static_cast<std::uint64_t>(FixedField(kFileVersionMSOffset)) << 32) | FixedField(kFileVersionLSOffset);
}

void TVersionInfoResourceDetails::SetFileVersion(std::uint64_t Value) {
    std::uint8_t* fixed = FixedInfoForEdit();
    const auto ms = static_cast<std::uint32_t>(Value >> 32);
    const auto ls = static_cast<std::uint32_t>(Value);
    // Equal values write nothing. An edit in place needs no RewriteData, because the block's
    // length and offsets stay the same.
    if (GetU32(fixed + kFileVersionMSOffset) != ms || GetU32(fixed + kFileVersionLSOffset) != ls) {
        PutU32(fixed + kFileVersionLSOffset, ls);
        PutU32(fixed + kFileVersionMSOffset, ms);
    }
}

std::uint64_t TVersionInfoResourceDetails::GetProductVersion() {
    EnsureParsed();
    if (!fFixedInfo) return 0;
    return (static_cast<std::uint64_t>(FixedField(kProductVersionMSOffset)) << 32) |
           FixedField(kProductVersionLSOffset);
}

void TVersionInfoResourceDetails::SetProductVersion(std::uint64_t Value) {
    std::uint8_t* fixed = FixedInfoForEdit();
    const auto ms = static_cast<std::uint32_t>(Value >> 32);
    const auto ls = static_cast<std::uint32_t>(Value);
    if (GetU32(fixed + kProductVersionMSOffset) != ms || GetU32(fixed + kProductVersionLSOffset) != ls) {
        PutU32(fixed + kProductVersionLSOffset, ls);
        PutU32(fixed + kProductVersionMSOffset, ms);
    }
}

TVersionFileFlags TVersionInfoResourceDetails::GetFileFlags() {
    EnsureParsed();
    if (!fFixedInfo) return {};
    // Only bits inside the mask are reported: flags 0x41 with mask 0x3F read as 0x01.
    return FileFlagsFromBits(FixedField(kFileFlagsOffset) & FixedField(kFileFlagsMaskOffset));
}

void TVersionInfoResourceDetails::SetFileFlags(TVersionFileFlags Value) {
    std::uint8_t* fixed = FixedInfoForEdit();
    const std::uint32_t bits = FileFlagsToBits(Value);
    const std::uint32_t flags = GetU32(fixed + kFileFlagsOffset);
    // Example: with mask 0x3F and flags 0x41, new bits 0x02 store 0x42, keeping 0x40. New bits
    // 0x01 already match the masked flags, so nothing is written.
    const std::uint32_t mask = GetU32(fixed + kFileFlagsMaskOffset);
    // The mask stays as it is; bits outside it are kept.
    if (bits != (flags & mask)) PutU32(fixed + kFileFlagsOffset, bits | (flags & ~mask));
}

// ---- string entries ----

std::int32_t TVersionInfoResourceDetails::KeyCount() {
    EnsureParsed();
    // Counts only the last table, the one ViewStrings gives; entries in other tables are not
    // included.
    return static_cast<std::int32_t>(ViewStrings().size());
}

TVersionStringValue* TVersionInfoResourceDetails::GetKey(std::int32_t idx) {
    EnsureParsed();
    auto& strings = ViewStrings();
    // The pointer stays owned by its table. It lives until that entry is removed or the view is
    // rebuilt with different contents.
    if (idx < 0 || static_cast<std::size_t>(idx) >= strings.size()) RaiseListIndexError(idx);
    return strings[static_cast<std::size_t>(idx)].get();
}

namespace {

// Linear search with ASCII-only case folding, so "comments" finds "Comments". When names differ
// only in case, the first one wins.
std::int32_t FirstNamed(const std::vector<std::unique_ptr<TVersionStringValue>>& strings,
                        const std::u16string& AKeyName) {
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (SameKeyIgnoringAsciiCase(strings[i]->KeyName(), AKeyName)) return static_cast<std::int32_t>(i);
    }
    return -1;
}

}  // namespace

std::int32_t TVersionInfoResourceDetails::IndexOf(const std::u16string& AKeyName) {
    EnsureParsed();
    return FirstNamed(ViewStrings(), AKeyName);
}

// IndexOf parses, so ViewStrings below sees the current view.
std::int32_t TVersionInfoResourceDetails::SetKeyValue(const std::u16string& AKeyName, const std::u16string& AValue) {
    const std::int32_t idx = IndexOf(AKeyName);
    TUndo undo;
    if (idx >= 0) {
        TVersionStringValue* entry = ViewStrings()[static_cast<std::size_t>(idx)].get();
        // The key is compared exactly, so an entry found without regard to case is renamed to
        // AKeyName's spelling.
        if (AValue != entry->fValue || AKeyName != entry->fKeyName) {
            undo.push_back([entry, oldKey = entry->fKeyName, oldValue = entry->fValue]() {
                entry->fKeyName = oldKey;
                entry->fValue = oldValue;
            });
            entry->fKeyName = AKeyName;
            entry->fValue = AValue;
        }
        // The block is written even when nothing changed. A failed write runs the undo steps and
        // rethrows.
        RewriteData(undo);
        return idx;
    }
    // An empty key is not added, yet the block is still written and -1 returned.
    if (AKeyName.empty()) {
        RewriteData(undo);
        return -1;
    }
    // AddTable may add a Translation and a whole StringFileInfo, with its undo steps in the same
    // list. Those steps come before the pop_back below, so running the list backwards removes the
    // entry before the table.
    TVersionStringTable& table = ViewTable() != nullptr ? *ViewTable() : AddTable(undo);
    // A new entry takes the item's language and the current fCodePage, whatever key its table has.
    table.Strings.push_back(std::make_unique<TVersionStringValue>(
        AKeyName, AValue, static_cast<std::int32_t>(fResourceLanguage), fCodePage));
    undo.push_back([&table]() { table.Strings.pop_back(); });
    RewriteData(undo);
    // The entry was appended to this table, so its place is the table's last index.
    return static_cast<std::int32_t>(table.Strings.size()) - 1;
}

bool TVersionInfoResourceDetails::SetInTables(const std::u16string& AKeyName, const std::u16string& AValue,
                                              const TTableChoice& AWhich, TUndo& undo) {
    EnsureParsed();
    if (AKeyName.empty()) return false;
    bool changed = false;
    // A table is added only when AWhich accepts the key it would get; otherwise nothing changes.
    // Once added, the loop below finds it and appends the entry there.
    if (ViewTable() == nullptr) {
        if (!AWhich(StringTableKey())) return false;
        AddTable(undo);
        changed = true;
    }
    for (TVersionBlockChild& child : fChildren) {
        for (TVersionStringTable& table : child.Tables) {
            if (!AWhich(table.Key)) continue;
            // Only the first match in each table is set; later entries of that name in the same
            // table stay.
            const std::int32_t idx = FirstNamed(table.Strings, AKeyName);
            if (idx < 0) {
                table.Strings.push_back(std::make_unique<TVersionStringValue>(
                    AKeyName, AValue, static_cast<std::int32_t>(fResourceLanguage), fCodePage));
                undo.push_back([&table]() { table.Strings.pop_back(); });
                changed = true;
                continue;
            }
            TVersionStringValue* entry = table.Strings[static_cast<std::size_t>(idx)].get();
            // An entry with exactly this key and value adds no undo step and does not count as a
            // change.
            if (entry->fKeyName == AKeyName && entry->fValue == AValue) continue;
            undo.push_back([entry, oldKey = entry->fKeyName, oldValue = entry->fValue]() {
                entry->fKeyName = oldKey;
                entry->fValue = oldValue;
            });
            entry->fKeyName = AKeyName;
            entry->fValue = AValue;
            changed = true;
        }
    }
    return changed;
}

void TVersionInfoResourceDetails::SetKeyValueInEveryTable(const std::u16string& AKeyName,
                                                          const std::u16string& AValue) {
    TUndo undo;
    // Every table is chosen, and the block is written even when nothing changed.
    SetInTables(AKeyName, AValue, [](const std::u16string&) { return true; }, undo);
    RewriteData(undo);
}

bool TVersionInfoResourceDetails::SetKeyValueInTables(const std::u16string& AKeyName, const std::u16string& AValue,
                                                      const TTableChoice& AWhich) {
    TUndo undo;
    // With no change there is no write, so the data stays byte for byte as it was.
    if (!SetInTables(AKeyName, AValue, AWhich, undo)) return false;
    RewriteData(undo);
    return true;
}

bool TVersionInfoResourceDetails::DeleteKeyInTables(const std::u16string& AKeyName, const TTableChoice& AWhich) {
    EnsureParsed();
    using TRemoved = std::vector<std::pair<std::size_t, std::unique_ptr<TVersionStringValue>>>;
    TUndo undo;
    for (TVersionBlockChild& child : fChildren) {
        for (TVersionStringTable& table : child.Tables) {
            if (!AWhich(table.Key)) continue;
            // Each removed entry with its place in the list as it was.
            auto removed = std::make_shared<TRemoved>();
            for (std::size_t i = 0; i < table.Strings.size();) {
                if (!SameKeyIgnoringAsciiCase(table.Strings[i]->KeyName(), AKeyName)) {
                    ++i;
                    continue;
                }
                // i counts places in the shortened list, so adding the count already removed gives
                // the original place. Example: deleting A from [A, x, A] records 0, then 2.
                removed->emplace_back(i + removed->size(), std::move(table.Strings[i]));
                table.Strings.erase(table.Strings.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (removed->empty()) continue;
            // removed is a shared_ptr so that the copyable std::function shares the moved-out
            // entries. Inserting in ascending original place rebuilds [A, x, A] exactly.
            undo.push_back([&table, removed]() {
                for (auto& [at, entry] : *removed)
                    table.Strings.insert(table.Strings.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
            });
        }
    }
    // Steps are pushed only for tables that lost an entry, so an empty list means nothing was
    // removed.
    if (undo.empty()) return false;
    RewriteData(undo);
    return true;
}

void TVersionInfoResourceDetails::ChangeKey(const std::u16string& AOldKey, const std::u16string& ANewKey) {
    // Compared exactly, so a change of case alone is applied.
    if (AOldKey == ANewKey) return;
    const std::int32_t idx = IndexOf(AOldKey);
    if (idx < 0) {
        // If ANewKey already names an entry, SetKeyValue empties that entry's value. An empty
        // ANewKey adds nothing.
        SetKeyValue(ANewKey, std::u16string());
        return;
    }
    TVersionStringValue* entry = ViewStrings()[static_cast<std::size_t>(idx)].get();
    std::u16string oldKey = entry->fKeyName;
    // The value stays. ANewKey is not compared with other entries, so two entries can end up with
    // the same name.
    entry->fKeyName = ANewKey;
    // The step holds oldKey by reference; RewriteData runs its steps before it returns or
    // rethrows, while oldKey still exists.
    RewriteData({[entry, &oldKey]() { entry->fKeyName = std::move(oldKey); }});
}

void TVersionInfoResourceDetails::DeleteKey(std::int32_t idx) {
    auto& strings = ViewStrings();
    if (idx < 0 || static_cast<std::size_t>(idx) >= strings.size()) RaiseListIndexError(idx);
    const auto at = strings.begin() + idx;
    // The object moves into removed, so a failed write can put that same object back at idx. On
    // success it is destroyed when the method returns.
    std::unique_ptr<TVersionStringValue> removed = std::move(*at);
    strings.erase(at);
    RewriteData({[&strings, idx, &removed]() { strings.insert(strings.begin() + idx, std::move(removed)); }});
}

// ---- translations, table key ----

const std::vector<std::uint32_t>& TVersionInfoResourceDetails::Translations() {
    EnsureParsed();
    return fTranslations;
}

std::u16string TVersionInfoResourceDetails::StringTableKey() {
    EnsureParsed();
    // A table that was read keeps its key as it stands: the block's
    // Translation refers to it, and it is how the strings are found.
    if (const TVersionStringTable* table = ViewTable()) return table->Key;
    // A new table is keyed so that the Translation finds it.
    if (!fTranslations.empty()) {
        // Example: Translation 0x04B00409 gives language 0x0409 and code page 0x04B0, so the key
        // is "040904B0".
        return FormatStringTableKey(fTranslations.front() & 0xFFFFu, fTranslations.front() >> 16);
    }
    // Only the low 16 bits of the item's language are used.
    return FormatStringTableKey(fResourceLanguage & 0xFFFFu, kUnicodeCodePage);
}

TVersionStringTable& TVersionInfoResourceDetails::AddTable(TUndo& undo) {
    const std::u16string key = StringTableKey();
    // Without a Translation, one pairing the item's language with kUnicodeCodePage is recorded for
    // the writer. It yields the same key StringTableKey returned above.
    if (fTranslations.empty()) {
        const std::uint32_t pair = (fResourceLanguage & 0xFFFFu) | (kUnicodeCodePage << 16);
        fNewTranslation = pair;
        fTranslations = {pair};
        undo.push_back([this]() {
            fNewTranslation.reset();
            fTranslations.clear();
        });
    }
    // Into the first StringFileInfo, where the lookup looks; without one, a
    // new StringFileInfo before the first VarFileInfo.
    for (std::size_t i = 0; i < fChildren.size(); ++i) {
        if (fChildren[i].Kind == TVersionChildKind::StringFileInfo) {
            // Appended last, so it becomes the table ViewTable returns and the entry list shows.
            fChildren[i].Tables.push_back(TVersionStringTable{key, {}});
            // The step pops the last table, which relies on the undo steps running backwards.
            undo.push_back([this, i]() { fChildren[i].Tables.pop_back(); });
            return fChildren[i].Tables.back();
        }
    }
    // With no VarFileInfo, at reaches the size and the new child goes last.
    std::size_t at = 0;
    while (at < fChildren.size() && fChildren[at].Kind != TVersionChildKind::VarFileInfo) ++at;
    TVersionBlockChild child;
    child.Kind = TVersionChildKind::StringFileInfo;
    child.Key = kStringFileInfoKey;
    child.Tables.push_back(TVersionStringTable{key, {}});
    fChildren.insert(fChildren.begin() + static_cast<std::ptrdiff_t>(at), std::move(child));
    undo.push_back([this, at]() { fChildren.erase(fChildren.begin() + static_cast<std::ptrdiff_t>(at)); });
    return fChildren[at].Tables.back();
}

// ---- the whole block ----

const std::vector<TVersionBlockChild>& TVersionInfoResourceDetails::Children() {
    EnsureParsed();
    return fChildren;
}

std::span<const std::uint8_t> TVersionInfoResourceDetails::FixedInfo() {
    EnsureParsed();
    // A block without fixed information gives an empty span.
    if (!fFixedInfo) return {};
    return {fData.Memory() + *fFixedInfo, fFixedInfoLength};
}

// ---- writing ----

void TVersionInfoResourceDetails::RewriteData(const TUndo& undo) {
    // Parsing here rebuilds the view only for a block that was not parsed
    // (one without fixed information, or one whose data was replaced); the
    // view then matches the data and there is nothing to take back.
    const bool rebuilt = EnsureParsed();
    // Thrown before the try, so no undo step runs here.
    if (!fFixedInfo) throw Exception("Invalid version resource");
    std::vector<std::uint8_t> block;
    try {
        // The block is written with the usual root key: another one read
        // would be changed without a word. Refused like any block that
        // cannot be written, so the edit is taken back.
        if (fRootKey != kRootKey)
            throw Exception(FormatMessage("Cannot write the version resource: its root key is \"%s\", not \"%s\", "
                                          "and writing it would change that",
                                          {ToUtf8(fRootKey), ToUtf8(kRootKey)}));
        // The span points into fData, so the whole block is built before fData is cleared below.
        const std::span<const std::uint8_t> fixed(fData.Memory() + *fFixedInfo, fFixedInfoLength);
        block = WriteVersionBlock(fixed, fChildren, fNewTranslation);
    } catch (...) {
        // A catch, not a scope guard: the undo steps copy texts back, and a
        // failure there must not end the process.
        if (!rebuilt) {
            // Backwards, so later steps, such as an entry pushed into a new table, are taken back
            // before earlier ones, such as the table itself.
            for (auto step = undo.rbegin(); step != undo.rend(); ++step) (*step)();
        }
        throw;
    }
    fData.Clear();
    fData.WriteBuffer(block.data(), block.size());
    // The writer puts the fixed information right after the root header, so the offset is set
    // without parsing. The length and the view stay as they are.
    fFixedInfo = kRootHeaderSize;
}

}  // namespace sw
