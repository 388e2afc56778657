/*
 * Turns two snapshots of version resources into readable change lines. DescribeChanges pairs the
 * resources by position, reports the fixed file and product versions, and notes changed
 * translations. It compares string tables pairwise through CompareTables. QuotedText renders
 * string values for these lines.
 */
#include "app/verstamp/change_report.h"

#include <nlohmann/json.hpp>

#include "app/verstamp/version_number.h"
#include "platform/unicode.h"

namespace sw {
namespace {

std::string ResourceLabel(const TVersionResourceState& R) {
    return "version resource " + ToUtf8(R.Name) + " (" + LanguageText(R.Language) + ")";
}

// A missing entry prints as (none), so an added key reads Key: (none) -> "v".
std::string ValueText(const TStringEntry* Entry) { return Entry ? QuotedText(Entry->Value) : "(none)"; }

void CompareTables(const std::string& Label, const TStringTable* Before, const TStringTable& After,
                   std::vector<std::string>& Lines) {
    const std::string table = Label + ", table " + ToUtf8(After.Key);
    // Tables are paired by position, so a renamed table shows as a key change rather than as a
    // drop plus a new table.
    if (Before != nullptr && Before->Key != After.Key)
        Lines.push_back(Label + ": table key " + ToUtf8(Before->Key) + " -> " + ToUtf8(After.Key));
    if (Before == nullptr) Lines.push_back(table + ": new string table");
    // Finds the first entry with exactly that key; with duplicates, every later one is compared
    // against that first entry.
    const auto find = [](const TStringTable* t, const std::u16string& key) -> const TStringEntry* {
        if (t == nullptr) return nullptr;
        for (const TStringEntry& e : t->Strings) {
            if (e.Key == key) return &e;
        }
        return nullptr;
    };
    for (const TStringEntry& e : After.Strings) {
        const TStringEntry* old = find(Before, e.Key);
        if (old == nullptr || old->Value != e.Value)
            Lines.push_back(table + ": " + ToUtf8(e.Key) + ": " + ValueText(old) + " -> " + QuotedText(e.Value));
    }
    // A new table has nothing that could have been deleted.
    if (Before == nullptr) return;
    for (const TStringEntry& e : Before->Strings) {
        if (find(&After, e.Key) == nullptr)
            Lines.push_back(table + ": " + ToUtf8(e.Key) + ": " + QuotedText(e.Value) + " -> (deleted)");
    }
}

}  // namespace

std::string QuotedText(const std::u16string& Text) {
    // With no indent and ensure_ascii false, non-ASCII stays as UTF-8; the replace handler puts
    // U+FFFD for invalid UTF-8 instead of throwing.
    return nlohmann::json(ToUtf8(Text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> DescribeChanges(const std::vector<TVersionResourceState>& Before,
                                         const std::vector<TVersionResourceState>& After) {
    std::vector<std::string> lines;
    // Only resources in After are walked, so a resource present only in Before adds no line.
    for (std::size_t r = 0; r < After.size(); ++r) {
        const TVersionResourceState& now = After[r];
        const std::size_t first = lines.size();
        const std::string label = ResourceLabel(now);
        if (r >= Before.size()) {
            lines.push_back(label + ": new version resource");
        }
        const TVersionResourceState* was = r < Before.size() ? &Before[r] : nullptr;
        // field is a pointer to a TFixedInfo member; a line appears when After has fixed info and
        // Before either lacks it or holds a different value.
        const auto version = [&](const char* what, auto field) {
            const std::optional<TFixedInfo> a = was ? was->Contents.Fixed : std::nullopt;
            const std::optional<TFixedInfo>& b = now.Contents.Fixed;
            if (b && (!a || (*a).*field != (*b).*field))
                lines.push_back(label + ": " + what + " " + (a ? FormatVersionNumber((*a).*field) : "(none)") +
                                " -> " + FormatVersionNumber((*b).*field));
        };
        version("file version", &TFixedInfo::FileVersion);
        version("product version", &TFixedInfo::ProductVersion);
        // Copied so that a new resource compares against an empty list.
        const std::vector<TStringTable> tablesBefore = was ? was->Contents.Tables : std::vector<TStringTable>{};
        for (std::size_t t = 0; t < now.Contents.Tables.size(); ++t)
            CompareTables(label, t < tablesBefore.size() ? &tablesBefore[t] : nullptr, now.Contents.Tables[t], lines);
        if (was && was->Contents.Translations != now.Contents.Translations)
            lines.push_back(label + ": translations changed");
        // Anything else that differs (another fixed field, a table dropped)
        // still counts as a change.
        if (was && *was != now && lines.size() == first) lines.push_back(label + ": changed");
    }
    return lines;
}

}  // namespace sw

