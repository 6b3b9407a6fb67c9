#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/conversion_result.h"
#include "engine/smf/midi_event.h"

namespace sorvane {

struct TrackChunk;

// What a reader saw of one track's meta and system-exclusive events, for the
// notes on the song. Filled on the reader's path for events other than
// channel messages, which songs hold few of: the channel messages cost nothing.
class TrackMetaLog {
public:
    // A meta event of a type a note looks at.
    struct Seen {
        std::int32_t time;
        std::uint32_t offset;  // its data in the file
        std::uint32_t length;
        std::uint8_t type;
    };

    void clear() noexcept {
        seen_.clear();
        hasLatest_ = false;
        incomplete_ = false;
    }
    // An event read, not an end-of-track.
    void add(const Event& event) noexcept;

    const std::vector<Seen>& seen() const noexcept { return seen_; }
    // The latest time of any meta or system-exclusive event of the track.
    std::optional<std::int32_t> latest() const noexcept {
        return hasLatest_ ? std::optional<std::int32_t>(latest_) : std::nullopt;
    }
    // Memory ran out while logging: no note may rest on this log.
    bool incomplete() const noexcept { return incomplete_; }

private:
    // 32 bytes, not the 40 an optional time would make it: a song of 65,535
    // tracks has as many logs, all made before its first event is read.
    std::vector<Seen> seen_;
    std::int32_t latest_ = 0;
    bool hasLatest_ = false;
    bool incomplete_ = false;
};

// One log per track of a song, in track order.
using SongMetaLog = std::vector<TrackMetaLog>;

// The notes on a merged song, in the order of SongNote, from the logs of a
// reading of every track. Only a channel prefix that might reach another
// track's events makes it read the tracks again, to follow the merged order.
std::vector<SongNote> notesFor(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                               const SongMetaLog& log);

// The same notes from a reading of every track that merges nothing: what a
// merge would note, at the cost of reading the song.
std::vector<SongNote> notesFromReading(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks);

}  // namespace sorvane
