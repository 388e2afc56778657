// Runs the built program on copies of the real fixtures and checks the
// results with the independent reader.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/app/image_dump.h"
#include "tests/app/run_process.h"

namespace sw::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::map<std::string, std::string>;

const std::string kFixedBox = "可执行程序调用运行错误\n";
const std::string kFullList = "Acme,Widget,5.6.7.8,widget,(C)Acme,TM-Acme,widget.exe,AcmeWidget,5.6,none";
const Strings kFullStrings{
    {"CompanyName", "Acme"},          {"FileDescription", "Widget"},   {"FileVersion", "5.6.7.8"},
    {"InternalName", "widget"},       {"LegalCopyright", "(C)Acme"},   {"LegalTrademarks", "TM-Acme"},
    {"OriginalFilename", "widget.exe"}, {"ProductName", "AcmeWidget"}, {"ProductVersion", "5.6"},
    {"Comments", "none"}};

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The resources other than the version resources, which no run may change.
Strings OtherResources(const TImageDump& dump) {
    Strings hashes = dump.ResourceHashes();
    std::erase_if(hashes, [](const auto& entry) { return entry.first.rfind("16/", 0) == 0; });
    return hashes;
}

class StampwrightRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "stampwright-app-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        fDir = name;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(fDir, ignored);
    }

    fs::path Copy(const std::string& fixture, const std::string& as = {}) {
        const fs::path target = fDir / (as.empty() ? fixture : as);
        fs::copy_file(fs::path(STAMPWRIGHT_FIXTURES_DIR) / fixture, target);
        return target;
    }
    // Runs the program in the temporary folder with these arguments.
    TProcessResult Stamp(std::vector<std::string> args) {
        args.insert(args.begin(), STAMPWRIGHT_PROGRAM);
        return RunProcess(args, fDir.string());
    }
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fDir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static void ExpectSuccess(const TProcessResult& r) {
        EXPECT_EQ(r.ExitCode, 0);
        EXPECT_EQ(r.Err, "");
        EXPECT_EQ(r.Out, "");
    }
    // The failure box with that class; its message line starts with
    // `message` and the report ends right after that line.
    static void ExpectFailureBox(const TProcessResult& r, const std::string& className, const std::string& message) {
        EXPECT_EQ(r.ExitCode, 1);
        const std::string head = "Application Error\nException " + className + " in module stampwright at 00000000.\n";
        EXPECT_EQ(r.Err.substr(0, head.size()), head) << r.Err;
        const std::string rest = r.Err.size() > head.size() ? r.Err.substr(head.size()) : "";
        EXPECT_EQ(rest.substr(0, message.size()), message) << r.Err;
        EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << r.Err;
        EXPECT_TRUE(rest.size() >= 2 && rest.substr(rest.size() - 2) == ".\n") << r.Err;
    }

    fs::path fDir;
};

// Tests that read the result need pefile.
class StampedImage : public StampwrightRun {
protected:
    void SetUp() override {
        if (!PefileAvailable()) GTEST_SKIP() << "/usr/bin/python3 cannot import pefile (install python3-pefile)";
        StampwrightRun::SetUp();
    }
};

TEST_F(StampwrightRun, TooFewArgumentsShowTheFixedBoxAndTouchNothing) {
    const fs::path target = Copy("hello.exe");
    const std::string before = ReadBytes(target);
    const std::vector<std::vector<std::string>> runs{{}, {"hello.exe"}, {"", "hello.exe", ""}};
    for (const auto& args : runs) {
        const TProcessResult r = Stamp(args);
        EXPECT_EQ(r.ExitCode, 0);
        EXPECT_EQ(r.Err, kFixedBox);
        EXPECT_EQ(r.Out, "");
        EXPECT_EQ(Listing(), std::vector<std::string>{"hello.exe"});
        EXPECT_EQ(ReadBytes(target), before);
    }
}

TEST_F(StampedImage, StampsTheTenStringsAndTheFixedVersionAndKeepsABackup) {
    const fs::path target = Copy("hello.exe");
    const std::string original = ReadBytes(target);
    const TImageDump before(target.string());

    ExpectSuccess(Stamp({"hello.exe", kFullList}));  // relative to the working folder

    const TImageDump after(target.string());
    EXPECT_EQ(after.Strings(0), kFullStrings);
    EXPECT_EQ(after.FileVersion(0), "5.6.7.8");
    EXPECT_EQ(after.ProductVersion(0), "1.2.3.4");  // only the ProductVersion string changes
    EXPECT_TRUE(after.ChecksumMatches());
    EXPECT_EQ(after.TableKey(0), after.TranslationKey(0));
    EXPECT_EQ(after.TableKey(0), "040904B0");
    EXPECT_EQ(OtherResources(after), OtherResources(before));
    // The previous file stays beside the target; nothing else is left behind.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"hello.exe", "hello.~exe"}));
    EXPECT_EQ(ReadBytes(fDir / "hello.~exe"), original);
}

// Every fixture with version information comes out readable, with the new
// values, a valid checksum and everything else in place.
TEST_F(StampedImage, EveryKindOfFixtureIsStampedCorrectly) {
    const std::string list = "Gr\xC3\xB6\xC3\x9F" "e,\xE4\xB8\xAD\xE6\x96\x87,9.8.7.6,i,c,t,o,p,9.8,x";
    const Strings expected{{"CompanyName", "Gr\xC3\xB6\xC3\x9F" "e"},
                           {"FileDescription", "\xE4\xB8\xAD\xE6\x96\x87"},
                           {"FileVersion", "9.8.7.6"},
                           {"InternalName", "i"},
                           {"LegalCopyright", "c"},
                           {"LegalTrademarks", "t"},
                           {"OriginalFilename", "o"},
                           {"ProductName", "p"},
                           {"ProductVersion", "9.8"},
                           {"Comments", "x"}};
    for (const std::string fixture :
         {"hello_stripped.exe", "lib.dll", "lowercase.exe", "withdebug.exe", "overlay.exe", "signed.exe"}) {
        SCOPED_TRACE(fixture);
        const fs::path target = Copy(fixture);
        const std::string original = ReadBytes(target);
        const TImageDump before(target.string());

        ExpectSuccess(Stamp({fixture, list}));

        const TImageDump after(target.string());
        EXPECT_EQ(after.Strings(0), expected);
        EXPECT_EQ(after.FileVersion(0), "9.8.7.6");
        EXPECT_EQ(after.ProductVersion(0), before.ProductVersion(0));
        EXPECT_TRUE(after.ChecksumMatches());
        EXPECT_EQ(Upper(after.TableKey(0)), after.TranslationKey(0));
        EXPECT_EQ(Upper(after.TableKey(0)), Upper(before.TableKey(0)));
        EXPECT_EQ(OtherResources(after), OtherResources(before));
        EXPECT_EQ(after.Get("versions.0.fixed.FileFlags"), before.Get("versions.0.fixed.FileFlags"));
        EXPECT_EQ(after.Get("versions.0.fixed.FileType"), before.Get("versions.0.fixed.FileType"));
        if (fixture == "overlay.exe") {
            const std::string now = ReadBytes(target);
            ASSERT_GE(now.size(), 4096u);
            EXPECT_EQ(now.substr(now.size() - 4096), original.substr(original.size() - 4096));
        }
    }
}

TEST_F(StampedImage, APathWithBlanksWorksAsOneArgumentOnly) {
    const fs::path target = Copy("hello.exe", "my app.exe");
    ExpectSuccess(Stamp({"my app.exe", kFullList}));
    EXPECT_EQ(TImageDump(target.string()).Strings(0), kFullStrings);
    EXPECT_TRUE(fs::exists(fDir / "my app.~exe"));

    // Given as two arguments, the first half is the path and the second the
    // list, which is refused before any file is read.
    const std::string stamped = ReadBytes(target);
    const auto listing = Listing();
    ExpectFailureBox(Stamp({"my", "app.exe", kFullList}), "Exception",
                     "The list of version strings has 1 item, not ten;");
    EXPECT_EQ(ReadBytes(target), stamped);
    EXPECT_EQ(Listing(), listing);
}

TEST_F(StampedImage, EmptyArgumentsAreSkippedAndLaterOnesIgnored) {
    const fs::path target = Copy("hello.exe");
    ExpectSuccess(Stamp({"", "hello.exe", "", kFullList, "ignored", "1,2,3,4,5,6,7,8,9,10"}));
    EXPECT_EQ(TImageDump(target.string()).Strings(0), kFullStrings);
}

TEST_F(StampedImage, EmptyItemsClearValuesOnPurpose) {
    const Strings allEmpty{{"CompanyName", ""},     {"FileDescription", ""},  {"FileVersion", ""},
                           {"InternalName", ""},    {"LegalCopyright", ""},   {"LegalTrademarks", ""},
                           {"OriginalFilename", ""}, {"ProductName", ""},     {"ProductVersion", ""},
                           {"Comments", ""}};
    const struct {
        std::string list;
        Strings strings;
        std::string fixedVersion;
    } cases[] = {
        // Ten empty items: all ten strings empty, the fixed version kept, and
        // the file is still rewritten.
        {",,,,,,,,,", allEmpty, "1.2.3.4"},
        // Empty items after the tenth are harmless.
        {kFullList + ",,", kFullStrings, "5.6.7.8"},
        // An empty third item keeps the fixed version and empties the string.
        {"Acme,Widget,,widget,(C)Acme,TM-Acme,widget.exe,AcmeWidget,5.6,none",
         [] {
             Strings s = kFullStrings;
             s["FileVersion"] = "";
             return s;
         }(),
         "1.2.3.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const fs::path target = Copy("hello.exe", "t.exe");
        const std::string original = ReadBytes(target);
        ExpectSuccess(Stamp({"t.exe", c.list}));
        const TImageDump after(target.string());
        EXPECT_EQ(after.Strings(0), c.strings);
        EXPECT_EQ(after.FileVersion(0), c.fixedVersion);
        EXPECT_TRUE(after.ChecksumMatches());
        EXPECT_EQ(ReadBytes(fDir / "t.~exe"), original);
        fs::remove(target);
        fs::remove(fDir / "t.~exe");
    }
}

TEST_F(StampedImage, TheFileVersionTextGivesTheFixedVersion) {
    const struct {
        std::string text;
        std::string fixedVersion;
    } cases[] = {
        {"1.2", "1.2.0.0"},     {"1.2.3.4.5", "1.2.3.4"}, {"7.", "7.0.0.0"},
        {"$A.0.0.1", "10.0.0.1"}, {"65535.0x10.0.65535", "65535.16.0.65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path target = Copy("hello.exe", "v.exe");
        ExpectSuccess(Stamp({"v.exe", "a,b," + c.text + ",d,e,f,g,h,i,j"}));
        const TImageDump after(target.string());
        EXPECT_EQ(after.FileVersion(0), c.fixedVersion);
        EXPECT_EQ(after.Strings(0)["FileVersion"], c.text);  // the text itself, unchanged
        fs::remove(target);
        fs::remove(fDir / "v.~exe");
    }
}

// Windows shows the version resource of the user's language: each one is
// stamped alike, under its own table key.
TEST_F(StampedImage, EveryVersionResourceIsUpdated) {
    const fs::path target = Copy("multilang.exe");
    const TImageDump before(target.string());
    ASSERT_EQ(before.VersionCount(), 2);
    ASSERT_EQ(before.Get("versions.0.lang"), "1031");
    ASSERT_EQ(before.Get("versions.1.lang"), "1033");

    ExpectSuccess(Stamp({"multilang.exe", kFullList}));

    const TImageDump after(target.string());
    ASSERT_EQ(after.VersionCount(), 2);
    const char* const keys[] = {"040704B0", "040904B0"};
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const std::string lang = "versions." + std::to_string(n) + ".lang";
        EXPECT_EQ(after.Get(lang), before.Get(lang));
        EXPECT_EQ(after.Strings(n), kFullStrings);
        EXPECT_EQ(after.FileVersion(n), "5.6.7.8");
        EXPECT_EQ(after.ProductVersion(n), before.ProductVersion(n));
        EXPECT_EQ(after.TableKey(n), keys[n]);
        EXPECT_EQ(after.TableKey(n), after.TranslationKey(n));
    }
    EXPECT_EQ(OtherResources(after), OtherResources(before));
    EXPECT_TRUE(after.ChecksumMatches());
}

TEST_F(StampedImage, APathThatIsNotUtf8StillNamesTheFile) {
    const std::string name = "caf\xE9.exe";  // a Latin-1 byte, not UTF-8
    const fs::path target = Copy("hello.exe", name);
    ExpectSuccess(Stamp({name, kFullList}));
    EXPECT_EQ(TImageDump(target.string()).Strings(0), kFullStrings);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"caf\xE9.exe", "caf\xE9.~exe"}));
}

// Makes a PE32+ image from hello.exe by changing the optional header's magic.
void MakePE32Plus(const fs::path& path) {
    std::string bytes = ReadBytes(path);
    const auto peOffset = static_cast<std::size_t>(static_cast<unsigned char>(bytes[0x3C])) |
                          static_cast<std::size_t>(static_cast<unsigned char>(bytes[0x3D])) << 8;
    bytes[peOffset + 24] = 0x0B;
    bytes[peOffset + 25] = 0x02;
    WriteBytes(path, bytes);
}

// Sets IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY in a PE32 image: signed, it
// then loads only while its signature is valid.
void ForceIntegrity(const fs::path& path) {
    std::string bytes = ReadBytes(path);
    const auto peOffset = static_cast<std::size_t>(static_cast<unsigned char>(bytes[0x3C])) |
                          static_cast<std::size_t>(static_cast<unsigned char>(bytes[0x3D])) << 8;
    bytes[peOffset + 24 + 70] = static_cast<char>(bytes[peOffset + 24 + 70] | 0x80);  // DllCharacteristics
    WriteBytes(path, bytes);
}

// The certificate table a file's data directory names, as its bytes.
std::string CertificateBytes(const fs::path& path) {
    const TImageDump dump(path.string());
    const std::string bytes = ReadBytes(path);
    const std::size_t offset = std::stoul(dump.Get("data_directories.4.rva"));
    return bytes.substr(offset, std::stoul(dump.Get("data_directories.4.size")));
}

// A signed file is stamped with its certificate table left as it was (the
// signature no longer matches, which is the user's to renew); the flag that
// asks for a valid signature matters only in a signed file.
TEST_F(StampedImage, SignedFilesAreStampedWithTheCertificateLeftAsItIs) {
    const struct {
        std::string fixture;
        std::function<void(const fs::path&)> prepare;
        bool signedFile;
    } cases[] = {
        {"signed.exe", nullptr, true},
        {"hello.exe", ForceIntegrity, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const fs::path target = Copy(c.fixture, "t.exe");
        if (c.prepare) c.prepare(target);
        const std::string certificate = c.signedFile ? CertificateBytes(target) : std::string();

        ExpectSuccess(Stamp({"t.exe", kFullList}));

        EXPECT_EQ(TImageDump(target.string()).Strings(0), kFullStrings);
        if (c.signedFile) {
            ASSERT_FALSE(certificate.empty());
            EXPECT_TRUE(CertificateBytes(target) == certificate) << "the certificate table changed";
        }
        fs::remove(target);
        fs::remove(fDir / "t.~exe");
    }
}

TEST_F(StampwrightRun, AFailureLeavesTheTargetByteForByteUnchanged) {
    const struct {
        std::string fixture;
        std::string target;
        std::function<void(const fs::path&)> prepare;
        std::string list;
        std::string className;
        std::string message;
    } cases[] = {
        {"noversion.exe", "./noversion.exe", nullptr, kFullList, "Exception",
         "No VersionInfo found in ./noversion.exe."},
        {"hello.exe", "plus.exe", MakePE32Plus, kFullList, "EPEException", "Invalid Windows Image."},
        {"hello.exe", "cut.exe", [](const fs::path& p) { WriteBytes(p, ReadBytes(p).substr(0, 700)); }, kFullList,
         "EPEException", ""},
        {"hello.exe", "notes.txt", [](const fs::path& p) { WriteBytes(p, "just some text\n"); }, kFullList,
         "EPEException", "Invalid DOS signature."},
        {"hello.exe", "a.exe", [](const fs::path& p) { fs::create_directory(p.parent_path() / "a.~exe"); },
         kFullList, "EFCreateError", "Cannot create backup file \"a.~exe\"."},
        {"hello.exe", "absent.exe", [](const fs::path& p) { fs::remove(p); }, kFullList, "EFOpenError",
         "Cannot open file \"absent.exe\"."},
        // Signed and loading only with a valid signature: stamped, it would not load.
        {"signed.exe", "forced.exe", ForceIntegrity, kFullList, "Exception",
         "Cannot stamp forced.exe: the file is signed and marked to load only with a valid signature (force "
         "integrity), so stamping it would leave it unable to load."},
        // The same as a 64-bit image, which the program does not take at all.
        {"x64/forceint64.exe", "forceint64.exe", nullptr, kFullList, "EPEException", "Invalid Windows Image."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " with " + c.list);
        const fs::path target = Copy(c.fixture, c.target);
        if (c.prepare) c.prepare(target);
        const bool exists = fs::exists(target);
        const std::string before = exists ? ReadBytes(target) : std::string();
        const auto listing = Listing();

        ExpectFailureBox(Stamp({c.target, c.list}), c.className, c.message);

        EXPECT_EQ(fs::exists(target), exists);
        EXPECT_EQ(ReadBytes(target), before);
        EXPECT_EQ(Listing(), listing);
        for (const auto& entry : fs::directory_iterator(fDir)) fs::remove_all(entry.path());
    }
}

// Input that would stamp wrong values is refused before the file is read:
// exit code 1, a failure report that names the problem, and the folder as it
// was, byte for byte.
TEST_F(StampwrightRun, TheFrontEndRefusesInputThatWouldStampWrongValues) {
    const std::string tooFew = "The list of version strings has ";
    const std::string tooMany = "The list of version strings has more than ten items ";
    const std::string blanks = "; blanks separate items as commas do, so no value can hold a blank.";
    const std::string quote = " holds a double quote, which the program cannot take: no value may contain one.";
    const auto withVersion = [](const std::string& version) { return "a,b," + version + ",d,e,f,g,h,i,j"; };
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // Fewer than ten items.
        {{"t.exe", "only,three,items"}, tooFew + "3 items, not ten; leave a value empty with two adjacent commas."},
        {{"t.exe", " "}, tooFew + "0 items, not ten; leave a value empty with two adjacent commas."},
        {{"t.exe", ",,,,,,,,"}, tooFew + "9 items, not ten; leave a value empty with two adjacent commas."},
        // A non-empty item after the tenth: most often a blank inside a value.
        {{"t.exe", "Acme Corp,Widget,1.0.0.1,int,copy,tm,orig,prod,pv,cmt"}, tooMany + "(item 11 is \"cmt\")" + blanks},
        {{"t.exe", kFullList + ",eleven"}, tooMany + "(item 11 is \"eleven\")" + blanks},
        {{"t.exe", kFullList + ",,x"}, tooMany + "(item 12 is \"x\")" + blanks},
        // A file-version part that is no number from 0 to 65535, in any place.
        {{"t.exe", withVersion("1.2.3.x")}, "\"x\" is not a valid version number."},
        {{"t.exe", withVersion("x.2.3.4")}, "\"x\" is not a valid version number."},
        {{"t.exe", withVersion("b")}, "\"b\" is not a valid version number."},
        {{"t.exe", withVersion("1..3.4")}, "\"1..3.4\" is not a valid version number: part 2 is empty."},
        {{"t.exe", withVersion("1.2.3.4.x")}, "\"x\" is not a valid version number."},
        {{"t.exe", withVersion("1.2.3.70000")}, "\"70000\" is not a valid version number."},
        {{"t.exe", withVersion("1.-2.3.4")}, "\"-2\" is not a valid version number."},
        // A double quote in an argument, which splitting would change.
        {{"t.exe", "Acme,\"My Product\",1.0,d,e,f,g,h,i,j"}, "Argument 2" + quote},
        {{"t.exe", "Acme,My\"Product,1.0,d,e,f,g,h,i,j"}, "Argument 2" + quote},
        {{"t\".exe", kFullList}, "Argument 1" + quote},
        // A value that is not UTF-8 text.
        {{"t.exe", "a,b,1.2.3.4,d,e,f,g,bad\xFF\xFE,i,j"}, "The value for ProductName is not valid UTF-8 text."},
    };
    const fs::path target = Copy("hello.exe", "t.exe");
    const std::string before = ReadBytes(target);
    const auto listing = Listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const TProcessResult r = Stamp(c.args);
        ExpectFailureBox(r, "Exception", c.message);
        EXPECT_EQ(r.Err.substr(r.Err.find('\n', r.Err.find('\n') + 1) + 1), c.message + "\n");
        EXPECT_EQ(ReadBytes(target), before);
        EXPECT_EQ(Listing(), listing);
    }
}

}  // namespace
}  // namespace sw::test
