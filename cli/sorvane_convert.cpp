#include "cli/sorvane_convert.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "batch/conversion_batch.h"
#include "batch/convert_all.h"
#include "batch/folder_walk.h"
#include "batch/interruption.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/name_list.h"
#include "cli/report.h"
#include "engine/file_io.h"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// The signal that a write to a pipe without a reader raises, where there is one
// (not on Windows): a run stopped for a failed write ends as that signal would.
constexpr int kBrokenPipeSignal =
#ifdef SIGPIPE
    SIGPIPE;
#else
    0;
#endif

void say(const std::string& text) { std::fputs(text.c_str(), stderr); }

int usageError(const std::string& problem) {
    say("sorvane-convert: " + problem + "\n" + kShortUsage);
    return 2;
}

// Everything named, in order: the operands, then each list's names.
std::optional<std::vector<std::string>> namedInputs(const CommandLine& options) {
    std::vector<std::string> named = options.operands;
    for (const std::string& list : options.nameLists) {
        NameList read = readNameList(list, options.nullSeparated);
        if (read.error) {
            say(diagnosticLine(list == "-" ? "standard input" : list,
                               "cannot read the list of names: " + read.error.message()));
            return std::nullopt;
        }
        named.insert(named.end(), std::make_move_iterator(read.names.begin()),
                     std::make_move_iterator(read.names.end()));
    }
    return named;
}

// One report entry per file found, and one per name or folder that gave
// none (a missing name, a folder that cannot be read), in the order named;
// the entries that have no outcome yet are to be converted.
struct Plan {
    std::vector<ReportEntry> entries;
    std::vector<bool> decided;
    std::vector<ConversionJob> jobs;
    std::vector<std::size_t> entryOfJob;
};

Plan plan(const std::vector<std::string>& named, bool recursive, const fs::path& outdir, bool dryRun) {
    Plan plan;
    const auto decide = [&](ReportEntry entry) {
        plan.entries.push_back(std::move(entry));
        plan.decided.push_back(true);
    };
    for (const std::string& name : named) {
        if (stopRequested()) break;  // a long walk, too, stops at Ctrl-C
        // One name at a time keeps what cannot be read in its place among the files.
        Walk walk = walkInputs({name}, recursive, outdir, dryRun);
        for (WalkedInput& input : walk.inputs) {
            ReportEntry entry{input.shown, utf8FromPath(input.job.destination), {}};
            if (!input.folderUsable) {
                entry.outcome = {ConversionResult::WriteFailed,
                                 input.folderReason ? input.folderReason
                                                    : std::make_error_code(std::errc::not_a_directory),
                                 "its folder in the output folder cannot be made"};
                decide(std::move(entry));
                continue;
            }
            plan.entryOfJob.push_back(plan.entries.size());
            plan.jobs.push_back(std::move(input.job));
            plan.entries.push_back(std::move(entry));
            plan.decided.push_back(false);
        }
        for (const WalkProblem& problem : walk.problems) {
            ReportEntry entry{problem.path, std::nullopt, {ConversionResult::SourceOpenFailed, problem.reason, {}}};
            if (problem.kind == WalkProblem::Kind::Missing) {
                if (!entry.outcome.reason) entry.outcome.reason = std::make_error_code(std::errc::no_such_file_or_directory);
                entry.output = utf8FromPath(outdir / pathFromUtf8(problem.path).filename());
            }
            decide(std::move(entry));
        }
    }
    return plan;
}

// Creates OUTDIR when missing and checks that files can be made in it, so that
// a wrong OUTDIR costs one line instead of one failure per file.
bool prepareOutputFolder(const fs::path& outdir, const std::string& shown) {
    std::error_code ec;
    fs::create_directories(outdir, ec);
    if (!fs::is_directory(outdir)) {
        say("sorvane-convert: cannot create the output folder '" + escapeForLine(shown) + "'" +
            (ec ? ": " + ec.message() : std::string()) + "\n");
        return false;
    }
    // Finding how outputs get their names there tries each way with temporary
    // files, so it also says whether files can be made there at all.
    const auto folder = OutputFolder::open(outdir);
    if (const auto way = folder ? (*folder)->findWay() : OrFailure<PublishingWay>(folder.failure()); !way) {
        const std::error_code reason = way.failure().reason;
        say("sorvane-convert: cannot write into the output folder '" + escapeForLine(shown) + "'" +
            (reason ? ": " + reason.message() : std::string()) + "\n");
        return false;
    }
    return true;
}

// What prepareOutputFolder would say, found by looking only: OUTDIR, or the
// nearest folder above it that exists, must be a folder. Whether files can be
// made there is not tried, as trying makes files.
bool outputFolderWouldDo(const fs::path& outdir, const std::string& shown) {
    for (fs::path at = outdir;;) {
        std::error_code ec;
        const fs::file_type type = fs::status(systemPath(at), ec).type();
        if (type == fs::file_type::directory) return true;
        if (type != fs::file_type::not_found) break;
        const fs::path parent = at.parent_path();
        if (parent.empty() || parent == at) return true;  // made from the current folder, or the root
        at = parent;
    }
    say("sorvane-convert: cannot create the output folder '" + escapeForLine(shown) + "': " +
        std::make_error_code(std::errc::not_a_directory).message() + "\n");
    return false;
}

// Writes the report of a run as its files finish: each line as soon as its
// file and all before it are done, in the order named; the summary last.
class Reporter {
public:
    Reporter(const CommandLine& options, Plan& work) : options_(options), work_(work), console_(work.entries.size()) {}

    void reportReady() {
        const std::vector<ReportEntry>& entries = work_.entries;
        for (; reported_ < entries.size() && work_.decided[reported_]; ++reported_) report(entries[reported_]);
        // No reader is left: stop as the broken pipe's signal would have.
        if (console_.reportError() == std::errc::broken_pipe) requestStop(kBrokenPipeSignal);
        console_.advance(reported_, reported_ < entries.size() ? entries[reported_].source : std::string());
    }

    void converted(std::size_t job, const ConversionOutcome& outcome) {
        const std::size_t at = work_.entryOfJob[job];
        work_.entries[at].outcome = outcome;
        work_.decided[at] = true;
        reportReady();
    }

    void note(const std::string& text) { console_.diagnose("sorvane-convert: " + text + "\n"); }

    // What was written goes to the device; then the summary, unless the run
    // was interrupted (a report without its summary was cut short). Gives
    // the exit status.
    int finish(const std::string& outputFolder) {
        console_.endProgress();
        int status = counts_.failed > 0 ? 1 : 0;
        if (const std::error_code error = flushPublishedOutputs()) {
            console_.diagnose(diagnosticLine(outputFolder, "cannot flush to the device: " + error.message()));
            status = 1;
        }
        if (stopRequested()) {
            // Files are taken out of turn, so some after a file never started
            // may have finished: their lines come too, still in order.
            std::size_t finished = reported_;
            for (std::size_t i = reported_; i < work_.entries.size(); ++i)
                if (work_.decided[i]) report(work_.entries[i]), ++finished;
            console_.diagnose("sorvane-convert: interrupted after " + std::to_string(finished) + " of " +
                              std::to_string(work_.entries.size()) + " files\n");
            return 1;
        }
        console_.report(options_.json ? jsonSummary(counts_, options_.dryRun) : summaryLine(counts_, options_.dryRun));
        if (const std::error_code error = console_.reportError()) {
            console_.diagnose("sorvane-convert: cannot write the report: " + error.message() + "\n");
            return 1;
        }
        return status;
    }

private:
    void report(const ReportEntry& entry) {
        counts_.add(entry.outcome.result);
        const bool failed = verdictOf(entry.outcome.result) == Verdict::Failed;
        if (failed || !options_.quiet) console_.report(options_.json ? jsonLine(entry) : tabLine(entry));
        if (failed) console_.diagnose(diagnosticLine(entry.source, reasonText(entry.outcome)));
        if (!options_.quiet)
            for (const SongNote note : entry.outcome.notes)
                console_.diagnose(diagnosticLine(entry.source, "note: " + noteLine(note)));
    }

    const CommandLine& options_;
    Plan& work_;
    Console console_;
    ReportCounts counts_;
    std::size_t reported_ = 0;
};

int run(const CommandLine& options) {
    const std::optional<std::vector<std::string>> named = namedInputs(options);
    if (!named) return 2;
    const fs::path outdir = pathFromUtf8(options.outputFolder);
    if (options.dryRun ? !outputFolderWouldDo(outdir, options.outputFolder)
                       : !prepareOutputFolder(outdir, options.outputFolder))
        return 1;

    installInterruptionHandlers();
    Plan work = plan(*named, options.recursive, outdir, options.dryRun);
    int status = 1;
    {
        Reporter reporter(options, work);
        reporter.reportReady();
        convertAll(
            work.jobs, options.jobs,
            [&](std::size_t job, const ConversionOutcome& outcome) { reporter.converted(job, outcome); },
            &stopRequested(), [&](const std::string& note) { reporter.note(note); });
        status = reporter.finish(options.outputFolder);
    }
    // After every line is out, an interrupted run ends by its signal.
    endIfInterrupted();
    return status;
}

}  // namespace

int runSorvaneConvert(int argc, char** argv) {
    // Before anything is opened, so that no file can take the place of the report.
    openClosedStandardStreams();
    const ParsedCommandLine parsed = parseCommandLine(argc, argv);
    switch (parsed.action) {
    case ParsedCommandLine::Action::UsageError: return usageError(parsed.problem);
    case ParsedCommandLine::Action::ShowHelp:
        std::fputs(kHelpText, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case ParsedCommandLine::Action::ShowVersion:
        std::fputs(versionText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case ParsedCommandLine::Action::Run: break;
    }
    return run(parsed.options);
}

}  // namespace sorvane
