// Loading the signed fixture into the model with its certificate table kept
// or removed, and a table that cannot be removed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pe/model/pe_module.h"
#include "pe/write/certificate_table.h"
#include "platform/exceptions.h"
#include "platform/numbers.h"
#include "platform/stream.h"
#include "tests/platform/scratch_folder.h"

namespace sw::test {
namespace {

using CertificateLoad = TScratchFolderTest;

// The signed fixture, whose certificate table ends the file, as the table tests check.
const std::string kSigned = std::string(STAMPWRIGHT_FIXTURES_DIR) + "/signed.exe";

std::vector<std::uint8_t> BytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(CertificateLoad, KeepsTheTableOrLoadsTheImageWithoutIt) {
    const std::vector<std::uint8_t> bytes = BytesOf(Read(kSigned));
    const std::optional<TCertificateTable> table = FindCertificateTable(bytes);
    ASSERT_TRUE(table.has_value());

    TPEModule kept;
    // LoadImageFile reports the table it found under either choice; Keep also holds the table in
    // the model.
    EXPECT_EQ(kept.LoadImageFile(U(kSigned), TCertificateTableUse::Keep), table);
    EXPECT_EQ(kept.CertificateTable(), table);

    TPEModule removed;
    EXPECT_EQ(removed.LoadImageFile(U(kSigned), TCertificateTableUse::Remove), table);
    EXPECT_FALSE(removed.CertificateTable().has_value());
    TMemoryStream saved;
    removed.SaveToStream(saved);
    // A model loaded with Remove saves exactly the bytes that RemoveCertificateTable makes from
    // the original file.
    EXPECT_TRUE(saved.Bytes() == RemoveCertificateTable(bytes));
}

TEST_F(CertificateLoad, ATableFollowedByOtherDataIsOnlyKept) {
    // One byte after the table means the table no longer ends the file.
    const std::string followed = Read(kSigned) + "A";
    // Written to the scratch folder because LoadImageFile reads from a path.
    Write(dir / "followed.exe", followed);
    const std::optional<TCertificateTable> table = FindCertificateTable(BytesOf(followed));
    ASSERT_TRUE(table.has_value());

    TPEModule removed;
    try {
        removed.LoadImageFile(U(dir / "followed.exe"), TCertificateTableUse::Remove);
        ADD_FAILURE() << "not refused";
    } catch (const EPEException& e) {
        // The message gives the table's file offset in hex and its size in decimal.
        EXPECT_EQ(e.Message(), "The certificate table (file offset " + HexText(table->Offset) + ", " +
                                   std::to_string(table->Size) + " bytes) is followed by other data and cannot be "
                                   "removed");
    }
    TPEModule kept;
    // Keeping needs no cut, so the same file loads and still reports the table.
    EXPECT_EQ(kept.LoadImageFile(U(dir / "followed.exe"), TCertificateTableUse::Keep), table);
}

}  // namespace
}  // namespace sw::test
