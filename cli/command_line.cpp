#include "cli/command_line.h"

#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "batch/system_reason.h"
#include "cli/report.h"

#ifndef SORVANE_VERSION
#define SORVANE_VERSION "unknown"
#endif

namespace sorvane {

const char* const kHelpText = R"(Usage: sorvane-convert -o OUTDIR [OPTION]... FILE_OR_FOLDER...
  or:  sorvane-convert -o OUTDIR [OPTION]... --files-from=LIST

Converts Standard MIDI Files into format 0 (one merged track). Each file is
written into OUTDIR under its own name; a file that already is a single-track
format-0 file is copied unchanged. Nothing that exists in OUTDIR is ever
overwritten: such a file is left alone and reported as existing.

  -o, --output=OUTDIR    write into OUTDIR (created when missing); given twice,
                           it must name the same folder
  -r, --recursive        take subfolders too, their layout mirrored in OUTDIR
  -j, --jobs=N           use N threads; 0, the default, for one per processor;
                           at most 4 per processor (more are cut to that)
  -q, --quiet            report only the files that failed, and the summary
  -n, --dry-run          read and judge every file as a run would, but make
                         nothing (not even OUTDIR); the summary says "would"
      --files-from=LIST  also take the names in LIST, one a line ('-': stdin)
  -0, --null             names in LIST end with a NUL byte instead of a newline
      --json             one JSON object a line instead of tab-separated lines
  -h, --help             show this text and exit
      --version          show the version and exit

The first of --help and --version is answered. A FOLDER stands for its .mid,
.midi, .kar and .rmi files (any letter case); with -r, FOLDER/a/b.mid is
written to OUTDIR/a/b.mid. The names in LIST keep their folders: a/x.mid is
written to OUTDIR/a/x.mid (an absolute name without its leading /; a name that
climbs out of OUTDIR with .. fails). Of two files of one run with the same
output (also A.mid and a.mid where the file system folds letter case), the
earlier keeps it; the later is left alone (1), "same output as SOURCE in this
run". The outputs and the lines are the same whatever -j N is.

Each file gives one line on standard output as soon as it and every file
before it are done: its path, the result's number and its status text,
separated by tabs. In the path, tab, newline, carriage return and backslash
are written as \t, \n, \r and \\, every other control character as \x and
two hex digits (ESC as \x1b). A line with the counts comes last. Why a file
failed is said on standard error, as "sorvane-convert: PATH: REASON", the
system's reasons in the language of the locale (LC_ALL, LC_MESSAGES, LANG).
What the merge into one track may change in a song is said there too, as
"sorvane-convert: PATH: note: CODE: ..." (not with -q); the codes are ports,
channel-prefix, sequence-number, track-names and repeated-meta. Notes change
nothing in the output.

With --json, each file gives an object with "source", "output", "result",
"status" and, when it failed, "reason" (in English) and, for a system error,
"errno" (such as "ENOENT"), and when there are notes "notes" (an array of
their codes); a last object holds the counts, with "dry_run":true after -n. A
name that is not valid UTF-8 is given as an array of its bytes (numbers 0-255)
instead of a string, so that it can be had back exactly.

Results: 0 converted, 1 its output exists (left alone), 2 the file cannot be
opened, 3 unsupported header, 4 bad track, 5 not a MIDI file, 6 copied
unchanged, 7 the output could not be written (disk full, a folder that cannot
be made or is read-only, out of memory).

Exit status: 0 when every file was converted, copied, or left alone because
its output exists; 1 when any failed, or the report could not be written; 2
for a usage error or a LIST that cannot be read; 128+N when stopped by signal
N (130 for Ctrl-C, 141 when the reader of the report went away), after the
lines of the files finished so far and without the summary. No partial file
is ever left in OUTDIR.
)";

const char* const kShortUsage =
    "Usage: sorvane-convert -o OUTDIR [OPTION]... FILE_OR_FOLDER...\n"
    "  or:  sorvane-convert -o OUTDIR [OPTION]... --files-from=LIST\n"
    "Try 'sorvane-convert --help' for more information.\n";

std::string versionText() {
    return "sorvane-convert (Sorvane) " SORVANE_VERSION "\n"
           "Copyright (C) 2026 The Sorvane authors.\n"
           "License MIT: <https://opensource.org/license/mit>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

namespace {

enum LongOnly : int { kFilesFrom = 256, kJson, kVersion };

constexpr option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"recursive", no_argument, nullptr, 'r'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"null", no_argument, nullptr, '0'},
    {"json", no_argument, nullptr, kJson},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
constexpr const char* kShortOptions = "o:rj:qn0h";

// getopt_long words its own refusals of the options (in the user's language,
// where the C library has a translation) on standard error. They are caught
// here, in a file in place of descriptor 2, so that they can be escaped like
// every other line and be followed by the short usage.
class CaughtStandardError {
public:
    CaughtStandardError() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        if (!file_) return;
        saved_ = ::dup(2);
        if (saved_ < 0 || ::dup2(::fileno(file_), 2) < 0) restore();
    }
    CaughtStandardError(const CaughtStandardError&) = delete;
    CaughtStandardError& operator=(const CaughtStandardError&) = delete;
    ~CaughtStandardError() { restore(); }

    // Whether what is written to standard error now is caught (when not, it
    // simply goes there).
    bool catching() const noexcept { return saved_ >= 0; }

    // Puts standard error back and gives what was caught.
    std::string release() {
        if (!catching()) return {};
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        std::string caught;
        std::rewind(file_);
        char buffer[512];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) caught.append(buffer, got);
        return caught;
    }

private:
    void restore() {
        release();
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

constexpr std::string_view kProgramName = "sorvane-convert";

// getopt_long's message without the program's name that it starts with, in
// the form of our other lines: escaped, without its line end. The name is
// argv[0], which is kProgramName while the options are read; some C
// libraries use the path the program was started by instead.
std::string getoptWords(std::string_view caught) {
    while (caught.ends_with('\n')) caught.remove_suffix(1);
    if (caught.starts_with(kProgramName)) {
        caught.remove_prefix(kProgramName.size());
        // A translation may follow the name with a full-width colon.
        for (const std::string_view colon : {": ", "\xEF\xBC\x9A", ":"})
            if (caught.starts_with(colon)) {
                caught.remove_prefix(colon.size());
                break;
            }
    } else if (const auto colon = caught.find(": "); colon != std::string_view::npos) {
        caught.remove_prefix(colon + 2);
    }
    while (caught.starts_with(' ')) caught.remove_prefix(1);
    std::string words;
    for (std::size_t start = 0; start <= caught.size();) {
        const std::size_t end = std::min(caught.find('\n', start), caught.size());
        if (start > 0) words += "\n";
        words += escapeForLine(caught.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The same folder, however written: "out", "out/" and "./out".
bool sameFolder(const std::string& a, const std::string& b) {
    const auto normal = [](const std::string& text) {
        std::filesystem::path path = std::filesystem::path(text).lexically_normal();
        if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
        return path;
    };
    return a == b || normal(a) == normal(b);
}

bool parseJobs(std::string_view text, unsigned& jobs) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
    jobs = value;
    return true;
}

// Takes one option as getopt_long gave it: false when it is refused, with
// the reason in `problem` (empty when getopt_long has said it already).
bool takeOption(int c, ParsedCommandLine& parsed, bool& haveOutput) {
    CommandLine& options = parsed.options;
    switch (c) {
    case 'o':
        // As cp -t A -t B: which of two folders was meant cannot be guessed.
        if (haveOutput && !sameFolder(options.outputFolder, optarg)) {
            parsed.problem = "two output folders given: '" + escapeForLine(options.outputFolder) + "' and '" +
                             escapeForLine(optarg) + "'";
            return false;
        }
        options.outputFolder = optarg;
        haveOutput = true;
        return true;
    case 'r': options.recursive = true; return true;
    case 'j':
        if (parseJobs(optarg, options.jobs)) return true;
        parsed.problem = "invalid number of threads '" + escapeForLine(optarg) +
                         "' for -j/--jobs (a whole number; 0 for one per core)";
        return false;
    case 'q': options.quiet = true; return true;
    case 'n': options.dryRun = true; return true;
    case kFilesFrom: options.nameLists.emplace_back(optarg); return true;
    case '0': options.nullSeparated = true; return true;
    case kJson: options.json = true; return true;
    // The first of --help and --version is answered, and nothing after it is
    // looked at, as GNU programs do.
    case 'h': parsed.action = ParsedCommandLine::Action::ShowHelp; return true;
    case kVersion: parsed.action = ParsedCommandLine::Action::ShowVersion; return true;
    default: return false;  // getopt_long has said why
    }
}

}  // namespace

namespace {

// Whether getopt_long takes every option as it stands, asked without a word
// on standard error. It may reorder argv, as the parse after it does anyway.
bool getoptRefusesNothing(int argc, char** argv) {
    opterr = 0;
    optind = 0;
    for (int c; (c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;)
        if (c == '?' || c == ':') return false;
    return true;
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, char** argv) {
    ParsedCommandLine parsed;
    parsed.action = ParsedCommandLine::Action::Run;
    const auto refuse = [&](std::string problem) {
        parsed.action = ParsedCommandLine::Action::UsageError;
        parsed.problem = std::move(problem);
        return parsed;
    };
    bool haveOutput = false;
    opterr = 1;  // getopt_long words its own refusals
    optind = 0;  // start afresh, whatever an earlier call left
    {
        // The name getopt_long starts its messages with, whatever path started us.
        std::string name(kProgramName);
        char* const startedAs = argc > 0 ? argv[0] : nullptr;
        if (argc > 0) argv[0] = name.data();
        const auto putBack = [&] {
            if (argc > 0) argv[0] = startedAs;
        };
        // Catching getopt_long's words costs a temporary file and the user's
        // locale before the first file starts; most command lines give none,
        // which a quiet look first tells.
        const bool refusesNothing = getoptRefusesNothing(argc, argv);
        opterr = refusesNothing ? 0 : 1;
        optind = 0;
        std::optional<UserLanguageMessages> inTheUsersLanguage;
        std::optional<CaughtStandardError> caught;
        if (!refusesNothing) {
            inTheUsersLanguage.emplace();
            caught.emplace();
        }
        for (int c; (c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
            if (!takeOption(c, parsed, haveOutput)) {
                putBack();
                const std::string words = getoptWords(caught ? caught->release() : std::string());
                return refuse(parsed.problem.empty() ? words : parsed.problem);
            }
            if (parsed.action != ParsedCommandLine::Action::Run) return putBack(), parsed;
        }
        putBack();
    }

    CommandLine& options = parsed.options;
    for (int i = optind; i < argc; ++i) options.operands.emplace_back(argv[i]);
    if (!haveOutput || options.outputFolder.empty()) return refuse("no output folder given (-o OUTDIR)");
    if (options.operands.empty() && options.nameLists.empty()) return refuse("no input files or folders given");
    return parsed;
}

std::vector<OptionSpelling> knownOptions() {
    std::vector<OptionSpelling> known;
    for (const option& each : kLongOptions) {
        if (!each.name) break;
        known.push_back({std::string("--") + each.name,
                         each.val < 256 ? std::string("-") + static_cast<char>(each.val) : std::string()});
    }
    return known;
}

}  // namespace sorvane
