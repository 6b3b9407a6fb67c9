#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/smf/format0_writer.h"
#include "engine/smf/source_reader.h"
#include "engine/merge/track_merger.h"

// The merge itself, shared by the merge of a whole song and the merge of its
// pieces: sources of events in time order go out as one track, the smallest
// time first, equal times in source order.
namespace sorvane::merge {

// One input of the merge, a source of events in time order: a whole track, or a run of a track
// whose time wrapped. Holds the reader and the event it offers next.
struct Input {
    TrackReader reader;
    Event event;
};

inline bool advance(Input& source) noexcept { return source.reader.next(source.event); }

// From how many sources on the merge goes by windows of time. Measured with
// sorvane-bench-merge on one core, on sorvane-bench-gen songs of 2 million
// dense events (7.4 MB): the tree is faster up to 4 sources (26 against 33 ms),
// even at 8, and the windows from 16 on (26 against 30 ms; 24 against 37 ms at
// 127, 24 against 48 ms at 1000 with a tree made deeper for the test). That
// the tree is kept up to 127 rests on other shapes (sparse times, a few long
// tracks among many short ones), which are yet to be measured.
constexpr std::size_t kManySources = 128;

// What the merge by windows works in, made once and reused.
struct WindowScratch {
    std::vector<Event> window, sorted;
    std::vector<std::uint32_t> counts;
    void reserve();
};

// Writes the events of the `live` sources (indexes into `sources`, in source
// order) that come before `until`, in order; events at `until` or later are
// left for whoever merges after. With `stopOnWrap`, gives up as soon as a
// source's time goes back (only runs cut where that happens merge as promised).
TrackMerge mergeSources(std::vector<Input>& sources, std::vector<std::uint32_t>& live, std::span<const std::uint8_t> file,
                    TrackWriter& writer, std::int64_t until, WindowScratch& scratch, bool stopOnWrap);

}  // namespace sorvane::merge
