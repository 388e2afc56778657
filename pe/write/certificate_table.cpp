#include "pe/write/certificate_table.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "pe/model/pe_format.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "platform/exceptions.h"
#include "platform/numbers.h"
#include "platform/pe_checksum.h"

namespace sw {

TImageHeaderPlaces LocateImageHeaders(std::span<const std::uint8_t> image) {
    const TByteReader r(image);
    // The signature first, so that a short file that is no image is named as such.
    if (r.U16(offsetof(IMAGE_DOS_HEADER, e_magic), "DOS header") != IMAGE_DOS_SIGNATURE)
        throw EPEException("The file is not a PE image (no MZ header)");
    const std::uint64_t lfanew = r.U32(offsetof(IMAGE_DOS_HEADER, _lfanew), "DOS header");
    if (r.U32(lfanew, "PE signature") != IMAGE_NT_SIGNATURE)
        throw EPEException("The file is not a PE image (no PE signature)");
    const auto fileHeader = r.Read<IMAGE_FILE_HEADER>(lfanew + kPESignatureSize, "COFF file header");
    const std::uint64_t optional = OptionalHeaderOffset(lfanew);
    const std::uint64_t optionalEnd = optional + fileHeader.SizeOfOptionalHeader;
    TImageHeaderPlaces places;
    places.Magic = r.U16(optional, "optional header");
    const TOptionalHeaderFormat* format = OptionalHeaderFormatOf(places.Magic);
    if (format == nullptr) throw EPEException("The file is not a PE image (unknown optional header magic)");
    places.CheckSumOffset = optional + kCheckSumOffset;
    r.Require(places.CheckSumOffset, 4, "optional header");
    const std::uint64_t countAt = optional + format->numberOfRvaAndSizes;
    const std::uint64_t entryAt = optional + DataDirectoryOffset(*format, IMAGE_DIRECTORY_ENTRY_SECURITY);
    // The entry exists when the header counts it and holds its bytes.
    if (countAt + 4 <= optionalEnd && r.U32(countAt, "optional header") > IMAGE_DIRECTORY_ENTRY_SECURITY &&
        entryAt + kDataDirectorySize <= optionalEnd) {
        r.Require(entryAt, kDataDirectorySize, "data directory");
        places.CertificateEntryOffset = entryAt;
    }
    return places;
}

std::optional<TCertificateTable> FindCertificateTable(std::span<const std::uint8_t> image) {
    const TImageHeaderPlaces places = LocateImageHeaders(image);
    if (!places.CertificateEntryOffset) return std::nullopt;
    const auto entry = TByteReader(image).Read<IMAGE_DATA_DIRECTORY>(*places.CertificateEntryOffset, "data directory");
    // The certificate table's "address" is a file offset, not an RVA.
    if (entry.VirtualAddress == 0 || entry.Size == 0) return std::nullopt;
    return TCertificateTable{entry.VirtualAddress, entry.Size};
}

std::vector<std::uint8_t> RemoveCertificateTable(std::span<const std::uint8_t> image) {
    const TImageHeaderPlaces places = LocateImageHeaders(image);
    const std::optional<TCertificateTable> table = FindCertificateTable(image);
    std::vector<std::uint8_t> out(image.begin(), image.end());
    if (!table) return out;
    const TByteReader r(image);
    if (!r.Contains(table->Offset, table->Size))
        throw EPEException(FormatMessage("The certificate table (file offset %s, %s bytes) lies outside the file",
                                         {HexText(table->Offset), std::to_string(table->Size)}));
    // The headers stay whole: the table must start after the fields changed here.
    if (table->Offset < std::max(*places.CertificateEntryOffset + kDataDirectorySize, places.CheckSumOffset + 4))
        throw EPEException(FormatMessage("The certificate table (file offset %s) lies inside the image headers",
                                         {HexText(table->Offset)}));
    const std::span<const std::uint8_t> after =
        r.Span(std::uint64_t{table->Offset} + table->Size, r.Size() - (std::uint64_t{table->Offset} + table->Size),
               "data after the certificate table");
    if (!std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0; }))
        throw EPEException(FormatMessage(
            "The certificate table (file offset %s, %s bytes) is followed by other data and cannot be removed",
            {HexText(table->Offset), std::to_string(table->Size)}));
    out.resize(table->Offset);
    TByteWriter headers(out, "image without its certificate table");
    headers.U32(*places.CertificateEntryOffset, 0, "The certificate table's data-directory entry");
    headers.U32(*places.CertificateEntryOffset + 4, 0, "The certificate table's data-directory entry");
    headers.U32(places.CheckSumOffset, ComputePEChecksum(out.data(), out.size(), places.CheckSumOffset),
                "The CheckSum field");
    return out;
}

}  // namespace sw
