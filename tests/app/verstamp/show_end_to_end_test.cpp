// `verstamp show` on the real fixtures, compared with the independent reader.
#include <gtest/gtest.h>

#include "tests/app/image_dump.h"
#include "tests/app/verstamp/verstamp_run.h"

namespace sw::test {
namespace {

using ShowRun = VerstampRun;

// Pins the whole text output of show for hello.exe: the file name, its signed state, then the
// fixed fields of each version resource, its string table with the strings in the order printed,
// and the translations as language/code page.
TEST_F(ShowRun, TextListsEveryPartOfTheVersionResource) {
    Copy("hello.exe");
    const TProcessResult r = Run({"show", "hello.exe"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out,
              "hello.exe\n"
              "  signed: no\n"
              "  version resource 1, language 0x0409, data entry code page 0\n"
              "    file version:    1.2.3.4\n"
              "    product version: 1.2.3.4\n"
              "    flags:           (none)\n"
              "    os:              nt-windows32\n"
              "    type:            app\n"
              "    subtype:         0x00000000\n"
              "    date:            0x0000000000000000\n"
              "    string table 040904B0\n"
              "      CompanyName = \"Stampwright Fixtures\"\n"
              "      FileDescription = \"Hello fixture\"\n"
              "      FileVersion = \"1.2.3.4\"\n"
              "      InternalName = \"hello\"\n"
              "      LegalCopyright = \"Copyright (C) Stampwright Fixtures\"\n"
              "      OriginalFilename = \"hello.exe\"\n"
              "      ProductName = \"Stampwright Hello\"\n"
              "      ProductVersion = \"1.2.3.4\"\n"
              "    translations: 0x0409/1200\n");
}

TEST_F(ShowRun, JsonAgreesWithTheIndependentReaderOnEveryFixture) {
    // TImageDump is the independent reader and needs pefile, so without it the test is skipped
    // rather than failed.
    if (!PefileAvailable()) GTEST_SKIP() << "python3-pefile is not installed";
    for (const char* fixture : {"hello.exe", "hello_stripped.exe", "withdebug.exe", "lib.dll", "multilang.exe",
                                "noversion.exe", "lowercase.exe", "overlay.exe", "signed.exe"}) {
        SCOPED_TRACE(fixture);
        Copy(fixture);
        const TImageDump dump((fDir / fixture).string());
        const nlohmann::json file = ShowJson(fixture).at("files").at(0);
        EXPECT_EQ(file.at("file"), fixture);
        // Among these fixtures, only signed.exe is expected to report signed as true.
        EXPECT_EQ(file.at("signed").get<bool>(), std::string(fixture) == "signed.exe");
        const nlohmann::json& resources = file.at("version_resources");
        // The count must match the reader exactly; for noversion.exe both are zero and the inner
        // loop does not run.
        ASSERT_EQ(static_cast<int>(resources.size()), dump.VersionCount());
        for (int n = 0; n < dump.VersionCount(); ++n) {
            const nlohmann::json& res = resources.at(static_cast<std::size_t>(n));
            EXPECT_EQ(res.at("fixed").at("file_version"), dump.FileVersion(n));
            EXPECT_EQ(res.at("fixed").at("product_version"), dump.ProductVersion(n));
            // Each fixture's resource is expected to hold exactly one string table, so only table
            // 0 is compared.
            ASSERT_EQ(res.at("string_tables").size(), 1u);
            EXPECT_EQ(res.at("string_tables").at(0).at("key"), dump.TableKey(n));
            EXPECT_EQ(StringsOf(fixture, static_cast<std::size_t>(n)), dump.Strings(n));
            const nlohmann::json& tr = res.at("translations").at(0);
            // Rebuilds the reader's eight-hex-digit key from the first translation: for example,
            // language 0x0409 with code page 1200 (0x04B0) gives "040904B0".
            char key[16];
            std::snprintf(key, sizeof key, "%04X%04X", tr.at("language").get<unsigned>(),
                          tr.at("code_page").get<unsigned>());
            EXPECT_EQ(key, dump.TranslationKey(n));
        }
    }
}

TEST_F(ShowRun, JsonKeepsItsKeyOrderAndNamesFlags) {
    Copy("withdebug.exe");
    const TProcessResult r = Run({"show", "--json", "withdebug.exe"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // ordered_json keeps keys in the order they appear in the output, so the comparisons below
    // check the emitted order, not a sorted one.
    const auto doc = nlohmann::ordered_json::parse(r.Out);
    const auto keys = [](const nlohmann::ordered_json& o) {
        std::vector<std::string> k;
        for (const auto& [key, value] : o.items()) k.push_back(key);
        return k;
    };
    const auto& file = doc.at("files").at(0);
    EXPECT_EQ(keys(file), (std::vector<std::string>{"file", "signed", "version_resources"}));
    const auto& res = file.at("version_resources").at(0);
    EXPECT_EQ(keys(res), (std::vector<std::string>{"language", "name", "code_page", "fixed", "string_tables",
                                                   "translations"}));
    EXPECT_EQ(keys(res.at("fixed")), (std::vector<std::string>{"file_version", "product_version", "flags", "os",
                                                               "type", "subtype", "date"}));
    // Flag bits are printed by name; withdebug.exe carries only the debug flag.
    EXPECT_EQ(res.at("fixed").at("flags"), nlohmann::ordered_json::array({"debug"}));
    // The same run prints the same bytes.
    EXPECT_EQ(Run({"show", "--json", "withdebug.exe"}).Out, r.Out);
}

TEST_F(ShowRun, EachFileOnItsOwnAndTheWorstExitCode) {
    Copy("hello.exe");
    Copy("noversion.exe");
    std::filesystem::create_directory(fDir / "folder");
    // The arguments are processed one by one. A missing file and a directory each give one line on
    // stderr and do not stop the files after them, and any failure makes the exit code 1.
    const TProcessResult text = Run({"show", "missing.exe", "hello.exe", "folder", "noversion.exe"});
    EXPECT_EQ(text.ExitCode, 1);
    EXPECT_NE(text.Out.find("hello.exe\n  signed: no\n"), std::string::npos) << text.Out;
    // A readable image without a version resource is not an error: it gets its header and a "no
    // version information" line.
    EXPECT_NE(text.Out.find("noversion.exe\n  signed: no\n  no version information\n"), std::string::npos) << text.Out;
    EXPECT_EQ(text.Err,
              "verstamp: missing.exe: Cannot open file \"missing.exe\". No such file or directory\n"
              "verstamp: folder: Cannot open file \"folder\". Is a directory\n");

    const TProcessResult json = Run({"show", "--json", "hello.exe", "missing.exe", "noversion.exe"});
    EXPECT_EQ(json.ExitCode, 1);
    const auto files = nlohmann::json::parse(json.Out).at("files");
    // In JSON output a file that failed has no entry, so only hello.exe and noversion.exe remain,
    // in argument order.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at(1).at("file"), "noversion.exe");
    EXPECT_TRUE(files.at(1).at("version_resources").empty());
}

TEST_F(ShowRun, RefusesFilesThatAreNotImagesAndDamagedSixtyFourBitHeaders) {
    Write("text.exe", "just some text, no image here");
    std::string image = Bytes(Copy("hello.exe", "wide.exe"));
    // A PE32 header under the 64-bit magic: too short for a PE32+ header.
    const std::size_t pe = static_cast<unsigned char>(image[0x3C]) | (static_cast<unsigned char>(image[0x3D]) << 8);
    // The optional header starts 24 bytes after the PE header (a 4-byte signature plus a 20-byte
    // file header). Its first two bytes are the magic, written here as 0x020B, the PE32+ value.
    image[pe + 24] = 0x0B;
    image[pe + 25] = 0x02;
    Write("wide.exe", image);
    const TProcessResult r = Run({"show", "text.exe", "wide.exe"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err,
              "verstamp: text.exe: The file is not a PE image (no MZ header)\n"
              "verstamp: wide.exe: The optional header is too short for its 1636 data directory entries (224 bytes)\n");
}

// Texts from a file reach the terminal escaped: a control character in a
// string's key is shown as \x1b by show, as JSON escapes it in show --json,
// and in a message about a table key that holds one.
TEST_F(ShowRun, ControlCharactersFromAFileAreShownEscaped) {
    std::string image = Bytes(Copy("hello.exe"));
    // Finds the first occurrence of text as raw char16_t bytes, which matches the file's UTF-16LE
    // on a little-endian host. It then overwrites the low byte of character at; the high byte of
    // an ASCII character is already zero. The ASSERT_NE inside the lambda returns only from the
    // lambda, not from the test.
    const auto put = [&](const std::u16string& text, std::size_t at, char16_t c) {
        const std::string utf16(reinterpret_cast<const char*>(text.data()), 2 * text.size());
        const std::size_t found = image.find(utf16);
        ASSERT_NE(found, std::string::npos);
        image[found + 2 * at] = static_cast<char>(c);
    };
    // Replaces the C of CompanyName with ESC, so the key becomes "\x1bompanyName".
    put(u"CompanyName", 0, u'\x1b');
    Write("key.exe", image);
    const TProcessResult shown = Run({"show", "key.exe"});
    ASSERT_EQ(shown.ExitCode, 0) << shown.Err;
    EXPECT_NE(shown.Out.find("      \\x1bompanyName = "), std::string::npos) << shown.Out;
    // The raw ESC byte must not reach stdout at all, only its escaped form.
    EXPECT_EQ(shown.Out.find('\x1b'), std::string::npos);
    const TProcessResult json = Run({"show", "--json", "key.exe"});
    EXPECT_NE(json.Out.find("\"\\u001bompanyName\""), std::string::npos) << json.Out;

    // Index 4 of "040904B0" is the 0 before "4B0", so the key becomes "0409", ESC, "4B0". The
    // image still carries the first change, so table.exe has both.
    put(u"040904B0", 4, u'\x1b');
    Write("table.exe", image);
    // set refuses this table key, and its error message must show the key escaped rather than
    // carry the raw byte.
    const TProcessResult refused = Run({"set", "-s", "CompanyName=X", "table.exe"});
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_NE(refused.Err.find("\\x1b4B0"), std::string::npos) << refused.Err;
    EXPECT_EQ(refused.Err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace sw::test
