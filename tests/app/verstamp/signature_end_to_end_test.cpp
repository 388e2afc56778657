// Stamping the signed fixture: refused by default, the certificate table
// removed on request (and then no signature is found by the signing tool
// and the checksum is what the independent reader computes), or kept with a
// warning. A strong-named assembly can only be stamped with its signature
// kept, an image that loads only with a valid signature only with the
// signature removed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>

#include "app/verstamp/image_open.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "tests/app/image_dump.h"
#include "tests/app/verstamp/verstamp_run.h"

namespace sw::test {
namespace {

using SignatureRun = VerstampRun;

bool SigningToolAvailable() { return std::system("command -v osslsigncode >/dev/null 2>&1") == 0; }
bool StrongNameToolAvailable() { return std::system("command -v sn >/dev/null 2>&1") == 0; }

const std::string kStrongNameRefused =
    "the assembly is strong-name signed and stamping it would invalidate the strong-name signature, which must be "
    "renewed with sn -R after stamping (--signature=keep stamps it and keeps the invalid one)";
const std::string kStrongNameNotStripped =
    "the assembly is strong-name signed, and a strong-name signature cannot be stripped (--signature=keep stamps it "
    "and keeps the invalid one; renew it with sn -R after stamping)";
const std::string kForcedIntegrity =
    "the file is signed and marked to load only with a valid signature (force integrity): stamped with the "
    "signature kept, it would no longer load (--signature=strip removes the signature; sign the file again after "
    "stamping)";
const std::string kSigned =
    "the file is signed and stamping it would invalidate the signature (--signature=strip removes the signature, "
    "--signature=keep keeps the invalid one)";
const std::string kStrongNameWarning =
    "warning: the strong-name signature kept in the assembly is no longer valid; renew it with sn -R";

// Points data-directory entry 14 of a PE32 image at an RVA.
void MoveClrHeader(std::string& bytes, std::uint32_t rva) {
    const std::size_t lfanew = static_cast<unsigned char>(bytes[0x3C]) | static_cast<unsigned char>(bytes[0x3D]) << 8;
    const std::size_t entry = lfanew + 24 + 96 + 14 * 8;
    for (int i = 0; i < 4; ++i) bytes[entry + i] = static_cast<char>(rva >> (8 * i));
}

// sn's verdict on a file in Dir: true when it accepts the strong-name signature.
bool StrongNameHolds(const std::filesystem::path& Dir, const std::string& File) {
    return RunProcess({"/bin/sh", "-c", "sn -q -v " + File + " >/dev/null 2>&1"}, Dir.string()).ExitCode == 0;
}

TEST_F(SignatureRun, StripRemovesTheCertificateTableSoTheFileCanBeSignedAgain) {
    const std::string original = Bytes(Copy("signed.exe"));
    const TProcessResult r = Run({"set", "--signature=strip", "-s", "CompanyName=Acme Corp", "signed.exe"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out + r.Err, "");
    const nlohmann::json file = ShowJson("signed.exe").at("files").at(0);
    EXPECT_FALSE(file.at("signed").get<bool>());
    EXPECT_EQ(StringsOf("signed.exe").at("CompanyName"), "Acme Corp");
    EXPECT_TRUE(Bytes("signed.~exe") == original) << "bytes of " << "signed.~exe" << " differ";
    EXPECT_LT(Bytes("signed.exe").size(), original.size());
    if (PefileAvailable()) {
        const TImageDump dump((fDir / "signed.exe").string());
        EXPECT_TRUE(dump.ChecksumMatches());
    }
    // Strip alone, without other edits, is a change of its own.
    Copy("signed.exe", "only.exe");
    const TProcessResult dry = Run({"set", "--dry-run", "--signature=strip", "only.exe"});
    EXPECT_EQ(dry.ExitCode, 0);
    EXPECT_EQ(dry.Out.rfind("only.exe: certificate table removed (", 0), 0u) << dry.Out;
    ASSERT_EQ(Run({"set", "--signature", "strip", "only.exe"}).ExitCode, 0);
    EXPECT_FALSE(ShowJson("only.exe").at("files").at(0).at("signed").get<bool>());

    if (!SigningToolAvailable()) GTEST_SKIP() << "osslsigncode is not installed: the signing tool's view is not checked";
    const TProcessResult verify = RunProcess({"/bin/sh", "-c", "osslsigncode verify -in signed.exe 2>&1"}, fDir.string());
    EXPECT_NE(verify.Out.find("No signature found"), std::string::npos) << verify.Out;
    const TProcessResult backup =
        RunProcess({"/bin/sh", "-c", "osslsigncode verify -in signed.~exe 2>&1"}, fDir.string());
    EXPECT_EQ(backup.Out.find("No signature found"), std::string::npos) << backup.Out;
}

// With the certificate table removed the image is loaded from the file's
// bytes in memory; a file that another program changes in the meantime is
// still left as that program wrote it.
TEST_F(SignatureRun, StripRefusesAFileChangedSinceItWasRead) {
    Copy("signed.exe");
    const std::string path = (fDir / "signed.exe").string();
    TOpenedImage image = OpenImage(path, true);
    ASSERT_TRUE(image.CertificateRemoved);
    const std::string changed = Bytes("signed.exe") + "appended by another program";
    Write("signed.exe", changed);
    try {
        image.Module->SaveToFile(Utf16FromNative(path));
        ADD_FAILURE() << "the save went through";
    } catch (const EReadError& e) {
        EXPECT_NE(std::string(e.what()).find("was changed by another program since it was read"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(Bytes("signed.exe") == changed);
    EXPECT_FALSE(Exists("signed.~exe"));
}

TEST_F(SignatureRun, KeepStampsAndWarnsThatTheSignatureIsNoLongerValid) {
    Copy("signed.exe");
    const TProcessResult r = Run({"set", "--signature=keep", "-s", "CompanyName=Acme Corp", "signed.exe"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "verstamp: signed.exe: warning: the signature kept in the file is no longer valid; sign the "
                     "file again\n");
    EXPECT_TRUE(ShowJson("signed.exe").at("files").at(0).at("signed").get<bool>());
    EXPECT_EQ(StringsOf("signed.exe").at("CompanyName"), "Acme Corp");
    Copy("signed.exe", "quiet.exe");
    const TProcessResult quiet = Run({"set", "-q", "--signature=keep", "-s", "CompanyName=Acme Corp", "quiet.exe"});
    EXPECT_EQ(quiet.ExitCode, 0);
    EXPECT_EQ(quiet.Out + quiet.Err, "");
}

// Each refusal names the file and the reason on one line, exits 1 and leaves
// the file byte for byte as it was, with no backup beside it.
TEST_F(SignatureRun, ASignatureThePolicyMayNotInvalidateLeavesTheFileUntouched) {
    const struct {
        std::string fixture;
        std::function<void(std::string&)> damage;
        std::vector<std::string> policy;
        std::string message;
    } cases[] = {
        {"signed.exe", nullptr, {}, kSigned},
        {"dotnet/strongname.exe", nullptr, {}, kStrongNameRefused},
        {"dotnet/strongname.exe", nullptr, {"--signature=strip"}, kStrongNameNotStripped},
        {"x64/forceint64.exe", nullptr, {}, kForcedIntegrity},
        {"x64/forceint64.exe", nullptr, {"--signature=keep"}, kForcedIntegrity},
        // A CLR directory that points past every section is no header to read.
        {"dotnet/strongname.exe", [](std::string& b) { MoveClrHeader(b, 0x9000); }, {"--signature=keep"},
         "The CLR header (RVA 0x9000, 72 bytes) lies outside every section"},
        // One whose Flags lie past the file data of its section.
        {"dotnet/strongname.exe", [](std::string& b) { MoveClrHeader(b, 0x2000 + 1268 - 8); }, {"--signature=keep"},
         "The CLR header's Flags lies outside the file data of section .text (offset 1276, length 4, size 1268)"},
    };
    for (const auto& c : cases) {
        const std::string name = "target.exe";
        Copy(c.fixture, name);
        std::string before = Bytes(name);
        if (c.damage) {
            c.damage(before);
            Write(name, before);
        }
        std::vector<std::string> args{"set", "-s", "CompanyName=Acme Corp"};
        args.insert(args.end(), c.policy.begin(), c.policy.end());
        args.push_back(name);
        SCOPED_TRACE(c.fixture + (c.policy.empty() ? "" : " " + c.policy[0]));
        const TProcessResult r = Run(args);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Out, "");
        EXPECT_EQ(r.Err, "verstamp: " + name + ": " + c.message + "\n");
        EXPECT_TRUE(Bytes(name) == before) << "the refused file was changed";
        EXPECT_FALSE(Exists("target.~exe"));
    }
}

// A signature is only in the way of a file that would change: --check and
// --dry-run report the change and refuse nothing, and a set that changes
// nothing leaves the file alone whatever it is signed with.
TEST_F(SignatureRun, OnlyAFileThatWouldChangeIsRefused) {
    for (const std::string fixture : {"dotnet/strongname.exe", "x64/forceint64.exe"}) {
        SCOPED_TRACE(fixture);
        Copy(fixture, "target.exe");
        const std::string before = Bytes("target.exe");
        const std::string company = StringsOf("target.exe").at("CompanyName");

        const TProcessResult check = Run({"set", "--check", "-s", "CompanyName=Acme Corp", "target.exe"});
        EXPECT_EQ(check.ExitCode, 3);
        EXPECT_EQ(check.Err, "verstamp: target.exe: would change (1 difference)\n");
        const TProcessResult dry = Run({"set", "--dry-run", "-s", "CompanyName=Acme Corp", "target.exe"});
        EXPECT_EQ(dry.ExitCode, 0);
        EXPECT_NE(dry.Out.find("CompanyName: \"" + company + "\" -> \"Acme Corp\""), std::string::npos) << dry.Out;
        EXPECT_EQ(dry.Err, "");
        const TProcessResult same = Run({"set", "-s", "CompanyName=" + company, "target.exe"});
        EXPECT_EQ(same.ExitCode, 0);
        EXPECT_EQ(same.Out + same.Err, "");

        EXPECT_TRUE(Bytes("target.exe") == before) << "the file was changed";
        EXPECT_FALSE(Exists("target.~exe"));
    }
}

TEST_F(SignatureRun, KeepStampsAStrongNamedAssemblyAndWarnsThatItsSignatureIsNoLongerValid) {
    const std::string original = Bytes(Copy("dotnet/strongname.exe", "strongname.exe"));
    const TProcessResult r = Run({"set", "--signature=keep", "-s", "CompanyName=Acme Corp", "strongname.exe"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "verstamp: strongname.exe: " + kStrongNameWarning + "\n");
    EXPECT_EQ(StringsOf("strongname.exe").at("CompanyName"), "Acme Corp");
    EXPECT_TRUE(Bytes("strongname.~exe") == original) << "the backup differs from the original";
    Copy("dotnet/strongname.exe", "quiet.exe");
    const TProcessResult quiet = Run({"set", "-q", "--signature=keep", "-s", "CompanyName=Acme Corp", "quiet.exe"});
    EXPECT_EQ(quiet.ExitCode, 0);
    EXPECT_EQ(quiet.Out + quiet.Err, "");

    if (!StrongNameToolAvailable())
        GTEST_SKIP() << "sn (mono-devel) is not installed: the strong names are not checked";
    EXPECT_TRUE(StrongNameHolds(fDir, "strongname.~exe"));
    EXPECT_FALSE(StrongNameHolds(fDir, "strongname.exe")) << "sn still accepts the stamped assembly";
    // Renewed with the key, the stamped assembly is signed again and still runs.
    const std::string key = std::string(STAMPWRIGHT_FIXTURES_DIR) + "/dotnet/strongname.snk";
    const TProcessResult renew =
        RunProcess({"/bin/sh", "-c", "sn -q -R strongname.exe \"$0\" 2>&1", key}, fDir.string());
    ASSERT_EQ(renew.ExitCode, 0) << renew.Out;
    EXPECT_TRUE(StrongNameHolds(fDir, "strongname.exe"));
    EXPECT_EQ(RunProcess({"/bin/sh", "-c", "mono strongname.exe"}, fDir.string()).Out, "strongname running\n");
}

// Stripped of its signature, an image that loads only with a valid one is
// stamped, its flag kept for the signature the user makes next.
TEST_F(SignatureRun, StripLetsAnImageThatForcesIntegrityBeStamped) {
    const std::string original = Bytes(Copy("x64/forceint64.exe", "forceint64.exe"));
    const TProcessResult r = Run({"set", "--signature=strip", "-s", "CompanyName=Acme Corp", "forceint64.exe"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out + r.Err, "");
    EXPECT_FALSE(ShowJson("forceint64.exe").at("files").at(0).at("signed").get<bool>());
    EXPECT_EQ(StringsOf("forceint64.exe").at("CompanyName"), "Acme Corp");
    EXPECT_TRUE(Bytes("forceint64.~exe") == original) << "the backup differs from the original";
    if (!PefileAvailable()) GTEST_SKIP() << "/usr/bin/python3 cannot import pefile: the headers are not checked";
    const TImageDump dump((fDir / "forceint64.exe").string());
    EXPECT_EQ(dump.Get("optional_header.DllCharacteristics"), std::to_string(0x01E0));
    EXPECT_EQ(dump.Get("data_directories.4.size"), "0");
    EXPECT_TRUE(dump.ChecksumMatches());
}

}  // namespace
}  // namespace sw::test
