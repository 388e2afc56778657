#include "app/verstamp/image_open.h"

#include <algorithm>

#include "platform/exceptions.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/unicode.h"

namespace sw {

namespace {

// The piece in which a file is copied.
constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
// How much of a file's start is read for its headers first; the load then
// reads the file again.
constexpr std::uint64_t kHeadPiece = 4096;

TFileStream OpenForReading(const std::string& Path) {
    const std::u16string path = Utf16FromNative(Path);
    if (DirectoryExists(path)) throw EFOpenError(FormatMessage("Cannot open file \"%s\". Is a directory", {Path}));
    return TFileStream(path, FileMode::OpenRead);
}

std::vector<std::uint8_t> ReadStart(TFileStream& file, std::uint64_t length) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(length, file.Size())));
    file.SetPosition(0);
    if (!bytes.empty()) file.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> ReadWholeFile(const std::string& Path) {
    TFileStream file = OpenForReading(Path);
    return ReadStart(file, file.Size());
}

void CopyWholeFile(const std::string& From, const std::string& To) {
    TFileStream in = OpenForReading(From);
    // Through a temporary file, so that To may even be From itself.
    ReplaceFileSafely(
        Utf16FromNative(To),
        [&in](TStream& out) {
            const TPageBuffer piece(static_cast<std::size_t>(std::min(kPiece, in.Size())));
            for (std::uint64_t left = in.Size(); left > 0;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.Size(), left));
                in.ReadBuffer(piece.Data(), n);
                out.WriteBuffer(piece.Data(), n);
                left -= n;
            }
        },
        false);
}

TOpenedImage OpenImage(const std::string& Path, bool RemoveCertificate) {
    TOpenedImage image;
    image.Module = std::make_unique<TPEResourceModule>();
    // verstamp takes 64-bit (PE32+) images as well as PE32 ones.
    image.Module->SetOpensPE32Plus(true);
    {
        // The headers lie at the start of the file; the whole of it is read
        // only when they do not lie in its first page.
        TFileStream file = OpenForReading(Path);
        const TFileStamp stamp = file.Stamp();
        std::vector<std::uint8_t> bytes = ReadStart(file, kHeadPiece);
        try {
            image.Certificate = FindCertificateTable(bytes);
        } catch (const EPEException&) {
            if (bytes.size() == file.Size()) throw;
            bytes = ReadStart(file, file.Size());
            image.Certificate = FindCertificateTable(bytes);
        }
        if (RemoveCertificate && image.Certificate) {
            if (bytes.size() != file.Size()) bytes = ReadStart(file, file.Size());
            TMemoryStream stream(RemoveCertificateTable(bytes));
            image.CertificateRemoved = true;
            image.Module->LoadFromStream(stream);
            image.Module->TakeSourceFile(Utf16FromNative(Path), stamp);
            return image;
        }
    }
    image.Module->LoadFromFile(Utf16FromNative(Path));
    return image;
}

}  // namespace sw
