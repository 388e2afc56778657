/*
 * Exercises the program entry from the report text up to a whole run. FailureReportText builds the
 * failure report and DescribeFailure turns a caught exception into a class name and message.
 * RunEntry splits a UTF-16 command line and passes arguments one and two to an update callback.
 * When the arguments are too few it shows a fixed box and exits 0; when the update throws, it
 * shows the report in a failure box and exits 1. Boxes go either to a stream, through
 * ShowMessageBox, or to a callback that receives the raw title, text and style.
 */
#include "app/stampwright/program_entry.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/stampwright/failure_report.h"
#include "app/stampwright/message_box.h"
#include "platform/exceptions.h"

namespace sw {
namespace {

// A period is added only when the message is non-empty and does not already end in one, so "Done."
// stays as it is and an empty message leaves an empty second line; the address is always eight
// upper-case hex digits.
TEST(FailureReportText, FillsThePatternAndEndsTheMessageWithAPeriod) {
    EXPECT_EQ(FailureReportText("EFOpenError", "stampwright", 0, "Cannot open file \"a\". No such file"),
              "Exception EFOpenError in module stampwright at 00000000.\r\nCannot open file \"a\". No such file.\r\n");
    EXPECT_EQ(FailureReportText("Exception", "tool", 0x00ABCDEFu, "Done."),
              "Exception Exception in module tool at 00ABCDEF.\r\nDone.\r\n");
    EXPECT_EQ(FailureReportText("Exception", "tool", 0xFFFFFFFFu, ""),
              "Exception Exception in module tool at FFFFFFFF.\r\n\r\n");
    // Placeholders inside the filled values are left alone.
    EXPECT_EQ(FailureReportText("E", "m", 0, "100%s %d"), "Exception E in module m at 00000000.\r\n100%s %d.\r\n");
    // Text from a file cannot send control sequences to the terminal.
    EXPECT_EQ(FailureReportText("E", "m", 0, "key ''\x1b[31m''"),
              "Exception E in module m at 00000000.\r\nkey ''\\x1b[31m''.\r\n");
}

TEST(DescribeFailure, NamesEveryKindOfFailure) {
    // The generic lambda wraps any thrown value in an exception_ptr, so every case goes through
    // the same path as a failure caught at the entry.
    const auto describe = [](auto failure) { return DescribeFailure(std::make_exception_ptr(failure)); };
    TFailureDescription d = describe(EPEException("Bad image"));
    EXPECT_EQ(d.ClassName, "EPEException");
    EXPECT_EQ(d.Message, "Bad image");
    d = describe(Exception("plain"));
    EXPECT_EQ(d.ClassName, "Exception");
    // The fixed text of a failure that carries its detail after it.
    d = describe(Exception("Invalid version info resource", "a text at offset 0x60 runs past its structure"));
    // Only the first text becomes the Message; the detail passed after it is left out.
    EXPECT_EQ(d.Message, "Invalid version info resource");
    // Running out of memory gets a fixed class name and message instead of the library's text.
    d = describe(std::bad_alloc());
    EXPECT_EQ(d.ClassName, "EOutOfMemory");
    EXPECT_EQ(d.Message, "Out of memory");
    // Other standard exceptions keep their qualified type name and their what() text.
    d = describe(std::length_error("too long"));
    EXPECT_EQ(d.ClassName, "std::length_error");
    EXPECT_EQ(d.Message, "too long");
    // A thrown int, which is no exception class at all, falls back to the fixed name and message.
    d = describe(42);
    EXPECT_EQ(d.ClassName, "Exception");
    EXPECT_EQ(d.Message, "Unknown failure");
}

// A title line is written only when the title is non-empty, CR LF pairs become LF, and a final
// newline is added when the text lacks one.
TEST(ShowMessageBox, WritesTitleLineThenTextWithUnixLineEnds) {
    std::ostringstream out;
    ShowMessageBox(out, "Title", "one\r\ntwo\r\n");
    EXPECT_EQ(out.str(), "Title\none\ntwo\n");
    out.str("");
    ShowMessageBox(out, "", "no title");
    EXPECT_EQ(out.str(), "no title\n");
}

// Holds the exit code, everything written to the stream, and each file and list pair the update
// received, in call order.
struct EntryRun {
    int exitCode;
    std::string output;
    std::vector<std::u16string> calls;
};

template <class Update>
EntryRun RunWith(std::u16string_view line, Update update) {
    EntryRun run{};
    std::ostringstream out;
    // The arguments are recorded before update runs, so a throwing update still leaves them in
    // calls.
    run.exitCode = RunEntry(line, out, "stampwright", [&](const std::u16string& file, const std::u16string& list) {
        run.calls.push_back(file);
        run.calls.push_back(list);
        update();
    });
    run.output = out.str();
    return run;
}

TEST(RunEntry, TooFewArgumentsShowTheFixedBoxAndExitZero) {
    // A lone program name, a single argument, an empty line and an empty quoted first argument all
    // count as too few, and none of them reaches the update.
    for (const std::u16string line : {u"prog", u"prog only-a-file.exe", u"prog \"\" file.exe \"\"", u""}) {
        const EntryRun run = RunWith(line, [] {});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "可执行程序调用运行错误\n");
        EXPECT_TRUE(run.calls.empty());
    }
}

TEST(RunEntry, PassesArgumentsOneAndTwoAndIgnoresTheRest) {
    // The quotes group "a b.exe" into one argument and are removed, the comma stays inside the
    // second argument, and a successful run writes nothing.
    const EntryRun run = RunWith(u"prog \"a b.exe\" x,y extra more", [] {});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.calls, (std::vector<std::u16string>{u"a b.exe", u"x,y"}));
}

TEST(RunEntry, AnEscapingFailureEndsInTheFailureBoxWithExitOne) {
    EntryRun run = RunWith(u"prog f l", [] { throw EFOpenError("Cannot open file \"f\". No such file or directory"); });
    EXPECT_EQ(run.exitCode, 1);
    // The box text reaches the stream with LF line ends, the module is the name passed to
    // RunEntry, and the address is zero.
    EXPECT_EQ(run.output,
              "Application Error\n"
              "Exception EFOpenError in module stampwright at 00000000.\n"
              "Cannot open file \"f\". No such file or directory.\n");

    run = RunWith(u"prog f l", [] { throw std::bad_alloc(); });
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, "Application Error\nException EOutOfMemory in module stampwright at 00000000.\nOut of memory.\n");
}

// The boxes as the system is asked to show them: title, text and style.
TEST(RunEntry, ShowsEachBoxWithItsTitleTextAndStyle) {
    struct Box {
        std::string title, text;
        unsigned style;
    };
    // This overload takes a box callback instead of a stream and receives the title, text and
    // style unchanged.
    const auto run = [](std::u16string_view line, auto update, std::vector<Box>& boxes) {
        return RunEntry(
            line,
            [&](std::string_view title, std::string_view text, unsigned style) {
                boxes.push_back({std::string(title), std::string(text), style});
            },
            "stampwright.exe", [&](const std::u16string&, const std::u16string&) { update(); });
    };
    std::vector<Box> boxes;
    // A single argument shows the fixed box with an empty title.
    EXPECT_EQ(run(u"prog file.exe", [] {}, boxes), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "");
    EXPECT_EQ(boxes[0].text, "可执行程序调用运行错误");
    EXPECT_EQ(boxes[0].style, 0x00000000u);  // OK, no icon

    boxes.clear();
    EXPECT_EQ(run(u"prog f l", [] { throw EPEException("Bad image"); }, boxes), 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Application Error");
    // The text keeps its Windows line ends.
    EXPECT_EQ(boxes[0].text, "Exception EPEException in module stampwright.exe at 00000000.\r\nBad image.\r\n");
    EXPECT_EQ(boxes[0].style, 0x00002010u);  // error icon, OK, modal to the task

    boxes.clear();
    // A run whose update returns normally shows no box and exits 0.
    EXPECT_EQ(run(u"prog f l", [] {}, boxes), 0);
    EXPECT_TRUE(boxes.empty());
}

TEST(RunEntryFromArgv, JoinsTheArgumentsAndReportsOneHoldingAQuoteInTheFailureBox) {
    std::vector<std::u16string> calls;
    const auto update = [&](const std::u16string& file, const std::u16string& list) {
        calls.push_back(file);
        calls.push_back(list);
    };
    std::ostringstream out;
    const char* good[] = {"/bin/prog", "my app.exe", "a,b", "ignored"};
    // argv[0] is skipped, and "my app.exe" is joined so that its blank does not split it.
    EXPECT_EQ(RunEntryFromArgv(4, good, out, "stampwright", update), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(calls, (std::vector<std::u16string>{u"my app.exe", u"a,b"}));

    calls.clear();
    const char* quoted[] = {"/bin/prog", "app.exe", "Acme,\"My Product\",x"};
    // An argument holding a double quote is refused before the update runs, and it is reported by
    // its number in the failure box with exit code 1.
    EXPECT_EQ(RunEntryFromArgv(3, quoted, out, "stampwright", update), 1);
    EXPECT_EQ(out.str(),
              "Application Error\n"
              "Exception Exception in module stampwright at 00000000.\n"
              "Argument 2 holds a double quote, which the program cannot take: no value may contain one.\n");
    EXPECT_TRUE(calls.empty());
}

TEST(ProgramModuleName, IsTheRunningProgramsFileName) {
    // The system names this test program whatever argv[0] claims.
#ifdef STAMPWRIGHT_TEST_PROGRAM_FILE
    EXPECT_EQ(ProgramModuleName("/somewhere/else/other"), STAMPWRIGHT_TEST_PROGRAM_FILE);
#else
    // Without the build setting, the test program's own file name is expected, whatever path is
    // passed.
    EXPECT_EQ(ProgramModuleName("/somewhere/else/other"), "app_tests");
#endif
}

}  // namespace
}  // namespace sw
