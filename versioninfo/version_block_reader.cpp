#include "versioninfo/version_block_reader.h"

#include <string>

#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "platform/numbers.h"
#include "versioninfo/version_block_layout.h"
#include "versioninfo/version_table_key.h"

namespace sw {
namespace {

using namespace versionblock;

// The failure every fault of a block gives; what was wrong follows it.
[[noreturn]] void InvalidBlock(const std::string& why) { throw Exception("Invalid version info resource", why); }

// The byte reader's failure: whatever lies outside, the block is invalid.
[[noreturn]] void RaiseInvalidBlock(const std::string& why) { InvalidBlock(why); }

std::string At(std::size_t offset) { return "at offset " + HexText(offset); }

// The header of one structure. End is its start plus wLength; the content
// (value and children) starts at ContentStart, which may lie past End when
// wLength does not count the padding after the key.
struct THeader {
    std::size_t End = 0;
    std::uint16_t ValueLength = 0;
    std::u16string Key;
    std::size_t ContentStart = 0;
};

class TBlockReader {
public:
    TBlockReader(const std::uint8_t* AData, std::size_t ASize, std::int32_t AItemCodePage)
        : fBytes(AData, ASize, "version info resource", RaiseInvalidBlock), fItemCodePage(AItemCodePage) {}

    TVersionBlockContent Read() {
        const THeader root = ReadHeader(0, fBytes.Size());
        fResult.RootKey = root.Key;
        std::size_t pos = root.ContentStart;
        if (root.ValueLength != 0) {
            const std::size_t fixed = root.ContentStart;
            // The fixed information, as long as its length says, lies inside
            // the block; a longer one would hide the children after it.
            if (fixed > root.End || root.End - fixed < kFixedInfoSize || root.End - fixed < root.ValueLength)
                InvalidBlock("the fixed file information " + At(fixed) + " does not fit in the block");
            if (fBytes.U32(fixed + kSignatureOffset, "fixed file information") != kFixedInfoSignature)
                InvalidBlock("the fixed file information " + At(fixed) + " lacks its signature 0xFEEF04BD");
            fResult.FixedInfoOffset = fixed;
            fResult.FixedInfoLength = root.ValueLength;
            pos = Align4(fixed + root.ValueLength);
        }
        bool firstVarFileInfo = true;
        while (pos < root.End) {
            const THeader child = ReadHeader(pos, root.End);
            TVersionBlockChild& held = fResult.Children.emplace_back();
            // Recognised without ASCII case, as the version lookup finds them.
            if (SameKeyIgnoringAsciiCase(child.Key, kStringFileInfoKey)) {
                held.Kind = TVersionChildKind::StringFileInfo;
                held.Key = child.Key;
                ReadStringTables(child, held.Tables);
            } else {
                if (SameKeyIgnoringAsciiCase(child.Key, kVarFileInfoKey)) {
                    held.Kind = TVersionChildKind::VarFileInfo;
                    held.ContentOffset = child.ContentStart - pos;
                    ReadVars(child, firstVarFileInfo);
                    firstVarFileInfo = false;
                }
                // Anything else is stepped over and kept as it is.
                held.Bytes = fBytes.Copy(pos, child.End - pos, "child of the root");
            }
            pos = Align4(child.End);
        }
        return std::move(fResult);
    }

private:
    // A zero-terminated text starting at pos whose terminator lies before end.
    std::u16string ReadText(std::size_t pos, std::size_t end) const {
        std::u16string text;
        for (;;) {
            if (pos > end || end - pos < 2) InvalidBlock("a text " + At(pos) + " runs past its structure");
            const char16_t c = fBytes.U16(pos, "text");
            pos += 2;
            if (c == 0) return text;
            text.push_back(c);
        }
    }

    // The structure at pos, which must lie wholly before limit (the end of
    // the enclosing structure). Its wLength covers at least the key with its
    // terminator, so every structure moves the reading on by 8 bytes or more.
    THeader ReadHeader(std::size_t pos, std::size_t limit) const {
        if (pos > limit || limit - pos < kHeaderFixedSize)
            InvalidBlock("a structure " + At(pos) + " has no room for its header");
        THeader h;
        const std::uint16_t length = fBytes.U16(pos, "wLength");
        if (length > limit - pos)
            InvalidBlock("the structure " + At(pos) + " is " + std::to_string(length) +
                         " bytes long, past the end of the one that holds it");
        h.End = pos + length;
        h.ValueLength = fBytes.U16(pos + 2, "wValueLength");
        h.Key = ReadText(pos + kHeaderFixedSize, h.End);
        h.ContentStart = Align4(pos + kHeaderFixedSize + 2 * (h.Key.size() + 1));
        return h;
    }

    void ReadStringTables(const THeader& fileInfo, std::vector<TVersionStringTable>& tables) {
        std::size_t pos = fileInfo.ContentStart;
        while (pos < fileInfo.End) {
            const THeader header = ReadHeader(pos, fileInfo.End);
            const TStringTableKey key = ParseStringTableKey(header.Key);
            TVersionStringTable& table = tables.emplace_back();
            table.Key = header.Key;
            const auto langId = static_cast<std::int32_t>(key.Language);
            const std::int32_t codePage = key.CodePage == 0 ? fItemCodePage : static_cast<std::int32_t>(key.CodePage);
            std::size_t p = header.ContentStart;
            while (p < header.End) {
                const THeader str = ReadHeader(p, header.End);
                std::u16string value;
                if (str.ValueLength != 0) value = ReadText(str.ContentStart, str.End);
                table.Strings.push_back(
                    std::make_unique<TVersionStringValue>(str.Key, std::move(value), langId, codePage));
                p = Align4(str.End);
            }
            pos = Align4(header.End);
        }
    }

    // Every Var must lie inside its VarFileInfo; a Translation must hold
    // whole 32-bit values. Other Vars are not looked into.
    void ReadVars(const THeader& fileInfo, bool first) {
        std::size_t pos = fileInfo.ContentStart;
        while (pos < fileInfo.End) {
            const THeader var = ReadHeader(pos, fileInfo.End);
            if (SameKeyIgnoringAsciiCase(var.Key, kTranslationKey)) {
                std::vector<std::uint32_t> values;
                for (std::size_t p = var.ContentStart; p < var.End; p += 4) {
                    if (var.End - p < 4) InvalidBlock("the Translation " + At(pos) + " holds a partial value");
                    values.push_back(fBytes.U32(p, "Translation value"));
                }
                if (first && !fResult.Translations) fResult.Translations = std::move(values);
            }
            pos = Align4(var.End);
        }
    }

    const TByteReader fBytes;
    std::int32_t fItemCodePage;
    TVersionBlockContent fResult;
};

}  // namespace

TVersionBlockContent ReadVersionBlock(const std::uint8_t* AData, std::size_t ASize, std::int32_t AItemCodePage) {
    return TBlockReader(AData, ASize, AItemCodePage).Read();
}

}  // namespace sw
