/*
 * Checks a --from document against the shape `show --json` prints and turns it into
 * TResourceEdits. Each helper checks one level of the document and carries its path in Where,
 * built with At, so that Refuse can name the exact place in an EConvertError. Only language, name,
 * the two version numbers and the string tables become edits. Fields such as file, signed,
 * code_page and translations are only type-checked, and the other fixed fields are only checked
 * for being known names.
 */
#include "app/verstamp/json_input.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "app/verstamp/version_number.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {
namespace {

using nlohmann::json;

// An empty Where means the top level, which the message calls "document".
[[noreturn]] void Refuse(const std::string& Where, std::string_view Why) {
    throw EConvertError(FormatMessage("--from: %s: %s", {Where.empty() ? "document" : Where, Why}));
}

// At("files[0]", "signed") gives "files[0].signed"; at the top level, At("", "files") gives
// "files" with no leading dot.
std::string At(const std::string& Where, std::string_view Field) {
    return Where.empty() ? std::string(Field) : Where + "." + std::string(Field);
}

// Index form: At("files", 0) gives "files[0]".
std::string At(const std::string& Where, std::size_t Index) { return Where + "[" + std::to_string(Index) + "]"; }

// Refuses only names that are not listed; a listed field that is missing passes, so callers check
// for the fields they need themselves.
void RequireObject(const json& Value, const std::string& Where, std::initializer_list<std::string_view> Fields) {
    if (!Value.is_object()) Refuse(Where, "not an object");
    for (const auto& [name, item] : Value.items()) {
        bool known = false;
        for (const std::string_view f : Fields) known = known || f == name;
        if (!known) Refuse(Where, "unknown field \"" + name + "\"");
    }
}

// Parent.at throws if Field is missing, so every caller first makes sure the field is there.
const json& RequireArray(const json& Parent, std::string_view Field, const std::string& Where) {
    const json& value = Parent.at(std::string(Field));
    if (!value.is_array()) Refuse(At(Where, Field), "not an array");
    return value;
}

std::u16string RequireString(const json& Value, const std::string& Where) {
    if (!Value.is_string()) Refuse(Where, "not a string");
    return Utf16FromNative(Value.get_ref<const std::string&>());
}

// The field is type-checked only when present; its value is then ignored.
void CheckType(const json& Parent, std::string_view Field, const std::string& Where, bool (json::*is)() const noexcept,
               const char* What) {
    if (Parent.contains(std::string(Field)) && !(Parent.at(std::string(Field)).*is)()) Refuse(At(Where, Field), What);
}

// An absent field gives nullopt. A malformed version fails in ParseVersionNumber with a label that
// starts with "--from: " and the path.
std::optional<std::uint64_t> Version(const json& Fixed, std::string_view Field, const std::string& Where) {
    if (!Fixed.contains(std::string(Field))) return std::nullopt;
    const std::string where = At(Where, Field);
    const json& value = Fixed.at(std::string(Field));
    if (!value.is_string()) Refuse(where, "not a string");
    return ParseVersionNumber(value.get_ref<const std::string&>(), "--from: " + where);
}

TTableEdits TableEdits(const json& Table, const std::string& Where) {
    RequireObject(Table, Where, {"key", "strings"});
    TTableEdits edits;
    if (Table.contains("key")) edits.Key = RequireString(Table.at("key"), At(Where, "key"));
    if (!Table.contains("strings")) return edits;
    const json& strings = RequireArray(Table, "strings", Where);
    for (std::size_t i = 0; i < strings.size(); ++i) {
        const std::string where = At(At(Where, "strings"), i);
        RequireObject(strings[i], where, {"key", "value"});
        // RequireObject lets missing fields through, so both fields are demanded here.
        if (!strings[i].contains("key") || !strings[i].contains("value")) Refuse(where, "needs \"key\" and \"value\"");
        TStringEdit edit{RequireString(strings[i].at("key"), At(where, "key")),
                         RequireString(strings[i].at("value"), At(where, "value"))};
        // An empty key is refused, but an empty value is accepted.
        if (edit.Key.empty()) Refuse(At(where, "key"), "empty");
        edits.Strings.push_back(std::move(edit));
    }
    return edits;
}

TResourceEdits ResourceEdits(const json& Resource, const std::string& Where) {
    RequireObject(Resource, Where, {"language", "name", "code_page", "fixed", "string_tables", "translations"});
    TResourceEdits edits;
    if (Resource.contains("language")) {
        const json& lang = Resource.at("language");
        // is_number_unsigned is false for negative and fractional numbers, so 1033 passes while
        // -1, 1.5 and 70000 are refused.
        if (!lang.is_number_unsigned() || lang.get<std::uint64_t>() > 0xFFFF)
            Refuse(At(Where, "language"), "not a language id from 0 to 65535");
        edits.Language = static_cast<std::uint16_t>(lang.get<std::uint64_t>());
    }
    if (Resource.contains("name")) edits.Name = RequireString(Resource.at("name"), At(Where, "name"));
    CheckType(Resource, "code_page", Where, &json::is_number_integer, "not a number");
    CheckType(Resource, "translations", Where, &json::is_array, "not an array");
    // "fixed": null is what `show --json` prints for a resource without fixed information, so it
    // is treated like an absent field.
    if (Resource.contains("fixed") && !Resource.at("fixed").is_null()) {
        const json& fixed = Resource.at("fixed");
        const std::string where = At(Where, "fixed");
        RequireObject(fixed, where, {"file_version", "product_version", "flags", "os", "type", "subtype", "date"});
        edits.FileVersion = Version(fixed, "file_version", where);
        edits.ProductVersion = Version(fixed, "product_version", where);
    }
    if (Resource.contains("string_tables")) {
        const json& tables = RequireArray(Resource, "string_tables", Where);
        for (std::size_t i = 0; i < tables.size(); ++i)
            edits.Tables.push_back(TableEdits(tables[i], At(At(Where, "string_tables"), i)));
    } else if (edits.FileVersion || edits.ProductVersion) {
        // As --file-version does: the string of the same name follows the
        // fixed version, as written, unless the document gives the strings.
        TTableEdits strings;
        // This can only be reached with "fixed" present and an object, because only that block
        // sets FileVersion or ProductVersion.
        const json& fixed = Resource.at("fixed");
        for (const char* field : {"file_version", "product_version"}) {
            if (!fixed.contains(field)) continue;
            const std::u16string key = std::string_view(field) == "file_version" ? u"FileVersion" : u"ProductVersion";
            // The document's own text is used as the value, not the parsed number, so the string
            // shows the version as it was written.
            strings.Strings.push_back({key, Utf16FromNative(fixed.at(field).get<std::string>())});
        }
        // This table leaves Key unset.
        edits.Tables.push_back(std::move(strings));
    }
    return edits;
}

}  // namespace

std::vector<TResourceEdits> ParseEditsDocument(std::string_view Text) {
    json doc;
    try {
        // Any parse error from the library becomes an EConvertError, so it is reported like every
        // other bad --from value.
        doc = json::parse(Text.begin(), Text.end());
    } catch (const json::exception& e) {
        throw EConvertError(FormatMessage("--from: not a JSON document (%s)", {e.what()}));
    }
    RequireObject(doc, "", {"files"});
    if (!doc.contains("files")) Refuse("", "needs \"files\"");
    const json& files = RequireArray(doc, "files", "");
    // One file per document is the rule; an empty or longer list is refused.
    if (files.size() != 1) Refuse("files", "must hold exactly one file");
    const json& file = files[0];
    RequireObject(file, "files[0]", {"file", "signed", "version_resources"});
    CheckType(file, "file", "files[0]", &json::is_string, "not a string");
    CheckType(file, "signed", "files[0]", &json::is_boolean, "not a boolean");
    std::vector<TResourceEdits> edits;
    // A file with no version_resources gives no edits at all.
    if (!file.contains("version_resources")) return edits;
    const json& resources = RequireArray(file, "version_resources", "files[0]");
    for (std::size_t i = 0; i < resources.size(); ++i)
        edits.push_back(ResourceEdits(resources[i], At("files[0].version_resources", i)));
    return edits;
}

}  // namespace sw
