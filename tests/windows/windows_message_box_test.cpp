// The real message box call: what MessageBoxW is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/stampwright/message_box.h"
#include "app/stampwright/program_entry.h"
#include "app/stampwright/windows/windows_message_box.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

// The arguments of one recorded message box call.
struct TCall {
    HWND owner;
    std::wstring text, caption;
    UINT type;
};
// Cleared in SetUp, so each test sees only its own calls.
std::vector<TCall> gCalls;

// Has the signature of MessageBoxW. A null text or caption is recorded as "<null>", so a missing
// argument shows up in the comparisons. Returns IDOK as if the user had pressed OK.
int WINAPI RecordBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    gCalls.push_back({owner, text != nullptr ? text : L"<null>", caption != nullptr ? caption : L"<null>", type});
    return IDOK;
}

class WindowsMessageBox : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(gMessageBoxFunction, nullptr);  // the program calls MessageBoxW itself
        gCalls.clear();
        gMessageBoxFunction = &RecordBox;
    }
    // Resetting the hook restores the real call for any later test.
    void TearDown() override { gMessageBoxFunction = nullptr; }
};

TEST_F(WindowsMessageBox, BothBoxesReachMessageBoxWAsTheProgramDefinesThem) {
    const auto update = [](const std::u16string&, const std::u16string& list) {
        if (list == u"fail") throw EPEException("Bad image");
    };
    // With one argument after the program name the first box appears with exit code 0. The "fail"
    // list makes the update throw, which gives the error box and exit code 1. A good list shows
    // nothing, so exactly two calls are recorded.
    EXPECT_EQ(RunEntry(u"stampwright.exe onlyone", ShowWindowsMessageBox, "stampwright.exe", update), 0);
    EXPECT_EQ(RunEntry(u"stampwright.exe f fail", ShowWindowsMessageBox, "stampwright.exe", update), 1);
    EXPECT_EQ(RunEntry(u"stampwright.exe f good", ShowWindowsMessageBox, "stampwright.exe", update), 0);
    ASSERT_EQ(gCalls.size(), 2u);

    EXPECT_EQ(gCalls[0].owner, nullptr);
    EXPECT_EQ(gCalls[0].caption, L"");
    EXPECT_EQ(gCalls[0].text, L"\u53EF\u6267\u884C\u7A0B\u5E8F\u8C03\u7528\u8FD0\u884C\u9519\u8BEF");
    EXPECT_EQ(gCalls[0].type, static_cast<UINT>(MB_OK));

    EXPECT_EQ(gCalls[1].owner, nullptr);
    EXPECT_EQ(gCalls[1].caption, L"Application Error");
    EXPECT_EQ(gCalls[1].text, L"Exception EPEException in module stampwright.exe at 00000000.\r\nBad image.\r\n");
    EXPECT_EQ(gCalls[1].type, static_cast<UINT>(MB_ICONERROR | MB_OK | MB_TASKMODAL));
}

TEST_F(WindowsMessageBox, TextOutsideTheBasicPlaneArrivesAsSurrogatePairs) {
    // The four UTF-8 bytes of one character outside the basic plane must arrive as two UTF-16 code
    // units.
    ShowWindowsMessageBox("t\xC3\xA9", "\xF0\x9F\x98\x80", kFixedBoxStyle);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].caption, L"t\u00E9");
    EXPECT_EQ(gCalls[0].text, std::wstring(L"\xD83D\xDE00"));
}

}  // namespace
}  // namespace sw
