#include "versioninfo/version_block_reader.h"

#include <string>

#include "platform/byte_reader.h"
#include "platform/exceptions.h"
#include "versioninfo/version_block_layout.h"

namespace sw {
namespace {

using namespace versionblock;

[[noreturn]] void InvalidBlock() { throw Exception("Invalid version info resource"); }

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
        : fData(AData), fSize(ASize), fItemCodePage(AItemCodePage) {}

    TVersionBlockContent Read() {
        const THeader root = ReadHeader(0, fSize);
        std::size_t pos = root.ContentStart;
        if (root.ValueLength != 0) {
            const std::size_t fixed = root.ContentStart;
            // The fixed information, as long as its length says, lies inside
            // the block; a longer one would hide the children after it.
            if (fixed > root.End || root.End - fixed < kFixedInfoSize || root.End - fixed < root.ValueLength)
                InvalidBlock();
            if (U32(fixed + kSignatureOffset) != kFixedInfoSignature) InvalidBlock();
            fResult.FixedInfoOffset = fixed;
            pos = Align4(fixed + root.ValueLength);
        }
        while (pos < root.End) {
            const THeader child = ReadHeader(pos, root.End);
            if (child.Key == kStringFileInfoKey) {
                ReadStringTables(child);
            } else if (child.Key == kVarFileInfoKey) {
                ReadTranslations(child);
            } else {
                break;  // an unknown child ends the reading; the rest is ignored
            }
            pos = Align4(child.End);
        }
        return std::move(fResult);
    }

private:
    std::uint16_t U16(std::size_t pos) const {
        if (pos > fSize || fSize - pos < 2) InvalidBlock();
        return GetU16(fData + pos);
    }
    std::uint32_t U32(std::size_t pos) const {
        if (pos > fSize || fSize - pos < 4) InvalidBlock();
        return GetU32(fData + pos);
    }

    // A zero-terminated text starting at pos whose terminator lies before end.
    std::u16string ReadText(std::size_t pos, std::size_t end) const {
        std::u16string text;
        for (;;) {
            if (pos > end || end - pos < 2) InvalidBlock();
            const char16_t c = U16(pos);
            pos += 2;
            if (c == 0) return text;
            text.push_back(c);
        }
    }

    // The structure at pos, which must lie wholly before limit (the end of
    // the enclosing structure). Its wLength covers at least the key with its
    // terminator, so every structure moves the reading on by 8 bytes or more.
    THeader ReadHeader(std::size_t pos, std::size_t limit) const {
        if (pos > limit || limit - pos < kHeaderFixedSize) InvalidBlock();
        THeader h;
        const std::uint16_t length = U16(pos);
        if (length > limit - pos) InvalidBlock();
        h.End = pos + length;
        h.ValueLength = U16(pos + 2);
        h.Key = ReadText(pos + kHeaderFixedSize, h.End);
        h.ContentStart = Align4(pos + kHeaderFixedSize + 2 * (h.Key.size() + 1));
        return h;
    }

    void ReadStringTables(const THeader& fileInfo) {
        std::size_t pos = fileInfo.ContentStart;
        while (pos < fileInfo.End) {
            const THeader table = ReadHeader(pos, fileInfo.End);
            const TStringTableKey key = ParseStringTableKey(table.Key);
            // One table is held: a later table replaces an earlier one.
            fResult.Strings.clear();
            fResult.TableKey = key;
            const auto langId = static_cast<std::int32_t>(key.Language);
            const std::int32_t codePage = key.CodePage == 0 ? fItemCodePage : static_cast<std::int32_t>(key.CodePage);
            std::size_t p = table.ContentStart;
            while (p < table.End) {
                const THeader str = ReadHeader(p, table.End);
                std::u16string value;
                if (str.ValueLength != 0) value = ReadText(str.ContentStart, str.End);
                fResult.Strings.push_back(
                    std::make_unique<TVersionStringValue>(str.Key, std::move(value), langId, codePage));
                p = Align4(str.End);
            }
            pos = Align4(table.End);
        }
    }

    void ReadTranslations(const THeader& fileInfo) {
        std::size_t pos = fileInfo.ContentStart;
        while (pos < fileInfo.End) {
            const THeader var = ReadHeader(pos, fileInfo.End);
            // A later Var replaces an earlier one, whatever its key.
            fResult.Translations.clear();
            for (std::size_t p = var.ContentStart; p < var.End; p += 4) {
                if (var.End - p < 4) InvalidBlock();
                fResult.Translations.push_back(U32(p));
            }
            pos = Align4(var.End);
        }
    }

    const std::uint8_t* fData;
    std::size_t fSize;
    std::int32_t fItemCodePage;
    TVersionBlockContent fResult;
};

}  // namespace

TVersionBlockContent ReadVersionBlock(const std::uint8_t* AData, std::size_t ASize, std::int32_t AItemCodePage) {
    return TBlockReader(AData, ASize, AItemCodePage).Read();
}

}  // namespace sw
