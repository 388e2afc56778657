#include "pe/write/certificate_table.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "pe/model/pe_format.h"
#include "pe/model/pe_module.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "platform/exceptions.h"
#include "platform/numbers.h"
#include "platform/pe_checksum.h"
#include "platform/stream.h"

namespace sw {

namespace {

// How much of a file's start is read for its headers first; the load then
// reads the file again.
constexpr std::uint64_t kHeadPiece = 4096;

// The first length bytes of the file (all of it when it is shorter).
std::vector<std::uint8_t> ReadStart(TFileStream& file, std::uint64_t length) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(length, file.Size())));
    file.SetPosition(0);
    if (!bytes.empty()) file.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

// The start of a file that holds its headers, and the certificate table
// they name.
struct TFileHeaders {
    std::vector<std::uint8_t> bytes;
    std::optional<TCertificateTable> table;
};

// The headers lie at the start of the file: the whole of it is read only
// when they do not lie in its first page (or are no image's headers, which
// the whole file then shows).
TFileHeaders ReadFileHeaders(TFileStream& file) {
    TFileHeaders headers{ReadStart(file, kHeadPiece), std::nullopt};
    try {
        headers.table = FindCertificateTable(headers.bytes);
    } catch (const EPEException&) {
        if (headers.bytes.size() == file.Size()) throw;
        headers.bytes = ReadStart(file, file.Size());
        headers.table = FindCertificateTable(headers.bytes);
    }
    return headers;
}

}  // namespace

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

// ---- the model's load with or without the table ----

std::optional<TCertificateTable> TPEModule::LoadImageFile(const std::u16string& name, TCertificateTableUse use) {
    {
        TFileStream file(name, FileMode::OpenRead);
        const TFileStamp stamp = file.Stamp();
        TFileHeaders headers = ReadFileHeaders(file);
        if (use == TCertificateTableUse::Remove && headers.table) {
            if (headers.bytes.size() != file.Size()) headers.bytes = ReadStart(file, file.Size());
            TMemoryStream stream(RemoveCertificateTable(headers.bytes));
            LoadFromStream(stream);
            TakeSourceFile(name, stamp);
            return headers.table;
        }
    }
    LoadFromFile(name);
    return CertificateTable();
}

}  // namespace sw
