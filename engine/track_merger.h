#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/format0_writer.h"
#include "engine/source_reader.h"

namespace sorvane {

enum class TrackMerge { Written, TimeWentBack };

// How one merge may share out its work: the song cut into pieces of time,
// merged side by side on up to `threads` threads. The output is the same
// however it is shared.
struct MergeSharing {
    unsigned threads = 1;
    unsigned pieces = 0;  // 0: as many as pay off for the song's shape and the threads
};

// What pays off for a file of this size, given at most `threads` threads
// (0: one per core): small files in one piece, large ones over the threads.
MergeSharing sharingFor(std::size_t fileSize, unsigned threads) noexcept;

// Merges the tracks of a file held in memory straight into the writer, each
// event read once and never stored: the events with the smallest time go
// first, equal times in track order, file order within a track. That is the
// order of an EventList filled track after track, as long as no track's time
// wraps around; on TimeWentBack the output is unusable and the caller merges
// through an EventList instead.
TrackMerge mergeTracks(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                       Format0Writer& writer, MergeSharing sharing = {});

}  // namespace sorvane
