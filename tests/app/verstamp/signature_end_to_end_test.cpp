// Stamping the signed fixture: refused by default, the certificate table
// removed on request (and then no signature is found by the signing tool
// and the checksum is what the independent reader computes), or kept with a
// warning.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/verstamp/image_open.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"
#include "tests/app/image_dump.h"
#include "tests/app/verstamp/verstamp_run.h"

namespace sw::test {
namespace {

using SignatureRun = VerstampRun;

bool SigningToolAvailable() { return std::system("command -v osslsigncode >/dev/null 2>&1") == 0; }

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

}  // namespace
}  // namespace sw::test
