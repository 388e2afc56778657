// What `verstamp set` is asked to do, gathered from the command line and
// from a --from document before any file is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sw {

// One string edit: a value to set, or none to delete every entry of Key.
struct TStringEdit {
    std::u16string Key;
    std::optional<std::u16string> Value;
};

// Edits of the string tables a selection picks: every table when Key is
// unset, else the table of that key (language and code page compared as
// numbers).
struct TTableEdits {
    std::optional<std::u16string> Key;
    std::vector<TStringEdit> Strings;
};

// Edits of the version resources a selection picks: every one when
// Language and Name are unset.
struct TResourceEdits {
    std::optional<std::uint16_t> Language;
    std::optional<std::u16string> Name;
    std::optional<std::uint64_t> FileVersion;
    std::optional<std::uint64_t> ProductVersion;
    std::vector<TTableEdits> Tables;
};

enum class TSignaturePolicy { Refuse, Strip, Keep };

struct TSetRequest {
    // Applied in order: the --from document first, then the command line,
    // so that the command line wins.
    std::vector<TResourceEdits> Edits;
    std::optional<std::uint16_t> Language;  // --lang
    bool Create = false;
    std::optional<std::string> Output;
    bool NoBackup = false;
    bool Check = false;
    bool DryRun = false;
    bool Quiet = false;
    TSignaturePolicy Signature = TSignaturePolicy::Refuse;
    std::vector<std::string> Files;
};

}  // namespace sw
