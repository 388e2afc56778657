#include "versioninfo/version_block_writer.h"

#include <algorithm>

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

    void Text(std::u16string_view text) {
        for (char16_t c : text) AppendU16(fOut, c);
        AppendU16(fOut, 0);
    }
    void Bytes(std::span<const std::uint8_t> bytes) { fOut.insert(fOut.end(), bytes.begin(), bytes.end()); }

    void StringFileInfo(const TVersionBlockChild& child) {
        const std::size_t fileInfo = Begin(0, 0, child.Key);
        for (const TVersionStringTable& table : child.Tables) {
            const std::size_t start = Begin(0, 0, table.Key);
            for (const auto& entry : table.Strings) {
                const std::size_t str = Begin(entry->Value().size() + 1, 1, entry->KeyName());
                Text(entry->Value());
                End(str);
            }
            End(start);
        }
        End(fileInfo);
    }

    // A Var "Translation" with one value; wValueLength counts bytes.
    void Translation(std::uint32_t value) {
        const std::size_t var = Begin(4, 0, kTranslationKey);
        AppendU32(fOut, value);
        End(var);
    }

    // A child kept as read. It was read at a multiple of 4 and is written at
    // one, so the padding inside it stays right.
    void Kept(std::span<const std::uint8_t> bytes) {
        Pad();
        Bytes(bytes);
    }

    // A VarFileInfo as read, with a Translation put before its first Var.
    void VarFileInfoWith(const TVersionBlockChild& child, std::uint32_t translation) {
        Pad();
        const std::size_t start = fOut.size();
        const std::span<const std::uint8_t> bytes(child.Bytes);
        const std::size_t content = std::min(child.ContentOffset, bytes.size());
        Bytes(bytes.first(content));
        Translation(translation);
        Kept(bytes.subspan(content));
        End(start);
    }

    std::vector<std::uint8_t> Take() { return std::move(fOut); }

private:
    void Pad() { fOut.resize(Align4(fOut.size()), 0); }
    std::vector<std::uint8_t> fOut;
};

}  // namespace

std::vector<std::uint8_t> WriteVersionBlock(std::span<const std::uint8_t> AFixedInfo,
                                            const std::vector<TVersionBlockChild>& AChildren,
                                            std::optional<std::uint32_t> ANewTranslation) {
    TBlockWriter w;
    const std::size_t root = w.Begin(AFixedInfo.size(), 0, kRootKey);
    w.Bytes(AFixedInfo);
    bool pending = ANewTranslation.has_value();
    const std::uint32_t translation = ANewTranslation.value_or(0);
    for (const TVersionBlockChild& child : AChildren) {
        if (child.Kind == TVersionChildKind::StringFileInfo) {
            w.StringFileInfo(child);
        } else if (child.Kind == TVersionChildKind::VarFileInfo && pending) {
            w.VarFileInfoWith(child, translation);
            pending = false;
        } else {
            w.Kept(child.Bytes);
        }
    }
    if (pending) {
        const std::size_t fileInfo = w.Begin(0, 0, kVarFileInfoKey);
        w.Translation(translation);
        w.End(fileInfo);
    }
    w.End(root);
    return w.Take();
}

}  // namespace sw
