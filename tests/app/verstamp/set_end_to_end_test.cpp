// `verstamp set` on copies of the real fixtures: values with blanks, quotes
// and non-ASCII text, round trips through `show --json`, each option's main
// path, the refusals, and the exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/app/image_dump.h"
#include "tests/app/verstamp/verstamp_run.h"

namespace sw::test {
namespace {

using SetRun = VerstampRun;
using Strings = std::map<std::string, std::string>;

// Fixtures that already carry version information. Among them are one with several resources
// (multilang.exe), one with lower-case keys (lowercase.exe) and one with an overlay (overlay.exe).
const char* const kVersioned[] = {"hello.exe", "hello_stripped.exe", "withdebug.exe", "lib.dll",
                                  "multilang.exe", "lowercase.exe", "overlay.exe"};
// The value mixes non-ASCII text with double and single quotes, to check that it comes back
// unchanged through the command line and show --json.
const std::string kComment = "Größe \"quoted\" 'single' ✓ 日本";

// Drops every type-16 entry, leaving only the resources that a stamp must not touch.
Strings OtherResources(const TImageDump& dump) {
    Strings hashes = dump.ResourceHashes();
    std::erase_if(hashes, [](const auto& entry) { return entry.first.rfind("16/", 0) == 0; });
    return hashes;
}

TEST_F(SetRun, StampsEveryVersionResourceAndTheIndependentReaderAgrees) {
    const bool pefile = PefileAvailable();
    for (const char* fixture : kVersioned) {
        SCOPED_TRACE(fixture);
        const std::string original = Bytes(Copy(fixture));
        // The file name sits between options, and the options after it are still taken.
        // "--string=comments=" uses a lower-case known key, which must be stored as "Comments".
        const std::vector<std::string> args{"set", "-s", "CompanyName=Acme Corp", "--string=comments=" + kComment,
                                            fixture, "--file-version", "5.6.7.8", "--product-version", "5.6",
                                            "-s", "My Key=x"};
        const TProcessResult r = Run(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out + r.Err, "");
        const std::string stamped = Bytes(fixture);
        // The bytes must differ; otherwise the checks below that a second run changes nothing
        // would prove nothing.
        ASSERT_TRUE(stamped != original);

        const nlohmann::json resources = ShowJson(fixture).at("files").at(0).at("version_resources");
        // Without --lang, every version resource receives the edits.
        for (std::size_t n = 0; n < resources.size(); ++n) {
            EXPECT_EQ(resources.at(n).at("fixed").at("file_version"), "5.6.7.8");
            EXPECT_EQ(resources.at(n).at("fixed").at("product_version"), "5.6.0.0");
            const Strings strings = StringsOf(fixture, n);
            EXPECT_EQ(strings.at("CompanyName"), "Acme Corp");
            EXPECT_EQ(strings.at("Comments"), kComment);
            EXPECT_EQ(strings.at("My Key"), "x");
            // The version strings take the text as typed ("5.6"), while the fixed product version
            // is padded to 5.6.0.0.
            EXPECT_EQ(strings.at("FileVersion"), "5.6.7.8");
            EXPECT_EQ(strings.at("ProductVersion"), "5.6");
            // No lower-case "comments" entry may remain beside "Comments".
            EXPECT_EQ(strings.count("comments"), 0u);
        }
        if (pefile) {
            const TImageDump before((fDir / (std::string(fixture) + "")).string());
            // The original bytes are written to a separate file so pefile can read both images.
            // Their other resources are then compared.
            Write("orig.bin", original);
            const TImageDump was((fDir / "orig.bin").string());
            EXPECT_TRUE(before.ChecksumMatches());
            EXPECT_EQ(OtherResources(before), OtherResources(was));
            for (int n = 0; n < before.VersionCount(); ++n) {
                EXPECT_EQ(before.FileVersion(n), "5.6.7.8");
                EXPECT_EQ(before.Strings(n).at("Comments"), kComment);
            }
        }
        // The previous file is the backup.
        const std::string name = fixture;
        // The backup name puts "~" before the extension: hello.exe becomes hello.~exe.
        const std::string backup = name.substr(0, name.rfind('.')) + ".~" + name.substr(name.rfind('.') + 1);
        EXPECT_TRUE(Bytes(backup) == original) << "bytes of " << backup << " differ";

        // The same set again changes nothing, and a fresh copy comes out the same.
        EXPECT_EQ(Run(args).ExitCode, 0);
        EXPECT_TRUE(Bytes(fixture) == stamped) << "bytes of " << fixture << " differ";
        // A run that changes nothing must leave the backup holding the original, not the stamped
        // file.
        EXPECT_TRUE(Bytes(backup) == original) << "bytes of " << backup << " differ";
        Copy(fixture);
        EXPECT_EQ(Run(args).ExitCode, 0);
        // Stamping a fresh copy gives the same bytes as the first stamp.
        EXPECT_TRUE(Bytes(fixture) == stamped) << "bytes of " << fixture << " differ";
    }
}

TEST_F(SetRun, ShowJsonFedBackChangesNothingAndEditedValuesApply) {
    for (const char* fixture : kVersioned) {
        SCOPED_TRACE(fixture);
        const std::string original = Bytes(Copy(fixture));
        // The JSON that show prints is saved as a --from document.
        Write("doc.json", Run({"show", "--json", fixture}).Out);
        const TProcessResult same = Run({"set", "--from", "doc.json", fixture});
        EXPECT_EQ(same.ExitCode, 0) << same.Err;
        // Feeding that document back must change nothing, and --check must agree with exit code 0.
        EXPECT_TRUE(Bytes(fixture) == original) << "bytes of " << fixture << " differ";
        EXPECT_EQ(Run({"set", "--check", "--from", "doc.json", fixture}).ExitCode, 0);

        // Edited: a value and the version; the command line wins over the file.
        nlohmann::json doc = nlohmann::json::parse(Bytes("doc.json"));
        // The first table of every resource gets the new CompanyName and ProductName, and every
        // resource gets file version 9.8.7.6.
        for (auto& res : doc.at("files").at(0).at("version_resources")) {
            res.at("fixed").at("file_version") = "9.8.7.6";
            for (auto& pair : res.at("string_tables").at(0).at("strings")) {
                if (pair.at("key") == "CompanyName") pair.at("value") = "Ünïcode Corp";
                if (pair.at("key") == "ProductName") pair.at("value") = "from the file";
            }
        }
        // "--from -" reads the document from standard input, passed as Run's second argument. The
        // -s before it still wins for ProductName.
        const TProcessResult edited = Run({"set", fixture, "-s", "ProductName=from the line", "--from", "-"},
                                          doc.dump());
        ASSERT_EQ(edited.ExitCode, 0) << edited.Err;
        const Strings strings = StringsOf(fixture);
        EXPECT_EQ(strings.at("CompanyName"), "Ünïcode Corp");
        EXPECT_EQ(strings.at("ProductName"), "from the line");
        EXPECT_EQ(Fixed(fixture, "file_version"), "9.8.7.6");
    }
}

TEST_F(SetRun, EachOptionDoesItsJob) {
    // --delete-string removes the entry only.
    Copy("hello.exe");
    // The lower-case key matches LegalCopyright. Seven strings remain, so hello.exe held eight
    // before.
    ASSERT_EQ(Run({"set", "--delete-string", "legalcopyright", "hello.exe"}).ExitCode, 0);
    Strings strings = StringsOf("hello.exe");
    EXPECT_EQ(strings.count("LegalCopyright"), 0u);
    EXPECT_EQ(strings.size(), 7u);

    // --lang edits the resource and table of that language only.
    Copy("multilang.exe");
    // Resource 1 is saved beforehand; after a --lang 0x407 edit it must still match, along with
    // its version 4.5.6.7.
    const Strings english = StringsOf("multilang.exe", 1);
    ASSERT_EQ(Run({"set", "--lang", "0x407", "-s", "CompanyName=Firma GmbH", "--file-version", "1", "multilang.exe"})
                  .ExitCode,
              0);
    const nlohmann::json resources = ShowJson("multilang.exe").at("files").at(0).at("version_resources");
    ASSERT_EQ(resources.at(0).at("language"), 0x0407);
    EXPECT_EQ(StringsOf("multilang.exe", 0).at("CompanyName"), "Firma GmbH");
    // "1" is padded to 1.0.0.0.
    EXPECT_EQ(resources.at(0).at("fixed").at("file_version"), "1.0.0.0");
    EXPECT_EQ(StringsOf("multilang.exe", 1), english);
    EXPECT_EQ(resources.at(1).at("fixed").at("file_version"), "4.5.6.7");

    // --create gives a new resource with a table and a matching Translation.
    for (const auto& [lang, key] : {std::pair<std::string, std::string>{"", "040904B0"}, {"1031", "040704B0"}}) {
        Copy("noversion.exe");
        std::vector<std::string> args{"set", "--create", "-s", "ProductName=New Thing", "noversion.exe"};
        if (!lang.empty()) args.insert(args.end(), {"--lang", lang});
        ASSERT_EQ(Run(args).ExitCode, 0);
        const nlohmann::json res = ShowJson("noversion.exe").at("files").at(0).at("version_resources").at(0);
        EXPECT_EQ(res.at("name"), "1");
        EXPECT_EQ(res.at("string_tables").at(0).at("key"), key);
        EXPECT_EQ(StringsOf("noversion.exe").at("ProductName"), "New Thing");
        // The first Translation is formatted as language then code page, four hex digits each. For
        // example, 1031 and 1200 give "040704B0", which must equal the table key. The buffer holds
        // the eight digits and the terminating zero.
        char translation[16];
        std::snprintf(translation, sizeof translation, "%04X%04X",
                      res.at("translations").at(0).at("language").get<unsigned>(),
                      res.at("translations").at(0).at("code_page").get<unsigned>());
        EXPECT_EQ(translation, key);
        if (PefileAvailable()) {
            const TImageDump dump((fDir / "noversion.exe").string());
            EXPECT_EQ(dump.TableKey(0), key);
            EXPECT_EQ(dump.TranslationKey(0), key);
            EXPECT_TRUE(dump.ChecksumMatches());
        }
    }

    // -o leaves the input as it was and keeps no backup; --no-backup keeps none.
    const std::string original = Bytes(Copy("lib.dll"));
    // -o writes out.dll and leaves lib.dll as it was, with no backup of either file.
    ASSERT_EQ(Run({"set", "-o", "out.dll", "-s", "CompanyName=Out", "lib.dll"}).ExitCode, 0);
    EXPECT_TRUE(Bytes("lib.dll") == original) << "bytes of " << "lib.dll" << " differ";
    EXPECT_EQ(StringsOf("out.dll").at("CompanyName"), "Out");
    EXPECT_FALSE(Exists("out.~dll") || Exists("lib.~dll"));
    // CompanyName is set to the value lib.dll already holds. With nothing to change, the output is
    // a byte copy of the input.
    ASSERT_EQ(Run({"set", "--output=same.dll", "-s", "CompanyName=" + StringsOf("lib.dll").at("CompanyName"), "lib.dll"})
                  .ExitCode,
              0);
    EXPECT_TRUE(Bytes("same.dll") == original) << "bytes of " << "same.dll" << " differ";  // nothing to change: the input as it is
    ASSERT_EQ(Run({"set", "--no-backup", "-s", "CompanyName=Out", "lib.dll"}).ExitCode, 0);
    // The same edit made in place gives the same bytes as out.dll, and no backup is kept.
    EXPECT_TRUE(Bytes("lib.dll") == Bytes("out.dll")) << "bytes of " << "lib.dll" << " differ";
    EXPECT_FALSE(Exists("lib.~dll"));

    // "--" ends the options: a file whose name starts with a dash.
    Copy("hello.exe", "-dash.exe");
    ASSERT_EQ(Run({"set", "-s", "CompanyName=Dash", "--", "-dash.exe"}).ExitCode, 0);
    // The path given to StringsOf starts with "./", so it does not begin with a dash.
    EXPECT_EQ(StringsOf("./-dash.exe").at("CompanyName"), "Dash");
}

TEST_F(SetRun, CheckAndDryRunWriteNothing) {
    const std::string original = Bytes(Copy("hello.exe"));
    Copy("lib.dll");
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--check", "-s", "CompanyName=Stampwright Fixtures", "hello.exe"}, 0, "", ""},
        {{"--check", "--file-version", "1.2.3.4", "hello.exe"}, 0, "", ""},
        {{"--check", "-s", "CompanyName=Acme", "hello.exe"}, 3,
         "hello.exe: version resource 1 (0x0409), table 040904B0: CompanyName: \"Stampwright Fixtures\" -> \"Acme\"\n",
         "verstamp: hello.exe: would change (1 difference)\n"},
        // The fixed version already held, its string not: the string, by name.
        {{"--check", "--file-version", "1.2.3.4", "-s", "FileVersion=1.2.3.4 (release)", "hello.exe"}, 3,
         "hello.exe: version resource 1 (0x0409), table 040904B0: FileVersion: \"1.2.3.4\" -> \"1.2.3.4 (release)\"\n",
         "verstamp: hello.exe: would change (1 difference)\n"},
        {{"--check", "-q", "--file-version", "1.2.3.5", "hello.exe"}, 3, "", ""},
        {{"--check", "-s", "CompanyName=Acme", "hello.exe", "missing.exe"}, 1,
         "hello.exe: version resource 1 (0x0409), table 040904B0: CompanyName: \"Stampwright Fixtures\" -> \"Acme\"\n",
         "verstamp: hello.exe: would change (1 difference)\n"
         "verstamp: missing.exe: Cannot open file \"missing.exe\". No such file or directory\n"},
        {{"--dry-run", "-s", "CompanyName=Acme Corp", "--delete-string", "Comments", "--file-version", "2",
          "hello.exe"},
         0,
         "hello.exe: version resource 1 (0x0409): file version 1.2.3.4 -> 2.0.0.0\n"
         "hello.exe: version resource 1 (0x0409), table 040904B0: CompanyName: \"Stampwright Fixtures\" -> \"Acme "
         "Corp\"\n"
         "hello.exe: version resource 1 (0x0409), table 040904B0: FileVersion: \"1.2.3.4\" -> \"2\"\n",
         ""},
        {{"--dry-run", "-s", "InternalName=hello", "hello.exe"}, 0, "hello.exe: no change\n", ""},
        {{"--dry-run", "--delete-string", "InternalName", "hello.exe"}, 0,
         "hello.exe: version resource 1 (0x0409), table 040904B0: InternalName: \"hello\" -> (deleted)\n", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const TProcessResult r = Run(args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.ExitCode, c.exit);
        EXPECT_EQ(r.Out, c.out);
        EXPECT_EQ(r.Err, c.err);
        // After every case, hello.exe must be unchanged and no backup may exist.
        EXPECT_TRUE(Bytes("hello.exe") == original) << "bytes of " << "hello.exe" << " differ";
        EXPECT_FALSE(Exists("hello.~exe"));
    }
}

TEST_F(SetRun, RefusalsLeaveTheFileAsItWasWithTheRightExitCode) {
    Copy("hello.exe");
    Copy("noversion.exe");
    Copy("signed.exe");
    std::filesystem::create_directory(fDir / "folder");
    // The misspelled field "fixd" provokes the unknown-field refusal.
    Write("unknown.json", R"({"files": [{"version_resources": [{"fixd": {}}]}]})");
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string err;  // the start of the one line on standard error
    } cases[] = {
        {{}, 2, "verstamp: no command (show or set)"},
        {{"stamp", "hello.exe"}, 2, "verstamp: unknown command \"stamp\" (show or set)"},
        {{"set", "hello.exe"}, 2, "verstamp: set: nothing to set"},
        {{"set", "-s", "CompanyName", "hello.exe"}, 2, "verstamp: --string: \"CompanyName\" is not KEY=VALUE"},
        {{"set", "--file-version", "1.2.3.4.5", "hello.exe"}, 2, "verstamp: --file-version: \"1.2.3.4.5\""},
        {{"set", "--product-version", "1.65536", "hello.exe"}, 2, "verstamp: --product-version: \"1.65536\""},
        {{"set", "--file-version", "1.x", "hello.exe"}, 2, "verstamp: --file-version: \"1.x\""},
        {{"set", "--lang", "0x10000", "-s", "A=b", "hello.exe"}, 2, "verstamp: --lang: \"0x10000\""},
        {{"set", "--signature=remove", "-s", "A=b", "hello.exe"}, 2, "verstamp: --signature: \"remove\""},
        {{"set", "-o", "x.exe", "-s", "A=b", "hello.exe", "noversion.exe"}, 2, "verstamp: -o/--output takes exactly"},
        {{"set", "--check", "--dry-run", "-s", "A=b", "hello.exe"}, 2, "verstamp: "},
        {{"set", "-s", "A=b", "--delete-string", "a", "hello.exe"}, 2, "verstamp: --delete-string: \"a\" is also"},
        {{"set", "--from", "unknown.json", "hello.exe"}, 2,
         "verstamp: --from: files[0].version_resources[0]: unknown field \"fixd\""},
        {{"set", "--from", "none.json", "hello.exe"}, 2, "verstamp: --from: Cannot open file \"none.json\""},
        {{"set", "-s", "A=b", "missing.exe"}, 1, "verstamp: missing.exe: Cannot open file \"missing.exe\". No such"},
        {{"set", "-s", "A=b", "folder"}, 1, "verstamp: folder: Cannot open file \"folder\". Is a directory"},
        {{"set", "-s", "A=b", "--lang", "1031", "hello.exe"}, 1,
         "verstamp: hello.exe: the file holds no version resource in language 0x0407"},
        {{"set", "-s", "A=b", "signed.exe"}, 1,
         "verstamp: signed.exe: the file is signed and stamping it would invalidate the signature"},
    };
    // Exit code 2 covers command-line and --from errors, and 1 covers failures with a file. In
    // every case all three files must stay as they were.
    const std::string hello = Bytes("hello.exe"), noversion = Bytes("noversion.exe"), signedImage = Bytes("signed.exe");
    for (const auto& c : cases) {
        const TProcessResult r = Run(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.ExitCode, c.exit);
        EXPECT_EQ(r.Out, "");
        // The error must start with the expected text and fill exactly one line.
        EXPECT_EQ(r.Err.rfind(c.err, 0), 0u) << r.Err;
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
        EXPECT_TRUE(Bytes("hello.exe") == hello) << "bytes of " << "hello.exe" << " differ";
        EXPECT_TRUE(Bytes("noversion.exe") == noversion) << "bytes of " << "noversion.exe" << " differ";
        EXPECT_TRUE(Bytes("signed.exe") == signedImage) << "bytes of " << "signed.exe" << " differ";
        // No output file and no backups may be created.
        EXPECT_FALSE(Exists("x.exe") || Exists("hello.~exe") || Exists("signed.~exe"));
    }
}

TEST_F(SetRun, SeveralFilesAreHandledEachOnItsOwn) {
    Copy("hello.exe");
    Copy("lib.dll");
    const std::string noroom = Bytes(Copy("create/noroom64.exe", "noroom.exe"));
    // noroom.exe sits between two files that can be stamped. Its failure gives exit code 1 and one
    // error line, and the other two files are still stamped.
    const TProcessResult r = Run({"set", "-s", "CompanyName=Acme Corp", "hello.exe", "noroom.exe", "lib.dll"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err.rfind("verstamp: noroom.exe: Cannot save: the image has no resource section", 0), 0u) << r.Err;
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    EXPECT_EQ(StringsOf("hello.exe").at("CompanyName"), "Acme Corp");
    EXPECT_EQ(StringsOf("lib.dll").at("CompanyName"), "Acme Corp");
    EXPECT_TRUE(Bytes("noroom.exe") == noroom) << "bytes of " << "noroom.exe" << " differ";
}

// A read-only file is refused as Windows refuses it, whoever runs the
// program, and left as it was; -o gives a new output the input's mode.
TEST_F(SetRun, AReadOnlyFileIsRefusedAndAnOutputTakesTheInputsMode) {
    namespace fs = std::filesystem;
    const std::string original = Bytes(Copy("hello.exe"));
    // Read permission only, for everyone.
    fs::permissions(fDir / "hello.exe", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const TProcessResult r = Run({"set", "-s", "CompanyName=Acme", "hello.exe"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "verstamp: hello.exe: \"hello.exe\" is read-only; make it writable (chmod u+w) to stamp it\n");
    EXPECT_TRUE(Bytes("hello.exe") == original);
    // --check only reads the file, so it still reports exit code 3.
    EXPECT_EQ(Run({"set", "--check", "-q", "-s", "CompanyName=Acme", "hello.exe"}).ExitCode, 3);  // reading is fine

    // Restores a writable mode so the output's mode can be compared against the input's.
    fs::permissions(fDir / "hello.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    // "Stampwright Fixtures" is the value hello.exe already holds, so the run takes the no-change
    // path that copies the input. That output must carry the input's mode as well.
    for (const std::string company : {"Acme", "Stampwright Fixtures"}) {  // a change, and none
        SCOPED_TRACE(company);
        // out.exe is removed so that each run creates it new.
        fs::remove(fDir / "out.exe");
        ASSERT_EQ(Run({"set", "-o", "out.exe", "-s", "CompanyName=" + company, "hello.exe"}).ExitCode, 0);
        EXPECT_EQ(fs::status(fDir / "out.exe").permissions(), fs::status(fDir / "hello.exe").permissions());
    }
}

TEST_F(SetRun, HelpAndVersion) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"show", "--help"}, {"set", "--help"}, {"--version"}}) {
        const TProcessResult r = Run(args);
        EXPECT_EQ(r.ExitCode, 0) << args[0];
        EXPECT_EQ(r.Err, "");
        // --version prints text starting "verstamp 1.", and each help prints a "Usage:" line.
        EXPECT_NE(r.Out.find(args.back() == "--version" ? "verstamp 1." : "Usage:"), std::string::npos) << r.Out;
    }
    const std::string set = Run({"set", "--help"}).Out;
    EXPECT_NE(set.find("--signature"), std::string::npos);
    // Each command's usage names the program; no option runs into its text;
    // show has no --check and says so in its exit codes.
    EXPECT_NE(set.find("Usage: verstamp set [OPTIONS] FILE..."), std::string::npos) << set;
    EXPECT_EQ(set.find("Excludes"), std::string::npos) << set;
    const std::string show = Run({"show", "--help"}).Out;
    EXPECT_NE(show.find("Usage: verstamp show"), std::string::npos) << show;
    EXPECT_EQ(show.find("--check"), std::string::npos) << show;
}

}  // namespace
}  // namespace sw::test
