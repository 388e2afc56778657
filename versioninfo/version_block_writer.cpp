#include "versioninfo/version_block_writer.h"

#include "platform/byte_reader.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

using namespace versionblock;

[[noreturn]] void TooLarge() { throw Exception("Version information block too large"); }

std::uint16_t Checked16(std::size_t value) {
    if (value > kMaxLength) TooLarge();
    return static_cast<std::uint16_t>(value);
}

class TBlockWriter {
public:
    // Pads to a multiple of 4, writes a header with wLength 0 for now and
    // the padding after the key; returns the structure's start.
    std::size_t Begin(std::size_t AValueLength, std::uint16_t AType, std::u16string_view AKey) {
        Pad();
        const std::size_t start = fOut.size();
        AppendU16(fOut, 0);
        AppendU16(fOut, Checked16(AValueLength));
        AppendU16(fOut, AType);
        Text(AKey);
        Pad();
        return start;
    }
    // Sets the wLength of the structure at start to the bytes written since.
    void End(std::size_t start) { PutU16(fOut.data() + start, Checked16(fOut.size() - start)); }
    void SetValueLength(std::size_t start, std::size_t AValueLength) {
        PutU16(fOut.data() + start + 2, Checked16(AValueLength));
    }

    void Text(std::u16string_view text) {
        for (char16_t c : text) AppendU16(fOut, c);
        AppendU16(fOut, 0);
    }
    void Bytes(std::span<const std::uint8_t> bytes) { fOut.insert(fOut.end(), bytes.begin(), bytes.end()); }
    void U32(std::uint32_t v) { AppendU32(fOut, v); }

    std::vector<std::uint8_t> Take() { return std::move(fOut); }

private:
    void Pad() {
        while (fOut.size() % 4 != 0) fOut.push_back(0);
    }
    std::vector<std::uint8_t> fOut;
};

}  // namespace

std::vector<std::uint8_t> WriteVersionBlock(std::span<const std::uint8_t, kFixedInfoSize> AFixedInfo,
                                            const std::u16string& ATableKey,
                                            const std::vector<std::unique_ptr<TVersionStringValue>>& AStrings,
                                            const std::vector<std::uint32_t>& ATranslations) {
    TBlockWriter w;
    const std::size_t root = w.Begin(kFixedInfoSize, 0, kRootKey);
    w.Bytes(AFixedInfo);

    if (!AStrings.empty()) {
        const std::size_t fileInfo = w.Begin(0, 0, kStringFileInfoKey);
        const std::size_t table = w.Begin(0, 0, ATableKey);
        for (const auto& entry : AStrings) {
            const std::size_t str = w.Begin(entry->Value().size() + 1, 1, entry->KeyName());
            w.Text(entry->Value());
            w.End(str);
        }
        w.End(table);
        w.End(fileInfo);
    }

    if (!ATranslations.empty()) {
        const std::size_t fileInfo = w.Begin(0, 0, kVarFileInfoKey);
        const std::size_t var = w.Begin(0, 0, kTranslationKey);
        for (std::uint32_t t : ATranslations) w.U32(t);
        w.End(var);
        w.SetValueLength(var, 4 * ATranslations.size());
        w.End(fileInfo);
    }

    w.End(root);
    return w.Take();
}

}  // namespace sw
