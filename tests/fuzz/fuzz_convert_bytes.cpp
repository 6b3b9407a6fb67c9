// libFuzzer target: the in-memory conversion of one file's bytes. Besides what
// every result promises, a converted file must equal what the engine's other
// way of merging gives: every track read into one EventList, then written.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/conversion_state.h"
#include "engine/convert_file.h"
#include "engine/format0_writer.h"
#include "engine/source_reader.h"
#include "tests/fuzz/output_check.h"

namespace {

// The header was read already by the conversion, so only a Standard MIDI File
// (plain, or the data chunk of a RIFF file) gets here.
std::vector<std::uint8_t> mergedThroughList(std::span<const std::uint8_t> smf) {
    auto state = std::make_unique<sorvane::ConversionState>();
    state->source = sorvane::SourceCursor(smf);
    state->events.init(smf);
    sorvane::readHeader(*state);
    if (sorvane::skipHeaderRest(*state) != sorvane::HeaderRest::Ok) return {};
    for (unsigned t = 0; t < state->trackCount; ++t)
        if (sorvane::readTrack(*state) != sorvane::TrackRead::Ok) return {};
    sorvane::ByteSink sink;
    sorvane::writeFormat0(*state, sink);
    return {sink.bytes().begin(), sink.bytes().end()};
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
    std::string diagnostic;
    const auto result = sorvane::convertBytes(input, output, &diagnostic);
    sorvane::fuzz::checkConversion(input, result, output);
    sorvane::fuzz::require(diagnostic.empty() || result == sorvane::ConversionResult::BadTrack,
                           "a diagnostic without result 4");
    if (result == sorvane::ConversionResult::Converted)
        sorvane::fuzz::require(output == mergedThroughList(smfInside(input)),
                               "the streaming merge and the EventList merge disagree");
    return 0;
}
