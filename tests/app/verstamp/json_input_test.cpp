// The --from document: what it selects and sets, and the documents it
// refuses, each refusal naming the place in the document.
#include <gtest/gtest.h>

#include <string>

#include "app/verstamp/json_input.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

// The input has the shape that show --json prints. Fields such as signed, code_page, flags, os,
// type, subtype, date and translations are accepted, and the checks look only at language, name,
// the fixed versions and the string tables.
TEST(EditsDocument, TakesSelectionsVersionsAndStringsAndIgnoresDescriptiveFields) {
    const auto edits = ParseEditsDocument(R"({"files": [{"file": "a.exe", "signed": true, "version_resources": [
        {"language": 1031, "name": "1", "code_page": 0,
         "fixed": {"file_version": "4.5", "product_version": "1.2.3.4", "flags": ["debug"], "os": "nt-windows32",
                   "type": "app", "subtype": 0, "date": "0x0000000000000000"},
         "string_tables": [{"key": "040704B0", "strings": [{"key": "A", "value": "x"}, {"key": "A", "value": "y"}]}],
         "translations": [{"language": 1031, "code_page": 1200}]},
        {"string_tables": [{"strings": [{"key": "companyname", "value": "Größe"}]}]}]}]})");
    // One edit is made for each entry of version_resources.
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0].Language, 1031);
    EXPECT_EQ(edits[0].Name, u"1");
    // Each part takes 16 bits, with the first part highest. "4.5" fills the missing parts with
    // zero, giving 0x0004'0005'0000'0000.
    EXPECT_EQ(edits[0].FileVersion, 0x0004'0005'0000'0000u);
    EXPECT_EQ(edits[0].ProductVersion, 0x0001'0002'0003'0004u);
    ASSERT_EQ(edits[0].Tables.size(), 1u);
    EXPECT_EQ(edits[0].Tables[0].Key, u"040704B0");
    ASSERT_EQ(edits[0].Tables[0].Strings.size(), 2u);  // duplicate keys stay
    // The second "A" keeps its own value "y", so entries stay in document order.
    EXPECT_EQ(edits[0].Tables[0].Strings[1].Value, u"y");
    // Nothing selected: every resource, every table; keys as written.
    EXPECT_FALSE(edits[1].Language || edits[1].Name || edits[1].FileVersion || edits[1].Tables[0].Key);
    // Keys from the document are not respelled: "companyname" stays in lower case.
    EXPECT_EQ(edits[1].Tables[0].Strings[0].Key, u"companyname");
    EXPECT_EQ(edits[1].Tables[0].Strings[0].Value, u"Größe");
    // "fixed": null gives no version, so no version string follows and the edit has no tables.
    EXPECT_TRUE(ParseEditsDocument(R"({"files": [{"version_resources": [{"fixed": null}]}]})")[0].Tables.empty());
}

// As with --file-version, the string of the same name follows a fixed
// version, as written, unless the document gives the resource's strings.
TEST(EditsDocument, TheVersionStringsFollowTheFixedVersionsUnlessTheDocumentGivesTheStrings) {
    // The first resource gives no string_tables, so strings follow its fixed versions. The second
    // gives an empty array, which stops them.
    const auto follows = ParseEditsDocument(R"({"files": [{"version_resources": [
        {"fixed": {"file_version": "4.5", "product_version": "1.2.3.4"}},
        {"fixed": {"file_version": "4.5"}, "string_tables": []}]}]})");
    ASSERT_EQ(follows.size(), 2u);
    ASSERT_EQ(follows[0].Tables.size(), 1u);
    // The derived table carries no key, so it applies to every table of the resource.
    EXPECT_FALSE(follows[0].Tables[0].Key);
    ASSERT_EQ(follows[0].Tables[0].Strings.size(), 2u);
    EXPECT_EQ(follows[0].Tables[0].Strings[0].Key, u"FileVersion");
    // The string takes the version exactly as written, "4.5", while the fixed version is packed as
    // 4.5.0.0.
    EXPECT_EQ(follows[0].Tables[0].Strings[0].Value, u"4.5");
    EXPECT_EQ(follows[0].Tables[0].Strings[1].Key, u"ProductVersion");
    EXPECT_EQ(follows[0].Tables[0].Strings[1].Value, u"1.2.3.4");
    // An explicit empty string_tables counts as the document giving the strings.
    EXPECT_TRUE(follows[1].Tables.empty());
}

// Each case pairs a rejected text with a fragment that the message must contain. The fragment
// names the path into the document, such as files[0].version_resources[0].language.
TEST(EditsDocument, RefusesDocumentsOfAnotherShapeNamingThePlace) {
    const struct {
        const char* text;
        const char* place;
    } cases[] = {
        {"", "not a JSON document"},
        {"{\"files\": [", "not a JSON document"},
        {"[]", "document: not an object"},
        {R"({"files": [], "extra": 1})", "unknown field \"extra\""},
        {R"({"files": []})", "files: must hold exactly one file"},
        {R"({"files": [{}, {}]})", "files: must hold exactly one file"},
        {R"({"files": [{"version_resources": {}}]})", "files[0].version_resources: not an array"},
        {R"({"files": [{"signed": "no"}]})", "files[0].signed: not a boolean"},
        {R"({"files": [{"version_resources": [{"lang": 1}]}]})", "files[0].version_resources[0]: unknown field \"lang\""},
        {R"({"files": [{"version_resources": [{"language": 65536}]}]})", "files[0].version_resources[0].language"},
        {R"({"files": [{"version_resources": [{"language": -1}]}]})", "files[0].version_resources[0].language"},
        {R"({"files": [{"version_resources": [{"fixed": {"file_version": "1.2.3.4.5"}}]}]})",
         "files[0].version_resources[0].fixed.file_version"},
        {R"({"files": [{"version_resources": [{"fixed": {"file_version": 1}}]}]})",
         "files[0].version_resources[0].fixed.file_version: not a string"},
        {R"({"files": [{"version_resources": [{"fixed": {"version": "1"}}]}]})", "unknown field \"version\""},
        {R"({"files": [{"version_resources": [{"string_tables": [{"strings": [{"key": "A"}]}]}]}]})",
         "files[0].version_resources[0].string_tables[0].strings[0]: needs \"key\" and \"value\""},
        {R"({"files": [{"version_resources": [{"string_tables": [{"strings": [{"key": "", "value": ""}]}]}]}]})",
         "strings[0].key: empty"},
        {R"({"files": [{"version_resources": [{"string_tables": [{"strings": [["A", "x"]]}]}]}]})",
         "strings[0]: not an object"},
        {R"({"files": [{"version_resources": [{"string_tables": [{"strings": [{"key": "A", "value": 5}]}]}]}]})",
         "strings[0].value: not a string"},
    };
    // An accepted document is recorded with ADD_FAILURE, so the remaining cases still run. Any
    // exception other than EConvertError escapes and fails the test.
    for (const auto& c : cases) {
        try {
            ParseEditsDocument(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const EConvertError& e) {
            const std::string message = e.what();
            // An rfind at position 0 tests for a prefix: every message must start with "--from: ".
            EXPECT_EQ(message.rfind("--from: ", 0), 0u) << message;
            // The place must appear somewhere after that prefix. Out-of-range cases such as a
            // language of 65536 or -1 are matched only by their path.
            EXPECT_NE(message.find(c.place), std::string::npos) << c.text << " gave " << message;
        }
    }
}

}  // namespace
}  // namespace sw
