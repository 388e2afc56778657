// What the independent reader (tests/fixtures/dump.py, built on pefile) sees
// in an image, as flattened "path=value" entries.
#pragma once

#include <map>
#include <string>

namespace sw::test {

// True when /usr/bin/python3 can import pefile.
bool PefileAvailable();

class TImageDump {
public:
    // Reads the image; fails the calling test (ADD_FAILURE) when the reader
    // cannot parse it, leaving the dump empty.
    explicit TImageDump(const std::string& Path);

    bool Has(const std::string& Key) const { return fValues.count(Key) != 0; }
    // The value at Key, or "<missing>".
    std::string Get(const std::string& Key) const;

    // Version resource n (in resource-section order): "a.b.c.d".
    std::string FileVersion(int n) const;
    std::string ProductVersion(int n) const;
    // The entries of string table 0 of version resource n.
    std::map<std::string, std::string> Strings(int n) const;
    // The string table key of version resource n and its first Translation
    // as the key it should match ("040904B0").
    std::string TableKey(int n) const;
    std::string TranslationKey(int n) const;
    int VersionCount() const;
    // Resource identity ("type/name/lang"; a type or name of digits read
    // from a name entry in double quotes) to the SHA-256 of its data.
    std::map<std::string, std::string> ResourceHashes() const;
    // Whether every directory table has name entries first, ascending
    // without regard to case, then ids ascending.
    bool ResourceTablesSorted() const;
    bool ChecksumMatches() const;

private:
    std::string Version(int n, const char* which) const;
    std::map<std::string, std::string> fValues;
};

}  // namespace sw::test
