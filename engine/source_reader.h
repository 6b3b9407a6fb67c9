#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/conversion_state.h"

namespace sorvane {

enum class HeaderRead { Ok, NoMThd };
enum class HeaderRest { Ok, HeaderTooShort };
enum class TrackRead { Ok, NoMTrk };

// Reads "MThd", its length and the three header fields; leaves byteBudget at
// the bytes of the header chunk still unread (negative when it declared fewer than 6).
HeaderRead readHeader(ConversionState& state);
// Passes over the rest of the header chunk.
HeaderRest skipHeaderRest(ConversionState& state);
// Reads the next track chunk into state.events, passing over chunks of other
// types on the way. NoMTrk (with the diagnostic "Wrong MT!") when what follows
// is no chunk at all, or the file ends first.
TrackRead readTrack(ConversionState& state);

// Where the next track chunk's data lies, passing over chunks of other types;
// the cursor is left at the end of that chunk. False when what follows is no
// chunk at all or the file ends first.
bool findTrackChunk(SourceCursor& in, std::size_t& dataBegin, std::size_t& dataEnd);

struct TrackChunk {
    std::size_t begin = 0;  // offsets of the chunk's data in the file
    std::size_t end = 0;
};

enum class TrackList { Ok, NoMThd, HeaderTooShort, NoMTrk };
// Reads the header of the file in state.source, then finds a track chunk for
// every track it declares; NoMTrk (with the diagnostic "Wrong MT!") when one is missing.
TrackList findTrackChunks(ConversionState& state, std::vector<TrackChunk>& tracks);

// Reads the events of one track chunk one at a time, with running status
// expanded. An event cut short by the end of the chunk or the file is dropped,
// never padded; the track ends at its end-of-track event, which is not returned.
class TrackReader {
public:
    TrackReader(std::span<const std::uint8_t> chunk, std::uint8_t runningStatus) noexcept;

    // Where a reader stands between two events: enough for a reader over the
    // same chunk to go on from there, as if it had read everything before.
    // Plain data, so that room for many can be made without writing to it.
    struct Mark {
        std::uint32_t left;  // bytes of the chunk still unread
        std::int32_t time;
        std::uint8_t runningStatus;
        bool started;
        bool hasOwnStatus;
    };
    Mark mark() const noexcept {
        return {static_cast<std::uint32_t>(end_ - pos_), time_, runningStatus_, started_, hasOwnStatus_};
    }
    TrackReader(std::span<const std::uint8_t> chunk, const Mark& at) noexcept;

    // The next event (data of the long kinds in *data, a view into the chunk), or false at the end.
    bool next(Event& event, std::span<const std::uint8_t>& data) noexcept {
        // Most events are channel messages with a one-byte delta, far from the end
        // of the chunk: those are read here without a check per byte. Anything
        // else takes the general road, from the same place.
        if (end_ - pos_ >= 8 && !finished_) [[likely]] {
            const std::uint8_t* p = pos_;
            const std::uint8_t delta = p[0];
            std::uint8_t a = p[1];
            std::uint8_t status = runningStatus_;
            p += 2;
            if (a >= 0x80 && a < 0xF0) {
                status = a;
                a = *p++;
            } else if (a >= 0x80 || !hasOwnStatus_) {
                status = 0;  // not for here
            }
            if (delta < 0x80 && status != 0) {
                const auto time = static_cast<std::int32_t>(static_cast<std::uint32_t>(time_) + delta);
                if (time < time_) timeWentBack_ = true;
                time_ = time;
                started_ = true;
                hasOwnStatus_ = true;
                runningStatus_ = status;
                event.time = time;
                event.status = status;
                event.data1 = a;
                event.length = 0;
                if ((status & 0xE0) != 0xC0) {
                    event.kind = EventKind::LongMessage;
                    event.data2 = *p++;
                } else {
                    event.kind = EventKind::ShortMessage;
                    event.data2 = 0;
                }
                pos_ = p;
                return true;
            }
        }
        return nextInGeneral(event, data);
    }

    std::uint8_t runningStatus() const noexcept { return runningStatus_; }
    bool finished() const noexcept { return finished_; }
    // When the track said it ends, if it did.
    std::optional<std::int32_t> endOfTrack() const noexcept { return endOfTrack_; }
    // True once the time went below what it was (the sum of deltas wrapped
    // around the signed 32-bit range).
    bool timeWentBack() const noexcept { return timeWentBack_; }
    // True when a data byte came before any status byte of this track's own,
    // so that the status carried over from the track before matters.
    bool usedCarriedStatus() const noexcept { return usedCarriedStatus_; }
    // True once the reader has met a status byte of its own.
    bool hasOwnStatus() const noexcept { return hasOwnStatus_; }

private:
    bool nextInGeneral(Event& event, std::span<const std::uint8_t>& data) noexcept;
    bool readVarLen(std::uint32_t& value) noexcept {
        value = 0;
        std::uint8_t b = 0;
        do {
            if (pos_ == end_) return false;
            b = *pos_++;
            value = (value << 7) | (b & 0x7Fu);  // shifts within 32 bits, however many bytes
        } while (b & 0x80);
        return true;
    }

    // The chunk's bytes left to read; its declared length, cut at the end of the file.
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    std::int32_t time_ = 0;
    std::optional<std::int32_t> endOfTrack_;
    std::uint8_t runningStatus_;
    bool started_ = false;
    bool finished_ = false;
    bool timeWentBack_ = false;
    bool usedCarriedStatus_ = false;
    bool hasOwnStatus_ = false;
};

// The song ends where its longest track said it ends.
inline void keepLatestEndOfTrack(std::optional<std::int32_t>& latest, std::optional<std::int32_t> end) {
    if (end && (!latest || *end > *latest)) latest = end;
}

}  // namespace sorvane
