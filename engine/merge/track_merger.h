#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/smf/format0_writer.h"
#include "engine/smf/song_notes.h"
#include "engine/smf/source_reader.h"

namespace sorvane {

// How one merge may share out its work: the song cut into pieces of time,
// merged side by side on up to `threads` threads. The output is the same
// however it is shared.
struct MergeSharing {
    unsigned threads = 1;
    unsigned pieces = 0;  // 0: as many as pay off for the song's shape and the threads
};

// What pays off for a file of this size and number of tracks (0: not known
// yet), given at most `threads` threads (0: one per core): small files in one
// piece, large ones over the threads (files of very short tracks only when
// they are read whole, shared out by their tracks).
MergeSharing sharingFor(std::size_t fileSize, unsigned threads, std::size_t tracks = 0) noexcept;

// The most memory a merge of a file of this size holds beside the file itself
// when it is merged in one piece: a small song is read whole and sorted. (Not
// counted: the buckets of a song of many very short tracks, known only from
// its tracks.)
std::uint64_t mergeWorkingBytes(std::uint64_t fileSize) noexcept;

// Whether a merge wrote the song, or stopped because a track's time wrapped.
enum class TrackMerge { Written, TimesWrapped };

// Merges the tracks of a file held in memory straight into the writer, each
// event read once and never stored: the events with the smallest time go
// first, equal times in track order, file order within a track. When a
// track's time wraps around the signed 32-bit range that order is not the
// promised one: the writer's output is then unusable (TimesWrapped), and the
// file is to be merged again, into a fresh writer, by mergeWrappedTracks.
// With a `log`, it holds one TrackMetaLog per track, filled afresh.
TrackMerge mergeTracks(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                       Format0Writer& writer, MergeSharing sharing = {}, SongMetaLog* log = nullptr);

// The same merge with every track cut into runs where its time goes back:
// the runs, in file order, are sources of the one merge, which then gives
// every event in order of signed time, and equal times in the order the
// events stand in the file.
void mergeWrappedTracks(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                        Format0Writer& writer, SongMetaLog* log = nullptr);

}  // namespace sorvane
