/*
 * Runs the Python reader on an image and flattens its output into a sorted map of dotted keys.
 * Accessors build keys such as "versions.N.…" and read them through Get, so an absent entry shows
 * up as "<missing>" instead of throwing. Whether pefile can be imported is probed only once per
 * process.
 */
#include "image_dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "run_process.h"

namespace sw::test {
namespace {

const char* const kPython = "/usr/bin/python3";

}  // namespace

bool PefileAvailable() {
    // The static local makes the probe process run on the first call only; every later call reuses
    // that result.
    static const bool available = RunProcess({kPython, "-c", "import pefile"}, ".").ExitCode == 0;
    return available;
}

TImageDump::TImageDump(const std::string& Path) {
    const TProcessResult r = RunProcess(
        {kPython, STAMPWRIGHT_APP_TEST_DIR "/flatten_dump.py", STAMPWRIGHT_FIXTURES_DIR "/dump.py", Path}, ".");
    if (r.ExitCode != 0) {
        // ADD_FAILURE records a non-fatal failure. The constructor then returns with fValues
        // empty, so every later Get returns "<missing>".
        ADD_FAILURE() << "the reader cannot parse " << Path << ": " << r.Err;
        return;
    }
    std::istringstream lines(r.Out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        // The line is split at its first '=', so a value may itself contain '='. Lines with no '='
        // are skipped, and a repeated key keeps its last value.
        if (eq != std::string::npos) fValues[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

std::string TImageDump::Get(const std::string& Key) const {
    const auto it = fValues.find(Key);
    return it == fValues.end() ? "<missing>" : it->second;
}

std::string TImageDump::Version(int n, const char* which) const {
    const std::string base = "versions." + std::to_string(n) + "." + which + ".";
    return Get(base + "0") + "." + Get(base + "1") + "." + Get(base + "2") + "." + Get(base + "3");
}

std::string TImageDump::FileVersion(int n) const { return Version(n, "file_version"); }
std::string TImageDump::ProductVersion(int n) const { return Version(n, "product_version"); }

std::map<std::string, std::string> TImageDump::Strings(int n) const {
    const std::string prefix = "versions." + std::to_string(n) + ".string_tables.0.entries.";
    std::map<std::string, std::string> strings;
    // Because the map is sorted, the keys that share prefix form one contiguous run starting at
    // lower_bound. For example, "versions.0.string_tables.0.entries.CompanyName" yields the key
    // "CompanyName".
    for (auto it = fValues.lower_bound(prefix); it != fValues.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        strings[it->first.substr(prefix.size())] = it->second;
    }
    return strings;
}

std::string TImageDump::TableKey(int n) const {
    return Get("versions." + std::to_string(n) + ".string_tables.0.key");
}

std::string TImageDump::TranslationKey(int n) const {
    const std::string base = "versions." + std::to_string(n) + ".translations.0.";
    if (!Has(base + "0")) return "<missing>";
    char key[9];
    // Nine chars hold the 8 hex digits plus the terminator, and each part is masked to 16 bits.
    // For example, 1033 and 1200 give "040904B0".
    std::snprintf(key, sizeof key, "%04X%04X", std::stoi(Get(base + "0")) & 0xFFFF,
                  std::stoi(Get(base + "1")) & 0xFFFF);
    return key;
}

int TImageDump::VersionCount() const {
    int n = 0;
    while (Has("versions." + std::to_string(n) + ".name")) ++n;
    return n;
}

std::map<std::string, std::string> TImageDump::ResourceHashes() const {
    std::map<std::string, std::string> hashes;
    for (int n = 0; Has("resources." + std::to_string(n) + ".sha256"); ++n) {
        const std::string base = "resources." + std::to_string(n) + ".";
        // A name of digits is quoted, so that it differs from the number.
        const auto text = [&](const std::string& part) {
            const std::string value = Get(base + part);
            const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            // For example, a name "1" flagged _is_name becomes "\"1\"", while the numeric type
            // "16" stays 16, giving the key 16/"1"/1033.
            return digits && Get(base + part + "_is_name") == "true" ? "\"" + value + "\"" : value;
        };
        hashes[text("type") + "/" + text("name") + "/" + Get(base + "lang")] = Get(base + "sha256");
    }
    return hashes;
}

bool TImageDump::ResourceTablesSorted() const { return Get("resource_tables_sorted") == "true"; }

bool TImageDump::ChecksumMatches() const {
    // Has is checked first because a missing computed value would otherwise compare "<missing>"
    // equal to a missing CheckSum.
    return Has("optional_header.CheckSum") &&
           Get("optional_header.CheckSum") == Get("optional_header.computed_checksum");
}

}  // namespace sw::test
