// The file flags of a version block: the members of the flag set, the set
// itself (one byte, member n is bit n) and the translation between the set
// and the VS_FF_ bits of dwFileFlags.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace sw {

// Declaration order is the set's bit order; it is not the order of the
// VS_FF_ bits each member stands for (see FileFlagBit).
enum TFileFlags : std::uint8_t {
    ffDebug,
    ffInfoInferred,
    ffPatched,
    ffPreRelease,
    ffPrivateBuild,
    ffSpecialBuild,
};

inline constexpr int kFileFlagCount = 6;

class TVersionFileFlags {
public:
    constexpr TVersionFileFlags() = default;
    constexpr TVersionFileFlags(std::initializer_list<TFileFlags> members) {
        for (TFileFlags m : members) Include(m);
    }

    constexpr bool Contains(TFileFlags m) const { return (fBits & Mask(m)) != 0; }
    constexpr void Include(TFileFlags m) { fBits = static_cast<std::uint8_t>(fBits | Mask(m)); }
    constexpr void Exclude(TFileFlags m) { fBits = static_cast<std::uint8_t>(fBits & ~Mask(m)); }
    constexpr bool Empty() const { return fBits == 0; }
    // The set as one byte, member n in bit n.
    constexpr std::uint8_t Bits() const { return fBits; }

    friend constexpr bool operator==(TVersionFileFlags, TVersionFileFlags) = default;

private:
    static constexpr std::uint8_t Mask(TFileFlags m) { return static_cast<std::uint8_t>(1u << m); }
    std::uint8_t fBits = 0;
};

// The dwFileFlags bit of one member (VS_FF_DEBUG 0x01, VS_FF_INFOINFERRED
// 0x10, VS_FF_PATCHED 0x04, VS_FF_PRERELEASE 0x02, VS_FF_PRIVATEBUILD 0x08,
// VS_FF_SPECIALBUILD 0x20).
std::uint32_t FileFlagBit(TFileFlags AFlag);

// The dwFileFlags bits of a set.
std::uint32_t FileFlagsToBits(TVersionFileFlags AFlags);

// The members whose bits are set; other bits are dropped.
TVersionFileFlags FileFlagsFromBits(std::uint32_t ABits);

}  // namespace sw
