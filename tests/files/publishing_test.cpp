// Every way of giving an output its name, forced on any machine: a seccomp
// filter in a child process refuses what the better ways need, as FAT through
// FUSE, NFS or an old kernel refuse it (O_TMPFILE with EOPNOTSUPP, the
// no-replace flag of renameat2 with EINVAL, hard links with EPERM).
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "engine/convert_file.h"
#include "engine/io/file_io.h"
#include "tests/files/support.h"
#include "tests/robustness/support.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using robust::Bytes;
using robust::TempDir;
using robust::treeOf;
using test::Findings;
using test::inChild;
using test::offersUnnamedFiles;
using test::refuseWaysBefore;
using test::nameOf;

// The sources of a test, away from the output folder, and what they must become.
struct Songs {
    TempDir sources;
    fs::path merged = sources / "merged.mid", single = sources / "single.mid";
    Bytes mergedOutput;
    Songs() {
        const Bytes song = robust::songOf(3, 400);
        robust::writeFile(merged, song);
        robust::writeFile(single, robust::songOf(1, 400));
        mergedOutput = [&] {
            std::vector<std::uint8_t> out;
            convertBytes(song, out);
            return out;
        }();
        // A single-track file of format 0 is copied as it is.
        Bytes zero = robust::readFile(single);
        zero[9] = 0;
        robust::writeFile(single, zero);
    }
};

class Publishing : public ::testing::TestWithParam<PublishingWay> {
protected:
    void SetUp() override {
        if (GetParam() == PublishingWay::UnnamedFile && !offersUnnamedFiles(out.path()))
            GTEST_SKIP() << "the temporary folder's file system has no O_TMPFILE";
        if (GetParam() != PublishingWay::UnnamedFile && !test::seccompWorksHere())
            GTEST_SKIP() << "no seccomp filter can be loaded here (built without libseccomp-dev, or forbidden)";
    }
    // Runs `check` in a child where only this test's way and the worse ones are left.
    void withOnlyThisWay(const std::function<void(Findings&)>& check) {
        const std::string findings = inChild([&](Findings& f) {
            if (!refuseWaysBefore(GetParam())) return f.expect(false, "cannot load the seccomp filter");
            check(f);
        });
        EXPECT_EQ(findings, "");
    }
    Songs songs;
    TempDir out;
};

TEST_P(Publishing, NewFilesGetTheirNamesWithNothingElseLeft) {
    withOnlyThisWay([&](Findings& f) {
        // The first output of a folder finds the way, the next ones take it.
        const ConversionOutcome first = convertFile(out / "first.mid", songs.merged);
        const ConversionOutcome copied = convertFile(out / "copied.mid", songs.single);
        const auto folder = OutputFolder::open(out.path());
        const ConversionOutcome third = convertFile(*folder, "third.mid", songs.merged);
        f.expect(first == ConversionResult::Converted, "first: " + ::testing::PrintToString(first));
        f.expect(copied == ConversionResult::Copied, "copied: " + ::testing::PrintToString(copied));
        f.expect(third == ConversionResult::Converted, "third: " + ::testing::PrintToString(third));
        f.expect((*folder)->way() == GetParam(), "the way taken was " + nameOf((*folder)->way()));
        f.expect(robust::readFile(out / "first.mid") == songs.mergedOutput, "first.mid is not the merged song");
        f.expect(robust::readFile(out / "third.mid") == songs.mergedOutput, "third.mid is not the merged song");
        f.expect(robust::readFile(out / "copied.mid") == robust::readFile(songs.single), "copied.mid differs");
        f.expect(!flushPublishedOutputs(), "the final flush failed");  // as a batch ends
        f.expect(treeOf(out.path()) == std::set<std::string>{"copied.mid", "first.mid", "third.mid"},
                 "something else is in the folder");
    });
}

// Finding the way (which also says whether files can be made there at all)
// tries only temporary names, whatever the folder holds, and leaves nothing.
TEST_P(Publishing, FindingTheWayTouchesNoNameOfTheUsers) {
    robust::writeFile(out / "probe", robust::ascii("mine"));
    withOnlyThisWay([&](Findings& f) {
        const auto folder = OutputFolder::open(out.path());
        const auto way = (*folder)->findWay();
        f.expect(way && *way == GetParam(), "the way found was " + (way ? nameOf(*way) : "none"));
        f.expect(treeOf(out.path()) == std::set<std::string>{"probe"}, "the folder changed");
        f.expect(robust::readFile(out / "probe") == robust::ascii("mine"), "probe was changed");
    });
}

TEST_P(Publishing, AnExistingNameIsLeftAlone) {
    robust::writeFile(out / "song.mid", robust::ascii("someone else's"));
    fs::create_symlink(out / "nowhere.mid", out / "link.mid");
    withOnlyThisWay([&](Findings& f) {
        f.expect(convertFile(out / "song.mid", songs.merged) == ConversionResult::DestinationExists, "song.mid");
        f.expect(convertFile(out / "link.mid", songs.single) == ConversionResult::DestinationExists, "link.mid");
        f.expect(robust::readFile(out / "song.mid") == robust::ascii("someone else's"), "song.mid was changed");
        f.expect(treeOf(out.path()) == std::set<std::string>{"link.mid", "song.mid"}, "the folder changed");
    });
}

// Another writer takes the name after the conversion looked and before its
// output has its name: the conversion gives way (result 1) and leaves nothing.
TEST_P(Publishing, ARaceWithAnotherWriterIsLostCleanly) {
    withOnlyThisWay([&](Findings& f) {
        const auto folder = OutputFolder::open(out.path());
        const Bytes ours = songs.mergedOutput;
        // Which fault the publication met, if any.
        const auto publish = [&](const char* name, const std::function<void()>& meanwhile) -> std::optional<Fault> {
            auto created = PendingOutput::create(*folder, name);
            if (!created) return created.failure().fault;
            std::fwrite(ours.data(), 1, ours.size(), (*created)->stream());
            meanwhile();
            const std::optional<Failure> failure = (*created)->commit();
            return failure ? std::optional(failure->fault) : std::nullopt;
        };
        // The rival comes before our output is made...
        robust::writeFile(out / "before.mid", robust::ascii("rival"));
        f.expect(publish("before.mid", [] {}) == Fault::DestinationExists, "before: not lost");
        // ... or while it is written; in place or reserved, the name is ours
        // already and the rival's exclusive create fails.
        bool rivalGotIn = false;
        const auto result = publish("during.mid", [&] {
            const int fd = ::open((out / "during.mid").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            rivalGotIn = fd >= 0;
            if (fd >= 0) ::close(fd);
        });
        f.expect(rivalGotIn == (result == Fault::DestinationExists), "during: both or neither");
        const bool nameHeld = GetParam() == PublishingWay::InPlace || GetParam() == PublishingWay::ReserveThenFill;
        f.expect(rivalGotIn != nameHeld, "during: the rival's chance");
        f.expect(robust::readFile(out / "before.mid") == robust::ascii("rival"), "before.mid was replaced");
        f.expect(robust::readFile(out / "during.mid") == (rivalGotIn ? Bytes{} : ours), "during.mid is wrong");
        f.expect(!flushPublishedOutputs(), "the final flush failed");
        f.expect(treeOf(out.path()) == std::set<std::string>{"before.mid", "during.mid"}, "litter is left");
    });
}

TEST_P(Publishing, AFailureInTheMiddleOfAWriteLeavesNothing) {
    withOnlyThisWay([&](Findings& f) {
        // Writes beyond this size fail with EFBIG, as on a full device.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{2000, 2000};
        f.expect(::setrlimit(RLIMIT_FSIZE, &limit) == 0, "cannot lower the file size limit");
        for (const fs::path& source : {songs.merged, songs.single}) {
            const ConversionOutcome outcome = convertFile(out / source.filename(), source);
            f.expect(outcome == ConversionResult::WriteFailed, "written: " + ::testing::PrintToString(outcome));
            f.expect(outcome.reason == std::errc::file_too_large, "reason: " + outcome.reason.message());
        }
        f.expect(treeOf(out.path()).empty(), "something is left in the folder");
    });
}

// What a signal handler does: outputs under way are removed at once, their
// conversions fail, and no later output is made or published.
TEST_P(Publishing, ASweepRemovesOutputsUnderWay) {
    robust::writeFile(out / "finished.mid", robust::ascii("finished"));
    withOnlyThisWay([&](Findings& f) {
        std::vector<std::unique_ptr<PendingOutput>> underWay;
        for (const char* name : {"a.mid", "b.mid"}) {
            auto created = PendingOutput::create(out / name);
            f.expect(bool(created), std::string("cannot start ") + name);
            if (!created) return;
            std::fputs("half", (*created)->stream());
            std::fflush((*created)->stream());
            underWay.push_back(std::move(*created));
        }
        removePendingOutputs();
        f.expect(treeOf(out.path()) == std::set<std::string>{"finished.mid"}, "the sweep left outputs");
        const std::optional<Failure> committed = underWay[0]->commit();
        f.expect(committed && committed->fault == Fault::WriteFailed, "a swept output was published");
        f.expect(committed && committed->reason == std::errc::operation_canceled, "not cancelled");
        underWay.clear();
        f.expect(convertFile(out / "later.mid", songs.merged) == ConversionResult::WriteFailed, "a later output");
        f.expect(treeOf(out.path()) == std::set<std::string>{"finished.mid"}, "the folder changed");
    });
}

// The temporary files in a folder, by size: ".sorvane-*.part", or the
// companions "SV123ABC.T00" of the reserve-and-fill way.
std::vector<std::uintmax_t> temporarySizes(const fs::path& folder) {
    std::vector<std::uintmax_t> sizes;
    for (const auto& entry : fs::directory_iterator(folder))
        if (const std::string name = entry.path().filename().string();
            name.starts_with(".sorvane-") || (name.starts_with("SV") && name.size() == 12))
            sizes.push_back(entry.file_size());
    return sizes;
}

// What a signal handler does now: it only raises the flag. Nothing is removed
// under a writer; each writer finds the flag before its next block, writes
// nothing more, and its files go when it has closed them.
TEST_P(Publishing, ACancelStopsTheWriterBeforeItsNextBlockAndItRemovesItsOwnFiles) {
    withOnlyThisWay([&](Findings& f) {
        auto created = PendingOutput::create(out / "a.mid");
        if (!created) return f.expect(false, "cannot start a.mid");
        std::FILE* stream = (*created)->stream();
        const Bytes block(300000, 0x90);
        f.expect(std::fwrite(block.data(), 1, block.size(), stream) == block.size(), "the first block failed");
        const std::set<std::string> underWay = treeOf(out.path());

        cancelPendingOutputs();
        f.expect(treeOf(out.path()) == underWay, "the cancel removed something itself");
        const Bytes large(3 << 20, 0x80);  // more than one write's worth
        f.expect(std::fwrite(large.data(), 1, large.size(), stream) != large.size(), "the write after the cancel worked");
        if (GetParam() == PublishingWay::InPlace || GetParam() == PublishingWay::ReserveThenFill)
            f.expect(fs::file_size(out / "a.mid") == block.size(), "the file grew after the cancel");
        else if (GetParam() != PublishingWay::UnnamedFile)
            f.expect(temporarySizes(out.path()) == std::vector<std::uintmax_t>{block.size()},
                     "the temporary file grew after the cancel");
        const std::optional<Failure> committed = (*created)->commit();
        f.expect(committed && committed->reason == std::errc::operation_canceled, "not cancelled at the commit");
        created->reset();
        f.expect(treeOf(out.path()).empty(), "the writer left its files");
        f.expect(convertFile(out / "later.mid", songs.merged) == ConversionResult::WriteFailed, "a later output");
        f.expect(treeOf(out.path()).empty(), "a later output was made");
    });
}

// A run that died (killed: no destructor ran) leaves its temporary file, or
// with ReserveThenFill its companion and the reservation under the song's
// name, filled in part behind the marker. The next run into the folder
// removes both and converts the song; the files of a run still alive stay,
// and its song is not converted over it.
TEST_P(Publishing, ADeadRunsLeftoversGoAndALiveRunsStay) {
    const PublishingWay way = GetParam();
    if (way == PublishingWay::UnnamedFile || way == PublishingWay::InPlace)
        GTEST_SKIP() << "nothing of a dead run is left to tell apart with this way";
    withOnlyThisWay([&](Findings& f) {
        const Bytes half(100000, 0x90);
        // A run that writes `name` half-way and then waits for a byte on `go` (or dies at once).
        const auto runUntil = [&](const char* name, int ready, int go) {
            const pid_t child = ::fork();
            if (child != 0) return child;
            auto created = PendingOutput::create(out / name);
            if (!created) ::_exit(3);
            std::fwrite(half.data(), 1, half.size(), (*created)->stream());
            std::fflush((*created)->stream());
            if (go < 0) ::_exit(0);  // dies as a killed run does: nothing cleaned
            char byte = 1;
            if (::write(ready, &byte, 1) != 1 || ::read(go, &byte, 1) != 1) ::_exit(4);
            std::fwrite(half.data(), 1, half.size(), (*created)->stream());
            const bool failed = (*created)->commit().has_value();
            ::_exit(failed || flushPublishedOutputs() ? 5 : 0);  // as a batch ends
        };
        int status = 0;
        ::waitpid(runUntil("dead.mid", -1, -1), &status, 0);
        f.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the dead run did not start");
        f.expect(temporarySizes(out.path()).size() == 1, "the dead run left no temporary file");
        f.expect(fs::exists(out / "dead.mid") == (way == PublishingWay::ReserveThenFill),
                 "a reservation where there is none, or none where there is one");
        int ready[2], go[2];
        f.expect(::pipe(ready) == 0 && ::pipe(go) == 0, "no pipes");
        const pid_t live = runUntil("live.mid", ready[1], go[0]);
        char byte = 0;
        f.expect(::read(ready[0], &byte, 1) == 1, "the live run did not start");

        f.expect(convertFile(out / "dead.mid", songs.merged) == ConversionResult::Converted, "dead.mid not converted");
        f.expect(robust::readFile(out / "dead.mid") == songs.mergedOutput, "dead.mid is not the merged song");
        if (way == PublishingWay::ReserveThenFill)
            f.expect(convertFile(out / "live.mid", songs.merged) == ConversionResult::DestinationExists,
                     "live.mid converted over a live run's reservation");
        f.expect(!flushPublishedOutputs(), "the final flush failed");
        // A companion stays empty: the song goes into the reservation.
        const std::uintmax_t liveSize = way == PublishingWay::ReserveThenFill ? 0 : half.size();
        f.expect(temporarySizes(out.path()) == std::vector<std::uintmax_t>{liveSize},
                 "the dead run's temporary file is left, or the live run's is gone");

        f.expect(::write(go[1], &byte, 1) == 1, "cannot let the live run go on");
        ::waitpid(live, &status, 0);
        f.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the live run failed: " + std::to_string(status));
        f.expect(fs::file_size(out / "live.mid") == 2 * half.size(), "the live run's output is wrong");
        f.expect(treeOf(out.path()) == std::set<std::string>{"dead.mid", "live.mid"}, "something else is left");
    });
}

// A run that died after the song's first bytes went over the marker, and
// before it removed its companion, leaves a finished song: the next run
// removes the companion and leaves the song. A reservation is taken for a
// dead run's only while its marker stands.
TEST_P(Publishing, ADeadRunsFinishedSongStaysAndOnlyItsCompanionGoes) {
    if (GetParam() != PublishingWay::ReserveThenFill) GTEST_SKIP() << "only reservations are filled";
    withOnlyThisWay([&](Findings& f) {
        const Bytes& song = songs.mergedOutput;
        const pid_t child = ::fork();
        if (child == 0) {
            auto created = PendingOutput::create(out / "done.mid");
            if (!created) ::_exit(3);
            std::fwrite(song.data(), 1, song.size(), (*created)->stream());
            ::_exit(std::fflush((*created)->stream()) == 0 ? 0 : 4);  // killed before its commit
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        f.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the dead run did not write");
        const Bytes left = robust::readFile(out / "done.mid");
        f.expect(left.size() == song.size() && std::equal(left.begin() + 32, left.end(), song.begin() + 32),
                 "the song was not written behind the marker");
        f.expect(std::string(left.begin(), left.begin() + 22) == "sorvane: name reserved", "no marker at the start");
        // Its first bytes over the marker, as the commit puts them.
        Bytes finished = left;
        std::copy(song.begin(), song.begin() + 32, finished.begin());
        robust::writeFile(out / "done.mid", finished);

        f.expect(convertFile(out / "done.mid", songs.merged) == ConversionResult::DestinationExists,
                 "a finished song was converted over");
        f.expect(robust::readFile(out / "done.mid") == song, "the finished song changed");
        f.expect(treeOf(out.path()) == std::set<std::string>{"done.mid"}, "the companion is left");
    });
}

INSTANTIATE_TEST_SUITE_P(Ways, Publishing,
                         ::testing::Values(PublishingWay::UnnamedFile, PublishingWay::RenameNoReplace,
                                           PublishingWay::LinkThenUnlink, PublishingWay::ReserveThenFill,
                                           PublishingWay::InPlace),
                         [](const auto& info) { return nameOf(info.param); });

#ifdef SORVANE_HAVE_SECCOMP
// An unnamed file is named straight from its descriptor where the system lets
// a process do that, else through /proc; the other way is refused here as an
// older kernel refuses the first to an unprivileged process (ENOENT), or as a
// system without /proc mounted refuses the second.
struct LinkCase {
    const char* name;
    unsigned refusedFlag;  // the linkat flag that the way refused needs
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class UnnamedFileLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(UnnamedFileLink, TheOtherWayNamesEveryOutput) {
    TempDir out;
    if (!offersUnnamedFiles(out.path())) GTEST_SKIP() << "the temporary folder's file system has no O_TMPFILE";
    if (!test::seccompWorksHere()) GTEST_SKIP() << "no seccomp filter can be loaded here";
    Songs songs;
    robust::writeFile(out / "taken.mid", robust::ascii("mine"));
    const std::string findings = inChild([&](Findings& f) {
        scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        const scmp_arg_cmp flag[] = {SCMP_A4(SCMP_CMP_MASKED_EQ, GetParam().refusedFlag, GetParam().refusedFlag)};
        const bool loaded = filter && seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(ENOENT), SCMP_SYS(linkat), 1, flag) == 0 &&
                            seccomp_load(filter) == 0;
        if (filter) seccomp_release(filter);
        if (!loaded) return f.expect(false, "cannot load the seccomp filter");
        const auto folder = OutputFolder::open(out.path());
        for (const char* name : {"first.mid", "second.mid", "third.mid"}) {
            const ConversionOutcome outcome = convertFile(*folder, name, songs.merged);
            f.expect(outcome == ConversionResult::Converted, std::string(name) + ": " + ::testing::PrintToString(outcome));
            f.expect(robust::readFile(out / name) == songs.mergedOutput, std::string(name) + " is not the merged song");
        }
        f.expect((*folder)->way() == PublishingWay::UnnamedFile, "the way taken was " + nameOf((*folder)->way()));
        f.expect(convertFile(*folder, "taken.mid", songs.merged) == ConversionResult::DestinationExists, "taken.mid");
        f.expect(robust::readFile(out / "taken.mid") == robust::ascii("mine"), "taken.mid was changed");
        f.expect(treeOf(out.path()) == std::set<std::string>{"first.mid", "second.mid", "taken.mid", "third.mid"},
                 "something else is in the folder");
    });
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Refused, UnnamedFileLink,
                         ::testing::Values(LinkCase{"from_the_descriptor", AT_EMPTY_PATH},
                                           LinkCase{"through_proc", AT_SYMLINK_FOLLOW}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace sorvane

namespace sorvane {
namespace {

// A batch is done only when what it wrote is on the device: a flush that the
// system refuses is the batch's failure, with the system's reason.
TEST(Flush, AFailedFlushIsReportedWithItsReason) {
#ifndef SORVANE_HAVE_SECCOMP
    GTEST_SKIP() << "built without libseccomp (libseccomp-dev)";
#else
    if (!test::seccompWorksHere()) GTEST_SKIP() << "no seccomp filter can be loaded here";
    robust::TempDir sources, out;
    robust::writeFile(sources / "song.mid", robust::songOf(2, 50));
    const std::string findings = test::inChild([&](test::Findings& f) {
        f.expect(convertFile(out / "song.mid", sources / "song.mid") == ConversionResult::Converted, "not converted");
        scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        for (const int call : {SCMP_SYS(syncfs), SCMP_SYS(fsync), SCMP_SYS(fdatasync)})
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EIO), call, 0);
        f.expect(seccomp_load(filter) == 0, "cannot load the seccomp filter");
        seccomp_release(filter);
        const std::error_code flushed = flushPublishedOutputs();
        f.expect(flushed == std::errc::io_error, "the flush gave: " + flushed.message());
        // What was flushed (or failed to be) is not flushed again by the next batch.
        f.expect(!flushPublishedOutputs(), "a second flush found something to do");
    });
    EXPECT_EQ(findings, "");
#endif
}

}  // namespace
}  // namespace sorvane
