/*
 * Turns the raw fields of the fixed file information into the names `show` prints, falling back to
 * HexText32 for any value without a name. Flags are named bit by bit, the named ones first in
 * table order and then any bit left over in hexadecimal. The OS value is split into a high and a
 * low half that are looked up separately and joined with "-".
 */
#include "app/verstamp/fixed_info_names.h"

#include <cstdio>
#include <utility>

#include "versioninfo/file_flags.h"

namespace sw {
namespace {

// The order of this table is the order in which FileFlagNames prints the names, whatever the order
// of the bits themselves.
constexpr std::pair<TFileFlags, const char*> kFlagNames[] = {
    {ffDebug, "debug"},           {ffPreRelease, "prerelease"},     {ffPatched, "patched"},
    {ffPrivateBuild, "privatebuild"}, {ffInfoInferred, "infoinferred"}, {ffSpecialBuild, "specialbuild"},
};

// The high word of dwFileOS names the base system, the low word the
// windowing layer on top of it.
const char* BaseOSName(std::uint32_t Value) {
    switch (Value) {
        case 0x0001: return "dos";
        case 0x0002: return "os216";
        case 0x0003: return "os232";
        case 0x0004: return "nt";
        case 0x0005: return "wince";
        default: return nullptr;
    }
}

const char* WindowingName(std::uint32_t Value) {
    switch (Value) {
        case 0x0001: return "windows16";
        case 0x0002: return "pm16";
        case 0x0003: return "pm32";
        case 0x0004: return "windows32";
        default: return nullptr;
    }
}

}  // namespace

std::string HexText32(std::uint32_t Value) {
    char text[16];
    // "%08X" pads to eight upper-case digits, so 64 gives "0x00000040"; sixteen bytes hold the ten
    // characters and the terminator.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(Value));
    return text;
}

std::vector<std::string> FileFlagNames(std::uint32_t Flags) {
    std::vector<std::string> names;
    for (const auto& [flag, name] : kFlagNames) {
        if ((Flags & FileFlagBit(flag)) != 0) {
            names.emplace_back(name);
            // Clearing each named bit leaves only the unnamed bits for the hexadecimal loop below,
            // so no bit is printed twice.
            Flags &= ~FileFlagBit(flag);
        }
    }
    // The bit is shifted out to zero after bit 31, which ends the loop after 32 steps; leftover
    // bits come out lowest first.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((Flags & bit) != 0) names.push_back(HexText32(bit));
    }
    return names;
}

std::string FileOSName(std::uint32_t OS) {
    if (OS == 0) return "unknown";
    const std::uint32_t high = OS >> 16;
    const std::uint32_t low = OS & 0xFFFF;
    const char* base = BaseOSName(high);
    const char* windowing = WindowingName(low);
    // If either half is non-zero and has no name, the whole value is shown in hexadecimal:
    // 0x00040004 gives "nt-windows32", 0x00040009 gives "0x00040009".
    if ((high != 0 && base == nullptr) || (low != 0 && windowing == nullptr)) return HexText32(OS);
    if (high == 0) return windowing;
    if (low == 0) return base;
    return std::string(base) + "-" + windowing;
}

std::string FileTypeName(std::uint32_t Type) {
    switch (Type) {
        case 0: return "unknown";
        case 1: return "app";
        case 2: return "dll";
        case 3: return "driver";
        case 4: return "font";
        case 5: return "vxd";
        case 7: return "static-library";
        default: return HexText32(Type);
    }
}

}  // namespace sw
