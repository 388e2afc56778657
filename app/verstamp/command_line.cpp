/*
 * Parses verstamp's command line with CLI11 and dispatches to RunShow or RunSet. RunVerstamp
 * registers the show and set subcommands, whose options write straight into local variables.
 * ParseCommandLine handles help, version and parse errors. For set, BuildRequest turns the raw
 * option text into a TSetRequest, and every conversion or usage failure becomes a one-line message
 * with exit code kExitUsage.
 */
#include "app/verstamp/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>

#include "app/verstamp/commands.h"
#include "app/verstamp/image_open.h"
#include "app/verstamp/json_input.h"
#include "app/verstamp/option_values.h"
#include "app/verstamp/version_number.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

#ifndef VERSTAMP_VERSION
// The version text used when the build does not define one.
#define VERSTAMP_VERSION "0"
#endif

namespace sw {
namespace {

// Raw option text as CLI11 stores it; it is converted only after parsing, so bad values are
// reported as usage errors.
struct TSetText {
    std::vector<std::string> Strings;
    std::vector<std::string> Deletions;
    std::string FileVersion;
    std::string ProductVersion;
    std::string From;
    std::string Lang;
    std::string Signature;
    std::string Output;
};

// Usage failures found after parsing, which RunSetCommand shows in the same way as a parse error.
class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string ReadFrom(const std::string& Source, std::istream& In) {
    // "-" reads the whole of In; a file that cannot be read becomes a usage error prefixed with
    // --from.
    if (Source == "-") return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    try {
        const std::vector<std::uint8_t> bytes = ReadWholeFile(Source);
        return std::string(bytes.begin(), bytes.end());
    } catch (const Exception& e) {
        throw TUsageError(std::string("--from: ") + e.what());
    }
}

// Reads the option values into the request; bad values fail with
// EConvertError or TUsageError.
void BuildRequest(const TSetText& Text, CLI::App& Set, std::istream& In, TSetRequest& Request) {
    // The document's edit groups come first, and the command-line options are appended after them
    // as one more group.
    if (!Text.From.empty()) Request.Edits = ParseEditsDocument(ReadFrom(Text.From, In));
    TResourceEdits line;
    TTableEdits strings;
    // Each -s KEY=VALUE becomes an edit with a value, in command-line order.
    for (const std::string& s : Text.Strings) strings.Strings.push_back(ParseStringAssignment(s));
    // Keys in a file match with letters compared without case.
    const auto setsKey = [&](const std::u16string& key) {
        // Only ASCII letters are folded.
        const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        for (const TStringEdit& e : strings.Strings) {
            // Deletions have no value, so they never count as setting a key.
            if (e.Value && std::ranges::equal(e.Key, key, [&](char16_t a, char16_t b) { return lower(a) == lower(b); }))
                return true;
        }
        return false;
    };
    if (Set.count("--file-version") != 0) {
        // Set.count tells whether the option was given, so an explicitly empty value still reaches
        // the parser.
        line.FileVersion = ParseVersionNumber(Text.FileVersion, "--file-version");
        // The string goes through ParseStringAssignment just as -s would; for example,
        // --file-version 1.2 with no -s FileVersion adds a FileVersion string from the text 1.2.
        if (!setsKey(u"FileVersion")) strings.Strings.push_back({u"FileVersion", ParseStringAssignment("FileVersion=" + Text.FileVersion).Value});
    }
    if (Set.count("--product-version") != 0) {
        line.ProductVersion = ParseVersionNumber(Text.ProductVersion, "--product-version");
        if (!setsKey(u"ProductVersion"))
            strings.Strings.push_back({u"ProductVersion", ParseStringAssignment("ProductVersion=" + Text.ProductVersion).Value});
    }
    // Deletions are checked after the version options, so --file-version combined with
    // --delete-string FileVersion also fails here.
    for (const std::string& d : Text.Deletions) {
        TStringEdit deletion = ParseStringDeletion(d);
        if (setsKey(deletion.Key))
            throw TUsageError("--delete-string: \"" + d + "\" is also set with --string");
        strings.Strings.push_back(std::move(deletion));
    }
    // All command-line strings form one table group with no key, so they apply to every chosen
    // table.
    if (!strings.Strings.empty()) line.Tables.push_back(std::move(strings));
    // An empty group is not added, so the nothing-to-set check below sees only real edits.
    if (line.FileVersion || line.ProductVersion || !line.Tables.empty()) Request.Edits.push_back(std::move(line));
    // Stored on the whole request rather than on this group; ApplyEdits uses it to narrow every
    // group.
    if (Set.count("--lang") != 0) Request.Language = ParseLanguageId(Text.Lang);
    if (Set.count("--signature") != 0) Request.Signature = ParseSignaturePolicy(Text.Signature);
    if (Set.count("--output") != 0) {
        // Request.Files has already been filled by CLI11 at this point.
        if (Request.Files.size() != 1) throw TUsageError("-o/--output takes exactly one FILE");
        if (Text.Output.empty()) throw TUsageError("-o/--output: the file name is empty");
        Request.Output = Text.Output;
    }
    // Checked after all values have been parsed, so a bad value is reported first.
    if (Request.Check && Request.DryRun) throw TUsageError("--check and --dry-run exclude each other");
    // --create and --signature=strip each count as a request on their own, even with no edits.
    if (Request.Edits.empty() && !Request.Create && Request.Signature != TSignaturePolicy::Strip)
        throw TUsageError("set: nothing to set (give --string, --delete-string, --file-version, --product-version, "
                          "--from, --create or --signature=strip)");
}

void Usage(std::ostream& Err, const std::string& Message) {
    // One line, whatever the arguments and a --from document hold.
    Err << DisplayText("verstamp: " + Message) << " (verstamp --help shows the usage)\n";
}

// Gives the program its version flag, its footer and one command to run.
void SetUpProgram(CLI::App& App) {
    App.set_version_flag("--version", "verstamp " VERSTAMP_VERSION);
    // Only -x and --x are options, on Windows too: /tmp/app.exe is a file.
    App.allow_windows_style_options(false);
    // Exactly one of show or set must be given; giving none or two is a parse error.
    App.require_subcommand(1, 1);
    App.footer(
        "Exit status: 0 done; 1 a file was refused or could not be written (it is left as it was); 2 usage error; "
        "3 --check found a difference.");
}

// Adds the show command, which reads its flag into Json and its files into Files.
CLI::App* AddShowCommand(CLI::App& App, bool& Json, std::vector<std::string>& Files) {
    CLI::App* show = App.add_subcommand("show", "Print the version information of each FILE.");
    show->add_flag("--json", Json, "Print one JSON document (see doc/verstamp-json.md).");
    // An empty type_name keeps help from printing a type after FILE.
    show->add_option("FILE", Files, "PE image to read.")->required()->type_name("");
    show->footer("Exit status: 0 done; 1 a file could not be read; 2 usage error.");
    return show;
}

// Adds the set command, which reads its option values into Text and its flags and files into Request.
CLI::App* AddSetCommand(CLI::App& App, TSetText& Text, TSetRequest& Request) {
    CLI::App* set = App.add_subcommand("set", "Change the version information of each FILE in place.");
    // allow_extra_args(false) makes each -s take one value, so any further words are taken as
    // files.
    set->add_option("-s,--string", Text.Strings,
                    "Set a string: KEY=VALUE, any UTF-8 text. Standard keys match without case. Repeatable.")
        ->allow_extra_args(false)
        ->type_name("KEY=VALUE");
    set->add_option("--delete-string", Text.Deletions, "Remove every entry of KEY. Repeatable.")
        ->allow_extra_args(false)
        ->type_name("KEY");
    set->add_option("--file-version", Text.FileVersion,
                    "Fixed file version, 1 to 4 numbers of 0 to 65535; also the FileVersion string unless -s sets it.")
        ->type_name("V");
    set->add_option("--product-version", Text.ProductVersion,
                    "Fixed product version; also the ProductVersion string unless -s sets it.")
        ->type_name("V");
    set->add_option("--from", Text.From, "Values from a JSON document as show --json prints it (- for standard input).")
        ->type_name("FILE.json");
    set->add_option("--lang", Text.Lang,
                    "Edit only the version resource and string tables of this language (decimal or 0x hex).")
        ->type_name("LANGID");
    // This flag is only recorded; ApplyEdits adds a resource either way, and here it only lifts
    // the nothing-to-set check.
    set->add_flag("--create", Request.Create,
                  "Accepted for older scripts: a file without version information always gets a version resource "
                  "(language from --lang, else 0x0409).");
    set->add_option("-o,--output", Text.Output, "Write the result to OUT and leave FILE as it is (one FILE only).")
        ->type_name("OUT");
    set->add_flag("--no-backup", Request.NoBackup, "Do not keep the previous file as FILE.~ext.");
    set->add_flag("--check", Request.Check,
                                "Write nothing; exit 0 when every FILE holds what is asked, 3 when one would change "
                                "(printing what would change).");
    set->add_flag("--dry-run", Request.DryRun, "Write nothing; print what would change (not with --check).");
    set->add_option("--signature", Text.Signature,
                    "For signed files: strip (remove the signature) or keep (keep the now invalid one).")
        ->type_name("strip|keep");
    set->add_flag("-q,--quiet", Request.Quiet, "Print nothing on success.");
    set->add_option("FILE", Request.Files, "PE image to change.")->required()->type_name("");
    return set;
}

// Parses Args into App's commands; when that ends the run (help, version, a
// usage error), the exit code.
std::optional<int> ParseCommandLine(CLI::App& App, const std::vector<std::string>& Args, std::ostream& Out,
                                    std::ostream& Err) {
    // Drops the program name; with no arguments, the vector is empty.
    std::vector<std::string> args(Args.size() > 1 ? Args.begin() + 1 : Args.end(), Args.end());
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    try {
        // CLI11 reports requests for help, all-help and version as exceptions thrown from parse.
        App.parse(args);
    } catch (const CLI::CallForHelp&) {
        // The program's help shows every command with its options.
        Out << (App.get_subcommands().empty() ? App.help("", CLI::AppFormatMode::All)
                                              : App.get_subcommands().front()->help("verstamp"));
        return kExitDone;
    } catch (const CLI::CallForAllHelp&) {
        Out << App.help("", CLI::AppFormatMode::All);
        return kExitDone;
    } catch (const CLI::CallForVersion&) {
        Out << "verstamp " VERSTAMP_VERSION "\n";
        return kExitDone;
    } catch (const CLI::ParseError& e) {
        // This is CLI11's own message unless it is replaced below.
        std::string message = e.what();
        // When no subcommand was parsed and the first argument is not an option, CLI11's text is
        // replaced; for example, "verstamp list" reports unknown command "list".
        if (App.get_subcommands().empty() && (Args.size() <= 1 || Args[1].empty() || Args[1][0] != '-'))
            message = Args.size() <= 1 ? "no command (show or set)" : "unknown command \"" + Args[1] + "\" (show or set)";
        Usage(Err, message);
        return kExitUsage;
    }
    // nullopt means parsing succeeded and a command should run.
    return std::nullopt;
}

// Builds the set command's request from its option values and runs it; a
// bad value is a usage error.
int RunSetCommand(const TSetText& Text, CLI::App& Set, std::istream& In, TSetRequest& Request, std::ostream& Out,
                  std::ostream& Err) {
    // Conversion and usage errors both become kExitUsage; whatever RunSet reports is its own.
    try {
        BuildRequest(Text, Set, In, Request);
    } catch (const EConvertError& e) {
        Usage(Err, e.what());
        return kExitUsage;
    } catch (const TUsageError& e) {
        Usage(Err, e.what());
        return kExitUsage;
    }
    return RunSet(Request, Out, Err);
}

}  // namespace

// Args[0] is the program name; the option storage is local, so each call parses afresh.
int RunVerstamp(const std::vector<std::string>& Args, std::istream& In, std::ostream& Out, std::ostream& Err) {
    CLI::App app{"Show and set the version information of Windows PE executables and DLLs, in place, on any system.",
                 "verstamp"};
    SetUpProgram(app);
    bool json = false;
    std::vector<std::string> showFiles;
    CLI::App* show = AddShowCommand(app, json, showFiles);
    TSetText text;
    TSetRequest request;
    CLI::App* set = AddSetCommand(app, text, request);
    // Help, version and parse errors end the run here.
    if (const std::optional<int> exitCode = ParseCommandLine(app, Args, Out, Err)) return *exitCode;
    if (show->parsed()) return RunShow(showFiles, json, Out, Err);
    // Exactly one subcommand was parsed, so this one is set.
    return RunSetCommand(text, *set, In, request, Out, Err);
}

}  // namespace sw
