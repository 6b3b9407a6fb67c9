// sorvane-convert: converts MIDI files into format 0 from the command line, by
// the same rules as the window: same name in the output folder, never overwrite.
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

#include "engine/file_io.h"
#include "frontend/conversion_batch.h"

namespace fs = std::filesystem;
using namespace sorvane;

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

bool isMidiName(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".mid" || extension == ".midi" || extension == ".kar" || extension == ".rmi";
}

// Makes the folders between `base` and `folder`, refusing to pass through
// anything that is not a real folder (a link could lead outside OUTDIR).
bool makeFoldersWithin(const fs::path& base, const fs::path& relative) {
    fs::path at = base;
    for (const fs::path& part : relative) {
        at /= part;
        std::error_code ec;
        const auto status = fs::symlink_status(at, ec);
        if (status.type() == fs::file_type::not_found) {
            if (!fs::create_directory(at, ec) && ec) return false;
        } else if (status.type() != fs::file_type::directory) {
            return false;
        }
    }
    return true;
}

struct Input {
    std::string shown;  // the path as the user will recognise it
    ConversionJob job;
    bool folderUsable = true;
};

}  // namespace

int main(int argc, char** argv) {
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
    std::vector<Input> inputs;
    for (const std::string& text : options.inputs) {
        const fs::path input = text;
        const auto status = fs::status(input, ec);
        if (fs::is_directory(status)) {
            std::vector<fs::path> found;
            const auto collect = [&](const fs::directory_entry& entry) {
                std::error_code entryError;
                if (entry.is_regular_file(entryError) && isMidiName(entry.path())) found.push_back(entry.path());
            };
            // Unreadable folders below FOLDER are passed over; FOLDER itself, unreadable, is an error.
            const bool readable = (fs::directory_iterator(input, ec), !ec);
            const auto mode = fs::directory_options::skip_permission_denied;
            if (readable && options.recursive) {
                for (auto it = fs::recursive_directory_iterator(input, mode, ec);
                     !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                    // OUTDIR may lie inside FOLDER: what earlier runs wrote there is output, not input.
                    std::error_code same;
                    if (it->is_directory(same) && fs::equivalent(it->path(), outdir, same)) {
                        it.disable_recursion_pending();
                        continue;
                    }
                    collect(*it);
                }
            } else if (readable) {
                for (auto it = fs::directory_iterator(input, mode, ec); !ec && it != fs::directory_iterator();
                     it.increment(ec))
                    collect(*it);
            }
            if (ec) {
                std::cerr << "sorvane-convert: cannot read the folder '" << text << "': " << ec.message() << "\n";
                anyFailed = true;
            }
            std::sort(found.begin(), found.end());
            for (const fs::path& file : found) {
                const fs::path relative = file.lexically_relative(input);
                Input item{file.string(), {file, outdir / relative}, true};
                item.folderUsable = makeFoldersWithin(outdir, relative.parent_path());
                inputs.push_back(std::move(item));
            }
        } else if (status.type() == fs::file_type::not_found) {
            std::cerr << "sorvane-convert: no such file or folder: '" << text << "'\n";
            anyFailed = true;
        } else {
            inputs.push_back({text, {input, outdir / input.filename()}, true});
        }
    }

    // Outcomes by input; an input whose folder in OUTDIR could not be made has
    // its outcome already and is not converted.
    std::vector<std::optional<JobOutcome>> outcomes(inputs.size());
    std::vector<ConversionJob> jobs;
    std::vector<std::size_t> inputOf;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].folderUsable) {
            inputOf.push_back(i);
            jobs.push_back(inputs[i].job);
        } else {
            outcomes[i] = JobOutcome{ConversionResult::WriteFailed, "its folder in the output folder cannot be made"};
        }
    }

    std::size_t converted = 0, copied = 0, notConverted = 0;
    std::size_t printed = 0;
    // Lines come out in input order, each as soon as it and all before it are done.
    auto printReady = [&] {
        for (; printed < inputs.size() && outcomes[printed]; ++printed) {
            const Input& input = inputs[printed];
            const JobOutcome& outcome = *outcomes[printed];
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
    convertAll(jobs, options.threads, [&](std::size_t j, const JobOutcome& outcome) {
        outcomes[inputOf[j]] = outcome;
        printReady();
    });

    std::cout << inputs.size() << " files: " << converted << " converted, " << copied << " copied, " << notConverted
              << " not converted\n";
    std::cout.flush();
    return anyFailed || notConverted > 0 ? 1 : 0;
}
