// The one place where verstamp has the library open an image: the image is
// loaded into a fresh resource module, which finds its headers and its
// certificate table, keeping that table or removing it (see
// TPEModule::LoadImageFile).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe/rsrc/pe_resource_module.h"

namespace sw {

struct TOpenedImage {
    // The certificate table the file holds, if any.
    std::optional<TCertificateTable> Certificate;
    // True when the module was loaded from the bytes without that table.
    bool CertificateRemoved = false;
    std::unique_ptr<TPEResourceModule> Module;
};

// Reads Path and loads it, PE32 and 64-bit (PE32+) images alike. With
// RemoveCertificate the module is loaded from the image without its
// certificate table (from the whole file held in memory); otherwise it is
// loaded from the file, which may keep a large overlay there (see
// TPEBase::LoadFromFile).
TOpenedImage OpenImage(const std::string& Path, bool RemoveCertificate);

// The whole file; EFOpenError naming the path and the reason.
std::vector<std::uint8_t> ReadWholeFile(const std::string& Path);

// Copies the file From to To through a bounded buffer, To being replaced
// safely (ReplaceFileSafely, without a backup).
void CopyWholeFile(const std::string& From, const std::string& To);

}  // namespace sw
