#include "app/verstamp/image_open.h"

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/unicode.h"

namespace sw {

std::vector<std::uint8_t> ReadWholeFile(const std::string& Path) {
    const std::u16string path = Utf16FromNative(Path);
    if (DirectoryExists(path)) throw EFOpenError(FormatMessage("Cannot open file \"%s\". Is a directory", {Path}));
    TFileStream file(path, FileMode::OpenRead);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.Size()));
    if (!bytes.empty()) file.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

TOpenedImage OpenImage(const std::string& Path, bool RemoveCertificate) {
    TOpenedImage image;
    image.Bytes = ReadWholeFile(Path);
    image.Certificate = FindCertificateTable(image.Bytes);
    TMemoryStream stream;
    if (RemoveCertificate && image.Certificate) {
        stream.Assign(RemoveCertificateTable(image.Bytes));
        image.CertificateRemoved = true;
    } else {
        stream.Assign(image.Bytes.data(), image.Bytes.size());
    }
    image.Module = std::make_unique<TPEResourceModule>();
    // verstamp takes 64-bit (PE32+) images as well as PE32 ones.
    image.Module->SetOpensPE32Plus(true);
    image.Module->LoadFromStream(stream);
    return image;
}

}  // namespace sw
