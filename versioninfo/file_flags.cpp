/*
 * Maps each member of TFileFlags to its dwFileFlags bit, and converts between the set (member n is
 * bit n) and those bits by testing each of the kFileFlagCount members in turn.
 */
#include "versioninfo/file_flags.h"

namespace sw {

std::uint32_t FileFlagBit(TFileFlags AFlag) {
    switch (AFlag) {
        case ffDebug: return 0x01;
        case ffInfoInferred: return 0x10;
        case ffPatched: return 0x04;
        case ffPreRelease: return 0x02;
        case ffPrivateBuild: return 0x08;
        case ffSpecialBuild: return 0x20;
    }
    // Reached only for a value outside the enum, which then maps to no bit.
    return 0;
}

// For example, {ffPatched, ffPreRelease} has set bits 0x0C, and its dwFileFlags bits are 0x04 |
// 0x02, which is 0x06.
std::uint32_t FileFlagsToBits(TVersionFileFlags AFlags) {
    std::uint32_t bits = 0;
    for (int i = 0; i < kFileFlagCount; ++i) {
        const auto m = static_cast<TFileFlags>(i);
        if (AFlags.Contains(m)) bits |= FileFlagBit(m);
    }
    return bits;
}

TVersionFileFlags FileFlagsFromBits(std::uint32_t ABits) {
    TVersionFileFlags flags;
    for (int i = 0; i < kFileFlagCount; ++i) {
        const auto m = static_cast<TFileFlags>(i);
        if ((ABits & FileFlagBit(m)) != 0) flags.Include(m);
    }
    return flags;
}

}  // namespace sw
