// `verstamp set` on images without version information: programs and a DLL
// without any resource section, an image whose only resource is a manifest,
// one whose names mix digit strings and numbers, one whose root directory is
// out of order. Each gets a version resource that the independent reader
// finds in a sorted tree, with every other resource as it was; what
// --dry-run and --check report is what the real run writes. Headers without
// room for another section header are refused, the file untouched.
#include <gtest/gtest.h>

#include "tests/app/image_dump.h"
#include "tests/app/verstamp/verstamp_run.h"

namespace sw::test {
namespace {

using CreateRun = VerstampRun;
using Strings = std::map<std::string, std::string>;

// Resource identities begin with the type, as in "14/5/1033" or "16/1/1031". Dropping every key
// that starts with "16/" removes the version resources, which are type 16 (the llvm-readobj check
// below looks for VERSIONINFO ID 16). What is left can be compared before and after a stamp.
Strings OtherResources(const TImageDump& dump) {
    Strings hashes = dump.ResourceHashes();
    std::erase_if(hashes, [](const auto& entry) { return entry.first.rfind("16/", 0) == 0; });
    return hashes;
}

// The same two edits go into every run: one string and a file version. The six dry-run lines and
// the "6 differences" reported by --check both come from these two edits applied to a file with no
// version resource.
const std::vector<std::string> kEdits{"-s", "CompanyName=Acme Corp", "--file-version", "1.2.3.4"};

std::vector<std::string> SetArgs(const std::string& File, std::vector<std::string> Extra = {}) {
    std::vector<std::string> args{"set"};
    args.insert(args.end(), Extra.begin(), Extra.end());
    args.insert(args.end(), kEdits.begin(), kEdits.end());
    args.push_back(File);
    return args;
}

// Each fixture is paired with the fixed "type" that show --json should report for it: "dll" for
// the library and "app" for the programs. The copy in the work directory takes the fixture's file
// name without its folder.
TEST_F(CreateRun, AFileWithoutVersionInformationGetsOneAndLosesNothing) {
    const struct {
        const char* fixture;
        const char* type;
    } cases[] = {
        {"create/plain64.exe", "app"},       {"create/plain32.exe", "app"},
        {"create/plainlib64.dll", "dll"},    {"create/manifest64.exe", "app"},
        {"create/mixednames32.exe", "app"},  {"create/outoforder64.exe", "app"},
        {"noversion.exe", "app"},
    };
    // Both outside readers are optional. Checks that need pefile or llvm-readobj are skipped when
    // the tool is missing, and the rest still run. llvm-readobj is probed through the exit code of
    // its --version.
    const bool pefile = PefileAvailable();
    const bool readobj = RunProcess({"/bin/sh", "-c", "llvm-readobj --version"}, fDir.string()).ExitCode == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string file = std::filesystem::path(c.fixture).filename().string();
        // The untouched bytes are kept so the test can prove that --dry-run and --check write
        // nothing.
        const std::string original = Bytes(Copy(c.fixture, file));
        Strings before;
        // Hashes of every resource other than the version resource, taken before stamping; this
        // needs pefile.
        if (pefile) before = OtherResources(TImageDump((fDir / file).string()));

        // What a dry run announces, and what --check counts.
        const TProcessResult dry = Run(SetArgs(file, {"--dry-run"}));
        ASSERT_EQ(dry.ExitCode, 0) << dry.Err;
        const std::string label = file + ": version resource 1 (0x0409)";
        EXPECT_EQ(dry.Out, label + ": new version resource\n" + label + ": file version (none) -> 1.2.3.4\n" + label +
                               ": product version (none) -> 0.0.0.0\n" + label +
                               ", table 040904B0: new string table\n" + label +
                               ", table 040904B0: CompanyName: (none) -> \"Acme Corp\"\n" + label +
                               ", table 040904B0: FileVersion: (none) -> \"1.2.3.4\"\n");
        const TProcessResult check = Run(SetArgs(file, {"--check"}));
        // Exit code 3 means the file would change. The six differences match the six lines of the
        // dry run.
        EXPECT_EQ(check.ExitCode, 3);
        EXPECT_NE(check.Err.find("would change (6 differences)"), std::string::npos) << check.Err;
        // This is an ASSERT because a check that wrote the file would leave every later step
        // working on an already stamped image.
        ASSERT_TRUE(Bytes(file) == original);

        const TProcessResult r = Run(SetArgs(file));
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, "");
        // A real run prints nothing on standard output and one line on standard error that names
        // the language of the new resource.
        EXPECT_EQ(r.Err, "verstamp: " + file + ": added a version resource, language 0x0409\n");
        // The real run wrote all the dry run announced.
        EXPECT_EQ(Run(SetArgs(file, {"--check"})).ExitCode, 0);

        // The first version resource of the only file. With no --lang, the new resource is named
        // "1" and takes language 0x0409.
        const nlohmann::json res = ShowJson(file).at("files").at(0).at("version_resources").at(0);
        EXPECT_EQ(res.at("name"), "1");
        EXPECT_EQ(res.at("language"), 0x0409);
        EXPECT_EQ(res.at("fixed").at("type"), c.type);
        EXPECT_EQ(res.at("fixed").at("os"), "nt-windows32");
        EXPECT_EQ(res.at("fixed").at("file_version"), "1.2.3.4");
        EXPECT_EQ(res.at("fixed").at("product_version"), "0.0.0.0");
        // Only the two strings that were set appear. No ProductVersion string is added, even
        // though the fixed product version became 0.0.0.0.
        EXPECT_EQ(StringsOf(file), (Strings{{"CompanyName", "Acme Corp"}, {"FileVersion", "1.2.3.4"}}));
        if (readobj) {
            const TProcessResult tree =
                RunProcess({"/bin/sh", "-c", "llvm-readobj --coff-resources \"$0\"", file}, fDir.string());
            EXPECT_EQ(tree.ExitCode, 0) << tree.Err;
            // As a second independent reader, llvm-readobj only has to find a VERSIONINFO type in
            // the resource tree.
            EXPECT_NE(tree.Out.find("Type: VERSIONINFO (ID 16)"), std::string::npos) << tree.Out;
        }
        // Every check from here on reads the image through pefile.
        if (!pefile) continue;
        const TImageDump dump((fDir / file).string());
        EXPECT_EQ(dump.VersionCount(), 1);
        EXPECT_EQ(dump.FileVersion(0), "1.2.3.4");
        EXPECT_EQ(dump.TableKey(0), "040904B0");
        EXPECT_EQ(dump.TranslationKey(0), "040904B0");
        // A sorted tree matters most for outoforder64.exe, whose root directory starts out of
        // order. The image checksum must also agree after the rewrite.
        EXPECT_TRUE(dump.ResourceTablesSorted());
        EXPECT_TRUE(dump.ChecksumMatches());
        // Every resource that is not a version resource hashes the same as before.
        EXPECT_EQ(OtherResources(dump), before);
    }
}

// --lang 0x407 sets both the resource language and the table key, 040704B0.
TEST_F(CreateRun, TheLanguageOfANewResourceComesFromLangAndDigitNamesStayNames) {
    Copy("create/mixednames32.exe", "mixed.exe");
    const TProcessResult r = Run(SetArgs("mixed.exe", {"--lang", "0x407"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "verstamp: mixed.exe: added a version resource, language 0x0407\n");
    const nlohmann::json res = ShowJson("mixed.exe").at("files").at(0).at("version_resources").at(0);
    EXPECT_EQ(res.at("language"), 0x0407);
    EXPECT_EQ(res.at("string_tables").at(0).at("key"), "040704B0");
    if (!PefileAvailable()) GTEST_SKIP() << "pefile is not installed";
    const Strings hashes = TImageDump((fDir / "mixed.exe").string()).ResourceHashes();
    // Identities read type/name/language. A quoted name such as "0" is a string name made of
    // digits, and a bare one is a numeric ID. Since "14/0/1033" must be absent, the string name
    // "0" was not turned into the number 0. The new resource appears as 16/1/1031 because 0x0407
    // is 1031 in decimal.
    for (const char* identity : {"14/\"0\"/1033", "14/5/1033", "MYDATA/\"1\"/1033", "MYDATA/2/1033", "16/1/1031"})
        EXPECT_EQ(hashes.count(identity), 1u) << identity;
    EXPECT_EQ(hashes.count("14/0/1033"), 0u);
}

// Signs a copy with a throwaway self-signed certificate. The test is skipped where openssl or
// osslsigncode is missing or fails.
TEST_F(CreateRun, ASignedFileWithoutResourcesGetsThemOnceItsSignatureIsStripped) {
    Copy("create/plain64.exe", "plain.exe");
    const TProcessResult key =
        RunProcess({"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                    "/CN=test", "-keyout", "key.pem", "-out", "cert.pem"},
                   fDir.string());
    const TProcessResult sign = RunProcess({"/usr/bin/env", "osslsigncode", "sign", "-certs", "cert.pem", "-key",
                                            "key.pem", "-h", "sha256", "-in", "plain.exe", "-out", "signed.exe"},
                                           fDir.string());
    if (key.ExitCode != 0 || sign.ExitCode != 0) GTEST_SKIP() << "openssl and osslsigncode cannot sign here";
    const std::string signedImage = Bytes("signed.exe");
    // Without --signature, a signed file is refused with exit code 1 and its bytes stay as they
    // were.
    EXPECT_EQ(Run(SetArgs("signed.exe")).ExitCode, 1);
    EXPECT_TRUE(Bytes("signed.exe") == signedImage);

    // --signature=strip removes the signature before stamping, so show then reports the file as
    // unsigned.
    const TProcessResult r = Run(SetArgs("signed.exe", {"--signature=strip"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "verstamp: signed.exe: added a version resource, language 0x0409\n");
    const nlohmann::json file = ShowJson("signed.exe").at("files").at(0);
    EXPECT_EQ(file.at("signed"), false);
    EXPECT_EQ(file.at("version_resources").at(0).at("fixed").at("file_version"), "1.2.3.4");
    EXPECT_EQ(StringsOf("signed.exe").at("CompanyName"), "Acme Corp");
}

// The default run, --create and --no-backup each get the same refusal.
TEST_F(CreateRun, HeadersWithoutRoomForAnotherSectionHeaderAreRefused) {
    const std::string original = Bytes(Copy("create/noroom64.exe", "noroom.exe"));
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--create"}, {"--no-backup"}}) {
        const TProcessResult r = Run(SetArgs("noroom.exe", extra));
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_NE(r.Err.find("verstamp: noroom.exe: Cannot save: the image has no resource section; and a new "
                             "section after the last one cannot hold the resources, since there is no room for one "
                             "more section header"),
                  std::string::npos)
            << r.Err;
        EXPECT_TRUE(Bytes("noroom.exe") == original);
        // No backup is left either. The backup name puts "~" before the extension.
        EXPECT_FALSE(Exists("noroom.~exe"));
    }
}

}  // namespace
}  // namespace sw::test
