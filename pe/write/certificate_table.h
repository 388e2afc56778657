// The certificate table (data directory entry 4, an Authenticode signature)
// in the bytes of a file, before any model is made of them: where the
// headers put it, and the image without it. The model's LoadImageFile
// (pe/model/pe_module.h), defined here too, loads a file through them.
// Every read goes through the bounded reader; a header that does not lie
// inside the bytes fails with EPEException naming the structure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pe/model/pe_format.h"

namespace sw {

// The place of the optional header and of the fields read here.
struct TImageHeaderPlaces {
    std::uint16_t Magic = 0;
    std::uint64_t CheckSumOffset = 0;
    // File offset of data directory entry 4, when the header holds it.
    std::optional<std::uint64_t> CertificateEntryOffset;
};

// Reads the DOS header, the "PE\0\0" signature and the optional header's
// magic (PE32 or PE32+); anything else fails with EPEException.
TImageHeaderPlaces LocateImageHeaders(std::span<const std::uint8_t> image);

// The certificate table as data directory entry 4 names it (a file offset
// and a size); none when the entry is absent or empty.
std::optional<TCertificateTable> FindCertificateTable(std::span<const std::uint8_t> image);

// The image without its certificate table: entry 4 cleared, the table's
// bytes removed from the end of the file, the checksum recomputed. A table
// that does not lie inside the file, or that is followed by bytes other than
// zero padding, cannot be removed without moving other data and is refused
// with EPEException. An image without a table comes back unchanged.
std::vector<std::uint8_t> RemoveCertificateTable(std::span<const std::uint8_t> image);

}  // namespace sw
