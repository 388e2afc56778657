// Names for the fields of the fixed file information, as `show` prints
// them. Values without a name print as hexadecimal numbers ("0x00000040").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sw {

// One name per set bit: "debug", "prerelease", "patched", "privatebuild",
// "infoinferred", "specialbuild", other bits in hexadecimal.
std::vector<std::string> FileFlagNames(std::uint32_t Flags);
// "nt-windows32", "windows32", "dos-windows16", "unknown", ...
std::string FileOSName(std::uint32_t OS);
// "app", "dll", "driver", "font", "vxd", "static-library", "unknown".
std::string FileTypeName(std::uint32_t Type);
std::string HexText32(std::uint32_t Value);

}  // namespace sw
