// Hostile input: declared lengths, counts and quantities that do not match the
// bytes of the file. Each case must give its result with no invented events, and
// reading must stop at the bytes the file holds (ctest's TIMEOUT catches a loop).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/convert_file.h"
#include "tests/robustness/support.h"

namespace sorvane::robust {
namespace {

const Bytes kNote = {0x00, 0x90, 0x3C, 0x40};
const ParsedEvent kNoteEvent{0, {0x90, 0x3C, 0x40}};

struct HostileCase {
    std::string name;
    std::function<Bytes()> build;
    ConversionResult result;
    // For a converted file: its events; when countOnly is set, just how many.
    std::vector<ParsedEvent> events;
    std::size_t countOnly = 0;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

Bytes declaredLengthTrack(const Bytes& events, std::uint32_t declared) { return chunk("MTrk", events, declared); }

Bytes join(std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) append(all, p);
    return all;
}

Bytes repeated(const Bytes& unit, std::size_t times) {
    Bytes all;
    all.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) append(all, unit);
    return all;
}

// 65,535 tracks of one note each, channel and key telling the tracks apart.
Bytes tinyTracks() {
    Bytes file = header(1, 65535);
    for (unsigned t = 0; t < 65535; ++t)
        append(file, track({0x00, static_cast<std::uint8_t>(0x90 | (t % 16)), static_cast<std::uint8_t>(t % 128), 0x40}));
    return file;
}

std::vector<ParsedEvent> tinyTrackEvents() {
    std::vector<ParsedEvent> events;
    for (unsigned t = 0; t < 65535; ++t)
        events.push_back({0, {static_cast<std::uint8_t>(0x90 | (t % 16)), static_cast<std::uint8_t>(t % 128), 0x40}});
    return events;
}

// Tracks whose times run past the signed 32-bit range, so that the merge has
// to order them over the runs of the tracks.
Bytes wrappingTracks() {
    std::vector<Bytes> bodies;
    for (int t = 0; t < 1000; ++t) {
        Bytes body;
        for (int e = 0; e < 20; ++e) append(body, {0x8F, 0xFF, 0xFF, 0x7F, static_cast<std::uint8_t>(0x90 | (t % 16)), 0x3C, 0x40});
        bodies.push_back(std::move(body));
    }
    return format1(bodies);
}

// The first track sets the status; the 9,999 after it hold only data bytes under it.
Bytes carriedStatusTracks() {
    std::vector<Bytes> bodies = {{0x00, 0x90, 0x3C, 0x40}};
    for (int t = 1; t < 10000; ++t) bodies.push_back({0x00, 0x3C, 0x40, 0x01, 0x3C, 0x00});
    return format1(bodies);
}

// Tracks of notes with gaps of every size, from none to a million ticks, and
// their expected merge: by time, equal times in track order, file order within
// a track. Channel, key and velocity tell every event apart.
struct Staggered {
    Bytes file;
    std::vector<ParsedEvent> merged;
};

Staggered staggeredTracks(int tracks, int perTrack) {
    std::vector<Bytes> bodies;
    std::vector<ParsedEvent> all;
    for (int t = 0; t < tracks; ++t) {
        Bytes body;
        std::int64_t time = 0;
        for (int j = 0; j < perTrack; ++j) {
            const std::uint32_t delta = (t * 7 + j * 13) % 5 == 0 ? 0x100000u * static_cast<std::uint32_t>(j % 4)
                                                                   : static_cast<std::uint32_t>((t + j) % 3);
            time += delta;
            const Bytes note = {static_cast<std::uint8_t>(0x90 | (t % 16)), static_cast<std::uint8_t>(t % 128),
                                static_cast<std::uint8_t>(j + 1)};
            append(body, test::quantity(delta, 4));
            append(body, note);
            all.push_back({time, note});
        }
        bodies.push_back(std::move(body));
    }
    std::stable_sort(all.begin(), all.end(), [](const ParsedEvent& a, const ParsedEvent& b) { return a.time < b.time; });
    return {format1(bodies), all};
}

const Staggered& fewStaggered() {
    static const Staggered s = staggeredTracks(100, 100);
    return s;
}

const Staggered& manyStaggered() {
    static const Staggered s = staggeredTracks(2000, 60);
    return s;
}

const std::vector<HostileCase> kCases = {
    {"OnlyHeadersAndEmptyChunks", [] { return join({header(1, 4), repeated(chunk("MTrk", {}), 4)}); },
     ConversionResult::Converted, {}},
    {"EmptyChunksOfOtherKindsAroundAnEmptyTrack",
     [] { return join({header(1, 1), repeated(chunk("JUNK", {}), 3), chunk("MTrk", {}), chunk("XTRA", {})}); },
     ConversionResult::Converted, {}},
    {"Declares65535TracksHoldsNone", [] { return header(1, 65535); }, ConversionResult::BadTrack, {}},
    {"Declares65535TracksHoldsOne", [] { return join({header(1, 65535), track(kNote)}); }, ConversionResult::BadTrack,
     {}},
    {"Holds65535TinyTracks", tinyTracks, ConversionResult::Converted, tinyTrackEvents()},
    {"Holds65535EndOfTrackOnlyTracks", [] { return join({header(1, 65535), repeated(track({}), 65535)}); },
     ConversionResult::Converted, {}},
    {"TrackLengthMaxEndsAtEndOfTrack",
     [] { return join({header(1, 1), declaredLengthTrack(join({kNote, kEndOfTrack}), 0xFFFFFFFF)}); },
     ConversionResult::Converted, {kNoteEvent}},
    {"TrackLengthMaxWithoutEndOfTrack",
     [] { return join({header(1, 1), declaredLengthTrack(join({kNote, {0x10, 0x3C, 0x00}}), 0xFFFFFFFF)}); },
     ConversionResult::Converted, {kNoteEvent, {0x10, {0x90, 0x3C, 0x00}}}},
    // The first chunk claims the rest of the file, so the second track is not there.
    {"TrackLengthMaxSwallowsTheNextTrack",
     [] { return join({header(1, 2), declaredLengthTrack(join({kNote, kEndOfTrack}), 0xFFFFFFFF), track(kNote)}); },
     ConversionResult::BadTrack, {}},
    {"HeaderLengthMax",
     [] {
         Bytes h = header(1, 1);
         h[4] = h[5] = h[6] = h[7] = 0xFF;
         return join({h, track(kNote)});
     },
     ConversionResult::BadTrack, {}},
    {"DeltaOfManyContinuationBytes",
     [] { return join({header(1, 1), track(join({repeated({0x80}, 100000), {0x00, 0x90, 0x3C, 0x40}}))}); },
     ConversionResult::Converted, {kNoteEvent}},
    {"DeltaThatNeverEnds", [] { return join({header(1, 1), track(join({kNote, repeated({0xFF}, 100000)}), false)}); },
     ConversionResult::Converted, {kNoteEvent}},
    {"SysExLengthThatNeverEnds",
     [] { return join({header(1, 1), track(join({kNote, {0x00, 0xF0}, repeated({0x81}, 100000)}), false)}); },
     ConversionResult::Converted, {kNoteEvent}},
    {"SysExLongerThanTheFile",
     [] { return join({header(1, 1), track(join({kNote, {0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0x7F, 0x01, 0x02}}), false)}); },
     ConversionResult::Converted, {kNoteEvent}},
    {"SysExLongerThanItsChunkBeforeAnotherTrack",
     [] {
         return join({header(1, 2), track(join({kNote, {0x00, 0xF0, 0x40, 0x01, 0x02, 0xF7}}), false),
                      track({0x00, 0x91, 0x40, 0x40})});
     },
     ConversionResult::Converted, {kNoteEvent, {0, {0x91, 0x40, 0x40}}}},
    {"MetaLongerThanTheFile",
     [] { return join({header(1, 1), track(join({kNote, {0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F, 'a', 'b'}}), false)}); },
     ConversionResult::Converted, {kNoteEvent}},
    {"EscapeLongerThanTheFile",
     [] { return join({header(1, 1), track(join({kNote, {0x00, 0xF7, 0x8F, 0xFF, 0xFF, 0x7F, 0xF8}}), false)}); },
     ConversionResult::Converted, {kNoteEvent}},
    {"ManyAlienChunks", [] { return join({header(1, 1), repeated(chunk("JUNK", {0x01, 0x02}), 100000), track(kNote)}); },
     ConversionResult::Converted, {kNoteEvent}},
    {"AlienChunkLongerThanTheFile",
     [] { return join({header(1, 1), chunk("JUNK", {0x01, 0x02}, 0xFFFFFFF0), track(kNote)}); },
     ConversionResult::BadTrack, {}},
    {"TimesWrapInAThousandTracks", wrappingTracks, ConversionResult::Converted, {}, 20000},
    {"TenThousandTracksUnderACarriedStatus", carriedStatusTracks, ConversionResult::Converted, {}, 1 + 2 * 9999},
    {"HundredTracksWithGapsOfEverySize", [] { return fewStaggered().file; }, ConversionResult::Converted,
     fewStaggered().merged},
    {"TwoThousandTracksWithGapsOfEverySize", [] { return manyStaggered().file; }, ConversionResult::Converted,
     manyStaggered().merged},
    {"ManyRunningStatusEvents", [] { return join({header(1, 1), track(join({kNote, repeated({0x00, 0x3C, 0x40}, 100000)}))}); },
     ConversionResult::Converted, {}, 100001},
};

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, GivesItsResultFromTheBytesThatExist) {
    const HostileCase& c = GetParam();
    const Bytes input = c.build();
    Bytes output;
    const ConversionOutcome outcome = convertBytes(input, output);
    const ConversionResult result = outcome.result;
    const std::string& diagnostic = outcome.diagnostic;
    ASSERT_EQ(toInt(result), toInt(c.result));
    if (result == ConversionResult::BadTrack) {
        EXPECT_EQ(diagnostic, "Wrong MT!");
        return;
    }
    const auto events = parseFormat0(output);
    ASSERT_TRUE(events.has_value()) << "the output is no well-formed format-0 file";
    if (c.countOnly) {
        EXPECT_EQ(events->size(), c.countOnly);
    } else {
        EXPECT_EQ(*events, c.events);
    }
}

// The file route reads the same bytes from disk and must come to the same end.
TEST_P(HostileInput, FileConversionAgreesWithMemory) {
    const HostileCase& c = GetParam();
    const Bytes input = c.build();
    TempDir dir;
    writeFile(dir / "in.mid", input);
    fs::create_directory(dir / "out");
    Bytes inMemory;
    const ConversionResult expected = convertBytes(input, inMemory).result;
    ASSERT_EQ(toInt(convertFile(dir / "out" / "in.mid", dir / "in.mid").result), toInt(expected));
    if (succeeded(expected)) {
        EXPECT_EQ(readFile(dir / "out" / "in.mid"), inMemory);
    } else {
        EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
}

// Declared lengths and counts never drive allocation: memory follows the bytes
// present. Printed for every case; asserted only where the bound is plain.
TEST_P(HostileInput, MemoryFollowsTheBytesPresent) {
    const HostileCase& c = GetParam();
    const Bytes input = c.build();
    const std::size_t growth = peakHeapGrowth([&] {
        Bytes output;
        (void)convertBytes(input, output);
    });
    std::printf("[ memory ] %s: %zu bytes in, peak heap +%zu KB\n", c.name.c_str(), input.size(), growth / 1024);
    if (input.size() <= 4096) {
        EXPECT_LE(growth, std::size_t{64} << 20) << "more than 64 MB for a file under 4 KB";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorvane::robust
