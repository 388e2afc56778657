// The PE image checksum: the 16-bit one's-complement sum of the image read as
// little-endian 16-bit words, with the four bytes of the optional header's
// CheckSum field counted as zero, folded to 16 bits, plus the image length in
// bytes. An odd last byte counts as a word whose high byte is zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sw {

// Accumulates the checksum over an image handed over in consecutive pieces of
// any size, so that a large image never has to be held whole.
class TPEChecksum {
public:
    // checkSumOffset: file offset of the 4-byte CheckSum field (the image's
    // e_lfanew + 24 + 64).
    explicit TPEChecksum(std::uint64_t checkSumOffset) : fFieldOffset(checkSumOffset) {}

    // Adds the next count bytes of the image.
    void Update(const std::uint8_t* data, std::size_t count);
    // Bytes added so far.
    std::uint64_t Length() const { return fLength; }
    // The checksum of the bytes added so far.
    std::uint32_t Value() const;

private:
    void AddWords(const std::uint8_t* data, std::size_t count, std::uint64_t position);

    std::uint64_t fFieldOffset;
    std::uint64_t fLength = 0;
    std::uint64_t fSum = 0;
};

// The checksum of a whole image held in memory.
std::uint32_t ComputePEChecksum(const std::uint8_t* data, std::size_t size, std::uint64_t checkSumOffset);

// Finds the CheckSum field through the DOS header (e_lfanew at offset 0x3C)
// and the PE signature, then gives the value stored there (headerSum) and the
// checksum computed over the image (checkSum). False, with both results left
// unchanged, when the bytes are not long enough to hold an "MZ" header, the
// "PE\0\0" signature and the field.
bool CheckSumMappedFile(const std::uint8_t* base, std::size_t length, std::uint32_t& headerSum,
                        std::uint32_t& checkSum);

}  // namespace sw
