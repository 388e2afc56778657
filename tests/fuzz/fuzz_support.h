// Shared pieces of the fuzz targets. Each target is a plain function so that
// the same code runs under libFuzzer (fuzz_*.cpp built with
// STAMPWRIGHT_FUZZ_ENTRY) and in the normal test suite, which replays the seed
// corpora and every input that ever failed (regression_replay_test.cpp).
//
// A target returns normally for any input the library handles correctly:
// either it works, or it is refused with one of the system's own failures
// (sw::Exception and its subclasses). Anything else is a finding: a broken
// property raises TFinding, a stray standard exception escapes as it is, and
// the sanitizers report memory and undefined-behaviour faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace swfuzz {

class TFinding : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Raises TFinding with the message unless ok.
inline void Expect(bool ok, const std::string& message) {
    if (!ok) throw TFinding(message);
}

// FNV-1a over the bytes: a stable way to let an input choose its own edits.
inline std::uint64_t InputHash(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 1099511628211ull;
    }
    return h;
}

// UTF-16 text from fuzz bytes: each byte is one code unit, except 0xFF, which
// takes the next two bytes (little-endian) as one code unit. ASCII stays
// compact for the fuzzer and every code unit stays reachable.
inline std::u16string TextFromBytes(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && i + 2 < size) {
            text += static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8));
            i += 2;
        } else {
            text += static_cast<char16_t>(data[i]);
        }
    }
    return text;
}

// What a target made of an input: Refused when the library turned it down
// (or it was outside what the target tries), Checked when the whole path ran
// and every property held.
enum class TOutcome { Refused, Checked };

// The targets.
TOutcome VersionBlockTarget(const std::uint8_t* data, std::size_t size);
TOutcome CommandTextTarget(const std::uint8_t* data, std::size_t size);
TOutcome ImageLoadTarget(const std::uint8_t* data, std::size_t size);
TOutcome UpdateTarget(const std::uint8_t* data, std::size_t size);
TOutcome VerstampInputTarget(const std::uint8_t* data, std::size_t size);
TOutcome ResourceDecoderTarget(const std::uint8_t* data, std::size_t size);

}  // namespace swfuzz

// The libFuzzer entry of a target, only in the fuzz executables.
#ifdef STAMPWRIGHT_FUZZ_ENTRY
#define STAMPWRIGHT_FUZZ_TARGET(Function)                                                  \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        Function(data, size);                                                          \
        return 0;                                                                      \
    }
#else
#define STAMPWRIGHT_FUZZ_TARGET(Function)
#endif
