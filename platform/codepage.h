// 8-bit code pages: conversion between UTF-16 and an 8-bit (or double-byte)
// Windows code page, the process's ANSI code page, and the default ANSI code
// page of a language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sw {

// Code page 0 stands for the system's ANSI code page.
inline constexpr std::int32_t CP_ACP = 0;

// The process's ANSI code page: the system's on Windows, always 1252 elsewhere.
std::int32_t GetACP();

// UTF-16 to 8-bit text in a code page. A character the code page cannot hold
// becomes the replacement byte '?'. Unknown code pages are treated as the ANSI
// code page.
std::string WideToAnsi(std::u16string_view text, std::int32_t codePage = CP_ACP);

// 8-bit text in a code page to UTF-16. A byte sequence the code page does not
// define becomes U+FFFD.
std::u16string AnsiToWide(std::string_view text, std::int32_t codePage = CP_ACP);

// The default ANSI code page of a Windows language identifier, or nothing when
// the language is unknown (or 0).
std::optional<std::int32_t> LocaleDefaultAnsiCodePage(std::uint32_t languageId);

}  // namespace sw
