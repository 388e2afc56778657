#include "pe/write/certificate_table.h"

#include <algorithm>
#include <string>

#include "pe/model/pe_types.h"
#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/pe_checksum.h"

namespace sw {
namespace {

constexpr std::uint64_t kLfanewOffset = 0x3C;
constexpr std::uint64_t kFileHeaderSize = sizeof(IMAGE_FILE_HEADER);
constexpr std::uint64_t kSizeOfOptionalHeaderOffset = offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader);
constexpr std::uint64_t kCheckSumOffset = offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum);  // same in PE32+
// Where NumberOfRvaAndSizes and the directories start: PE32+ drops
// BaseOfData and widens ImageBase and the four stack and heap sizes.
constexpr std::uint64_t kRvaCountOffset32 = offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes);
constexpr std::uint64_t kRvaCountOffset64 = kRvaCountOffset32 + 16;

}  // namespace

TImageHeaderPlaces LocateImageHeaders(std::span<const std::uint8_t> image) {
    const TByteReader r(image);
    if (r.U16(0, "DOS header") != IMAGE_DOS_SIGNATURE) throw EPEException("The file is not a PE image (no MZ header)");
    const std::uint64_t pe = r.U32(kLfanewOffset, "DOS header");
    if (r.U32(pe, "PE signature") != IMAGE_NT_SIGNATURE)
        throw EPEException("The file is not a PE image (no PE signature)");
    const std::uint64_t optional = pe + 4 + kFileHeaderSize;
    const std::uint16_t optionalSize = r.U16(pe + 4 + kSizeOfOptionalHeaderOffset, "COFF file header");
    TImageHeaderPlaces places;
    places.Magic = r.U16(optional, "optional header");
    if (places.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC && places.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        throw EPEException("The file is not a PE image (unknown optional header magic)");
    places.CheckSumOffset = optional + kCheckSumOffset;
    r.Require(places.CheckSumOffset, 4, "optional header");
    const std::uint64_t countAt = optional + (places.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? kRvaCountOffset64
                                                                                            : kRvaCountOffset32);
    const std::uint64_t entryAt = countAt + 4 + IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);
    // The entry exists when the header counts it and holds its bytes.
    if (countAt + 4 <= optional + optionalSize && r.U32(countAt, "optional header") > IMAGE_DIRECTORY_ENTRY_SECURITY &&
        entryAt + sizeof(IMAGE_DATA_DIRECTORY) <= optional + optionalSize) {
        r.Require(entryAt, sizeof(IMAGE_DATA_DIRECTORY), "data directory");
        places.CertificateEntryOffset = entryAt;
    }
    return places;
}

std::optional<TCertificateTable> FindCertificateTable(std::span<const std::uint8_t> image) {
    const TImageHeaderPlaces places = LocateImageHeaders(image);
    if (!places.CertificateEntryOffset) return std::nullopt;
    const TByteReader r(image);
    TCertificateTable table{r.U32(*places.CertificateEntryOffset, "data directory"),
                            r.U32(*places.CertificateEntryOffset + 4, "data directory")};
    if (table.Offset == 0 || table.Size == 0) return std::nullopt;
    return table;
}

std::vector<std::uint8_t> RemoveCertificateTable(std::span<const std::uint8_t> image) {
    const TImageHeaderPlaces places = LocateImageHeaders(image);
    const std::optional<TCertificateTable> table = FindCertificateTable(image);
    std::vector<std::uint8_t> out(image.begin(), image.end());
    if (!table) return out;
    const TByteReader r(image);
    if (!r.Contains(table->Offset, table->Size))
        throw EPEException(FormatMessage("The certificate table (file offset %s, %s bytes) lies outside the file",
                                         {std::to_string(table->Offset), std::to_string(table->Size)}));
    // The headers stay whole: the table must start after the fields changed here.
    if (table->Offset < std::max(*places.CertificateEntryOffset + sizeof(IMAGE_DATA_DIRECTORY), places.CheckSumOffset + 4))
        throw EPEException(FormatMessage("The certificate table (file offset %s) lies inside the image headers",
                                         {std::to_string(table->Offset)}));
    const auto end = image.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{table->Offset} + table->Size);
    if (!std::all_of(end, image.end(), [](std::uint8_t b) { return b == 0; }))
        throw EPEException(FormatMessage(
            "The certificate table (file offset %s, %s bytes) is followed by other data and cannot be removed",
            {std::to_string(table->Offset), std::to_string(table->Size)}));
    out.resize(table->Offset);
    PutU32(out.data() + *places.CertificateEntryOffset, 0);
    PutU32(out.data() + *places.CertificateEntryOffset + 4, 0);
    PutU32(out.data() + places.CheckSumOffset, ComputePEChecksum(out.data(), out.size(), places.CheckSumOffset));
    return out;
}

}  // namespace sw
