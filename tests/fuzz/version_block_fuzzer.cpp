// Version blocks: parse the input as a VS_VERSIONINFO block, make one edit
// that the input chooses, then parse the block the edit wrote. The written
// block must parse and hold exactly the old content with the edit applied,
// every string table must keep its key and place, and every structure the
// writer does not own (Vars, unknown children) must come back byte for byte.
// An edit that is refused must leave the data and the view as they were.
#include <algorithm>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/versioninfo/version_lookup.h"
#include "versioninfo/version_info_details.h"

namespace swfuzz {
namespace {

using sw::TVersionInfoResourceDetails;

struct TBlockView {
    std::vector<std::pair<std::u16string, std::u16string>> Entries;
    std::vector<std::uint32_t> Translations;
    std::uint64_t FileVersion = 0;
    std::uint64_t ProductVersion = 0;
    std::u16string TableKey;
};

std::unique_ptr<TVersionInfoResourceDetails> ItemFromBytes(const std::uint8_t* data, std::size_t size) {
    auto item = std::make_unique<TVersionInfoResourceDetails>();
    item->Create(nullptr, 0x0409, u"1", u"16", static_cast<std::int32_t>(size), size == 0 ? nullptr : data);
    // Create with no data makes the default block; an empty input means an
    // empty block.
    if (size == 0) item->RawData().Clear();
    return item;
}

TBlockView ViewOf(TVersionInfoResourceDetails& item) {
    TBlockView view;
    const std::int32_t count = item.KeyCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const auto* key = item.GetKey(i);
        view.Entries.emplace_back(key->KeyName(), key->Value());
    }
    view.Translations = item.Translations();
    view.FileVersion = item.GetFileVersion();
    view.ProductVersion = item.GetProductVersion();
    view.TableKey = item.StringTableKey();
    return view;
}

bool SameView(const TBlockView& a, const TBlockView& b) {
    return a.Entries == b.Entries && a.Translations == b.Translations && a.FileVersion == b.FileVersion &&
           a.ProductVersion == b.ProductVersion && a.TableKey == b.TableKey;
}

bool SameKeyIgnoringAsciiCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// The first entry whose key equals `key` without regard to ASCII case, or
// the entry count.
std::size_t FirstEntryNamed(const TBlockView& view, const std::u16string& key) {
    std::size_t i = 0;
    while (i < view.Entries.size() && !SameKeyIgnoringAsciiCase(view.Entries[i].first, key)) ++i;
    return i;
}

// A text of the given length made from the input's bytes, as UTF-16 code
// units taken two bytes at a time. U+0000 cannot be stored in a block's
// NUL-terminated strings (nor given on a command line) and is replaced.
std::u16string TextFromInput(const std::uint8_t* data, std::size_t size, std::uint64_t seed, std::size_t length) {
    std::u16string text;
    for (std::size_t i = 0; i < length; ++i) {
        char16_t c = u'v';
        if (size >= 2) {
            const std::size_t at = (seed + 2 * i) % (size - 1);
            c = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
        }
        text += c == 0 ? u'?' : c;
    }
    return text;
}

enum class TEdit { SetExisting, AddKey, ChangeKey, DeleteKey, SetFileVersion, SetInEveryTable };

// The Translation a block without a table gets with its first table: the
// pair the new table's key names.
std::uint32_t PairOfKey(const std::u16string& key) {
    const std::u16string hex = key.substr(0, 8);
    const auto value = static_cast<std::uint32_t>(std::stoul(std::string(hex.begin(), hex.end()), nullptr, 16));
    return (value >> 16) | ((value & 0xFFFF) << 16);
}

}  // namespace

TOutcome VersionBlockTarget(const std::uint8_t* data, std::size_t size) {
    if (size > 0x20000) return TOutcome::Refused;
    auto item = ItemFromBytes(data, size);
    TBlockView before;
    try {
        before = ViewOf(*item);
    } catch (const sw::Exception&) {
        return TOutcome::Refused;  // refused as a block: nothing to edit
    }

    const std::uint64_t h = InputHash(data, size);
    const auto edit = static_cast<TEdit>(h % 6);
    const std::size_t count = before.Entries.size();
    const std::size_t idx = count == 0 ? 0 : (h >> 8) % count;
    // Mostly short values; now and then one long enough to pass the 16-bit
    // length of the block, which must be refused.
    const std::size_t length = ((h >> 24) % 16 == 0) ? 20000 + (h >> 32) % 20000 : (h >> 32) % 40;
    const std::u16string value = TextFromInput(data, size, h >> 16, length);
    std::u16string newKey = TextFromInput(data, size, h >> 40, 1 + (h >> 48) % 12);
    const std::uint64_t version = h * 0x9E3779B97F4A7C15ull;

    TBlockView expected = before;
    const std::vector<std::uint8_t> dataBefore = item->RawData().Bytes();
    try {
        switch (edit) {
            case TEdit::SetExisting: {
                if (count == 0) return TOutcome::Refused;
                // Keys are found without regard to ASCII case: the first
                // entry of that name takes the value and the given spelling.
                const std::u16string key = before.Entries[idx].first;
                item->SetKeyValue(key, value);
                expected.Entries[FirstEntryNamed(before, key)] = {key, value};
                break;
            }
            case TEdit::AddKey: {
                if (newKey.empty()) return TOutcome::Refused;
                item->SetKeyValue(newKey, value);
                const std::size_t found = FirstEntryNamed(before, newKey);
                if (found < count) {
                    expected.Entries[found] = {newKey, value};
                } else {
                    expected.Entries.emplace_back(newKey, value);
                }
                break;
            }
            case TEdit::ChangeKey:
                if (count == 0 || before.Entries[idx].first == newKey) return TOutcome::Refused;
                // Renaming onto a key that an earlier entry already has would
                // make the edit unobservable by name; keep the name unique.
                for (const auto& entry : before.Entries) {
                    if (SameKeyIgnoringAsciiCase(entry.first, newKey)) return TOutcome::Refused;
                }
                item->ChangeKey(before.Entries[idx].first, newKey);
                expected.Entries[FirstEntryNamed(before, before.Entries[idx].first)].first = newKey;
                break;
            case TEdit::DeleteKey:
                if (count == 0) return TOutcome::Refused;
                item->DeleteKey(static_cast<std::int32_t>(idx));
                expected.Entries.erase(expected.Entries.begin() + static_cast<std::ptrdiff_t>(idx));
                break;
            case TEdit::SetFileVersion:
                item->SetFileVersion(version);
                expected.FileVersion = version;
                break;
            case TEdit::SetInEveryTable: {
                if (newKey.empty()) return TOutcome::Refused;
                item->SetKeyValueInEveryTable(newKey, value);
                const std::size_t found = FirstEntryNamed(before, newKey);
                if (found < count) {
                    expected.Entries[found] = {newKey, value};
                } else {
                    expected.Entries.emplace_back(newKey, value);
                }
                break;
            }
        }
    } catch (const sw::Exception& e) {
        // A refused edit changes nothing, neither the bytes nor the view.
        Expect(item->RawData().Bytes() == dataBefore,
               std::string("refused edit changed the block: ") + e.what());
        TBlockView after;
        try {
            after = ViewOf(*item);
        } catch (const sw::Exception& again) {
            throw TFinding(std::string("block no longer readable after a refused edit: ") + again.what());
        }
        Expect(SameView(after, before), std::string("refused edit changed the view: ") + e.what());
        return TOutcome::Refused;
    }

    // A block without a table and without a Translation that gains a table
    // gains the Translation that leads to it.
    const std::vector<std::uint8_t> written = item->RawData().Bytes();
    const std::vector<std::uint8_t> asRead(data, data + size);
    const std::vector<swtest::TLookupTable> tablesBefore = swtest::AllTables(asRead);
    const std::vector<swtest::TLookupTable> tablesAfter = swtest::AllTables(written);
    const bool tableAdded = tablesBefore.empty() && !tablesAfter.empty();
    std::optional<std::uint32_t> addedTranslation;
    if (tableAdded && before.Translations.empty()) {
        addedTranslation = PairOfKey(before.TableKey);
        expected.Translations = {*addedTranslation};
    }

    // The item's own view holds the edit...
    Expect(SameView(ViewOf(*item), expected), "the item's view does not hold the edit");

    // ...every table keeps its key and place (a block without one may gain
    // one, keyed as the item said)...
    Expect(tablesAfter.size() == tablesBefore.size() + (tableAdded ? 1 : 0), "a string table was lost or added");
    for (std::size_t t = 0; t < tablesBefore.size(); ++t) {
        Expect(tablesAfter[t].Key == tablesBefore[t].Key, "a string table's key changed");
    }
    if (tableAdded) Expect(tablesAfter.back().Key == before.TableKey, "the new table's key is not the one announced");
    // ...and so does every table the edit was not meant for.
    if (edit != TEdit::SetInEveryTable) {
        for (std::size_t t = 0; t + 1 < tablesBefore.size(); ++t) {
            Expect(tablesAfter[t] == tablesBefore[t], "an edit changed a table other than the item's");
        }
    }

    // Vars and unknown children come back byte for byte.
    const std::vector<std::vector<std::uint8_t>> kept = swtest::KeptStructures(written);
    const std::vector<std::vector<std::uint8_t>> keptBefore = swtest::KeptStructures(asRead);
    if (addedTranslation) {
        // The block may hold an equal Translation elsewhere already (under
        // the root, say): the added one is whichever occurrence leaves the
        // rest as it was read.
        const std::vector<std::uint8_t> var = swtest::Build(swtest::Var({*addedTranslation}));
        bool found = false;
        for (std::size_t i = 0; i < kept.size() && !found; ++i) {
            if (kept[i] != var) continue;
            std::vector<std::vector<std::uint8_t>> rest = kept;
            rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
            found = rest == keptBefore;
        }
        Expect(found, "the added Translation is not in the block, or a Var or an unknown child was not kept as it was");
    } else {
        Expect(kept == keptBefore, "a Var or an unknown child was not kept as it was");
    }

    // ...and so does a fresh parse of the bytes it wrote.
    auto reread = ItemFromBytes(written.data(), written.size());
    TBlockView after;
    try {
        after = ViewOf(*reread);
    } catch (const sw::Exception& e) {
        throw TFinding(std::string("the written block does not parse: ") + e.what());
    }
    Expect(after.Entries == expected.Entries, "the written block's entries differ from the edited content");
    Expect(after.Translations == expected.Translations, "the written block's translations differ");
    Expect(after.FileVersion == expected.FileVersion, "the written block's file version differs");
    Expect(after.ProductVersion == expected.ProductVersion, "the written block's product version differs");
    // A block left without entries is written without a string table, so
    // the table's key goes with it.
    if (!expected.Entries.empty()) {
        Expect(after.TableKey == expected.TableKey, "the written block's string table key differs");
    }
    // The writer's output is a fixed point: writing it again changes nothing.
    // (A new file version is stored in place; the rest of the block stays
    // as it was read, not as the writer would write it.)
    if (edit != TEdit::SetFileVersion && !after.Entries.empty()) {
        reread->SetKeyValue(after.Entries.front().first, after.Entries.front().second);
        Expect(reread->RawData().Bytes() == written, "rewriting the written block changed it");
    }
    return TOutcome::Checked;
}

}  // namespace swfuzz

STAMPWRIGHT_FUZZ_TARGET(swfuzz::VersionBlockTarget)
