#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "engine/conversion_result.h"
#include "engine/smf/midi_event.h"
#include "engine/smf/smf_primitives.h"

namespace sorvane {

class TrackMetaLog;

// The three fields of a header chunk.
struct SmfHeader {
    std::uint16_t format = 0;
    std::uint16_t trackCount = 0;
    std::uint16_t division = 0;
};

// What "MThd" and the length after it say.
struct HeaderChunk {
    SmfHeader fields;
    // Bytes of the chunk after the three fields; negative when it declared fewer than 6.
    std::int64_t rest = 0;
    // The file ended inside the fields: they are missing, not zero.
    bool cutShort = false;
};

// Reads "MThd", its length and the three header fields from the start of the
// cursor; none when the bytes do not start with "MThd". The cursor is left
// after the fields.
std::optional<HeaderChunk> readHeaderChunk(SourceCursor& in);

// Where a track chunk's data lies in the file, its declared length cut at the end of the file.
struct TrackChunk {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The next track chunk, passing over chunks of other types on the way; the
// cursor is left at the end of that chunk. None when what follows is no
// chunk at all (a tag that is not text) or the file ends first.
std::optional<TrackChunk> nextTrackChunk(SourceCursor& in);

// A file's header and a track chunk for every track it declares, or the fault
// that stops it being merged: NotMidi, UnsupportedHeader or MissingTrack.
struct TrackChunks {
    std::optional<Fault> fault;
    SmfHeader header;
    std::vector<TrackChunk> tracks;
};
TrackChunks findTrackChunks(std::span<const std::uint8_t> smf);

// Reads the events of one track chunk one at a time, with running status
// expanded. An event cut short by the end of the chunk or the file is dropped,
// never padded; the track ends at its end-of-track event, which is not returned.
class TrackReader {
public:
    TrackReader(std::span<const std::uint8_t> file, TrackChunk chunk, std::uint8_t runningStatus) noexcept;

    // Where a reader stands between two events: enough for a reader over the
    // same chunk to go on from there, as if it had read everything before.
    // Plain data, so that storage for many can be made without writing to it.
    struct Mark {
        std::uint32_t at;  // offset in the file of the next unread byte
        std::int32_t time;
        std::uint8_t runningStatus;
        bool started;
        bool hasOwnStatus;
    };
    Mark mark() const noexcept {
        return {static_cast<std::uint32_t>(pos_ - file_), time_, runningStatus_, started_, hasOwnStatus_};
    }
    // Goes on from a mark, up to the end of `chunk`.
    TrackReader(std::span<const std::uint8_t> file, TrackChunk chunk, const Mark& at) noexcept;

    // The next event, or false at the end of the track. The data of the kinds
    // with a length is given by offset and length in the file.
    bool next(Event& event) noexcept {
        // Most events are channel messages with a short delta, far from the end
        // of the chunk: those are read here without a check per byte. Anything
        // else is read by the general path, from the same place.
        if (end_ - pos_ >= 8 && !finished_) [[likely]] {
            QuickRead at = quickRead();
            if (readChannelMessage<true>(at, &event)) {
                keep(at);
                return true;
            }
        }
        return nextInGeneral(event);
    }

    // Up to `max` events into `out`, as many calls of next() would give them;
    // fewer only at the end of the track. Reads in a loop of its own, with the
    // reader's state in registers: what a merge of few tracks runs on.
    std::size_t read(Event* out, std::size_t max) noexcept;
    // An event as a merge that sorts a whole song holds it: its time and a
    // word. A channel message's word is its kind, status and data bytes,
    // lowest first (the second data byte anything when it has one); any other
    // event's is its kind above where the whole event lies in `others`.
    struct TimedWord {
        std::int32_t time;
        std::uint32_t word;

        // The event so, an event other than a channel message added to `others`.
        static TimedWord of(const Event& event, std::vector<Event>& others) {
            TimedWord timed{event.time, 0};
            if (isChannelMessage(event.kind)) {
                std::memcpy(&timed.word, &event.kind, 4);
            } else {
                timed.word = static_cast<std::uint32_t>(event.kind) | static_cast<std::uint32_t>(others.size()) << 8;
                others.push_back(event);
            }
            return timed;
        }
        // The event back from its word and `others`.
        Event event(const std::vector<Event>& others) const {
            if ((word & 0xFE) != 0) return others[word >> 8];
            Event e;
            e.time = time;
            e.kind = static_cast<EventKind>(word & 1);
            e.status = static_cast<std::uint8_t>(word >> 8);
            e.data1 = static_cast<std::uint8_t>(word >> 16);
            e.data2 = (word & 1) ? static_cast<std::uint8_t>(word >> 24) : 0;
            return e;
        }
    };
    // The same as read(), each event given so, every event other than a
    // channel message added to `others` too.
    // ByJumps: as readChannelMessage() below says.
    template <bool ByJumps>
    std::size_t readTimed(TimedWord* out, std::size_t max, std::vector<Event>& others);
    // The quick part of readTimed() on two tracks side by side, each into its
    // own array, so that the chains of steps of the two overlap: stops as soon
    // as either meets an event that is not a channel message with a short
    // delta, or nears the end of its chunk (readTimed() then goes on). How
    // many events each read.
    struct ReadCounts {
        std::size_t first, second;
    };
    template <bool ByJumps>
    static ReadCounts readTimedSideBySide(TrackReader& first, TimedWord* toFirst, TrackReader& second,
                                          TimedWord* toSecond) noexcept;
    // Channel messages with a short delta, each handed to `take(time, word)`
    // (the word as a TimedWord's) as they are read, for as long as `take`
    // says yes; the first it says no to, and any other kind of event, is left
    // for next(). How many it took. Each event goes straight to its place,
    // not first into an array of events read again at once.
    template <typename Take>
    std::size_t takeChannelWords(Take&& take) noexcept {
        if (finished_) return 0;
        const std::uint8_t* const last = quickLast();
        QuickRead at = quickRead();
        std::size_t n = 0;
        TimedWord word;
        for (QuickRead ahead = at; n < kMostQuickReads && ahead.at < last && readChannelWord<false>(ahead, word) &&
                                   take(word.time, word.word);
             at = ahead)
            ++n;
        if (n > 0) keep(at);
        return n;
    }
    // How many bytes of the chunk are yet to be read: each event takes two at least.
    std::size_t bytesLeft() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
    // The same, the events passed over rather than given: how many there were.
    std::size_t pass(std::size_t max) noexcept;
    // The same, but stopping after the first event at `end` or later, which
    // is the last one given: what a merge by windows of time reads a track by.
    std::size_t readUntil(Event* out, std::size_t max, std::int32_t end) noexcept;

    // From now on, every meta and system-exclusive event read is told to `log` too.
    void logMetaInto(TrackMetaLog* log) noexcept { log_ = log; }
    const TrackMetaLog* metaLog() const noexcept { return log_; }

    // Where the next event's bytes are, for a merge to ask the cache for them early.
    const std::uint8_t* upcoming() const noexcept { return pos_; }

    std::uint8_t runningStatus() const noexcept { return runningStatus_; }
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
    // Where the quick reading of channel messages stands, in locals of the loop that
    // reads them: no store to an event can be taken to change these.
    struct QuickRead {
        const std::uint8_t* at;
        std::uint8_t status;  // in effect, 0 when none is this track's own yet
        std::uint32_t time;
    };
    // The reader's state as the quick reading takes it into its locals.
    QuickRead quickRead() const noexcept {
        return {pos_, hasOwnStatus_ ? runningStatus_ : std::uint8_t{0}, static_cast<std::uint32_t>(time_)};
    }
    // The quick reading takes a message that starts before this, more than 8
    // bytes from the chunk's end: nothing it looks at lies past the end.
    const std::uint8_t* quickLast() const noexcept { return end_ - std::min<std::ptrdiff_t>(end_ - pos_, 8); }
    // Reads a channel message with a delta of one or two bytes at r.at, into
    // *out when kept; false, with r unchanged, when the next event is any
    // other. At least 8 bytes must be left in the chunk. A delta of two bytes
    // (a few in a hundred events in songs of fine resolution) takes a jump,
    // which costs less on the many events without one.
    //
    // Whether the message has a status byte of its own, and how many data
    // bytes it has, decide where the next event starts. Without jumps
    // (ByJumps false) they are taken into account by arithmetic: the bytes
    // after the status are read either way and the one wanted picked, and
    // every event waits for the bytes of the one before. With jumps, the
    // processor guesses them and reads on at once. Real songs repeat their
    // patterns of status bytes, track by track, and the guesses come right:
    // their 41 songs of the benchmark, sorted whole, took 8 to 13% less time
    // with jumps, the most mixed of them (as many status bytes as not, the two
    // changing every other event) 12 to 18% less. A status byte drawn at
    // random for every event, as the benchmark's generator makes them, defeats
    // the guessing: 16 tracks of 250k such events took 23% longer, 65,535
    // short tracks 21%, 4 tracks of 100 such events (1.6 KB) a quarter. In
    // songs that short the jumps gain nothing on real songs either (the 41
    // cut to their first 100 events a track, 0.8 to 5 KB: 1.95 against 1.96
    // ms), and 3% at 300 events a track. So songs sorted whole, the shape of
    // nearly every real song, are read with jumps from a few kilobytes on,
    // and everything else without.
    template <bool Keep>
    static bool readChannelMessage(QuickRead& r, Event* out) noexcept {
        return readChannel<false>(r, [out](const std::uint8_t* at, std::uint8_t status, unsigned own, unsigned two, std::uint32_t time) __attribute__((always_inline)) {
            if constexpr (Keep) {
                out->time = static_cast<std::int32_t>(time);
                out->kind = static_cast<EventKind>(two);
                out->status = status;
                out->data1 = at[1 + own];
                out->data2 = two ? at[2 + own] : 0;
                out->offset = 0;
                out->length = 0;
            }
        });
    }
    // The same as readChannelMessage<true>, the event given as in readTimed().
    // The word is taken from the file in one load: from the byte before the
    // event's status byte when it has one, else from two bytes before its first
    // data byte, the status then put in over what was loaded.
    template <bool ByJumps>
    static bool readChannelWord(QuickRead& r, TimedWord& out) noexcept {
        return readChannel<ByJumps>(r, [&out](const std::uint8_t* at, std::uint8_t status, unsigned own, unsigned two, std::uint32_t time) __attribute__((always_inline)) {
            std::uint32_t loaded;
            // A status runs on only after an event of this track: at - 1 is a byte of the track.
            std::memcpy(&loaded, at - 1 + own, 4);
            static_assert(std::endian::native == std::endian::little, "bytes are packed into words lowest first");
            out.word = (loaded & 0xFFFF0000u) | std::uint32_t{status} << 8 | two;
            out.time = static_cast<std::int32_t>(time);
        });
    }
    // What both share: the delta and the status read, and `store` given where
    // the event's bytes are (its status byte at at[1] when `own`), its status,
    // whether it has two data bytes, and its time.
    template <bool ByJumps, typename Store>
    [[gnu::always_inline]] static bool readChannel(QuickRead& r, Store&& store) noexcept {
        const std::uint8_t* at = r.at;
        std::uint32_t delta = at[0];
        if (delta >= 0x80) [[unlikely]] {
            if (at[1] >= 0x80) return false;
            delta = (delta & 0x7Fu) << 7 | at[1];
            ++at;
        }
        const std::uint8_t a = at[1];
        static_assert(int(EventKind::ShortMessage) == 0 && int(EventKind::LongMessage) == 1);
        if constexpr (ByJumps) {
            if (a >= 0x80) {
                if (a >= 0xF0) return false;
                r.time += delta;
                r.status = a;
                if ((a & 0xE0) != 0xC0) {
                    store(at, a, 1, 1, r.time);
                    r.at = at + 4;
                } else {
                    store(at, a, 1, 0, r.time);
                    r.at = at + 3;
                }
            } else {
                const std::uint8_t status = r.status;
                if (status == 0) return false;
                const unsigned two = (status & 0xE0) != 0xC0;
                r.time += delta;
                store(at, status, 0, two, r.time);
                r.at = at + 2 + two;
            }
            return true;
        }
        const unsigned own = a >> 7;  // 1 when a is a status byte, 0 when the status runs on
        const std::uint8_t status = own ? a : r.status;
        if ((a >= 0xF0) | (status == 0)) return false;
        const unsigned two = (status & 0xE0) != 0xC0;  // two data bytes, or one
        r.time += delta;
        r.status = status;
        store(at, status, own, two, r.time);
        r.at = at + 2 + own + two;
        return true;
    }
    // Takes over where the quick reading of channel messages got to. Its
    // deltas are below 2^14, and it reads at most 2^16 of them between two
    // calls: the time advanced by less than 2^31, so it went back (wrapped
    // around the signed range) exactly when it ends below where it started.
    void keep(const QuickRead& r) noexcept {
        pos_ = r.at;
        if (static_cast<std::int32_t>(r.time) < time_) [[unlikely]]
            timeWentBack_ = true;
        time_ = static_cast<std::int32_t>(r.time);
        runningStatus_ = r.status;
        hasOwnStatus_ = true;
        started_ = true;
    }
    static constexpr std::size_t kMostQuickReads = std::size_t{1} << 16;
    template <bool Keep>
    std::size_t readOrPass(Event* out, std::size_t max) noexcept;
    bool nextInGeneral(Event& event) noexcept;
    bool readVarLen(std::uint32_t& value) noexcept {
        const VarLen v = decodeVarLen(pos_, end_);
        pos_ += v.length;
        value = v.value;
        return v.complete;
    }

    const std::uint8_t* file_;
    // The chunk's bytes left to read.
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
    // Last, after what the reading of every event works on.
    TrackMetaLog* log_ = nullptr;
};

// The song ends where its longest track said it ends.
inline void keepLatestEndOfTrack(std::optional<std::int32_t>& latest, std::optional<std::int32_t> end) {
    if (end && (!latest || *end > *latest)) latest = end;
}

// The running status each track starts with (it carries over from the track before).
std::vector<std::uint8_t> startingStatuses(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks);

}  // namespace sorvane
