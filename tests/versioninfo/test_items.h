// Version items for the tests, made from bytes the way the resource-section
// decoder makes them: through the class factory, then with the code page of
// the resource's data entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exceptions.h"

#include "resources/resource_details.h"
#include "versioninfo/version_info_details.h"

namespace swtest {

inline std::unique_ptr<sw::TVersionInfoResourceDetails> MakeItem(const std::vector<std::uint8_t>& bytes,
                                                                 std::uint32_t language = 0x409,
                                                                 std::int32_t codePage = 0x4E4) {
    // Never a null pointer: that would ask for the default block instead.
    static const std::uint8_t kNoBytes = 0;
    std::unique_ptr<sw::TResourceDetails> item =
        sw::CreateResourceDetails(nullptr, static_cast<std::int32_t>(language), u"1", u"16",
                                  static_cast<std::int32_t>(bytes.size()), bytes.empty() ? &kNoBytes : bytes.data());
    auto* version = dynamic_cast<sw::TVersionInfoResourceDetails*>(item.get());
    if (version == nullptr) {
        ADD_FAILURE() << "type 16 did not become a version item";
        return nullptr;
    }
    item.release();
    version->SetCodePage(codePage);
    return std::unique_ptr<sw::TVersionInfoResourceDetails>(version);
}

inline std::vector<std::uint8_t> DataOf(sw::TResourceDetails& item) { return item.RawData().Bytes(); }

// The entries as (key, value) pairs, in list order.
inline std::vector<std::pair<std::u16string, std::u16string>> EntriesOf(sw::TVersionInfoResourceDetails& item) {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (std::int32_t i = 0; i < item.KeyCount(); ++i) {
        out.emplace_back(item.GetKey(i)->KeyName(), item.GetKey(i)->Value());
    }
    return out;
}

// Runs an action that must fail with an exception of class E and exactly
// this message.
template <class E, class F>
void ExpectFailure(F&& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no failure; expected \"" << message << "\"";
    } catch (const E& e) {
        EXPECT_STREQ(e.ClassName(), E("").ClassName());
        EXPECT_EQ(e.Message(), message);
    }
}

// A block refused as invalid: the fixed text, then what was wrong with it.
template <class F>
void ExpectInvalidBlock(F&& action) {
    try {
        action();
        ADD_FAILURE() << "no failure";
    } catch (const sw::Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(e.Summary(), "Invalid version info resource");
        EXPECT_EQ(e.Message().rfind("Invalid version info resource: ", 0), 0u) << e.Message();
        EXPECT_GT(e.Message().size(), e.Summary().size() + 2) << e.Message();
    }
}

}  // namespace swtest
