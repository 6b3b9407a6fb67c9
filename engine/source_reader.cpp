/*
 * Reads a Standard MIDI File: its header, then its track chunks, whose bytes become events. The
 * chunk functions share the cursor in the conversion state, so the header has to be read first and
 * each search for a track starts where the last one ended. One path only records where the tracks
 * lie; the other decodes a track at once and appends its events to the state. Decoding is done by
 * TrackReader, which works on the span of one chunk and does not move the cursor.
 */
#include "engine/source_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sorvane {
namespace {

// Data bytes of a channel message, by bits 4..6 of its status byte.
constexpr std::array<int, 8> kDataBytes = {2, 2, 2, 2, 1, 1, 2, 0};

bool isPrintableTag(const std::array<std::uint8_t, 4>& tag) {
    return std::all_of(tag.begin(), tag.end(), [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

HeaderRead readHeader(ConversionState& s) {
    SourceCursor& in = s.source;
    in.byteBudget = 8;
    std::array<std::uint8_t, 4> tag{};
    for (auto& c : tag) c = in.readByte();
    if (std::memcmp(tag.data(), "MThd", 4) != 0) return HeaderRead::NoMThd;
    // The budget of 8 covered the tag and this length; from here it counts the chunk's own bytes.
    // The three fields below take 6, so a declared length of 6 leaves 0 and one of 4 leaves -2,
    // which skipHeaderRest turns down.
    in.byteBudget = in.readBE32();
    s.format = in.readBE16();
    s.trackCount = in.readBE16();
    s.division = in.readBE16();
    return HeaderRead::Ok;
}

HeaderRest skipHeaderRest(ConversionState& s) {
    if (s.source.byteBudget < 0) return HeaderRest::HeaderTooShort;
    s.source.skip(s.source.byteBudget);
    return HeaderRest::Ok;
}

bool findTrackChunk(SourceCursor& in, std::size_t& dataBegin, std::size_t& dataEnd) {
    for (;;) {
        // Cleared for each chunk, so that the test below speaks only of these eight bytes.
        in.clearShortRead();
        in.byteBudget = 8;
        std::array<std::uint8_t, 4> tag{};
        for (auto& c : tag) c = in.readByte();
        const std::uint32_t length = in.readBE32();
        if (in.shortRead() || !isPrintableTag(tag)) return false;
        // The declared length is authoritative: the next chunk starts after it,
        // wherever the events inside end.
        dataBegin = in.offset();
        // A length that runs past the file is cut to what is left: 1000 declared with 300
        // remaining gives an end 300 after the begin.
        dataEnd = dataBegin + static_cast<std::size_t>(std::min<std::uint64_t>(length, in.remaining()));
        in.byteBudget = length;
        in.skip(length);
        // Tested only after the skip, so the cursor is past the chunk whether it is returned or
        // passed over.
        if (std::memcmp(tag.data(), "MTrk", 4) == 0) return true;
    }
}

TrackList findTrackChunks(ConversionState& s, std::vector<TrackChunk>& tracks) {
    if (readHeader(s) == HeaderRead::NoMThd) return TrackList::NoMThd;
    if (skipHeaderRest(s) == HeaderRest::HeaderTooShort) return TrackList::HeaderTooShort;
    tracks.assign(s.trackCount, {});
    for (TrackChunk& track : tracks) {
        if (!findTrackChunk(s.source, track.begin, track.end)) {
            s.diagnostic = "Wrong MT!";
            return TrackList::NoMTrk;
        }
    }
    return TrackList::Ok;
}

TrackRead readTrack(ConversionState& s) {
    std::size_t begin = 0, end = 0;
    if (!findTrackChunk(s.source, begin, end)) {
        s.diagnostic = "Wrong MT!";
        return TrackRead::NoMTrk;
    }
    TrackReader reader(s.source.whole().subspan(begin, end - begin), s.runningStatus);
    Event event;
    std::span<const std::uint8_t> data;
    while (reader.next(event, data)) {
        s.currentTime = event.time;
        switch (event.kind) {
        case EventKind::ShortMessage: s.events.addShort(event.time, event.status, event.data1); break;
        case EventKind::LongMessage: s.events.addLong(event.time, event.status, event.data1, event.data2); break;
        case EventKind::SysEx: s.events.addSysEx(event.time, data); break;
        case EventKind::Escape: s.events.addEscape(event.time, data); break;
        case EventKind::Meta: s.events.addMeta(event.time, event.status, data); break;
        }
    }
    // Handed on to the next track, which may start with data bytes that rely on it.
    s.runningStatus = reader.runningStatus();
    keepLatestEndOfTrack(s.endOfTrack, reader.endOfTrack());
    return TrackRead::Ok;
}

TrackReader::TrackReader(std::span<const std::uint8_t> chunk, std::uint8_t runningStatus) noexcept
    : pos_(chunk.data()), end_(chunk.data() + chunk.size()), runningStatus_(runningStatus) {}

// The place is counted back from the end, so the chunk must be the one the mark was made on: 100
// bytes with 40 left resumes at offset 60. What was noted before the mark, such as a time that
// went back, is not carried over.
TrackReader::TrackReader(std::span<const std::uint8_t> chunk, const Mark& at) noexcept
    : pos_(chunk.data() + chunk.size() - at.left),
      end_(chunk.data() + chunk.size()),
      time_(at.time),
      runningStatus_(at.runningStatus),
      started_(at.started),
      hasOwnStatus_(at.hasOwnStatus) {}

// Each break leads to finished_, so later calls return false at once; each continue drops a byte
// that makes no event but keeps its delta in time_.
bool TrackReader::nextInGeneral(Event& event, std::span<const std::uint8_t>& data) noexcept {
    while (!finished_) {
        // The first delta counts from the start of the track, each later one from
        // the event before. A delta that uses up the chunk ends the track.
        std::uint32_t delta = 0;
        if (!readVarLen(delta) || (started_ && pos_ == end_)) break;
        started_ = true;
        // Times wrap as unsigned and are ordered as signed 32-bit numbers.
        const auto time = static_cast<std::int32_t>(static_cast<std::uint32_t>(time_) + delta);
        // From 0x7FFFFFFF a delta of 1 wraps to -2147483648, which is below the time before.
        if (time < time_) timeWentBack_ = true;
        time_ = time;

        if (pos_ == end_) break;
        const std::uint8_t a = *pos_++;
        event.time = time_;
        if (a < 0xF0) {
            std::uint8_t data1 = a;
            if (a >= 0x80) {
                // Set before the data bytes are checked, so even a message cut short changes the
                // status that carries over.
                runningStatus_ = a;
                hasOwnStatus_ = true;
                if (pos_ == end_) break;
                data1 = *pos_++;
            } else {
                // Noted even when the carried status is 0: startingStatuses probes with 0 and
                // relies on this flag.
                if (!hasOwnStatus_) usedCarriedStatus_ = true;
                // A data byte with no status in effect means nothing: pass over it.
                if (runningStatus_ == 0) continue;
            }
            event.status = runningStatus_;
            event.data1 = data1;
            event.length = 0;
            // Status 0x93 gives index 1, two data bytes; 0xC5 gives index 4, one.
            if (kDataBytes[(runningStatus_ >> 4) & 7] == 2) {
                if (pos_ == end_) break;
                event.kind = EventKind::LongMessage;
                event.data2 = *pos_++;
            } else {
                event.kind = EventKind::ShortMessage;
                event.data2 = 0;
            }
        } else if (a == 0xF0 || a == 0xF7 || a == 0xFF) {
            std::uint8_t type = 0;
            if (a == 0xFF) {
                if (pos_ == end_) break;
                type = *pos_++;
            }
            std::uint32_t n = 0;
            // Compared with the bytes left before the view is made, so data cannot reach past the
            // chunk.
            if (!readVarLen(n) || n > static_cast<std::size_t>(end_ - pos_)) break;
            data = {pos_, n};
            pos_ += n;
            if (a == 0xFF && type == 0x2F) {
                endOfTrack_ = time_;
                break;
            }
            event.kind = a == 0xF0 ? EventKind::SysEx : a == 0xF7 ? EventKind::Escape : EventKind::Meta;
            event.status = a == 0xFF ? type : a;
            event.data1 = event.data2 = 0;
            event.length = n;
        } else {
            // Any other byte from 0xF1 to 0xFE stands alone: nothing follows it and nothing is kept.
            continue;
        }
        return true;
    }
    finished_ = true;
    return false;
}

}  // namespace sorvane
