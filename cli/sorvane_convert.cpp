#include "cli/sorvane_convert.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "batch/conversion_batch.h"
#include "batch/convert_all.h"
#include "batch/folder_walk.h"
#include "batch/interruption.h"
#include "batch/system_reason.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/name_list.h"
#include "cli/report.h"
#include "engine/io/file_io.h"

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

// Said once when the report, or the text asked for, did not reach standard
// output, in coreutils' words.
std::string writeErrorLine(const std::error_code& error) {
    return "sorvane-convert: write error: " + reasonInUserLanguage(error) + "\n";
}

// Writes the text asked for (--help, --version) and makes sure that it got
// there, as coreutils' close_stdout does: a failed write or flush, or a
// standard output that was closed, is a failure.
int answer(const std::string& text, std::error_code lost) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if ((std::fflush(stdout) != 0 || !written) && !lost) lost = std::error_code(errno ? errno : EIO, std::generic_category());
    if (!lost) return 0;
    say(writeErrorLine(lost));
    return 1;
}

int usageError(const std::string& problem) {
    if (!problem.empty()) say("sorvane-convert: " + problem + "\n");
    say(kShortUsage);
    return 2;
}

// Everything named, in order: the operands, then each list's names, taken
// one at a time as the walk asks for them.
class NamedInputs {
public:
    NamedInputs(const CommandLine& options, std::vector<std::unique_ptr<NameList>> lists)
        : options_(options), lists_(std::move(lists)) {}

    std::optional<NamedInput> next() {
        if (operand_ < options_.operands.size()) return NamedInput{options_.operands[operand_++], false};
        for (; list_ < lists_.size(); ++list_) {
            NameList& list = *lists_[list_];
            if (std::optional<std::string> name = list.next()) return NamedInput{std::move(*name), true};
            if (list.error() && !readError_) readError_ = {options_.nameLists[list_], list.error()};
        }
        return std::nullopt;
    }

    // The first list that failed to be read to its end: its name and why.
    const std::optional<std::pair<std::string, std::error_code>>& readError() const { return readError_; }

private:
    const CommandLine& options_;
    std::vector<std::unique_ptr<NameList>> lists_;
    std::size_t operand_ = 0, list_ = 0;
    std::optional<std::pair<std::string, std::error_code>> readError_;
};

std::string listShown(const std::string& list) { return list == "-" ? "standard input" : list; }

// Opens every list before anything is converted; a list that cannot be read,
// or a newline-separated one that holds a NUL byte, ends the run here.
std::optional<std::vector<std::unique_ptr<NameList>>> openLists(const CommandLine& options) {
    std::vector<std::unique_ptr<NameList>> lists;
    for (const std::string& list : options.nameLists) {
        NameList::Opening opened = NameList::open(list, options.nullSeparated);
        if (opened.error) {
            say(diagnosticLine(listShown(list), "cannot read the list of names: " + reasonInUserLanguage(opened.error)));
            return std::nullopt;
        }
        if (opened.nulLine != 0) {
            usageError(escapeForLine(listShown(list)) + ": line " + std::to_string(opened.nulLine) +
                       " holds a NUL byte, which no name may hold (for names that end with NUL, give -0)");
            return std::nullopt;
        }
        lists.push_back(std::move(opened.list));
    }
    return lists;
}

// Writes the report of a run as its files finish: each line as soon as its
// file and all before it are done, in the order named; the summary last.
// Nothing is kept of a file once its line is out.
class Reporter {
public:
    Reporter(const CommandLine& options, std::error_code lostReport) : options_(options), console_(1, lostReport) {}

    void taken(const std::string& shown) {
        ++taken_;
        // Only the entries taken ahead and not yet reported: a few hundred at most.
        comingNext_.push_back(shown);
        console_.advance(reported_, taken_, comingNext_.front());
    }

    void done(const RunEntry& entry, const ConversionOutcome& outcome) {
        ReportEntry line{entry.shown, std::nullopt, outcome};
        if (entry.hasOutput) line.output = utf8FromPath(entry.job.destination);
        report(line);
        ++reported_;
        // No reader is left: stop as the broken pipe's signal would have, or,
        // where that signal is ignored, as a failed write.
        if (console_.reportError() == std::errc::broken_pipe)
            requestStop(brokenPipeRaisesSignal() ? kBrokenPipeSignal : 0);
        if (!comingNext_.empty()) comingNext_.pop_front();
        console_.advance(reported_, taken_, comingNext_.empty() ? std::string() : comingNext_.front());
    }

    void note(const std::string& text) { console_.diagnose("sorvane-convert: " + text + "\n"); }

    // What was written goes to the device; then the summary, unless the run
    // was interrupted (a report without its summary was cut short). Gives
    // the exit status.
    int finish(const std::string& outputFolder, const NamedInputs& named) {
        console_.endProgress();
        int status = counts_.failed > 0 ? 1 : 0;
        if (const std::error_code error = flushPublishedOutputs()) {
            console_.diagnose(diagnosticLine(outputFolder, "cannot flush to the device: " + reasonInUserLanguage(error)));
            status = 1;
        }
        if (stopRequested()) {
            // A reader that went away wants no more lines.
            if (console_.reportError() != std::errc::broken_pipe)
                console_.diagnose("sorvane-convert: interrupted after " + std::to_string(reported_) + " of " +
                                  std::to_string(taken_) + " files\n");
            sayReportLost();
            return 1;
        }
        if (const auto& failed = named.readError()) {
            console_.diagnose(diagnosticLine(listShown(failed->first),
                                             "cannot read the list of names: " + reasonInUserLanguage(failed->second)));
            status = 2;
        }
        console_.report(options_.json ? jsonSummary(counts_, options_.dryRun) : summaryLine(counts_, options_.dryRun));
        if (console_.reportError()) {
            sayReportLost();
            return 1;
        }
        return status;
    }

private:
    // A report that did not reach standard output is said once; not when the
    // reader went away and the broken pipe's signal ends the run, quietly, as
    // it ends any other program in a pipe.
    void sayReportLost() {
        const std::error_code error = console_.reportError();
        if (!error) return;
        if (error == std::errc::broken_pipe && kBrokenPipeSignal != 0 && interruptingSignal() == kBrokenPipeSignal)
            return;
        console_.diagnose(writeErrorLine(error));
    }

    void report(const ReportEntry& entry) {
        counts_.add(entry.outcome.result);
        // Once the reader has gone, nothing more is said of the files (those
        // cut short by the stop, above all): the run ends as one in a pipe does.
        if (console_.reportError() == std::errc::broken_pipe) return;
        const bool failed = verdictOf(entry.outcome.result) == Verdict::Failed;
        if (failed || !options_.quiet) console_.report(options_.json ? jsonLine(entry) : tabLine(entry));
        const std::string reason = reasonText(entry.outcome, Wording::UserLanguage);
        if (!reason.empty() && (failed || !options_.quiet)) console_.diagnose(diagnosticLine(entry.source, reason));
        if (!options_.quiet)
            for (const SongNote note : entry.outcome.notes)
                console_.diagnose(diagnosticLine(entry.source, "note: " + noteLine(note)));
    }

    const CommandLine& options_;
    Console console_;
    ReportCounts counts_;
    std::size_t taken_ = 0;
    std::size_t reported_ = 0;
    std::deque<std::string> comingNext_;  // the sources taken and not yet reported
};

int run(const CommandLine& options, std::error_code lostReport) {
    std::optional<std::vector<std::unique_ptr<NameList>>> lists = openLists(options);
    if (!lists) return 2;
    NamedInputs named(options, std::move(*lists));
    const fs::path outdir = pathFromUtf8(options.outputFolder);

    installInterruptionHandlers();
    InputWalk walk(outdir, options.recursive, [&] { return named.next(); }, options.dryRun);
    int status = 1;
    {
        Reporter reporter(options, lostReport);
        convertStream(
            [&]() -> std::optional<RunEntry> {
                if (stopRequested()) return std::nullopt;  // a long walk, too, stops at Ctrl-C
                std::optional<WalkItem> item = walk.next();
                if (!item) return std::nullopt;
                reporter.taken(item->entry.shown);
                return std::move(item->entry);
            },
            options.jobs, [&](std::size_t, RunEntry& entry, const ConversionOutcome& outcome) { reporter.done(entry, outcome); },
            &stopRequested(), [&](const std::string& note) { reporter.note(note); });
        status = reporter.finish(options.outputFolder, named);
    }
    // After every line is out, an interrupted run ends by its signal.
    endIfInterrupted();
    return status;
}

}  // namespace

int runSorvaneConvert(int argc, char** argv) {
    // Before anything is opened, so that no file can take the place of the
    // report; a report written to the null device instead is still lost.
    const std::error_code lostReport = openClosedStandardStreams().output
                                           ? std::make_error_code(std::errc::bad_file_descriptor)
                                           : std::error_code();
    const ParsedCommandLine parsed = parseCommandLine(argc, argv);
    switch (parsed.action) {
    case ParsedCommandLine::Action::UsageError: return usageError(parsed.problem);
    case ParsedCommandLine::Action::ShowHelp: return answer(kHelpText, lostReport);
    case ParsedCommandLine::Action::ShowVersion: return answer(versionText(), lostReport);
    case ParsedCommandLine::Action::Run: break;
    }
    return run(parsed.options, lostReport);
}

}  // namespace sorvane
