#include "cli/sorvane_convert.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "batch/conversion_batch.h"
#include "batch/convert_all.h"
#include "batch/folder_walk.h"
#include "engine/file_io.h"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage = R"(Usage: sorvane-convert -o OUTDIR [-r] [-j N] FILE_OR_FOLDER...

Converts Standard MIDI Files into format 0 (one merged track). Each file is
written into OUTDIR under its own name; a file that already is a single-track
format-0 file is copied unchanged. Nothing that exists in OUTDIR is ever
overwritten: such a file is reported as existing and left alone.

  -o OUTDIR   where the converted files go; created when missing
  -r          also take the files in subfolders of each FOLDER, mirroring
              their layout under OUTDIR (FOLDER/a/b.mid -> OUTDIR/a/b.mid)
  -j N        use N threads: files side by side, and a large file over
              the threads left over (default: one per core)
  -h, --help  show this text

A FOLDER stands for its .mid, .midi, .kar and .rmi files (any letter case).
Each file gives one line on standard output, tab-separated: its path, the
result's number and its status text; a summary line with counts follows.

Results: 0 converted, 1 the file exists in OUTDIR, 2 the file cannot be opened,
3 unsupported header, 4 bad track, 5 not a MIDI file, 6 copied unchanged,
7 the output could not be written.

Exit status: 0 when every file was converted or copied, 1 when any was not,
2 for a usage error. Diagnostics go to standard error.
)";

struct Options {
    fs::path outputFolder;
    bool haveOutput = false;
    bool recursive = false;
    unsigned threads = 0;
    std::vector<std::string> inputs;
};

int usageError(const std::string& message) {
    // One line, as every other message here.
    std::cerr << "sorvane-convert: " << message << " (see 'sorvane-convert --help')\n";
    return 2;
}

bool parseThreads(std::string_view text, unsigned& threads) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return false;
    threads = value;
    return true;
}

}  // namespace

int runSorvaneConvert(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    Options options;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            options.inputs.emplace_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "-r" || arg == "--recursive") {
            options.recursive = true;
        } else if (arg == "-o" || arg == "--output") {
            if (++i == argc) return usageError("option -o needs a folder");
            options.outputFolder = argv[i];
            options.haveOutput = true;
        } else if (arg.starts_with("-o")) {
            options.outputFolder = std::string(arg.substr(2));
            options.haveOutput = true;
        } else if (arg.starts_with("--output=")) {
            options.outputFolder = std::string(arg.substr(9));
            options.haveOutput = true;
        } else if (arg == "-j" || arg == "--jobs") {
            if (++i == argc || !parseThreads(argv[i], options.threads))
                return usageError("option -j needs a number of at least 1");
        } else if (arg.starts_with("-j")) {
            if (!parseThreads(arg.substr(2), options.threads))
                return usageError("option -j needs a number of at least 1");
        } else {
            return usageError("unknown option '" + std::string(arg) + "'");
        }
    }
    if (!options.haveOutput || options.outputFolder.empty()) return usageError("no output folder given (-o OUTDIR)");
    if (options.inputs.empty()) return usageError("no input files or folders given");

    const fs::path& outdir = options.outputFolder;
    std::error_code ec;
    fs::create_directories(outdir, ec);
    if (!fs::is_directory(outdir)) {
        std::cerr << "sorvane-convert: cannot create the output folder '" << outdir.string() << "'"
                  << (ec ? ": " + ec.message() : std::string()) << "\n";
        return 1;
    }
    if (!PendingOutput::create(outdir / "probe")) {
        std::cerr << "sorvane-convert: cannot write into the output folder '" << outdir.string() << "'\n";
        return 1;
    }

    bool anyFailed = false;
    const Walk walk = walkInputs(options.inputs, options.recursive, outdir);
    for (const WalkProblem& problem : walk.problems) {
        if (problem.kind == WalkProblem::Kind::Missing)
            std::cerr << "sorvane-convert: no such file or folder: '" << problem.path << "'\n";
        else
            std::cerr << "sorvane-convert: cannot read the folder '" << problem.path << "': " << problem.reason.message()
                      << "\n";
        anyFailed = true;
    }
    const std::vector<WalkedInput>& inputs = walk.inputs;

    // Outcomes by input; an input whose folder in OUTDIR could not be made has
    // its outcome already and is not converted.
    std::vector<std::optional<ConversionOutcome>> outcomes(inputs.size());
    std::vector<ConversionJob> jobs;
    std::vector<std::size_t> inputOf;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].folderUsable) {
            inputOf.push_back(i);
            jobs.push_back(inputs[i].job);
        } else {
            outcomes[i] = ConversionOutcome{ConversionResult::WriteFailed, {}, "its folder in the output folder cannot be made"};
        }
    }

    std::size_t converted = 0, copied = 0, notConverted = 0;
    std::size_t printed = 0;
    // Lines come out in input order, each as soon as it and all before it are done.
    auto printReady = [&] {
        for (; printed < inputs.size() && outcomes[printed]; ++printed) {
            const WalkedInput& input = inputs[printed];
            const ConversionOutcome& outcome = *outcomes[printed];
            if (!outcome.diagnostic.empty()) {
                std::cout.flush();
                std::cerr << "sorvane-convert: " << input.shown << ": " << outcome.diagnostic << "\n";
            }
            std::cout << input.shown << '\t' << toInt(outcome.result) << '\t' << statusText(outcome.result) << '\n';
            if (outcome.result == ConversionResult::Converted)
                ++converted;
            else if (outcome.result == ConversionResult::Copied)
                ++copied;
            else
                ++notConverted;
        }
    };
    printReady();
    convertAll(jobs, options.threads, [&](std::size_t j, const ConversionOutcome& outcome) {
        outcomes[inputOf[j]] = outcome;
        printReady();
    });

    std::cout << inputs.size() << " files: " << converted << " converted, " << copied << " copied, " << notConverted
              << " not converted\n";
    std::cout.flush();
    return anyFailed || notConverted > 0 ? 1 : 0;
}

}  // namespace sorvane
