/*
 * Default behaviour of a resource module. The base holds no items: GetResourceDetails raises a
 * list index error for any index, and AddResource takes nothing and returns -1. It has no stream
 * format. The shared operations work through the virtual count and item accessors: lookup with a
 * fall-back to language 0, the next free numeric name, the combined dirty state, and saving
 * through a file replacement that then marks everything clean.
 */
#include "resources/resource_module.h"

#include "platform/exceptions.h"
#include "platform/file_replace.h"
#include "platform/numbers.h"
#include "resources/resource_ids.h"

namespace sw {

TResourceDetails* TResourceModule::GetResourceDetails(std::int32_t idx) const { RaiseListIndexError(idx); }

void TResourceModule::DeleteResource(std::int32_t idx) {
    fDirty = true;
    // The base only marks the module dirty and calls the item's BeforeDelete; it removes nothing
    // itself.
    GetResourceDetails(idx)->BeforeDelete();
}

void TResourceModule::InsertResource(std::int32_t, std::unique_ptr<TResourceDetails>&&) {}

// -1 means the item was not taken, and the argument is not moved from, so the caller's pointer
// still holds the item.
std::int32_t TResourceModule::AddResource(std::unique_ptr<TResourceDetails>&&) { return -1; }

std::int32_t TResourceModule::IndexOfResource(const TResourceDetails*) const { return -1; }

void TResourceModule::SaveToStream(TStream&) { throw Exception("Module doesn't support streaming"); }

void TResourceModule::LoadFromStream(TStream&) { throw Exception("Module doesn't support streaming"); }

void TResourceModule::LoadFromFile(const std::u16string& FileName) {
    // The file closes when this function returns, including when LoadFromStream throws.
    TFileStream file(FileName, FileMode::OpenRead);
    LoadFromStream(file);
}

TResourceDetails* TResourceModule::FindResource(const std::u16string& tp, const std::u16string& Name,
                                                std::int32_t ALanguage) const {
    const std::int32_t count = GetResourceCount();
    // An exact language match anywhere wins over an earlier item of language 0; type and name must
    // match exactly, case included.
    for (std::int32_t i = 0; i < count; ++i) {
        TResourceDetails* d = GetResourceDetails(i);
        if (d->ResourceType() == tp && d->ResourceName() == Name &&
            d->ResourceLanguage() == static_cast<std::uint32_t>(ALanguage)) {
            return d;
        }
    }
    for (std::int32_t i = 0; i < count; ++i) {
        TResourceDetails* d = GetResourceDetails(i);
        if (d->ResourceType() == tp && d->ResourceName() == Name && d->ResourceLanguage() == 0) return d;
    }
    return nullptr;
}

std::u16string TResourceModule::GetUniqueResourceName(const std::u16string& tp) const {
    std::int64_t m = 0;
    const std::int32_t count = GetResourceCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const TResourceDetails* d = GetResourceDetails(i);
        if (d->ResourceType() != tp) continue;
        const std::int32_t v = NumericResourceId(d->ResourceName());
        // Names that are not numbers give -1 and are ignored; e.g. names "3", "10" and "ICON" give
        // "11", and with no numbered item of type tp the result is "1". A numeric name above
        // 2147483647 makes NumericResourceId throw.
        if (v > m) m = v;
    }
    return DecimalText(m + 1);
}

bool TResourceModule::GetDirty() const {
    if (fDirty) return true;
    const std::int32_t count = GetResourceCount();
    for (std::int32_t i = 0; i < count; ++i) {
        if (GetResourceDetails(i)->Dirty()) return true;
    }
    return false;
}

void TResourceModule::MarkClean() {
    fDirty = false;
    const std::int32_t count = GetResourceCount();
    for (std::int32_t i = 0; i < count; ++i) GetResourceDetails(i)->SetDirty(false);
}

void TResourceModule::SaveToFile(const std::u16string& FileName) {
    // MarkClean runs only after ReplaceFileSafely returns, so a failed save leaves every dirty
    // flag as it was.
    ReplaceFileSafely(
        FileName, [this](TStream& file) { SaveToStream(file); }, fKeepBackup, [this] { BeforeReplace(); });
    MarkClean();
}

}  // namespace sw
