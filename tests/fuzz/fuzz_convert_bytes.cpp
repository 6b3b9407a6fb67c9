// libFuzzer target: the in-memory conversion of one file's bytes. Besides what
// every result promises, a converted file must equal what the
// reference model gives: every event of every track sorted in one list, then
// written. So must the merge cut into pieces of time, as large files are merged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/reference/reference_model.h"
#include "engine/convert_file.h"
#include "engine/smf/format0_writer.h"
#include "engine/smf/source_reader.h"
#include "engine/merge/track_merger.h"
#include "tests/fuzz/output_check.h"

namespace {

// The header was read already by the conversion, so only a Standard MIDI File
// (plain, or the data chunk of a RIFF file) gets here.
std::vector<std::uint8_t> mergedByTheReference(std::span<const std::uint8_t> smf) {
    return sorvane::reference::convert(smf).output;
}

// The direct merge cut into a few pieces of time, as large files are merged
// over several threads (one thread here, so that a finding replays the same).
// Empty when a track's time wraps: that is left to the reference.
std::optional<std::vector<std::uint8_t>> mergedInPieces(std::span<const std::uint8_t> smf) {
    const sorvane::TrackChunks chunks = sorvane::findTrackChunks(smf);
    if (chunks.fault) return std::nullopt;
    sorvane::ByteSink sink;
    sorvane::Format0Writer writer(sink, chunks.header.division);
    if (sorvane::mergeTracks(smf, chunks.tracks, writer, {1, 5}) != sorvane::TrackMerge::Written) return std::nullopt;
    return std::vector<std::uint8_t>(sink.bytes().begin(), sink.bytes().end());
}

// Where the Standard MIDI File starts: after "RIFF" <size> "RMID" and the chunks before "data".
std::span<const std::uint8_t> smfInside(std::span<const std::uint8_t> input) {
    if (input.size() < 12 || std::memcmp(input.data(), "RIFF", 4) != 0) return input;
    std::size_t at = 12;
    while (at + 8 <= input.size()) {
        const std::uint64_t size = sorvane::fuzz::le32(input.data() + at + 4);
        if (std::memcmp(input.data() + at, "data", 4) == 0)
            return input.subspan(at + 8, static_cast<std::size_t>(std::min<std::uint64_t>(size, input.size() - at - 8)));
        const std::uint64_t next = at + 8 + size + (size & 1);
        if (next > input.size()) break;
        at = static_cast<std::size_t>(next);
    }
    sorvane::fuzz::fail("converted a RIFF file without a data chunk");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    std::vector<std::uint8_t> output;
    const auto outcome = sorvane::convertBytes(input, output);
    const auto result = outcome.result;
    const std::string& diagnostic = outcome.diagnostic;
    sorvane::fuzz::checkConversion(input, result, output);
    sorvane::fuzz::require(diagnostic.empty() || result == sorvane::ConversionResult::BadTrack,
                           "a diagnostic without result 4");
    if (result == sorvane::ConversionResult::Converted) {
        const auto smf = smfInside(input);
        const std::vector<std::uint8_t> reference = mergedByTheReference(smf);
        sorvane::fuzz::require(output == reference, "the converter and the reference model disagree");
        const auto pieces = mergedInPieces(smf);
        sorvane::fuzz::require(!pieces || *pieces == reference, "the merge in pieces and the reference model disagree");
    }
    return 0;
}
