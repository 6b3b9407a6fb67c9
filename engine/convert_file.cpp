#include "engine/convert_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "engine/io/file_io.h"
#include "engine/smf/format0_writer.h"
#include "engine/smf/large_buffer.h"
#include "engine/smf/song_notes.h"
#include "engine/smf/source_reader.h"
#include "engine/merge/track_merger.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPrefix = 14;  // "MThd", its length and the three fields
constexpr std::size_t kCopyBlock = 1 << 20;
constexpr std::uint64_t kReadWholeUpTo = 4 << 20;

std::uint32_t littleEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Where the Standard MIDI File lies inside the source: the whole file, or the
// "data" chunk of a RIFF MIDI file ("RIFF" <size> "RMID").
struct SmfRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// readAt(offset, buffer, n) reads exactly n bytes at the offset, or fails.
template <typename ReadAt>
OrFailure<SmfRange> locateSmf(std::uint64_t fileSize, ReadAt readAt) {
    std::uint8_t head[12];
    if (fileSize < 12) return SmfRange{0, fileSize};
    if (!readAt(0, head, 12)) return Failure{Fault::SourceUnreadable, lastError()};
    if (std::memcmp(head, "RIFF", 4) != 0) return SmfRange{0, fileSize};
    if (std::memcmp(head + 8, "RMID", 4) != 0) return Fault::NotMidi;
    std::uint64_t at = 12;
    while (at + 8 <= fileSize) {
        std::uint8_t chunk[8];
        if (!readAt(at, chunk, 8))
            return Failure{Fault::SourceUnreadable, lastError()};
        const std::uint64_t size = littleEndian32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) return SmfRange{at + 8, std::min(size, fileSize - (at + 8))};
        at += 8 + size + (size & 1);  // RIFF chunks are padded to even sizes
    }
    return Fault::NotMidi;
}

enum class Plan { Copy, Merge };

// Looks at the header alone: what is to be done with this file.
OrFailure<Plan> planFor(std::span<const std::uint8_t> prefix) {
    SourceCursor in(prefix);
    const std::optional<HeaderChunk> header = readHeaderChunk(in);
    if (!header) return Fault::NotMidi;
    // Fields that the file ends before are missing, not zero: no verdict can rest on them.
    if (header->cutShort) return Fault::UnsupportedHeader;
    if (header->fields.format == 0 && header->fields.trackCount == 1) return Plan::Copy;
    if (header->fields.format != 0 && header->fields.format != 1) return Fault::UnsupportedHeader;
    return Plan::Merge;
}

// Merges the tracks of a Standard MIDI File held in memory. newSink(inBackground)
// gives a fresh, empty sink each time it is called (or none when it cannot),
// written by a thread of its own if it may; what the last one holds is the output.
// The notes on the song come with a merge that succeeded.
template <typename NewSink>
std::optional<Failure> mergeInto(std::span<const std::uint8_t> smf, unsigned threads, NewSink newSink,
                                 std::vector<SongNote>& notes) {
    if (smf.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    const TrackChunks chunks = findTrackChunks(smf);
    if (chunks.fault) return Failure{*chunks.fault};
    SongMetaLog log;
    const auto written = [&](ByteSink& sink) -> std::optional<Failure> {
        if (!sink.ok()) return Failure{Fault::WriteFailed, sink.error()};
        try {
            notes = notesFor(smf, chunks.tracks, log);
        } catch (const std::bad_alloc&) {
            // Notes are information only: a song converted without them is still converted.
        }
        return std::nullopt;
    };
    for (const MergeSharing sharing : {sharingFor(smf.size(), threads, chunks.tracks.size()), MergeSharing{}}) {
        // A merge that may use more threads has its output written by one of them.
        OrFailure<ByteSink*> sink = newSink(sharing.threads > 1);
        if (!sink) return sink.failure();
        Format0Writer writer(**sink, chunks.header.division);
        try {
            if (mergeTracks(smf, chunks.tracks, writer, sharing, &log) == TrackMerge::Written) return written(**sink);
            break;
        } catch (const std::bad_alloc&) {
            // A merge shared over threads needs memory for its pieces and the
            // threads' stacks; one merge straight through needs next to none.
            if (sharing.threads <= 1 && sharing.pieces <= 1) throw;
        }
    }
    OrFailure<ByteSink*> sink = newSink(false);
    if (!sink) return sink.failure();
    Format0Writer writer(**sink, chunks.header.division);
    mergeWrappedTracks(smf, chunks.tracks, writer, &log);
    return written(**sink);
}

ConversionOutcome outcomeOf(const std::optional<Failure>& failure, ConversionResult success) {
    if (!failure) return {success, {}, {}};
    ConversionOutcome outcome{resultFor(failure->fault), failure->reason, {}};
    if (failure->fault == Fault::MissingTrack) outcome.diagnostic = "Wrong MT!";
    return outcome;
}

// Copies [offset, offset + length) of the source into the output in blocks.
std::optional<Failure> copyRange(SourceFile& source, const SmfRange& range, std::FILE* out) {
    const auto failed = [](Fault fault) { return Failure{fault, lastError()}; };
    if (!source.seek(range.offset)) return failed(Fault::SourceUnreadable);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, range.length)));
    std::uint64_t left = range.length;
    while (left > 0) {
        if (pendingOutputsCancelled()) return Failure{Fault::WriteFailed, std::make_error_code(std::errc::operation_canceled)};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        const std::int64_t got = source.read(block.data(), want);
        if (got < 0) return failed(Fault::SourceUnreadable);
        if (got == 0) break;  // the file shrank since we looked at it
        if (std::fwrite(block.data(), 1, static_cast<std::size_t>(got), out) != static_cast<std::size_t>(got))
            return failed(Fault::WriteFailed);
        left -= static_cast<std::uint64_t>(got);
    }
    return std::nullopt;
}

// Where the output goes: a name in a folder opened before, or a path whose
// folder is opened when the output is made.
struct Destination {
    // The full path; with a folder, the name in it.
    const fs::path& path;
    const std::shared_ptr<const OutputFolder>& folder;
    // A dry run: the source judged as for a run, nothing made.
    bool judgeOnly = false;

    bool taken() const {
        if (folder) return folder->holds(path);
        if (!somethingExistsAt(path)) return false;
        // A file may be what a run that died left: the folder tells.
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(systemPath(path), ec))) return true;
        const auto opened = OutputFolder::open(path.parent_path());
        return !opened || (*opened)->holds(path.filename());
    }
    OrFailure<std::unique_ptr<PendingOutput>> create() const {
        return folder ? PendingOutput::create(folder, path) : PendingOutput::create(path);
    }
};

std::optional<Failure> copyInto(const Destination& destination, SourceFile& source, const SmfRange& range) {
    auto output = destination.create();
    if (!output) return output.failure();
    if (auto failure = copyRange(source, range, (*output)->stream())) return failure;
    return (*output)->commit();
}

// A Standard MIDI File in memory: `length` bytes from `offset` of `bytes`.
struct SmfBytes {
    LargeBuffer bytes;
    std::size_t length = 0;
    std::size_t offset = 0;

    std::span<const std::uint8_t> smf() const noexcept { return {bytes.get() + offset, length}; }
};

// `length` bytes from where the source stands, read into memory (fewer if the
// file shrank meanwhile).
OrFailure<SmfBytes> readFromHere(SourceFile& source, std::uint64_t length) {
    if (length > std::numeric_limits<std::uint32_t>::max())
        return Failure{Fault::WriteFailed, std::make_error_code(std::errc::file_too_large)};
    SmfBytes smf{allocateLargeBuffer(static_cast<std::size_t>(length)), 0};
    while (smf.length < length) {
        const std::int64_t got = source.read(smf.bytes.get() + smf.length, static_cast<std::size_t>(length) - smf.length);
        if (got < 0) return Failure{Fault::SourceUnreadable, lastError()};
        if (got == 0) break;
        smf.length += static_cast<std::size_t>(got);
    }
    return smf;
}

// The Standard MIDI File read whole into memory.
OrFailure<SmfBytes> readWhole(SourceFile& source, const SmfRange& range) {
    if (!source.seek(range.offset)) return Failure{Fault::SourceUnreadable, lastError()};
    return readFromHere(source, range.length);
}

std::optional<Failure> mergeIntoFile(const Destination& destination, SmfBytes smf, unsigned threads,
                                     std::vector<SongNote>& notes) {
    std::unique_ptr<PendingOutput> output;
    std::optional<ByteSink> sink;
    const auto newSink = [&](bool inBackground) -> OrFailure<ByteSink*> {
        sink.reset();
        auto created = destination.create();
        if (!created) return created.failure();
        output = std::move(*created);
        // The output is about the size of the song: the running status that
        // the tracks shared is written out where they interleave.
        const std::size_t expected = smf.length + smf.length / 8 + 64;
        return &sink.emplace(output->stream(), inBackground, pendingOutputsCancelled, expected);
    };
    if (auto failure = mergeInto(smf.smf(), threads, newSink, notes)) return failure;
    smf.bytes.reset();
    if (!sink->flush()) return Failure{Fault::WriteFailed, sink->error()};
    return output->commit();
}

// What the header of the Standard MIDI File inside the source says to do.
OrFailure<Plan> planFromFile(SourceFile& source, const SmfRange& range) {
    std::array<std::uint8_t, kPrefix> prefix{};
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(range.length, kPrefix));
    if (!source.seek(range.offset) || !source.readExactly(prefix.data(), length))
        return Failure{Fault::SourceUnreadable, lastError()};
    return planFor({prefix.data(), length});
}

// Where the Standard MIDI File lies in bytes held in memory, and what to do with it.
struct Located {
    std::span<const std::uint8_t> smf;
    Plan plan;
};
OrFailure<Located> locateInMemory(std::span<const std::uint8_t> bytes) {
    const auto readAt = [&](std::uint64_t at, std::uint8_t* buffer, std::size_t n) {
        if (at + n > bytes.size()) return false;
        std::memcpy(buffer, bytes.data() + at, n);
        return true;
    };
    const OrFailure<SmfRange> range = locateSmf(bytes.size(), readAt);
    if (!range) return range.failure();
    const auto smf = bytes.subspan(static_cast<std::size_t>(range->offset), static_cast<std::size_t>(range->length));
    const OrFailure<Plan> plan = planFor(smf.first(std::min(smf.size(), kPrefix)));
    if (!plan) return plan.failure();
    return Located{smf, *plan};
}

// A song merged into its destination, with the notes on it when that worked.
ConversionOutcome mergedInto(const Destination& destination, SmfBytes smf, unsigned threads) {
    std::vector<SongNote> notes;
    ConversionOutcome outcome =
        outcomeOf(mergeIntoFile(destination, std::move(smf), threads, notes), ConversionResult::Converted);
    if (outcome.result == ConversionResult::Converted) outcome.notes = std::move(notes);
    return outcome;
}

// What a run would make of a song to merge, found without merging it: every
// fault lies in its chunks, and the notes come from reading its tracks.
ConversionOutcome judgedMerge(std::span<const std::uint8_t> smf) {
    const TrackChunks chunks = findTrackChunks(smf);
    if (chunks.fault) return outcomeOf(Failure{*chunks.fault}, {});
    ConversionOutcome outcome = outcomeOf(std::nullopt, ConversionResult::Converted);
    try {
        outcome.notes = notesFromReading(smf, chunks.tracks);
    } catch (const std::bad_alloc&) {
        // Notes are information only.
    }
    return outcome;
}

// A source read whole before anything else: where the Standard MIDI File lies
// in it, what to do with it, and the merge or the copy then all work on memory.
ConversionOutcome convertHeld(const Destination& destination, SmfBytes whole, unsigned threads) {
    const OrFailure<Located> located = locateInMemory(whole.smf());
    if (!located) return outcomeOf(located.failure(), {});
    const std::span<const std::uint8_t> smf = located->smf;
    if (located->plan == Plan::Merge) {
        if (destination.judgeOnly) return judgedMerge(smf);
        whole.offset = static_cast<std::size_t>(smf.data() - whole.bytes.get());
        whole.length = smf.size();
        return mergedInto(destination, std::move(whole), threads);
    }
    if (destination.judgeOnly) return outcomeOf(std::nullopt, ConversionResult::Copied);
    auto output = destination.create();
    if (!output) return outcomeOf(output.failure(), {});
    if (!smf.empty() && std::fwrite(smf.data(), 1, smf.size(), (*output)->stream()) != smf.size())
        return outcomeOf(Failure{Fault::WriteFailed, lastError()}, {});
    return outcomeOf((*output)->commit(), ConversionResult::Copied);
}

template <typename OpenSource>
ConversionOutcome convert(const Destination& destination, OpenSource openSource, unsigned threads) {
    if (destination.taken()) return outcomeOf(Failure{Fault::DestinationExists}, {});
    std::optional<SourceFile> source;
    {
        auto opened = openSource();
        if (!opened) return outcomeOf(opened.failure(), {});
        source.emplace(std::move(*opened));
    }
    // A song of an ordinary size is read in one go; a large one is looked at
    // first, so that a large file to copy is copied in blocks.
    if (source->size() <= kReadWholeUpTo) {
        OrFailure<SmfBytes> whole = readFromHere(*source, source->size());  // just opened: at the start
        if (!whole) return outcomeOf(whole.failure(), {});
        source.reset();
        return convertHeld(destination, std::move(*whole), threads);
    }
    const auto readAt = [&](std::uint64_t at, std::uint8_t* buffer, std::size_t n) {
        return source->seek(at) && source->readExactly(buffer, n);
    };
    const OrFailure<SmfRange> range = locateSmf(source->size(), readAt);
    if (!range) return outcomeOf(range.failure(), {});
    const OrFailure<Plan> plan = planFromFile(*source, *range);
    if (!plan) return outcomeOf(plan.failure(), {});
    if (*plan == Plan::Copy) {
        if (destination.judgeOnly) return outcomeOf(std::nullopt, ConversionResult::Copied);
        return outcomeOf(copyInto(destination, *source, *range), ConversionResult::Copied);
    }

    OrFailure<SmfBytes> smf = readWhole(*source, *range);
    if (!smf) return outcomeOf(smf.failure(), {});
    source.reset();  // it is in memory now
    if (destination.judgeOnly) return judgedMerge(smf->smf());
    return mergedInto(destination, std::move(*smf), threads);
}

ConversionOutcome convertInMemory(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& output,
                                  unsigned threads) {
    const OrFailure<Located> located = locateInMemory(source);
    if (!located) return outcomeOf(located.failure(), {});
    const std::span<const std::uint8_t> smf = located->smf;
    if (located->plan == Plan::Copy) {
        output.assign(smf.begin(), smf.end());
        return outcomeOf(std::nullopt, ConversionResult::Copied);
    }
    std::optional<ByteSink> sink;
    std::vector<SongNote> notes;
    const auto failure =
        mergeInto(smf, threads, [&](bool) -> OrFailure<ByteSink*> { return &sink.emplace(); }, notes);
    if (failure) return outcomeOf(failure, {});
    output.assign(sink->bytes().begin(), sink->bytes().end());
    ConversionOutcome outcome = outcomeOf(std::nullopt, ConversionResult::Converted);
    outcome.notes = std::move(notes);
    return outcome;
}

// Runs one conversion so that nothing is thrown out of the engine: running out
// of memory becomes a failed write, and nothing has been moved into place then.
template <typename Work>
ConversionOutcome withEverythingCaught(Work work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return {ConversionResult::WriteFailed, std::make_error_code(std::errc::not_enough_memory), {}};
    } catch (...) {
        return {ConversionResult::WriteFailed, {}, {}};
    }
}

}  // namespace

ConversionOutcome convertFile(const fs::path& destination, const fs::path& source, unsigned threads) noexcept {
    const std::shared_ptr<const OutputFolder> byPath;
    return withEverythingCaught([&] { return convert({destination, byPath}, [&] { return SourceFile::open(source); }, threads); });
}

ConversionOutcome judgeFile(const fs::path& destination, const fs::path& source) noexcept {
    const std::shared_ptr<const OutputFolder> byPath;
    return withEverythingCaught([&] { return convert({destination, byPath, true}, [&] { return SourceFile::open(source); }, 1); });
}

ConversionOutcome judgeFile(const fs::path& destination, const SourceFolder& sourceFolder,
                            const fs::path& sourceName) noexcept {
    const std::shared_ptr<const OutputFolder> byPath;
    return withEverythingCaught([&] {
        return convert({destination, byPath, true}, [&] { return SourceFile::open(sourceFolder, sourceName); }, 1);
    });
}

ConversionOutcome convertFile(const std::shared_ptr<const OutputFolder>& folder, const fs::path& name,
                              const fs::path& source, unsigned threads) noexcept {
    return withEverythingCaught([&] { return convert({name, folder}, [&] { return SourceFile::open(source); }, threads); });
}

ConversionOutcome convertFile(const std::shared_ptr<const OutputFolder>& folder, const fs::path& name,
                              const SourceFolder& sourceFolder, const fs::path& sourceName, unsigned threads) noexcept {
    return withEverythingCaught([&] {
        return convert({name, folder}, [&] { return SourceFile::open(sourceFolder, sourceName); }, threads);
    });
}

ConversionOutcome convertBytes(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& output,
                               unsigned threads) noexcept {
    return withEverythingCaught([&] { return convertInMemory(source, output, threads); });
}

}  // namespace sorvane
