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

// A folder is refused with the same words on every system.
void RefuseDirectory(const std::string& Path) {
    if (DirectoryExists(Utf16FromNative(Path)))
        throw EFOpenError(FormatMessage("Cannot open file \"%s\". Is a directory", {Path}));
}

TFileStream OpenForReading(const std::string& Path) {
    RefuseDirectory(Path);
    return TFileStream(Utf16FromNative(Path), FileMode::OpenRead);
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
    RefuseDirectory(Path);
    TOpenedImage image;
    image.Module = std::make_unique<TPEResourceModule>();
    // verstamp takes 64-bit (PE32+) images as well as PE32 ones.
    image.Module->SetOpensPE32Plus(true);
    image.Certificate = image.Module->LoadImageFile(
        Utf16FromNative(Path), RemoveCertificate ? TCertificateTableUse::Remove : TCertificateTableUse::Keep);
    image.CertificateRemoved = RemoveCertificate && image.Certificate.has_value();
    return image;
}

}  // namespace sw
