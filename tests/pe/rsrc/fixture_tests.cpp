// The resource lists of the real toolchain-built images, compared item for
// item with an independent reader, and load-save round trips of those images.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "independent_reader.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/stream.h"
#include "platform/unicode.h"
#include "resources/details_registry.h"
#include "stand_in_details.h"

namespace sw {
namespace {

// Each image is loaded from the fixture directory, under the file name given here.
const char* const kFixtures[] = {"hello.exe",     "hello_stripped.exe", "withdebug.exe",
                                 "lib.dll",       "multilang.exe",      "noversion.exe",
                                 "lowercase.exe", "overlay.exe",        "signed.exe"};

std::string Fixture(const std::string& name) { return std::string(STAMPWRIGHT_FIXTURES_DIR) + "/" + name; }

// The narrow path is converted to UTF-16 before loading.
void LoadFile(TPEResourceModule& m, const std::string& path) { m.LoadFromFile(Utf16FromNative(path)); }

// TempDir is concatenated directly with the prefixed name, with no separator added.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + "pe_resource_" + name; }

// The whole memory stream is written out. Closing explicitly flushes the file before it is read
// back.
void WriteFile(const std::string& path, TMemoryStream& bytes) {
    TFileStream f(Utf16FromNative(path), FileMode::Create);
    f.WriteBuffer(bytes.Memory(), bytes.ByteSize());
    f.Close();
}

// Returns the first item whose type text matches, or nullptr. Linear in the item count.
TResourceDetails* Find(TPEResourceModule& m, const std::u16string& type) {
    for (std::int32_t i = 0; i < m.ResourceCount(); ++i) {
        if (m.ResourceDetails(i)->ResourceType() == type) return m.ResourceDetails(i);
    }
    return nullptr;
}

// The test is skipped when the independent reader is unavailable. Every fixture must contain at
// least one resource.
TEST(ResourceFixtures, DecodedItemsMatchTheIndependentReader) {
    if (auto why = test::IndependentReaderMissing()) GTEST_SKIP() << *why;
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        TPEResourceModule m;
        LoadFile(m, Fixture(name));
        const auto expected = test::ReadResourcesIndependently(Fixture(name));
        ASSERT_TRUE(expected.has_value());
        EXPECT_FALSE(expected->empty());
        EXPECT_EQ(test::ResourceRows(m), *expected);
    }
}

TEST(ResourceFixtures, NamedTypesAndVersionResourcesComeOutAsStored) {
    TDetailsClassRegistrar registrar(DetailsClassOf<test::TStandInVersionDetails>());
    TPEResourceModule m;
    LoadFile(m, Fixture("multilang.exe"));
    ASSERT_EQ(m.ResourceCount(), 4);
    // Type MYDATA, name "DATÄ€" (U+00C4 U+20AC, as the resource compiler stored it).
    EXPECT_EQ(m.ResourceDetails(0)->ResourceType(), u"MYDATA");
    EXPECT_EQ(m.ResourceDetails(0)->ResourceName(), u"DAT\u00C4\u20AC");
    EXPECT_EQ(m.ResourceDetails(1)->ResourceType(), u"10");
    EXPECT_EQ(m.ResourceDetails(1)->ResourceName(), u"SETTINGS");
    // Languages come out ascending, as stored in the image.
    const std::uint32_t languages[] = {1031, 1033};
    for (std::int32_t i = 2; i < 4; ++i) {
        const TResourceDetails* v = m.ResourceDetails(i);
        EXPECT_EQ(v->ResourceType(), u"16");
        EXPECT_EQ(v->ResourceName(), u"1");
        EXPECT_EQ(v->ResourceLanguage(), languages[i - 2]);
        EXPECT_NE(dynamic_cast<const test::TStandInVersionDetails*>(v), nullptr);
    }
    EXPECT_EQ(dynamic_cast<const test::TStandInVersionDetails*>(m.ResourceDetails(0)), nullptr);
}

// Checks in two ways: the independent reader sees the same rows in both files, and reloading the
// saved file reproduces the rows read before saving.
TEST(ResourceFixtures, SavingUnchangedKeepsEveryResource) {
    if (auto why = test::IndependentReaderMissing()) GTEST_SKIP() << *why;
    for (const char* name : kFixtures) {
        SCOPED_TRACE(name);
        TPEResourceModule m;
        LoadFile(m, Fixture(name));
        const std::vector<std::string> before = test::ResourceRows(m);
        TMemoryStream saved;
        m.SaveToStream(saved);
        const std::string path = TempPath(name);
        WriteFile(path, saved);

        const auto original = test::ReadResourcesIndependently(Fixture(name));
        const auto rewritten = test::ReadResourcesIndependently(path);
        ASSERT_TRUE(original.has_value());
        ASSERT_TRUE(rewritten.has_value());
        EXPECT_EQ(*rewritten, *original);

        TPEResourceModule back;
        LoadFile(back, path);
        EXPECT_EQ(test::ResourceRows(back), before);
        std::remove(path.c_str());
    }
}

// This test works without the independent reader. Its extra check runs only when the reader is
// present.
TEST(ResourceFixtures, ANameOutsideTheAnsiCodePageSurvivesSaveAndLoad) {
    const std::u16string name = u"\u0100\u03A9\u4E2D\U0001F600";  // none of these is in code page 1252
    TPEResourceModule m;
    LoadFile(m, Fixture("multilang.exe"));
    TResourceDetails* data = Find(m, u"MYDATA");
    ASSERT_NE(data, nullptr);
    // Renaming changes the MYDATA item's name, so the save must encode this new non-ANSI text.
    data->SetResourceName(name);
    TMemoryStream saved;
    m.SaveToStream(saved);
    const std::string path = TempPath("renamed.exe");
    WriteFile(path, saved);

    TPEResourceModule back;
    LoadFile(back, path);
    data = Find(back, u"MYDATA");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->ResourceName(), name);

    if (!test::IndependentReaderMissing()) {
        const auto rows = test::ReadResourcesIndependently(path);
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(*rows, test::ResourceRows(back));
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace sw
