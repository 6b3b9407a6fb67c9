#include "engine/convert_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "engine/conversion_state.h"
#include "engine/file_io.h"
#include "engine/format0_writer.h"
#include "engine/source_reader.h"
#include "engine/track_merger.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPrefix = 14;  // "MThd", its length and the three fields
constexpr std::size_t kCopyBlock = 1 << 20;

std::uint32_t littleEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Where the Standard MIDI File lies inside the source: the whole file, or the
// "data" chunk of a RIFF MIDI file ("RIFF" <size> "RMID").
struct SmfRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

enum class Locate { Found, NotMidi, ReadError };

template <typename ReadAt>
Locate locateSmf(std::uint64_t fileSize, ReadAt readAt, SmfRange& range) {
    std::uint8_t head[12];
    range = {0, fileSize};
    if (fileSize < 12) return Locate::Found;
    if (!readAt(0, head, 12)) return Locate::ReadError;
    if (std::memcmp(head, "RIFF", 4) != 0) return Locate::Found;
    if (std::memcmp(head + 8, "RMID", 4) != 0) return Locate::NotMidi;
    std::uint64_t at = 12;
    while (at + 8 <= fileSize) {
        std::uint8_t chunk[8];
        if (!readAt(at, chunk, 8)) return Locate::ReadError;
        const std::uint64_t size = littleEndian32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            range = {at + 8, std::min(size, fileSize - (at + 8))};
            return Locate::Found;
        }
        at += 8 + size + (size & 1);  // RIFF chunks are padded to even sizes
    }
    return Locate::NotMidi;
}

enum class Plan { Copy, Merge, NotMidi, Unsupported };

// Looks at the header alone: what is to be done with this file.
Plan planFor(std::span<const std::uint8_t> prefix) {
    ConversionState state;
    state.source = SourceCursor(prefix);
    if (readHeader(state) == HeaderRead::NoMThd) return Plan::NotMidi;
    // Fields that the file ends before are missing, not zero: no verdict can rest on them.
    if (state.source.atEnd()) return Plan::Unsupported;
    if (state.format == 0 && state.trackCount == 1) return Plan::Copy;
    if (state.format != 0 && state.format != 1) return Plan::Unsupported;
    return Plan::Merge;
}

// Reads every track of a file into an event list.
ConversionResult readAll(ConversionState& state, std::span<const std::uint8_t> smf) {
    state.source = SourceCursor(smf);
    state.events.init(smf);
    readHeader(state);
    if (skipHeaderRest(state) == HeaderRest::HeaderTooShort) return ConversionResult::UnsupportedHeader;
    for (unsigned track = 0; track < state.trackCount; ++track) {
        if (readTrack(state) == TrackRead::NoMTrk) {
            state.events.release();
            return ConversionResult::BadTrack;
        }
    }
    return ConversionResult::Converted;
}

// Converts a file whose tracks are to be merged. newSink() gives a fresh, empty
// sink each time it is called; what the last one holds is the output.
template <typename NewSink>
ConversionResult mergeInto(std::span<const std::uint8_t> smf, unsigned threads, std::string& diagnostic,
                           NewSink newSink) {
    if (smf.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    ConversionState header;
    header.source = SourceCursor(smf);
    std::vector<TrackChunk> tracks;
    switch (findTrackChunks(header, tracks)) {
    case TrackList::Ok: break;
    case TrackList::NoMThd: return ConversionResult::NotMidi;
    case TrackList::HeaderTooShort: return ConversionResult::UnsupportedHeader;
    case TrackList::NoMTrk: diagnostic = header.diagnostic; return ConversionResult::BadTrack;
    }
    for (const MergeSharing sharing : {sharingFor(smf.size(), threads), MergeSharing{}}) {
        ByteSink* sink = newSink();
        if (!sink) return ConversionResult::WriteFailed;
        Format0Writer writer(*sink, header.division);
        try {
            if (mergeTracks(smf, tracks, writer, sharing) == TrackMerge::Written)
                return sink->ok() ? ConversionResult::Converted : ConversionResult::WriteFailed;
            break;
        } catch (const std::bad_alloc&) {
            // A merge shared over threads needs room for its pieces and the
            // threads' stacks; one merge straight through needs next to none.
            if (sharing.threads <= 1 && sharing.pieces <= 1) throw;
        }
    }
    // A track's time wrapped around the signed range: only the list orders that as promised.
    auto state = std::make_unique<ConversionState>();
    const ConversionResult read = readAll(*state, smf);
    if (read != ConversionResult::Converted) return read;
    ByteSink* sink = newSink();
    if (!sink) return ConversionResult::WriteFailed;
    writeFormat0(*state, *sink);
    return sink->ok() ? ConversionResult::Converted : ConversionResult::WriteFailed;
}

ConversionResult convertInMemory(std::span<const std::uint8_t> source, std::optional<ByteSink>& out,
                                 std::string& diagnostic, std::span<const std::uint8_t>& copy) {
    SmfRange range;
    const auto readAt = [&](std::uint64_t at, std::uint8_t* buffer, std::size_t n) {
        if (at + n > source.size()) return false;
        std::memcpy(buffer, source.data() + at, n);
        return true;
    };
    if (locateSmf(source.size(), readAt, range) != Locate::Found) return ConversionResult::NotMidi;
    const auto smf = source.subspan(static_cast<std::size_t>(range.offset), static_cast<std::size_t>(range.length));
    switch (planFor(smf.first(std::min(smf.size(), kPrefix)))) {
    case Plan::NotMidi: return ConversionResult::NotMidi;
    case Plan::Unsupported: return ConversionResult::UnsupportedHeader;
    case Plan::Copy: copy = smf; return ConversionResult::Copied;
    case Plan::Merge: break;
    }
    return mergeInto(smf, 0, diagnostic, [&]() -> ByteSink* { return &out.emplace(); });
}

// Copies [offset, offset + length) of the source into the output in blocks.
bool copyRange(SourceFile& source, const SmfRange& range, std::FILE* out) {
    if (!source.seek(range.offset)) return false;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, range.length)));
    std::uint64_t left = range.length;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        const std::int64_t got = source.read(block.data(), want);
        if (got < 0) return false;
        if (got == 0) break;  // the file shrank since we looked at it
        if (std::fwrite(block.data(), 1, static_cast<std::size_t>(got), out) != static_cast<std::size_t>(got))
            return false;
        left -= static_cast<std::uint64_t>(got);
    }
    return true;
}

ConversionResult commit(PendingOutput& output, ConversionResult success) {
    switch (output.commit()) {
    case PendingOutput::Commit::Done: return success;
    case PendingOutput::Commit::DestinationExists: return ConversionResult::DestinationExists;
    case PendingOutput::Commit::Failed: break;
    }
    return ConversionResult::WriteFailed;
}

ConversionResult convert(const fs::path& destination, const fs::path& sourcePath, unsigned threads,
                         std::string& diagnostic) {
    if (somethingExistsAt(destination)) return ConversionResult::DestinationExists;
    auto source = SourceFile::open(sourcePath);
    if (!source) return ConversionResult::SourceOpenFailed;

    SmfRange range;
    const auto readAt = [&](std::uint64_t at, std::uint8_t* buffer, std::size_t n) {
        return source->seek(at) && source->readExactly(buffer, n);
    };
    switch (locateSmf(source->size(), readAt, range)) {
    case Locate::Found: break;
    case Locate::NotMidi: return ConversionResult::NotMidi;
    case Locate::ReadError: return ConversionResult::SourceOpenFailed;
    }

    std::array<std::uint8_t, kPrefix> prefixBytes{};
    const auto prefixLength = static_cast<std::size_t>(std::min<std::uint64_t>(range.length, kPrefix));
    if (!source->seek(range.offset) || !source->readExactly(prefixBytes.data(), prefixLength))
        return ConversionResult::SourceOpenFailed;
    switch (planFor({prefixBytes.data(), prefixLength})) {
    case Plan::NotMidi: return ConversionResult::NotMidi;
    case Plan::Unsupported: return ConversionResult::UnsupportedHeader;
    case Plan::Copy: {
        auto output = PendingOutput::create(destination);
        if (!output) return ConversionResult::WriteFailed;
        if (!copyRange(*source, range, output->stream())) return ConversionResult::WriteFailed;
        return commit(*output, ConversionResult::Copied);
    }
    case Plan::Merge: break;
    }

    if (range.length > std::numeric_limits<std::uint32_t>::max()) return ConversionResult::WriteFailed;
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[static_cast<std::size_t>(range.length)]);
    std::size_t length = 0;
    if (!source->seek(range.offset)) return ConversionResult::SourceOpenFailed;
    while (length < range.length) {
        const std::int64_t got = source->read(bytes.get() + length, static_cast<std::size_t>(range.length) - length);
        if (got < 0) return ConversionResult::SourceOpenFailed;
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    source.reset();

    std::unique_ptr<PendingOutput> output;
    std::optional<ByteSink> sink;
    const ConversionResult result =
        mergeInto({bytes.get(), length}, threads, diagnostic, [&]() -> ByteSink* {
            sink.reset();
            output = PendingOutput::create(destination);
            if (!output) return nullptr;
            return &sink.emplace(output->stream());
        });
    if (result != ConversionResult::Converted) return result;
    bytes.reset();
    if (!sink->flush()) return ConversionResult::WriteFailed;
    return commit(*output, ConversionResult::Converted);
}

// Runs one conversion so that nothing is thrown out of the engine: running out
// of memory becomes a failed write, and nothing has been moved into place then.
template <typename Work>
ConversionOutcome guarded(Work work) noexcept {
    ConversionOutcome outcome;
    try {
        outcome.result = work(outcome.diagnostic);
    } catch (const std::bad_alloc&) {
        outcome.result = ConversionResult::WriteFailed;
        outcome.reason = std::make_error_code(std::errc::not_enough_memory);
    } catch (...) {
        outcome.result = ConversionResult::WriteFailed;
    }
    return outcome;
}

}  // namespace

ConversionOutcome convertFile(const fs::path& destination, const fs::path& source, unsigned threads) noexcept {
    return guarded([&](std::string& line) { return convert(destination, source, threads, line); });
}

ConversionOutcome convertBytes(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& output) noexcept {
    return guarded([&](std::string& line) {
        std::optional<ByteSink> sink;
        std::span<const std::uint8_t> copy;
        const ConversionResult result = convertInMemory(source, sink, line, copy);
        if (result == ConversionResult::Copied)
            output.assign(copy.begin(), copy.end());
        else if (result == ConversionResult::Converted)
            output.assign(sink->bytes().begin(), sink->bytes().end());
        return result;
    });
}

}  // namespace sorvane
