/*
 * Builds the two forms of `show` output from a TFileReport: indented text, and an ordered JSON
 * object per file that is wrapped into one document. Both walk the resources, fixed information,
 * string tables and translations in the same order. The text form passes names and values through
 * DisplayText or QuotedText. The JSON form stores plain UTF-8 and leaves invalid bytes to the
 * replacing dump.
 */
#include "app/verstamp/show_output.h"

#include "app/verstamp/change_report.h"
#include "app/verstamp/fixed_info_names.h"
#include "app/verstamp/version_number.h"
#include "platform/unicode.h"

namespace sw {
namespace {

using nlohmann::ordered_json;

// {"debug", "patched"} gives "debug, patched", and an empty list gives Empty.
std::string Joined(const std::vector<std::string>& Items, const char* Empty) {
    if (Items.empty()) return Empty;
    std::string text;
    for (const std::string& item : Items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The low 16 bits are the language and the high 16 bits the code page in decimal: 0x04B00409 gives
// LanguageText(0x0409) + "/1200".
std::string TranslationText(std::uint32_t Value) {
    return LanguageText(Value & 0xFFFF) + "/" + std::to_string(Value >> 16);
}

// The high half keeps its "0x" and the low half drops it, giving one 16-digit number: high 1 and
// low 2 give "0x0000000100000002".
std::string DateText(std::uint64_t Date) {
    return HexText32(static_cast<std::uint32_t>(Date >> 32)) + HexText32(static_cast<std::uint32_t>(Date)).substr(2);
}

}  // namespace

std::string ShowText(const TFileReport& Report) {
    std::string out = DisplayText(Report.File) + "\n";
    out += "  signed: " + std::string(Report.Signed ? "yes" : "no") + "\n";
    if (Report.Resources.empty()) out += "  no version information\n";
    for (const TVersionResourceState& r : Report.Resources) {
        out += "  version resource " + DisplayText(ToUtf8(r.Name)) + ", language " + LanguageText(r.Language) +
               ", data entry code page " + std::to_string(r.CodePage) + "\n";
        if (const auto& f = r.Contents.Fixed) {
            out += "    file version:    " + FormatVersionNumber(f->FileVersion) + "\n";
            out += "    product version: " + FormatVersionNumber(f->ProductVersion) + "\n";
            out += "    flags:           " + Joined(FileFlagNames(f->Flags), "(none)") + "\n";
            out += "    os:              " + FileOSName(f->OS) + "\n";
            out += "    type:            " + FileTypeName(f->Type) + "\n";
            out += "    subtype:         " + HexText32(f->Subtype) + "\n";
            out += "    date:            " + DateText(f->Date) + "\n";
        } else {
            out += "    no fixed file information\n";
        }
        for (const TStringTable& t : r.Contents.Tables) {
            out += "    string table " + DisplayText(ToUtf8(t.Key)) + "\n";
            for (const TStringEntry& e : t.Strings)
                out += "      " + DisplayText(ToUtf8(e.Key)) + " = " + QuotedText(e.Value) + "\n";
        }
        std::vector<std::string> translations;
        for (const std::uint32_t v : r.Contents.Translations) translations.push_back(TranslationText(v));
        out += "    translations: " + Joined(translations, "(none)") + "\n";
    }
    return out;
}

ordered_json ShowJson(const TFileReport& Report) {
    ordered_json file;
    file["file"] = Report.File;
    file["signed"] = Report.Signed;
    ordered_json resources = ordered_json::array();
    for (const TVersionResourceState& r : Report.Resources) {
        ordered_json res;
        // In JSON the language is a plain number, the form ParseEditsDocument reads back as an
        // unsigned id.
        res["language"] = r.Language;
        res["name"] = ToUtf8(r.Name);
        res["code_page"] = r.CodePage;
        if (const auto& f = r.Contents.Fixed) {
            ordered_json fixed;
            fixed["file_version"] = FormatVersionNumber(f->FileVersion);
            fixed["product_version"] = FormatVersionNumber(f->ProductVersion);
            fixed["flags"] = FileFlagNames(f->Flags);
            fixed["os"] = FileOSName(f->OS);
            fixed["type"] = FileTypeName(f->Type);
            // The subtype is a number in JSON but hexadecimal text in the text form.
            fixed["subtype"] = f->Subtype;
            fixed["date"] = DateText(f->Date);
            res["fixed"] = fixed;
        } else {
            // Null, which ParseEditsDocument treats the same as an absent "fixed".
            res["fixed"] = nullptr;
        }
        ordered_json tables = ordered_json::array();
        for (const TStringTable& t : r.Contents.Tables) {
            ordered_json strings = ordered_json::array();
            for (const TStringEntry& e : t.Strings) {
                ordered_json pair;
                pair["key"] = ToUtf8(e.Key);
                pair["value"] = ToUtf8(e.Value);
                strings.push_back(pair);
            }
            ordered_json table;
            table["key"] = ToUtf8(t.Key);
            table["strings"] = strings;
            tables.push_back(table);
        }
        res["string_tables"] = tables;
        ordered_json translations = ordered_json::array();
        for (const std::uint32_t v : r.Contents.Translations) {
            ordered_json tr;
            // This is the same split as TranslationText, kept as two numbers.
            tr["language"] = v & 0xFFFF;
            tr["code_page"] = v >> 16;
            translations.push_back(tr);
        }
        res["translations"] = translations;
        resources.push_back(res);
    }
    file["version_resources"] = resources;
    return file;
}

std::string ShowJsonDocument(const std::vector<nlohmann::ordered_json>& Files) {
    ordered_json doc;
    doc["files"] = Files;
    // Indent of two spaces; error_handler_t::replace substitutes invalid UTF-8 from the file's
    // texts instead of throwing, and the output ends with a newline.
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace sw
