/*
 * Base behaviour of resource items and the class factory that chooses an item's class. Every
 * factory function builds an object through its class reference's NewInstance and then calls the
 * virtual Create or CreateNew, so the subclass's initialisation and InitDefaultData run.
 * CreateResourceDetails tries registered classes by resource type, then by content, then the 8-bit
 * text, UTF-16 text and plain classes.
 */
#include "resources/resource_details.h"

#include "platform/codepage.h"
#include "resources/details_registry.h"
#include "resources/resource_module.h"
#include "resources/resource_types.h"
#include "resources/text_details.h"

namespace sw {

// The plain class claims no bytes by content and no RCDATA item by name.
bool TResourceDetails::AcceptsData(std::int32_t, const std::uint8_t*) { return false; }

bool TResourceDetails::AcceptsRCData(const std::u16string&, std::int32_t, const std::uint8_t*) { return false; }

void TResourceDetails::Create(TResourceModule* AParent, std::int32_t ALanguage, const std::u16string& AName,
                              const std::u16string& AType, std::int32_t ASize, const std::uint8_t* AData) {
    fParent = AParent;
    fResourceLanguage = static_cast<std::uint32_t>(ALanguage);
    fCodePage = CodePageOfLanguage(ALanguage);
    fResourceName = AName;
    fResourceType = AType;
    fData.Clear();
    if (AData != nullptr) {
        // Non-null data with a non-positive size stores an empty buffer instead of calling
        // InitDefaultData; the stream is left at its end either way.
        fData.Assign(AData, ASize > 0 ? static_cast<std::size_t>(ASize) : 0);
        fData.Seek(0, SeekOrigin::End);
    } else {
        InitDefaultData();
    }
}

void TResourceDetails::CreateNew(TResourceModule* AParent, std::int32_t ALanguage, const std::u16string& AName,
                                 std::unique_ptr<TResourceDetails>& self) {
    fParent = AParent;
    fResourceLanguage = static_cast<std::uint32_t>(ALanguage);
    fCodePage = CodePageOfLanguage(ALanguage);
    fResourceName = AName;
    // The type comes from the class, not from an argument. The item is handed to AParent before
    // its data is cleared and defaulted, so whether self still holds it afterwards depends on
    // whether AddResource took it.
    fResourceType = ClassType()->GetBaseType();
    if (AParent != nullptr) AParent->AddResource(std::move(self));
    fData.Clear();
    InitDefaultData();
}

void TResourceDetails::SetResourceName(const std::u16string& Value) {
    if (fResourceName != Value) {
        fResourceName = Value;
        // A new text turns NameIsName off, because the flag describes how the old text was read;
        // an equal text changes nothing, not even Dirty.
        fNameIsName = false;
        fDirty = true;
    }
}

void TResourceDetails::SetResourceType(const std::u16string& Value) {
    if (fResourceType != Value) {
        fResourceType = Value;
        fTypeIsName = false;
        fDirty = true;
    }
}

void TResourceDetails::ChangeData(TMemoryStream& newData) {
    // When newData is the item's own buffer, the content is already in place, so only the position
    // is set.
    if (&newData == &fData) {
        fData.Seek(0, SeekOrigin::End);
        return;
    }
    fData.Assign(newData.Memory(), newData.ByteSize());
    fData.Seek(0, SeekOrigin::End);
    newData.Seek(0, SeekOrigin::End);
}

std::unique_ptr<TResourceDetails> ConstructDetails(TResourceDetailsClass AClass, TResourceModule* AParent,
                                                   std::int32_t ALanguage, const std::u16string& AName,
                                                   const std::u16string& AType, std::int32_t ASize,
                                                   const std::uint8_t* AData) {
    std::unique_ptr<TResourceDetails> item = AClass->NewInstance();
    item->Create(AParent, ALanguage, AName, AType, ASize, AData);
    return item;
}

std::unique_ptr<TResourceDetails> CreateResourceDetails(TResourceModule* AParent, std::int32_t ALanguage,
                                                        const std::u16string& AName, const std::u16string& AType,
                                                        std::int32_t ASize, const std::uint8_t* AData) {
    // 1. By type.
    if (!AType.empty()) {
        // An exception from any class's test or construction ends this whole step, so later
        // classes are not tried by type; the content step still runs.
        try {
            for (std::size_t i = 0; i < DetailsClassCount(); ++i) {
                TResourceDetailsClass cls = DetailsClassAt(i);
                if (cls->GetBaseType() != AType) continue;
                // For RCDATA a matching base type is not enough: the class must also accept the
                // name and bytes before it is chosen.
                if (AType == ResourceTypeText(RT_RCDATA) && !cls->AcceptsRCData(AName, ASize, AData)) continue;
                return ConstructDetails(cls, AParent, ALanguage, AName, AType, ASize, AData);
            }
        } catch (const std::exception&) {
            // A registered class failed: this step ends without an item.
        }
    }
    // 2. By content.
    try {
        for (std::size_t i = 0; i < DetailsClassCount(); ++i) {
            TResourceDetailsClass cls = DetailsClassAt(i);
            // The first class in registration order that accepts the bytes wins, whatever its base
            // type.
            if (cls->AcceptsData(ASize, AData)) {
                return ConstructDetails(cls, AParent, ALanguage, AName, AType, ASize, AData);
            }
        }
    } catch (const std::exception&) {
        // As above: fall back.
    }
    // 3. Fall-back.
    if (TAnsiResourceDetails::AcceptsData(ASize, AData)) {
        // These fall-back tests and constructions run outside any try, so an exception here
        // reaches the caller.
        return ConstructDetails(DetailsClassOf<TAnsiResourceDetails>(), AParent, ALanguage, AName, AType, ASize,
                                AData);
    }
    if (TUnicodeResourceDetails::AcceptsData(ASize, AData)) {
        return ConstructDetails(DetailsClassOf<TUnicodeResourceDetails>(), AParent, ALanguage, AName, AType, ASize,
                                AData);
    }
    // When no other class accepts the bytes, they are kept in a plain item.
    return ConstructDetails(DetailsClassOf<TResourceDetails>(), AParent, ALanguage, AName, AType, ASize, AData);
}

TResourceDetails* CreateNewDetails(TResourceDetailsClass AClass, TResourceModule* AParent, std::int32_t ALanguage,
                                   const std::u16string& AName, std::unique_ptr<TResourceDetails>& owner) {
    // The raw pointer is taken before CreateNew because CreateNew may hand owner's object to
    // AParent and leave owner empty.
    owner = AClass->NewInstance();
    TResourceDetails* item = owner.get();
    item->CreateNew(AParent, ALanguage, AName, owner);
    return item;
}

std::int32_t CodePageOfLanguage(std::int32_t ALanguage) {
    const auto cp = LocaleDefaultAnsiCodePage(static_cast<std::uint32_t>(ALanguage));
    return cp ? *cp : GetACP();
}

}  // namespace sw
