// The PE image checksum, checked on small hand-made inputs and against the
// checksum an independent reader (pefile's generate_checksum) computes for
// the real fixtures.
#include "platform/pe_checksum.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sw {
namespace {

const std::string kFixtures = STAMPWRIGHT_FIXTURES_DIR;

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t FieldOffset(const std::vector<std::uint8_t>& image) {
    const std::uint32_t lfanew =
        image[0x3C] | (image[0x3D] << 8) | (image[0x3E] << 16) | (static_cast<std::uint32_t>(image[0x3F]) << 24);
    return lfanew + 24 + 64;
}

bool HavePefile() {
    return std::system("/usr/bin/python3 -c 'import pefile' >/dev/null 2>&1") == 0;
}

// The checksum pefile computes for a file, through the fixtures' dump script.
long long PefileChecksum(const std::string& path) {
    const std::string command = "/usr/bin/python3 " + kFixtures + "/dump.py '" + path + "' 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
        pclose(pipe);
    }
    const std::string key = "\"computed_checksum\": ";
    const std::size_t at = out.find(key);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no checksum in the reader's output for " << path << ":\n" << out.substr(0, 2000);
        return -1;
    }
    return std::stoll(out.substr(at + key.size()));
}

TEST(PEChecksum, SumsLittleEndianWordsFoldsCarriesAndAddsTheLength) {
    // Words 0x0201 and 0x0003 (odd last byte as a low byte), length 3.
    const std::uint8_t odd[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(ComputePEChecksum(odd, sizeof odd, 1000), 0x0204u + 3);
    // 0xFFFF + 0x0002 carries out of 16 bits and folds back to 0x0002.
    const std::uint8_t carry[] = {0xFF, 0xFF, 0x02, 0x00};
    EXPECT_EQ(ComputePEChecksum(carry, sizeof carry, 1000), 0x0002u + 4);
    // The four field bytes count as zero, wherever the field lies.
    const std::uint8_t withField[] = {0x10, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x20, 0x00};
    EXPECT_EQ(ComputePEChecksum(withField, sizeof withField, 2), 0x0030u + 8);
    const std::uint8_t oddField[] = {0x10, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x20, 0x00};
    EXPECT_EQ(ComputePEChecksum(oddField, sizeof oddField, 1), 0x0030u + 8);
}

TEST(PEChecksum, PiecesOfAnySizeGiveTheWholeImageChecksum) {
    const auto image = ReadFile(kFixtures + "/lib.dll");  // odd length
    ASSERT_EQ(image.size() % 2, 1u);
    const std::uint32_t whole = ComputePEChecksum(image.data(), image.size(), FieldOffset(image));
    for (std::size_t step : {1u, 3u, 4093u, 65536u}) {
        TPEChecksum sum(FieldOffset(image));
        for (std::size_t at = 0; at < image.size(); at += step)
            sum.Update(image.data() + at, std::min(step, image.size() - at));
        EXPECT_EQ(sum.Length(), image.size());
        EXPECT_EQ(sum.Value(), whole) << "pieces of " << step;
    }
}

// The checksum by its definition, one 16-bit word at a time, each carry out
// of 16 bits added back at once.
std::uint32_t WordByWordChecksum(const std::vector<std::uint8_t>& image, std::size_t field) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < image.size(); i += 2) {
        const auto byte = [&](std::size_t k) -> std::uint32_t {
            return k < image.size() && (k < field || k >= field + 4) ? image[k] : 0;
        };
        sum += byte(i) | (byte(i + 1) << 8);
        if (sum > 0xFFFF) sum = (sum & 0xFFFF) + 1;
    }
    return sum + static_cast<std::uint32_t>(image.size());
}

TEST(PEChecksum, LongRunsGiveTheWordByWordSumWhereverPiecesAndFieldFall) {
    // All 0xFF: every word carries, and the sum is a multiple of 0xFFFF that
    // is not 0, which folds to 0xFFFF; all zero folds to 0.
    struct Case {
        const char* what;
        std::uint8_t (*byte)(std::size_t);
    };
    const Case cases[] = {
        {"all 0xFF", [](std::size_t) -> std::uint8_t { return 0xFF; }},
        {"all zero", [](std::size_t) -> std::uint8_t { return 0; }},
        {"mixed", [](std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }},
        {"high bytes only", [](std::size_t i) -> std::uint8_t { return i % 2 != 0 ? 0xFF : 0; }},
    };
    for (const Case& c : cases) {
        for (std::size_t size : {0u, 7u, 8u, 9u, 4099u, 70000u}) {
            std::vector<std::uint8_t> image(size);
            for (std::size_t i = 0; i < size; ++i) image[i] = c.byte(i);
            for (std::size_t field : {std::size_t{0}, std::size_t{5}, size / 2, size + 10}) {
                SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(size) + " bytes, field at " +
                             std::to_string(field));
                const std::uint32_t expected = WordByWordChecksum(image, field);
                EXPECT_EQ(ComputePEChecksum(image.data(), image.size(), field), expected);
                // Pieces that start at odd offsets and end inside 8-byte runs.
                TPEChecksum sum(field);
                for (std::size_t at = 0, step = 1; at < size; at += step, step = step * 3 + 2)
                    sum.Update(image.data() + at, std::min(step, size - at));
                EXPECT_EQ(sum.Value(), expected);
            }
        }
    }
}

TEST(PEChecksum, MatchesTheIndependentReaderOnEveryFixture) {
    if (!HavePefile()) GTEST_SKIP() << "python3-pefile is not installed";
    for (const char* name : {"hello.exe", "hello_stripped.exe", "withdebug.exe", "lib.dll", "multilang.exe",
                             "noversion.exe", "lowercase.exe", "overlay.exe", "signed.exe"}) {
        SCOPED_TRACE(name);
        const std::string path = kFixtures + "/" + name;
        const auto image = ReadFile(path);
        ASSERT_GT(image.size(), 0x40u);
        std::uint32_t stored = 0;
        std::uint32_t computed = 0;
        ASSERT_TRUE(CheckSumMappedFile(image.data(), image.size(), stored, computed));
        EXPECT_EQ(computed, PefileChecksum(path));
        // overlay.exe carries hello.exe's checksum; every other fixture was
        // stamped with the right one by its toolchain.
        if (std::string(name) != "overlay.exe")
            EXPECT_EQ(computed, stored);
        else
            EXPECT_NE(computed, stored);
    }
}

TEST(PEChecksum, MappedFileRefusesBytesWithoutPEHeaders) {
    std::uint32_t stored = 7;
    std::uint32_t computed = 9;
    std::vector<std::uint8_t> image(0x200, 0);
    EXPECT_FALSE(CheckSumMappedFile(image.data(), image.size(), stored, computed));  // no "MZ"
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3C] = 0x80;
    EXPECT_FALSE(CheckSumMappedFile(image.data(), image.size(), stored, computed));  // no "PE\0\0"
    image[0x80] = 'P';
    image[0x81] = 'E';
    EXPECT_FALSE(CheckSumMappedFile(image.data(), 0x80 + 88 + 3, stored, computed));  // field cut off
    EXPECT_FALSE(CheckSumMappedFile(image.data(), 0x30, stored, computed));
    EXPECT_EQ(stored, 7u);
    EXPECT_EQ(computed, 9u);
    image[0x3C] = 0xFF;  // e_lfanew far past the end
    image[0x3F] = 0xFF;
    EXPECT_FALSE(CheckSumMappedFile(image.data(), image.size(), stored, computed));
    image[0x3C] = 0x80;
    image[0x3F] = 0;
    ASSERT_TRUE(CheckSumMappedFile(image.data(), image.size(), stored, computed));
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(computed, ComputePEChecksum(image.data(), image.size(), 0x80 + 88));
}

}  // namespace
}  // namespace sw
