#pragma once

#include <string>
#include <vector>

namespace sorvane {

// What the user asked sorvane-convert for, as given (strings are the bytes of
// the arguments: UTF-8 on every platform).
struct CommandLine {
    std::string outputFolder;
    bool recursive = false;
    unsigned jobs = 0;  // 0: one thread per core
    bool quiet = false;
    bool json = false;
    bool nullSeparated = false;
    bool dryRun = false;  // judge every file as a run would, make nothing
    std::vector<std::string> nameLists;  // --files-from, in order; "-" is standard input
    std::vector<std::string> operands;
};

struct ParsedCommandLine {
    enum class Action { Run, ShowHelp, ShowVersion, UsageError };
    Action action = Action::UsageError;
    CommandLine options;
    std::string problem;  // for UsageError: what is wrong, in one line (escaped); empty when already said
};

// Reads the options the GNU way (getopt_long): bundled short options, a value
// in the same argument or the next, options after operands, "--" ending them.
// May reorder argv, as getopt_long does.
ParsedCommandLine parseCommandLine(int argc, char** argv);

// The --help text, the short usage shown after a usage error, and --version.
extern const char* const kHelpText;
extern const char* const kShortUsage;
std::string versionText();

// Every option that the parser takes, as it is written: "--output" and "-o"
// (empty where there is no short form), so that the help text and the manual
// can be held to the table.
struct OptionSpelling {
    std::string longForm, shortForm;
};
std::vector<OptionSpelling> knownOptions();

}  // namespace sorvane
