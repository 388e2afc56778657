// verstamp's input texts on one arbitrary text: the --from document and the
// option values (versions, language ids, KEY=VALUE, --signature). Each must
// end with a value or with the system's own refusal, and what it accepts
// must keep the properties the commands rely on.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/verstamp/json_input.h"
#include "app/verstamp/option_values.h"
#include "app/verstamp/version_number.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "tests/fuzz/fuzz_support.h"

namespace swfuzz {
namespace {

using nlohmann::json;

// The edits written back in the document's shape.
json DocumentOf(const std::vector<sw::TResourceEdits>& Edits) {
    // Builds the JSON object tree that ParseEditsDocument reads, so that CheckDocument can test
    // that a parse followed by a write and a second parse gives back the same edits.
    json resources = json::array();
    for (const sw::TResourceEdits& e : Edits) {
        json res = json::object();
        // Language, name and each fixed version are written only when set, so an unset field stays
        // unset after the second parse.
        if (e.Language) res["language"] = *e.Language;
        if (e.Name) res["name"] = sw::ToUtf8(*e.Name);
        if (e.FileVersion || e.ProductVersion) {
            json fixed = json::object();
            // Versions go through FormatVersionNumber, the same printer whose output CheckVersion
            // requires to parse back to the same packed value.
            if (e.FileVersion) fixed["file_version"] = sw::FormatVersionNumber(*e.FileVersion);
            if (e.ProductVersion) fixed["product_version"] = sw::FormatVersionNumber(*e.ProductVersion);
            res["fixed"] = fixed;
        }
        json tables = json::array();
        for (const sw::TTableEdits& t : e.Tables) {
            json table = json::object();
            if (t.Key) table["key"] = sw::ToUtf8(*t.Key);
            json strings = json::array();
            for (const sw::TStringEdit& s : t.Strings)
                strings.push_back({{"key", sw::ToUtf8(s.Key)}, {"value", sw::ToUtf8(s.Value.value_or(u""))}});
            table["strings"] = strings;
            tables.push_back(table);
        }
        res["string_tables"] = tables;
        resources.push_back(res);
    }
    // Every resource is placed under a single file entry, as
    // {"files":[{"version_resources":[...]}]}.
    return {{"files", json::array({{{"version_resources", resources}}})}};
}

// Compares field by field and in order: the same edits in another order, or a table or string more
// or fewer, count as different.
bool SameEdits(const std::vector<sw::TResourceEdits>& A, const std::vector<sw::TResourceEdits>& B) {
    if (A.size() != B.size()) return false;
    for (std::size_t i = 0; i < A.size(); ++i) {
        const auto& a = A[i];
        const auto& b = B[i];
        if (a.Language != b.Language || a.Name != b.Name || a.FileVersion != b.FileVersion ||
            a.ProductVersion != b.ProductVersion || a.Tables.size() != b.Tables.size())
            return false;
        for (std::size_t t = 0; t < a.Tables.size(); ++t) {
            if (a.Tables[t].Key != b.Tables[t].Key || a.Tables[t].Strings.size() != b.Tables[t].Strings.size())
                return false;
            for (std::size_t s = 0; s < a.Tables[t].Strings.size(); ++s) {
                if (a.Tables[t].Strings[s].Key != b.Tables[t].Strings[s].Key ||
                    a.Tables[t].Strings[s].Value != b.Tables[t].Strings[s].Value)
                    return false;
            }
        }
    }
    return true;
}

// Returns false only when the document is refused with EConvertError; any other exception, or a
// failed expectation, escapes to the fuzz driver.
bool CheckDocument(std::string_view text) {
    std::vector<sw::TResourceEdits> edits;
    try {
        edits = sw::ParseEditsDocument(text);
    } catch (const sw::EConvertError&) {
        return false;
    }
    for (const auto& e : edits) {
        for (const auto& t : e.Tables) {
            for (const auto& s : t.Strings) {
                Expect(!s.Key.empty() && s.Value.has_value(), "an accepted string has no key or no value");
            }
        }
    }
    // Written back in the same shape, the edits read the same.
    const std::string again = DocumentOf(edits).dump();
    std::vector<sw::TResourceEdits> reread;
    try {
        reread = sw::ParseEditsDocument(again);
    } catch (const sw::EConvertError& e) {
        throw TFinding(std::string("accepted edits written back are refused: ") + e.what());
    }
    Expect(SameEdits(edits, reread), "accepted edits written back read differently");
    return true;
}

// The text is read as a --file-version value; a refusal ends the check, and an accepted text must
// look like a dotted version and survive being printed and read again.
void CheckVersion(std::string_view text) {
    std::uint64_t packed = 0;
    try {
        packed = sw::ParseVersionNumber(text, "--file-version");
    } catch (const sw::EConvertError&) {
        return;
    }
    // Digits and at most three dots; a part may carry any number of leading
    // zeros, which change nothing.
    Expect(!text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos &&
               std::count(text.begin(), text.end(), '.') <= 3,
           "an implausible version text was accepted");
    // For example "01.2" is accepted and prints in canonical form; that printed form must parse to
    // the same packed value.
    Expect(sw::ParseVersionNumber(sw::FormatVersionNumber(packed), "x") == packed,
           "a version does not survive printing and reading");
}

void CheckLanguage(std::string_view text) {
    std::uint16_t lang = 0;
    try {
        lang = sw::ParseLanguageId(text);
    } catch (const sw::EConvertError&) {
        return;
    }
    // The id printed in decimal must parse back to itself, so every accepted id must also be
    // accepted in plain decimal form.
    Expect(sw::ParseLanguageId(std::to_string(lang)) == lang, "a language id does not survive printing");
}

void CheckAssignment(std::string_view text) {
    sw::TStringEdit edit;
    try {
        edit = sw::ParseStringAssignment(text);
    } catch (const sw::EConvertError&) {
        return;
    }
    // The split is at the first =, which is why the key may never contain one.
    const std::size_t eq = text.find('=');
    Expect(eq != std::string_view::npos && eq > 0, "KEY=VALUE without a key was accepted");
    // The value is compared as UTF-8 with the raw text after the =, so it must come through
    // unchanged, with nothing trimmed or unescaped.
    Expect(edit.Value && sw::ToUtf8(*edit.Value) == text.substr(eq + 1), "the value is not the text after the =");
    Expect(edit.Key.find(u'=') == std::u16string::npos, "the key holds an =");
}

}  // namespace

TOutcome VerstampInputTarget(const std::uint8_t* data, std::size_t size) {
    // Inputs over 64 KiB are refused before any parser runs.
    if (size > 65536) return TOutcome::Refused;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckVersion(text);
    CheckLanguage(text);
    CheckAssignment(text);
    // Only the signature parser's refusal is caught; its result is discarded, and any other
    // exception it raises is reported.
    try {
        sw::ParseSignaturePolicy(text);
    } catch (const sw::EConvertError&) {
    }
    // The outcome depends only on whether the text was accepted as a --from document; the other
    // checks report only through Expect.
    return CheckDocument(text) ? TOutcome::Checked : TOutcome::Refused;
}

}  // namespace swfuzz

STAMPWRIGHT_FUZZ_TARGET(swfuzz::VerstampInputTarget)
