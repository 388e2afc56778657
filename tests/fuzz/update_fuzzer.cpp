// A whole update in memory: load the input image, run the front end's update
// on it exactly as the program does (ApplyVersionInfo, with the file reads
// and writes turned into memory streams), then load what was saved. The save
// either refuses with one of the system's failures, or its output loads,
// holds every item of the edited module with the same identity and bytes,
// carries a correct checksum, and maps to the same image as the input
// everywhere outside the resource section.
#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "app/stampwright/pe_version_info.h"
#include "app/stampwright/version_list.h"
#include "app/stampwright/version_update.h"
#include "pe/rsrc/pe_resource_module.h"
#include "platform/exceptions.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/image_view.h"
#include "versioninfo/version_info_details.h"

namespace swfuzz {
namespace {

// The program's module with its file operations replaced by memory: the
// update code itself runs unchanged.
class TInMemoryModule : public sw::TPEResourceModule {
public:
    explicit TInMemoryModule(std::vector<std::uint8_t> input) : fInput(std::move(input)) {}

    void LoadFromFile(const std::u16string&) override {
        sw::TMemoryStream stream(fInput);
        LoadFromStream(stream);
    }
    void SaveToFile(const std::u16string&) override {
        sw::TMemoryStream stream;
        SaveToStream(stream);
        fOutput = stream.Bytes();
        fSaved = true;
        MarkClean();
    }

    bool Saved() const { return fSaved; }
    const std::vector<std::uint8_t>& Output() const { return fOutput; }

private:
    std::vector<std::uint8_t> fInput;
    std::vector<std::uint8_t> fOutput;
    bool fSaved = false;
};

using TItemKey = std::tuple<std::u16string, std::u16string, std::uint32_t, std::int32_t, std::vector<std::uint8_t>>;

std::vector<TItemKey> ItemsOf(const sw::TResourceModule& module) {
    std::vector<TItemKey> items;
    for (std::int32_t i = 0; i < module.ResourceCount(); ++i) {
        sw::TResourceDetails* d = module.ResourceDetails(i);
        items.emplace_back(d->ResourceType(), d->ResourceName(), d->ResourceLanguage(), d->CodePage(),
                           d->RawData().Bytes());
    }
    std::sort(items.begin(), items.end());
    return items;
}

std::u16string Repeated(const std::u16string& unit, std::size_t count) {
    std::u16string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// Ten values of which the two versions are valid and the eight texts are v.
std::u16string LongValues(const std::u16string& v) {
    std::u16string list;
    for (int i = 0; i < 10; ++i) list += (i ? u"," : u"") + (i == 2 || i == 8 ? std::u16string(u"1.2.3.4") : v);
    return list;
}

// The version lists the input picks from: ordinary values, a short list that
// leaves every value empty, text beyond ASCII, the largest parts, values too
// long for a version block, a version that the front end refuses, and values
// long enough to grow the resource section past its page, so that the
// sections after it have to move.
std::u16string VersionList(std::uint64_t choice) {
    switch (choice % 7) {
        case 6:
            return LongValues(Repeated(u"abcdefghij", 16));
        case 0:
            return u"Acme,Widget,1.2.3.4,widget,(c)Acme,TM,widget.exe,Widget-Suite,1.2,None";
        case 1:
            return u",,,,,,,,,";
        case 2:
            return u"\u00C4cme,\u65E5\u672C\u8A9E,2.0,\U0001F600,\u00A9,,x.exe,P,3,\u00E9";
        case 3:
            return u"C,D,65535.65535.65535.65535,I,L,T,O,P,65535.0.0.1,X,,";
        case 4:
            return LongValues(Repeated(u"0123456789", 400));
        default:
            return u"C,D,x.2.3.4,I,L,T,O,P,V,X";
    }
}

}  // namespace

TOutcome UpdateTarget(const std::uint8_t* data, std::size_t size) {
    if (size > 0x40000) return TOutcome::Refused;
    const std::vector<std::uint8_t> input(data, data + size);
    const std::uint64_t h = InputHash(data, size);

    TInMemoryModule module(input);
    module.SetOpensPE32Plus(true);
    const sw::TPEVersionInfo info = sw::VersionInfoFromItems(sw::SplitVersionList(VersionList(h)));
    try {
        sw::ApplyVersionInfo(module, u"target.exe", info);
    } catch (const sw::Exception& e) {
        // The save checks what it wrote before it keeps it; when that check
        // fails, the file is safe but the writer went wrong.
        const std::string message = e.what();
        Expect(message.rfind("Internal check failed", 0) != 0, "the save's own check failed: " + message);
        return TOutcome::Refused;  // refused: the file would be left as it was
    }
    Expect(module.Saved(), "the update ended without saving");

    // The items the saved image must hold: the edited module's, and apart
    // from the edited version item, those of the input as loaded.
    const std::vector<TItemKey> edited = ItemsOf(module);
    sw::TPEResourceModule original;
    original.SetOpensPE32Plus(true);
    {
        sw::TMemoryStream stream(input);
        original.LoadFromStream(stream);
    }
    std::vector<TItemKey> originalItems = ItemsOf(original);
    std::vector<TItemKey> kept;
    std::set_intersection(edited.begin(), edited.end(), originalItems.begin(), originalItems.end(),
                          std::back_inserter(kept));
    // Only version items may change: every one of them is stamped.
    const std::size_t versionItems = sw::FindAllVersionInfoDetails(original).size();
    Expect(kept.size() + versionItems >= originalItems.size(), "the update changed a resource that is not a version");

    const std::vector<std::uint8_t>& output = module.Output();
    sw::TPEResourceModule reloaded;
    reloaded.SetOpensPE32Plus(true);
    try {
        sw::TMemoryStream stream(output);
        reloaded.LoadFromStream(stream);
    } catch (const sw::Exception& e) {
        throw TFinding(std::string("the saved image does not load: ") + e.what());
    }
    Expect(ItemsOf(reloaded) == edited, "the saved image's resources differ from the edited module's");

    // Every version item holds the ten values (and, by the comparison above,
    // the saved image holds the edited items).
    const auto versions = sw::FindAllVersionInfoDetails(module);
    Expect(!versions.empty(), "the edited module has no version item");
    for (auto* version : versions) {
        for (const auto& field : sw::kPEVersionInfoFields) {
            const std::int32_t idx = version->IndexOf(field.KeyName);
            Expect(idx >= 0 && version->GetKey(idx)->Value() == info.*field.Field, "a version string was not saved");
        }
    }

    const auto before = ReadImageView(input.data(), input.size());
    const auto after = ReadImageView(output.data(), output.size());
    Expect(before.has_value() && after.has_value(), "an image the library accepted is not readable as PE32");
    const std::string differences = DifferencesOutsideResources(*before, *after);
    Expect(differences.empty(), "the saved image differs outside the resource section: " + differences);
    const std::size_t checkSumOffset = after->PEOffset + 24 + 64;
    Expect(after->CheckSum() == ImageChecksum(output.data(), output.size(), checkSumOffset),
           "the saved image's checksum is wrong");
    return TOutcome::Checked;
}

}  // namespace swfuzz

STAMPWRIGHT_FUZZ_TARGET(swfuzz::UpdateTarget)
