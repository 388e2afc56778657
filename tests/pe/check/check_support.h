// Helpers for the tests of the written-image check: fixtures, growing a
// resource past both alignments, a module whose layout plants a fault, and a
// save whose snapshot and bytes stay at hand for checking again.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pe/check/image_check.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "tests/pe/image_builder.h"

namespace sw::test {

inline const std::string kCheckFixtureDir = STAMPWRIGHT_FIXTURES_DIR;

inline std::vector<std::uint8_t> Fixture(const std::string& name) {
    auto bytes = ReadBytesFromFile(kCheckFixtureDir + "/" + name);
    EXPECT_FALSE(bytes.empty()) << "cannot read fixture " << name;
    return bytes;
}

// PE32+ images are opened too.
template <class TModule>
std::unique_ptr<TModule> Load(const std::vector<std::uint8_t>& bytes) {
    auto module = std::make_unique<TModule>();
    module->SetOpensPE32Plus(true);
    TMemoryStream in(bytes);
    module->LoadFromStream(in);
    return module;
}

// A resource module whose layout runs `fault` once every section is placed,
// as a broken layout would leave the image.
class TFaultyLayoutModule : public TPEResourceModule {
public:
    std::function<void(TFaultyLayoutModule&)> fault;

    void AfterLayout() override {
        TPEResourceModule::AfterLayout();
        if (fault) fault(*this);
    }
    TImageSection& Section(const std::string& name) {
        TImageSection* s = GetSectionByName(name);
        if (s == nullptr) throw Exception("no section " + name);
        return *s;
    }
    TImageSection& Section(std::int32_t index) { return *GetImageSection(index); }
};

// Grows the first version item (or, without one, the first item) by enough
// bytes of a pattern that the resource section passes both its
// SectionAlignment and its FileAlignment slot; returns the grown data.
inline std::vector<std::uint8_t> GrowResources(TPEResourceModule& module) {
    TResourceDetails* item = nullptr;
    for (std::int32_t i = 0; i < module.GetResourceCount() && item == nullptr; ++i)
        if (module.GetResourceDetails(i)->ResourceType() == u"16") item = module.GetResourceDetails(i);
    if (item == nullptr) item = module.GetResourceDetails(0);
    TMemoryStream& data = item->Data();
    const std::size_t oldSize = data.ByteSize();
    const std::uint32_t alignments =
        module.IsPE32Plus() ? module.OptionalHeader64().SectionAlignment + module.OptionalHeader64().FileAlignment
                            : module.OptionalHeader().SectionAlignment + module.OptionalHeader().FileAlignment;
    data.SetSize(oldSize + alignments + 0x234);
    for (std::size_t i = oldSize; i < data.ByteSize(); ++i) data.Memory()[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return data.Bytes();
}

// A save of module into memory, with the snapshot taken before it, so that
// the written bytes can be changed and checked again.
struct TCheckedSave {
    std::unique_ptr<TSaveSnapshot> before;
    std::vector<std::uint8_t> bytes;
};

inline TCheckedSave SaveKeepingSnapshot(TPEModule& module) {
    TCheckedSave save;
    save.before = std::make_unique<TSaveSnapshot>(module);
    TMemoryStream out;
    module.SaveToStream(out);
    save.bytes = out.Bytes();
    return save;
}

// The message of the failure fn raises, or "" when it raises none; a failure
// of another class than Exception itself is reported with its class.
template <class TFn>
std::string FailureOf(TFn fn) {
    try {
        fn();
    } catch (const Exception& e) {
        return std::string(e.ClassName()) == "Exception" ? e.Message()
                                                         : std::string(e.ClassName()) + ": " + e.Message();
    }
    return "";
}

// The written header of the section named `name` in an image.
inline IMAGE_SECTION_HEADER WrittenSection(const std::vector<std::uint8_t>& image, const std::string& name) {
    auto module = Load<TPEModule>(image);
    const TImageSection* s = module->GetSectionByName(name);
    if (s == nullptr) throw Exception("no section " + name);
    return s->SectionHeader();
}

inline std::size_t OptionalHeaderAt(const std::vector<std::uint8_t>& image) {
    return static_cast<std::size_t>(GetU32(image.data() + 0x3C)) + 24;
}

inline std::size_t DirectoryAt(const std::vector<std::uint8_t>& image, std::uint32_t e) {
    const bool plus = GetU16(image.data() + OptionalHeaderAt(image)) == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    const std::size_t directories =
        plus ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
    return OptionalHeaderAt(image) + directories + 8 * std::size_t{e};
}

inline std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace sw::test
