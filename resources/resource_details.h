// One resource item: identity (type, name, language), code page, header
// attributes, dirty flag, and the data bytes it owns. Subclasses interpret the
// bytes. Items are made in two steps, construction and then the virtual
// initialisation (Create or CreateNew), behind the factory functions below, so
// that the initialisation dispatches to the class being built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace sw {

class TResourceModule;
class TResourceDetails;

// A class reference: the class operations of one details class.
struct TResourceDetailsClassInfo {
    const char* ClassName;
    std::u16string (*GetBaseType)();
    bool (*AcceptsData)(std::int32_t ASize, const std::uint8_t* AData);
    bool (*AcceptsRCData)(const std::u16string& AName, std::int32_t ASize, const std::uint8_t* AData);
    std::unique_ptr<TResourceDetails> (*NewInstance)();
};
using TResourceDetailsClass = const TResourceDetailsClassInfo*;

// The class reference of T. T provides static GetBaseType, AcceptsData,
// AcceptsRCData (inherited ones count) and a public default constructor.
template <class T>
TResourceDetailsClass DetailsClassOf() {
    static const TResourceDetailsClassInfo info{
        T::kClassName, &T::GetBaseType, &T::AcceptsData, &T::AcceptsRCData,
        []() -> std::unique_ptr<TResourceDetails> { return std::make_unique<T>(); }};
    return &info;
}

class TResourceDetails {
public:
    static constexpr const char* kClassName = "TResourceDetails";

    // Constructs an item with no identity and an empty data buffer; the
    // factory functions run the initialisation.
    TResourceDetails() = default;
    virtual ~TResourceDetails() = default;
    TResourceDetails(const TResourceDetails&) = delete;
    TResourceDetails& operator=(const TResourceDetails&) = delete;

    // ---- class operations ----
    static std::u16string GetBaseType() { return u"0"; }
    static bool AcceptsData(std::int32_t ASize, const std::uint8_t* AData);
    static bool AcceptsRCData(const std::u16string& AName, std::int32_t ASize, const std::uint8_t* AData);
    // The class reference of this object's class.
    virtual TResourceDetailsClass ClassType() const { return DetailsClassOf<TResourceDetails>(); }

    // ---- initialisation (the two constructors) ----
    // Identity from the arguments; the data from AData (ASize bytes) or, when
    // AData is null, from InitDefaultData. Does not add the item to AParent.
    virtual void Create(TResourceModule* AParent, std::int32_t ALanguage, const std::u16string& AName,
                        const std::u16string& AType, std::int32_t ASize, const std::uint8_t* AData);
    // A brand-new item of the class's base type with its default content,
    // added to AParent (when not null) before its data is made. `self` holds
    // this item; it is handed to AParent's AddResource.
    virtual void CreateNew(TResourceModule* AParent, std::int32_t ALanguage, const std::u16string& AName,
                           std::unique_ptr<TResourceDetails>& self);

    // ---- virtual operations ----
    virtual void InitDefaultData() {}
    virtual void SetResourceName(const std::u16string& Value);
    virtual TMemoryStream& GetData() { return fData; }
    virtual void BeforeDelete() {}
    // Replaces the data with the whole of newData, which is left positioned
    // at its end. Does not set Dirty.
    virtual void ChangeData(TMemoryStream& newData);

    // ---- properties ----
    TResourceModule* Parent() const { return fParent; }
    TMemoryStream& Data() { return GetData(); }
    TMemoryStream& RawData() { return fData; }
    const TMemoryStream& RawData() const { return fData; }
    const std::u16string& ResourceName() const { return fResourceName; }
    const std::u16string& ResourceType() const { return fResourceType; }
    void SetResourceType(const std::u16string& Value);
    // Whether the type (the name) is a name although its text is a number in
    // canonical form ("0", "16"): a directory read such an identity as a name
    // entry, and it is written back as one. Any other text is a name anyway.
    // Off for a new item; a new type (name) text turns it off again.
    bool TypeIsName() const { return fTypeIsName; }
    void SetTypeIsName(bool Value) { fTypeIsName = Value; }
    bool NameIsName() const { return fNameIsName; }
    void SetNameIsName(bool Value) { fNameIsName = Value; }
    std::uint32_t ResourceLanguage() const { return fResourceLanguage; }
    void SetResourceLanguage(std::uint32_t Value) { fResourceLanguage = Value; }
    std::int32_t CodePage() const { return fCodePage; }
    void SetCodePage(std::int32_t Value) { fCodePage = Value; }
    std::uint32_t Characteristics() const { return fCharacteristics; }
    void SetCharacteristics(std::uint32_t Value) { fCharacteristics = Value; }
    std::uint32_t Version() const { return fVersion; }
    void SetVersion(std::uint32_t Value) { fVersion = Value; }
    std::uint32_t DataVersion() const { return fDataVersion; }
    void SetDataVersion(std::uint32_t Value) { fDataVersion = Value; }
    std::uint16_t MemoryFlags() const { return fMemoryFlags; }
    void SetMemoryFlags(std::uint16_t Value) { fMemoryFlags = Value; }
    bool Dirty() const { return fDirty; }
    void SetDirty(bool Value) { fDirty = Value; }
    std::int32_t Tag() const { return fTag; }
    void SetTag(std::int32_t Value) { fTag = Value; }

protected:
    TResourceModule* fParent = nullptr;
    TMemoryStream fData;
    std::int32_t fCodePage = 0;
    std::uint32_t fResourceLanguage = 0;
    std::u16string fResourceName;
    std::u16string fResourceType;
    bool fTypeIsName = false;
    bool fNameIsName = false;
    std::uint16_t fMemoryFlags = 0;
    std::uint32_t fDataVersion = 0;
    std::uint32_t fVersion = 0;
    std::uint32_t fCharacteristics = 0;
    bool fDirty = false;
    std::int32_t fTag = 0;
};

// Builds an item of the given class from an identity and bytes (Create).
std::unique_ptr<TResourceDetails> ConstructDetails(TResourceDetailsClass AClass, TResourceModule* AParent,
                                                   std::int32_t ALanguage, const std::u16string& AName,
                                                   const std::u16string& AType, std::int32_t ASize,
                                                   const std::uint8_t* AData);

// The class factory: picks the most specific class for a resource (registered
// classes by type, then by content; then 8-bit text, UTF-16 text or a plain
// item) and builds it. Failures of registered classes are swallowed and the
// next step runs. The item knows AParent but is not added to it.
std::unique_ptr<TResourceDetails> CreateResourceDetails(TResourceModule* AParent, std::int32_t ALanguage,
                                                        const std::u16string& AName, const std::u16string& AType,
                                                        std::int32_t ASize, const std::uint8_t* AData);

// Makes a brand-new item of the class (CreateNew). When AParent took the item
// into its list the module owns it and `owner` is left empty; otherwise
// `owner` holds it. Returns the item either way.
TResourceDetails* CreateNewDetails(TResourceDetailsClass AClass, TResourceModule* AParent, std::int32_t ALanguage,
                                   const std::u16string& AName, std::unique_ptr<TResourceDetails>& owner);

template <class T>
T* CreateNew(TResourceModule* AParent, std::int32_t ALanguage, const std::u16string& AName,
             std::unique_ptr<TResourceDetails>& owner) {
    return static_cast<T*>(CreateNewDetails(DetailsClassOf<T>(), AParent, ALanguage, AName, owner));
}

// The default ANSI code page of a language; the process's ANSI code page for
// language 0 or a language the system does not know.
std::int32_t CodePageOfLanguage(std::int32_t ALanguage);

}  // namespace sw
