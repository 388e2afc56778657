// The resources of a PE file as an independent reader sees them
// (tests/fixtures/dump.py, built on python3-pefile), and the same view of a
// module's items, in one comparable form: one row per resource, in directory
// order, with type and name as UTF-16LE hex, language, code page, size and the
// SHA-256 of the data.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "resources/resource_module.h"
#include "sha256.h"

namespace sw::test {

inline constexpr const char* kPython = "/usr/bin/python3";

// Why the reader cannot run here, or nothing when it can.
inline std::optional<std::string> IndependentReaderMissing() {
    const std::string command = std::string(kPython) + " -c 'import pefile' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        return std::string("the independent reader needs ") + kPython + " with pefile (Debian: python3-pefile)";
    }
    return std::nullopt;
}

inline std::string Utf16Hex(const std::u16string& text) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (char16_t c : text) {
        for (int shift : {4, 0, 12, 8}) out += digits[(c >> shift) & 0xF];
    }
    return out;
}

// Rows from the reader; nothing when it fails on the file.
inline std::optional<std::vector<std::string>> ReadResourcesIndependently(const std::string& path) {
    static const char* const script =
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import dump\n"
        "for r in dump.describe(sys.argv[2])[\"resources\"]:\n"
        "    print(\" \".join([r[\"type\"].encode(\"utf-16-le\").hex(), r[\"name\"].encode(\"utf-16-le\").hex(),\n"
        "                    str(r[\"lang\"]), str(r[\"codepage\"]), str(r[\"size\"]), r[\"sha256\"]]))\n";
    const std::string command = std::string(kPython) + " -c '" + script + "' '" STAMPWRIGHT_FIXTURES_DIR "' '" +
                                path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    if (pclose(pipe) != 0) {
        std::fprintf(stderr, "independent reader failed on %s:\n%s\n", path.c_str(), output.c_str());
        return std::nullopt;
    }
    std::vector<std::string> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    return rows;
}

inline std::vector<std::string> ResourceRows(const TResourceModule& m) {
    std::vector<std::string> rows;
    for (std::int32_t i = 0; i < m.ResourceCount(); ++i) {
        const TResourceDetails& d = *m.ResourceDetails(i);
        const TMemoryStream& data = d.RawData();
        rows.push_back(Utf16Hex(d.ResourceType()) + " " + Utf16Hex(d.ResourceName()) + " " +
                       std::to_string(d.ResourceLanguage()) + " " + std::to_string(static_cast<std::uint32_t>(d.CodePage())) +
                       " " + std::to_string(data.ByteSize()) + " " + Sha256Hex(data.Memory(), data.ByteSize()));
    }
    return rows;
}

}  // namespace sw::test
