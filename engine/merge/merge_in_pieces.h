#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/smf/format0_writer.h"
#include "engine/merge/merge_core.h"
#include "engine/smf/song_notes.h"
#include "engine/smf/source_reader.h"

namespace sorvane {

// The song cut into pieces of time, merged side by side on up to `threads`
// threads, then written in order: byte for byte what one merge of the whole
// song writes. Each track is indexed first (some events of it, with where the
// reader stood), the cuts are chosen so that the pieces hold about equal
// numbers of events, and each piece reads every track from the mark before its
// start. Empty when the song is not worth cutting (nothing is written then);
// TimesWrapped when a track's time wraps, which only one merge orders as promised.
// The indexing, which reads every event of a track, fills the track's `log` (one per track, if any).
std::optional<TrackMerge> mergeInPieces(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                                        const std::vector<std::uint8_t>& statuses, Format0Writer& writer,
                                        unsigned threads, unsigned pieces, SongMetaLog* log = nullptr);

}  // namespace sorvane
