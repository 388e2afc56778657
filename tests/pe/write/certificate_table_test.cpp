// Removing the certificate table of the signed fixture, and the images whose
// table cannot be removed without moving other bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "pe/write/certificate_table.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/pe_checksum.h"

namespace sw {
namespace {

std::vector<std::uint8_t> Fixture(const char* name) {
    std::ifstream in(std::string(STAMPWRIGHT_FIXTURES_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CertificateTable, RemovingItClearsTheEntryCutsTheFileAndRecomputesTheChecksum) {
    const std::vector<std::uint8_t> signedImage = Fixture("signed.exe");
    const auto table = FindCertificateTable(signedImage);
    ASSERT_TRUE(table.has_value());
    // The fixture's table ends exactly at the end of the file, which lets removal be a plain cut.
    EXPECT_EQ(std::uint64_t{table->Offset} + table->Size, signedImage.size());

    const std::vector<std::uint8_t> out = RemoveCertificateTable(signedImage);
    // The file is cut at the table's offset.
    ASSERT_EQ(out.size(), table->Offset);
    EXPECT_FALSE(FindCertificateTable(out).has_value());
    const TImageHeaderPlaces places = LocateImageHeaders(out);
    // Both 32-bit fields of the entry, offset and size, come out zero.
    ASSERT_TRUE(places.CertificateEntryOffset.has_value());
    EXPECT_EQ(GetU32(out.data() + *places.CertificateEntryOffset), 0u);
    EXPECT_EQ(GetU32(out.data() + *places.CertificateEntryOffset + 4), 0u);
    std::uint32_t stored = 0, computed = 0;
    // The stored checksum matches one recomputed over the cut file, and it differs from the
    // original because the bytes changed.
    ASSERT_TRUE(CheckSumMappedFile(out.data(), out.size(), stored, computed));
    EXPECT_EQ(stored, computed);
    EXPECT_NE(stored, GetU32(signedImage.data() + places.CheckSumOffset));
    // Every other byte before the table is as it was.
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Only the 8 entry bytes and the 4 checksum bytes may differ.
        const bool changed = (i >= *places.CertificateEntryOffset && i < *places.CertificateEntryOffset + 8) ||
                             (i >= places.CheckSumOffset && i < places.CheckSumOffset + 4);
        if (!changed) {
            ASSERT_EQ(out[i], signedImage[i]) << "offset " << i;
        }
    }

    // Zero padding after the table goes with it.
    std::vector<std::uint8_t> padded = signedImage;
    // Eight zero bytes after the table are cut too, giving the same output as the unpadded file.
    padded.resize(padded.size() + 8, 0);
    EXPECT_EQ(RemoveCertificateTable(padded), out);
}

TEST(CertificateTable, ImagesWithoutATableComeBackUnchanged) {
    const std::vector<std::uint8_t> hello = Fixture("hello.exe");
    EXPECT_FALSE(FindCertificateTable(hello).has_value());
    // No table means no cut and no checksum change.
    EXPECT_EQ(RemoveCertificateTable(hello), hello);
}

TEST(CertificateTable, RefusesTablesThatCannotBeCutOffTheEnd) {
    const std::vector<std::uint8_t> signedImage = Fixture("signed.exe");
    const auto table = FindCertificateTable(signedImage);
    ASSERT_TRUE(table.has_value());

    std::vector<std::uint8_t> followed = signedImage;
    // A byte after the table, which a cut would lose.
    followed.push_back(0x41);
    EXPECT_THROW(RemoveCertificateTable(followed), EPEException);

    // One byte short, so the table runs past the end of the file.
    std::vector<std::uint8_t> cut(signedImage.begin(), signedImage.end() - 1);
    EXPECT_THROW(RemoveCertificateTable(cut), EPEException);

    // A table said to start inside the headers.
    std::vector<std::uint8_t> inHeaders = signedImage;
    const TImageHeaderPlaces places = LocateImageHeaders(inHeaders);
    // Offset 0x40 with the rest of the file as its size puts the table's start inside the headers,
    // which a cut would destroy.
    PutU32(inHeaders.data() + *places.CertificateEntryOffset, 0x40);
    PutU32(inHeaders.data() + *places.CertificateEntryOffset + 4,
           static_cast<std::uint32_t>(inHeaders.size() - 0x40));
    EXPECT_THROW(RemoveCertificateTable(inHeaders), EPEException);
}

TEST(CertificateTable, HeadersOfOtherFilesAreRefusedAndPe32PlusIsRecognised) {
    // Neither two bytes nor 64 zero bytes form DOS and PE headers.
    EXPECT_THROW(LocateImageHeaders(std::vector<std::uint8_t>{'M', 'Z'}), EPEException);
    EXPECT_THROW(LocateImageHeaders(std::vector<std::uint8_t>(64, 0)), EPEException);
    std::vector<std::uint8_t> image = Fixture("hello.exe");
    const TImageHeaderPlaces places = LocateImageHeaders(image);
    // 0x010B is the PE32 optional header magic.
    EXPECT_EQ(places.Magic, 0x010B);
    // CheckSum lies 64 bytes into the optional header in both PE32 and PE32+, so this writes the
    // Magic field alone, and the locator reports the new value.
    PutU16(image.data() + places.CheckSumOffset - 64, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_EQ(LocateImageHeaders(image).Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
}

}  // namespace
}  // namespace sw
