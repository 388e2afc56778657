// Writes resource directory bytes by hand, field by field, at chosen offsets,
// so that a test can lay out a well-formed tree in an unusual way or make it
// malformed in one precise place. Offsets are byte offsets into the buffer;
// the buffer grows (with zero bytes) as needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_reader.h"

namespace sw::test {

class TRawTree {
public:
    explicit TRawTree(std::size_t size = 0) : bytes(size, 0) {}

    // A table header: Characteristics, TimeDateStamp, versions, entry counts.
    TRawTree& Table(std::uint32_t at, std::uint16_t named, std::uint16_t ids, std::uint32_t characteristics = 0,
                    std::uint16_t major = 0, std::uint16_t minor = 0, std::uint32_t timeDateStamp = 0) {
        U32(at, characteristics);
        U32(at + 4, timeDateStamp);
        U16(at + 8, major);
        U16(at + 10, minor);
        U16(at + 12, named);
        U16(at + 14, ids);
        return *this;
    }
    // Entry i of the table at `table`, leading to a table (bit 31 set).
    TRawTree& ToTable(std::uint32_t table, std::uint32_t i, std::uint32_t name, std::uint32_t target) {
        return Entry(table, i, name, 0x80000000u | target);
    }
    // Entry i of the table at `table`, leading to a data entry.
    TRawTree& ToData(std::uint32_t table, std::uint32_t i, std::uint32_t name, std::uint32_t dataEntry) {
        return Entry(table, i, name, dataEntry);
    }
    TRawTree& Entry(std::uint32_t table, std::uint32_t i, std::uint32_t name, std::uint32_t offsetToData) {
        U32(table + 16 + 8 * i, name);
        U32(table + 16 + 8 * i + 4, offsetToData);
        return *this;
    }
    TRawTree& DataEntry(std::uint32_t at, std::uint32_t rva, std::uint32_t size, std::uint32_t codePage = 0) {
        U32(at, rva);
        U32(at + 4, size);
        U32(at + 8, codePage);
        U32(at + 12, 0);
        return *this;
    }
    // A directory string: 16-bit length, then the UTF-16LE code units.
    TRawTree& String(std::uint32_t at, const std::u16string& text) {
        U16(at, static_cast<std::uint16_t>(text.size()));
        for (std::size_t i = 0; i < text.size(); ++i) U16(at + 2 + 2 * static_cast<std::uint32_t>(i), text[i]);
        return *this;
    }
    TRawTree& Data(std::uint32_t at, const std::vector<std::uint8_t>& data) {
        Grow(at + data.size());
        for (std::size_t i = 0; i < data.size(); ++i) bytes[at + i] = data[i];
        return *this;
    }
    TRawTree& U16(std::uint32_t at, std::uint16_t v) {
        Grow(at + 2ull);
        PutU16(bytes.data() + at, v);
        return *this;
    }
    TRawTree& U32(std::uint32_t at, std::uint32_t v) {
        Grow(at + 4ull);
        PutU32(bytes.data() + at, v);
        return *this;
    }

    std::vector<std::uint8_t> bytes;

private:
    void Grow(std::size_t end) {
        if (bytes.size() < end) bytes.resize(end, 0);
    }
};

inline constexpr std::uint32_t kNameBit = 0x80000000u;

}  // namespace sw::test
