// Digests of runs of bytes, block by block, and the PE checksum summed piece
// by piece: the arithmetic of the one pass over a written image.
#include "pe/check/written_image.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace sw {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;

std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t Mix(std::uint64_t accumulator, std::uint64_t word) {
    return std::rotl(accumulator ^ (word * kPrime2), 31) * kPrime1;
}

}  // namespace

namespace check {

// The digest of one block that starts at blockStart in its run of bytes, the
// skipped fields' bytes (sorted offsets in the run) taken as zero.
std::uint64_t BlockDigest(const std::uint8_t* block, std::uint64_t blockStart, std::size_t n,
                          const std::vector<std::uint64_t>& skipped) {
    auto field =
        std::lower_bound(skipped.begin(), skipped.end(), blockStart < kFieldSize ? 0 : blockStart - kFieldSize + 1);
    if (field == skipped.end() || *field >= blockStart + n) return DigestOf(block, n);
    std::array<std::uint8_t, TBlockDigests::kBlockSize> copy;
    std::memcpy(copy.data(), block, n);
    for (; field != skipped.end() && *field < blockStart + n; ++field) {
        const std::uint64_t from = std::max(*field, blockStart);
        const std::uint64_t to = std::min(*field + kFieldSize, blockStart + n);
        std::fill(copy.begin() + static_cast<std::ptrdiff_t>(from - blockStart),
                  copy.begin() + static_cast<std::ptrdiff_t>(to - blockStart), std::uint8_t{0});
    }
    return DigestOf(copy.data(), n);
}

void TImageChecksum::Add(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i + 8 <= n) {
        // Two 32-bit lanes of 16-bit words; flushed before they can carry.
        std::uint64_t lanes = 0;
        const std::size_t stop = i + std::min<std::size_t>((n - i) / 8, 16384) * 8;
        for (; i < stop; i += 8) {
            const std::uint64_t w = Load64(p + i);
            lanes += (w & 0x0000FFFF0000FFFFull) + ((w >> 16) & 0x0000FFFF0000FFFFull);
        }
        fSum += (lanes & 0xFFFFFFFFu) + (lanes >> 32);
    }
    for (; i + 1 < n; i += 2) fSum += static_cast<std::uint64_t>(p[i] | (p[i + 1] << 8));
    if (i < n) fSum += p[i];  // an odd last byte: a word whose high byte is zero
    fLength += n;
}

std::uint32_t TImageChecksum::Value(std::uint64_t fieldOffset, const std::uint8_t* field) const {
    std::uint64_t sum = fSum;
    for (std::uint64_t k = 0; k < kFieldSize; ++k)
        sum -= ((fieldOffset + k) % 2 == 0) ? std::uint64_t{field[k]} : std::uint64_t{field[k]} << 8;
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + fLength);
}

}  // namespace check

std::uint64_t DigestOf(const std::uint8_t* data, std::size_t size) {
    // Per lane of 64-bit words, a running sum and a sum of the running sums
    // (which depends on where each word stands); mixed once at the end.
    std::uint64_t sums[4] = {0, 0, 0, 0};
    std::uint64_t weighted[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            sums[lane] += Load64(data + i + 8 * lane);
            weighted[lane] += sums[lane];
        }
    }
    std::uint64_t h = kPrime3 * (size + 1);
    for (; i < size; ++i) h = Mix(h, std::uint64_t{data[i]} + 1);
    for (std::size_t lane = 0; lane < 4; ++lane) h = Mix(Mix(h, sums[lane]), weighted[lane]);
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
}

void TBlockDigests::Append(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size; at += kBlockSize)
        fBlocks.push_back(DigestOf(data + at, std::min(kBlockSize, size - at)));
    fSize += size;
}

TBlockDigests::TBlockDigests(const std::uint8_t* data, std::size_t size,
                             const std::vector<std::uint64_t>& skippedFields)
    : fSize(size) {
    fBlocks.reserve((size + kBlockSize - 1) / kBlockSize);
    for (std::uint64_t start = 0; start < size; start += kBlockSize)
        fBlocks.push_back(check::BlockDigest(
            data + start, start, static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, size - start)),
            skippedFields));
}

}  // namespace sw
