// A batch run as the programs run one, for the interruption tests:
//   interrupted_run_driver OUTDIR THREADS FOLDER WAY
// converts FOLDER's MIDI files into OUTDIR, prints "NAME<TAB>RESULT" for each
// as it is reported, then flushes and ends by the signal that stopped it. The
// system is made to refuse the ways of publishing better than WAY.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/convert_all.h"
#include "batch/folder_walk.h"
#include "batch/interruption.h"
#include "engine/io/file_io.h"
#include "tests/files/support.h"

int main(int argc, char** argv) {
    using namespace sorvane;
    openClosedStandardStreams();
    installInterruptionHandlers();
    if (argc != 5 || !test::refuseWaysBefore(test::wayNamed(argv[4]))) return 2;
    const Walk walk = walkInputs({argv[3]}, false, argv[1]);
    std::vector<ConversionJob> jobs;
    for (const WalkedInput& input : walk.inputs) jobs.push_back(input.job);
    const auto say = [](const std::string& line) {
        if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
            if (errno == EPIPE) requestStop(SIGPIPE);
        }
    };
    say("started\n");
    convertAll(
        jobs, static_cast<unsigned>(std::atoi(argv[2])),
        [&](std::size_t i, const ConversionOutcome& outcome) {
            say(jobs[i].destination.filename().string() + "\t" + std::to_string(toInt(outcome.result)) + "\n");
        },
        &stopRequested());
    const bool flushed = !flushPublishedOutputs();
    endIfInterrupted();
    return flushed ? 0 : 1;
}
