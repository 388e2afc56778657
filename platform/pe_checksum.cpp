#include "platform/pe_checksum.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sw {

namespace {

constexpr std::uint64_t kFieldSize = 4;
// Words summed into one 64-bit total before it is folded: each adds less than
// 2^33, so 2^30 of them cannot carry out of 64 bits.
constexpr std::size_t kWordsPerFold = std::size_t{1} << 30;

std::uint16_t LoadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t LoadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t LoadU64(const std::uint8_t* p) {
    std::uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        v = LoadU32(p) | (static_cast<std::uint64_t>(LoadU32(p + 4)) << 32);
    }
    return v;
}

}  // namespace

// Adds count bytes that start at image offset position. A byte at an even
// offset is the low half of its word, one at an odd offset the high half, so
// pieces may start and end anywhere.
void TPEChecksum::AddWords(const std::uint8_t* data, std::size_t count, std::uint64_t position) {
    std::size_t i = 0;
    if (count > 0 && (position & 1) != 0) {
        fSum += static_cast<std::uint64_t>(data[0]) << 8;
        i = 1;
    }
    // From an even offset on, a little-endian 64-bit value holds four words.
    // As 2^16 leaves a remainder of 1 modulo 0xFFFF, so does 2^32: the sum of
    // its two 32-bit halves leaves the same remainder as the sum of its four
    // words, and it is 0 only when they are all 0; the folded sum keeps no
    // more than that. The halves are summed in 64 bits, folded to 33 bits
    // before they could carry out.
    std::uint64_t sum = 0;
    while (count - i >= 8) {
        const std::size_t stop = i + std::min((count - i) / 8, kWordsPerFold) * 8;
        std::uint64_t halves = 0;
        for (; i < stop; i += 8) {
            const std::uint64_t v = LoadU64(data + i);
            halves += (v & 0xFFFFFFFFu) + (v >> 32);
        }
        sum += (halves & 0xFFFFFFFFu) + (halves >> 32);
    }
    for (; i + 1 < count; i += 2) sum += LoadU16(data + i);
    if (i < count) sum += data[i];
    fSum += sum;
}

void TPEChecksum::Update(const std::uint8_t* data, std::size_t count) {
    const std::uint64_t start = fLength;
    const std::uint64_t end = start + count;
    const std::uint64_t fieldEnd = fFieldOffset + kFieldSize;
    // The piece before the field, then the piece after it; the field's own
    // bytes count as zero.
    const std::uint64_t beforeEnd = std::min(end, std::max(start, fFieldOffset));
    AddWords(data, static_cast<std::size_t>(beforeEnd - start), start);
    const std::uint64_t afterStart = std::max(start, std::min(end, fieldEnd));
    AddWords(data + (afterStart - start), static_cast<std::size_t>(end - afterStart), afterStart);
    fLength = end;
}

std::uint32_t TPEChecksum::Value() const {
    std::uint64_t sum = fSum;
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + fLength);
}

std::uint32_t ComputePEChecksum(const std::uint8_t* data, std::size_t size, std::uint64_t checkSumOffset) {
    TPEChecksum sum(checkSumOffset);
    sum.Update(data, size);
    return sum.Value();
}

bool CheckSumMappedFile(const std::uint8_t* base, std::size_t length, std::uint32_t& headerSum,
                        std::uint32_t& checkSum) {
    constexpr std::uint64_t kLfanewOffset = 0x3C;
    constexpr std::uint64_t kFieldInHeaders = 4 + 20 + 64;  // signature, COFF header, optional header up to CheckSum
    if (base == nullptr || length < kLfanewOffset + 4 || LoadU16(base) != 0x5A4D) return false;
    const std::uint64_t lfanew = LoadU32(base + kLfanewOffset);
    const std::uint64_t field = lfanew + kFieldInHeaders;
    if (field + kFieldSize > length || LoadU32(base + lfanew) != 0x00004550) return false;
    headerSum = LoadU32(base + field);
    checkSum = ComputePEChecksum(base, length, field);
    return true;
}

}  // namespace sw
