#include "app/stampwright/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace sw {
namespace {

using Args = std::vector<std::u16string>;

struct SplitCase {
    std::u16string line;
    Args expected;
};

TEST(SplitCommandLine, FollowsTheSplittingRules) {
    const SplitCase cases[] = {
        {u"", {}},
        {u"   \t ", {}},
        {u"prog", {u"prog"}},
        {u"  prog  a\tb\r\nc  ", {u"prog", u"a", u"b", u"c"}},
        // Quoted stretches keep blanks; the quotes themselves are dropped.
        {u"prog \"my file.exe\" list", {u"prog", u"my file.exe", u"list"}},
        {u"prog a\"b c\"d", {u"prog", u"ab cd"}},
        // An unclosed quote runs to the end of the line.
        {u"prog \"open to the end", {u"prog", u"open to the end"}},
        // Pairs of quotes before an argument are skipped, in any mix with blanks.
        {u"prog \"\" file \"\"\"\" \"\"list", {u"prog", u"file", u"list"}},
        {u"\"\" prog x", {u"prog", u"x"}},
        // A pair inside an argument only opens and closes a stretch.
        {u"prog a\"\"b", {u"prog", u"ab"}},
        // A lone quote at the end yields the empty argument that ends the count.
        {u"prog a \"", {u"prog", u"a"}},
        // No escape character: backslashes are ordinary.
        {u"prog C:\\dir\\a.exe \\\"x", {u"prog", u"C:\\dir\\a.exe", u"\\x"}},
        // The line ends at U+0000; U+0021 is no separator.
        {std::u16string(u"prog a\0b c", 10), {u"prog", u"a"}},
        {u"prog!a", {u"prog!a"}},
        // Characters beyond ASCII are ordinary.
        {u"prog \u00e9t\u00e9 \u4e2d", {u"prog", u"\u00e9t\u00e9", u"\u4e2d"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitCommandLine(c.line), c.expected) << ToUtf8(c.line);
    }
}

TEST(CommandLineFromArguments, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(CommandLineFromArguments({"prog", "a.exe", "x,y"}), u"prog a.exe x,y");
    EXPECT_EQ(CommandLineFromArguments({"/p/prog", "my file.exe", "", "a\tb", "\x01"}),
              u"/p/prog \"my file.exe\" \"\" \"a\tb\" \"\x01\"");
}

// The argument vector survives the trip through one command line, which is
// what lets the same splitter serve this platform.
TEST(CommandLineFromArguments, SplitsBackIntoTheSameArguments) {
    const std::vector<std::string> argv{"/usr/bin/stampwright", "dir with blanks/app.exe",
                                        "Acme Corp,desc,1.2.3.4,,,,,,,", "\xC3\xA9t\xC3\xA9", "bad\xFF\xFE"};
    Args expected;
    for (const auto& a : argv) expected.push_back(Utf16FromNative(a));
    const Args split = SplitCommandLine(CommandLineFromArguments(argv));
    ASSERT_EQ(split, expected);
    // Bytes that are not UTF-8 come back unchanged, so such a path still
    // names the same file.
    EXPECT_EQ(NativeFromUtf16(split[4]), "bad\xFF\xFE");
}

TEST(CommandLineFromArguments, EmptyArgumentsAreSkipped) {
    EXPECT_EQ(SplitCommandLine(CommandLineFromArguments({"prog", "", "file", "", "list"})),
              (Args{u"prog", u"file", u"list"}));
}

// A quote would open or close a stretch once joined, and no argument could
// come back as it was: the argument is refused, naming its place.
TEST(CommandLineFromArguments, RefusesAnArgumentHoldingADoubleQuote) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"prog", "a.exe", "Acme,\"My Product\",1.0"}, "Argument 2 holds a double quote"},
        {{"prog", "x\"y", "extra"}, "Argument 1 holds a double quote"},
        {{"prog", "a.exe", "list", "\""}, "Argument 3 holds a double quote"},
    };
    for (const auto& c : cases) {
        try {
            CommandLineFromArguments(c.args);
            ADD_FAILURE() << "no failure for " << c.args[1];
        } catch (const Exception& e) {
            EXPECT_STREQ(e.ClassName(), "Exception");
            EXPECT_EQ(std::string(e.what()),
                      c.message + ", which the program cannot take: no value may contain one");
        }
    }
}

TEST(CommandLineFromArgv, StandsInForAProgramPathThatCouldShiftTheArguments) {
    const char* empty[] = {"", "file", "list"};
    EXPECT_EQ(SplitCommandLine(CommandLineFromArgv(3, empty)), (Args{u"stampwright", u"file", u"list"}));
    EXPECT_EQ(SplitCommandLine(CommandLineFromArgv(0, nullptr)), (Args{u"stampwright"}));
    const char* quoted[] = {"/odd\"dir/prog", "file", "list"};
    EXPECT_EQ(SplitCommandLine(CommandLineFromArgv(3, quoted)), (Args{u"stampwright", u"file", u"list"}));
}

}  // namespace
}  // namespace sw
