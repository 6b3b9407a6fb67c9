#include "cli/command_line.h"

#include <getopt.h>

#include <charconv>
#include <string_view>

#ifndef SORVANE_VERSION
#define SORVANE_VERSION "unknown"
#endif

namespace sorvane {

const char* const kHelpText = R"(Usage: sorvane-convert -o OUTDIR [-r] [-j N] [OPTION]... FILE_OR_FOLDER...
  or:  sorvane-convert -o OUTDIR [OPTION]... --files-from LIST

Converts Standard MIDI Files into format 0 (one merged track). Each file is
written into OUTDIR under its own name; a file that already is a single-track
format-0 file is copied unchanged. Nothing that exists in OUTDIR is ever
overwritten: such a file is left alone and reported as existing.

  -o, --output=OUTDIR    write into OUTDIR (created when missing)
  -r, --recursive        take subfolders too, their layout mirrored in OUTDIR
  -j, --jobs=N           use N threads; 0, the default, for one per core
  -q, --quiet            report only the files that failed, and the summary
  -n, --dry-run          read and judge every file as a run would, but make
                         nothing (not even OUTDIR); the summary says "would"
      --files-from=LIST  also take the names in LIST, one a line ('-': stdin)
  -0, --null             names in LIST end with a NUL byte instead of a newline
      --json             one JSON object a line instead of tab-separated lines
  -h, --help             show this text and exit
      --version          show the version and exit

A FOLDER stands for its .mid, .midi, .kar and .rmi files (any letter case);
with -r, FOLDER/a/b.mid is written to OUTDIR/a/b.mid.

Each file gives one line on standard output as soon as it and every file
before it are done: its path, the result's number and its status text,
separated by tabs. In the path, tab, newline, carriage return and backslash
are written as \t, \n, \r and \\. A line with the counts comes last. Why a
file failed is said on standard error, as "sorvane-convert: PATH: REASON".
What the merge into one track may change in a song is said there too, as
"sorvane-convert: PATH: note: CODE: ..." (not with -q); the codes are ports,
channel-prefix, sequence-number, track-names and repeated-meta. Notes change
nothing in the output.

With --json, each file gives an object with "source", "output", "result",
"status", when it failed "reason", and when there are notes "notes" (an
array of their codes); a last object holds the counts, with "dry_run":true
after -n. A name that is not valid UTF-8 is given as an array of its bytes
(numbers 0-255) instead of a string, so that it can be had back exactly.

Results: 0 converted, 1 its output exists (left alone), 2 the file cannot be
opened, 3 unsupported header, 4 bad track, 5 not a MIDI file, 6 copied
unchanged, 7 the output could not be written.

Exit status: 0 when every file was converted, copied, or left alone because
its output exists; 1 when any failed; 2 for a usage error; 128+N when stopped
by signal N (130 for Ctrl-C), after the lines of the files finished so far and
without the summary. No partial file is ever left in OUTDIR.
)";

const char* const kShortUsage =
    "Usage: sorvane-convert -o OUTDIR [OPTION]... FILE_OR_FOLDER...\n"
    "Try 'sorvane-convert --help' for more information.\n";

std::string versionText() { return "sorvane-convert (Sorvane) " SORVANE_VERSION "\n"; }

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
// The leading ':' makes a missing value its own case, told apart from an unknown option.
constexpr const char* kShortOptions = ":o:rj:qn0h";

// The long option named by an argument such as "--jobs=4", or nullptr.
const option* longOptionNamed(std::string_view arg) {
    if (!arg.starts_with("--")) return nullptr;
    const std::string_view name = arg.substr(2, arg.find('=') - 2);
    for (const option& known : kLongOptions)
        if (known.name && name == known.name) return &known;
    return nullptr;
}

// How the user wrote the option that getopt_long refused: "--name" for a long
// one (without any "=value"), "-x" for a short one. A long option has moved
// optind past itself; a short one may sit inside a bundle, told by optopt.
std::string refusedOption(std::string_view lastArgument, int shortOption) {
    if (lastArgument.starts_with("--")) {
        const option* known = longOptionNamed(lastArgument);
        if (shortOption == 0 || shortOption >= 256 || (known && known->val == shortOption))
            return std::string(lastArgument.substr(0, lastArgument.find('=')));
    }
    return std::string("-") + static_cast<char>(shortOption);
}

bool parseJobs(std::string_view text, unsigned& jobs) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
    jobs = value;
    return true;
}

// What getopt_long refused, said in one line.
std::string refusal(int c, char** argv) {
    const std::string_view last = argv[optind - 1];
    const std::string what = refusedOption(last, optopt);
    if (c == ':') return "option '" + what + "' needs a value";
    // A known long option given a value it does not take, such as --json=yes.
    if (what.starts_with("--") && longOptionNamed(last) && last.find('=') != std::string_view::npos)
        return "option '" + what + "' takes no value";
    return "unknown option '" + what + "'";
}

// Takes one option as getopt_long gave it: false when it is refused, with
// the reason in `problem`.
bool takeOption(int c, char** argv, ParsedCommandLine& parsed, bool& haveOutput) {
    CommandLine& options = parsed.options;
    switch (c) {
    case 'o':
        options.outputFolder = optarg;
        haveOutput = true;
        return true;
    case 'r': options.recursive = true; return true;
    case 'j':
        if (parseJobs(optarg, options.jobs)) return true;
        parsed.problem = "invalid number of threads '" + std::string(optarg) +
                         "' for -j/--jobs (a whole number; 0 for one per core)";
        return false;
    case 'q': options.quiet = true; return true;
    case 'n': options.dryRun = true; return true;
    case kFilesFrom: options.nameLists.emplace_back(optarg); return true;
    case '0': options.nullSeparated = true; return true;
    case kJson: options.json = true; return true;
    // Asking for help or the version is answered whatever else the line holds.
    case 'h': parsed.action = ParsedCommandLine::Action::ShowHelp; return true;
    case kVersion:
        if (parsed.action != ParsedCommandLine::Action::ShowHelp) parsed.action = ParsedCommandLine::Action::ShowVersion;
        return true;
    default: parsed.problem = refusal(c, argv); return false;
    }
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
    opterr = 0;  // the messages are ours, in our form
    optind = 0;  // start afresh, whatever an earlier call left
    for (int c; (c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;)
        if (!takeOption(c, argv, parsed, haveOutput)) return refuse(parsed.problem);
    if (parsed.action != ParsedCommandLine::Action::Run) return parsed;

    CommandLine& options = parsed.options;
    for (int i = optind; i < argc; ++i) options.operands.emplace_back(argv[i]);
    if (!haveOutput || options.outputFolder.empty()) return refuse("no output folder given (-o OUTDIR)");
    if (options.operands.empty() && options.nameLists.empty()) return refuse("no input files or folders given");
    return parsed;
}

}  // namespace sorvane
