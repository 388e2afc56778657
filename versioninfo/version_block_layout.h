// Shared facts of the VS_VERSIONINFO block format: alignment, the fixed file
// information and its fields, the keys the reader recognises and the limit
// of the 16-bit length fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/numbers.h"

namespace sw::versionblock {

// Structures start at multiples of 4 from the start of the block.
inline std::size_t Align4(std::size_t pos) { return static_cast<std::size_t>(RoundUpTo(pos, 4)); }

// Every structure starts with wLength, wValueLength, wType, then its key.
inline constexpr std::size_t kHeaderFixedSize = 6;

// Every length field is 16 bits wide.
inline constexpr std::size_t kMaxLength = 0xFFFF;

// The root header as written: the key "VS_VERSION_INFO" and two bytes of
// padding; the fixed file information follows it.
inline constexpr std::size_t kRootHeaderSize = 40;

// VS_FIXEDFILEINFO: 52 bytes, thirteen 32-bit fields.
inline constexpr std::size_t kFixedInfoSize = 52;
inline constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
inline constexpr std::size_t kSignatureOffset = 0;
inline constexpr std::size_t kStrucVersionOffset = 4;
inline constexpr std::size_t kFileVersionMSOffset = 8;
inline constexpr std::size_t kFileVersionLSOffset = 12;
inline constexpr std::size_t kProductVersionMSOffset = 16;
inline constexpr std::size_t kProductVersionLSOffset = 20;
inline constexpr std::size_t kFileFlagsMaskOffset = 24;
inline constexpr std::size_t kFileFlagsOffset = 28;
inline constexpr std::size_t kFileOSOffset = 32;
inline constexpr std::size_t kFileTypeOffset = 36;
inline constexpr std::size_t kFileSubtypeOffset = 40;
inline constexpr std::size_t kFileDateMSOffset = 44;
inline constexpr std::size_t kFileDateLSOffset = 48;

// Values of the fixed file information's FileOS and FileType fields.
inline constexpr std::uint32_t kFileOSWindows32 = 0x00000004;    // VOS__WINDOWS32
inline constexpr std::uint32_t kFileOSNTWindows32 = 0x00040004;  // VOS_NT_WINDOWS32
inline constexpr std::uint32_t kFileTypeApp = 1;                 // VFT_APP
inline constexpr std::uint32_t kFileTypeDll = 2;                 // VFT_DLL
// The FileFlagsMask of a new block: every flag the format defines.
inline constexpr std::uint32_t kFileFlagsMaskAll = 0x3F;

// The code page of a string table whose texts are UTF-16, as this block's
// texts are.
inline constexpr std::uint32_t kUnicodeCodePage = 0x04B0;

inline constexpr char16_t kRootKey[] = u"VS_VERSION_INFO";
inline constexpr char16_t kStringFileInfoKey[] = u"StringFileInfo";
inline constexpr char16_t kVarFileInfoKey[] = u"VarFileInfo";
inline constexpr char16_t kTranslationKey[] = u"Translation";

}  // namespace sw::versionblock
