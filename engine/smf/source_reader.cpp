#include "engine/smf/source_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/smf/song_notes.h"

namespace sorvane {
namespace {

// Data bytes of a channel message, by bits 4..6 of its status byte.
constexpr std::array<int, 8> kDataBytes = {2, 2, 2, 2, 1, 1, 2, 0};

bool isPrintableTag(const std::array<std::uint8_t, 4>& tag) {
    return std::all_of(tag.begin(), tag.end(), [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

std::optional<HeaderChunk> readHeaderChunk(SourceCursor& in) {
    in.byteBudget = 8;
    std::array<std::uint8_t, 4> tag{};
    for (auto& c : tag) c = in.readByte();
    if (std::memcmp(tag.data(), "MThd", 4) != 0) return std::nullopt;
    in.byteBudget = in.readBE32();
    HeaderChunk header;
    header.fields.format = in.readBE16();
    header.fields.trackCount = in.readBE16();
    header.fields.division = in.readBE16();
    header.rest = in.byteBudget;
    header.cutShort = in.atEnd();
    return header;
}

std::optional<TrackChunk> nextTrackChunk(SourceCursor& in) {
    for (;;) {
        in.clearShortRead();
        in.byteBudget = 8;
        std::array<std::uint8_t, 4> tag{};
        std::uint32_t length = 0;
        if (const std::span<const std::uint8_t> ahead = in.ahead(); ahead.size() >= 8) {
            // The usual case, the tag and length read from the bytes at once:
            // a song may have 65,535 chunks, whose headers read byte by byte
            // took twice the instructions of the whole listing.
            std::memcpy(tag.data(), ahead.data(), 4);
            length = std::uint32_t{ahead[4]} << 24 | std::uint32_t{ahead[5]} << 16 | std::uint32_t{ahead[6]} << 8 | ahead[7];
            in.skip(8);
        } else {
            for (auto& c : tag) c = in.readByte();
            length = in.readBE32();
        }
        const bool isTrack = std::memcmp(tag.data(), "MTrk", 4) == 0;
        if (in.shortRead() || !(isTrack || isPrintableTag(tag))) return std::nullopt;
        // The declared length is authoritative: the next chunk starts after it,
        // wherever the events inside end.
        const std::size_t begin = in.offset();
        const TrackChunk chunk{begin, begin + static_cast<std::size_t>(std::min<std::uint64_t>(length, in.remaining()))};
        in.byteBudget = length;
        in.skip(length);
        if (isTrack) return chunk;
    }
}

TrackChunks findTrackChunks(std::span<const std::uint8_t> smf) {
    TrackChunks found;
    SourceCursor in(smf);
    const std::optional<HeaderChunk> header = readHeaderChunk(in);
    if (!header) {
        found.fault = Fault::NotMidi;
        return found;
    }
    found.header = header->fields;
    if (header->rest < 0) {
        found.fault = Fault::UnsupportedHeader;
        return found;
    }
    in.skip(header->rest);
    found.tracks.reserve(found.header.trackCount);
    // Where each chunk starts is known only from the length before it: the
    // next header cannot be asked for, and with tracks of a hundred bytes
    // each one was a miss in the cache (65,535 tracks: 7.5 ms of the song's
    // 80). The bytes ahead are asked for instead, a line at a time, up to a
    // few kilobytes past the chunk at hand; a long track's bytes are skipped.
    constexpr std::size_t kAhead = 4096, kLine = 64;
    std::size_t asked = 0;
    for (unsigned t = 0; t < found.header.trackCount; ++t) {
        const std::size_t at = in.offset();
        asked = std::max(asked, at);
        for (const std::size_t until = std::min(at + kAhead, smf.size()); asked < until; asked += kLine)
            __builtin_prefetch(smf.data() + asked);
        const std::optional<TrackChunk> chunk = nextTrackChunk(in);
        if (!chunk) {
            found.fault = Fault::MissingTrack;
            return found;
        }
        found.tracks.push_back(*chunk);
    }
    return found;
}

TrackReader::TrackReader(std::span<const std::uint8_t> file, TrackChunk chunk, std::uint8_t runningStatus) noexcept
    : file_(file.data()), pos_(file.data() + chunk.begin), end_(file.data() + chunk.end), runningStatus_(runningStatus) {}

TrackReader::TrackReader(std::span<const std::uint8_t> file, TrackChunk chunk, const Mark& at) noexcept
    : file_(file.data()),
      pos_(file.data() + at.at),
      end_(file.data() + chunk.end),
      time_(at.time),
      runningStatus_(at.runningStatus),
      started_(at.started),
      hasOwnStatus_(at.hasOwnStatus) {}

template <bool Keep>
std::size_t TrackReader::readOrPass(Event* out, std::size_t max) noexcept {
    std::size_t n = 0;
    Event passed;  // where the general path puts what is passed over
    while (n < max && !finished_) {
        // Channel messages with a short delta in a loop of their own, the state in locals and
        // nothing reloaded between events; then one event by the general path.
        const std::uint8_t* const last = quickLast();
        QuickRead at = quickRead();
        const std::size_t first = n, stop = n + std::min(max - n, kMostQuickReads);
        while (n < stop && at.at < last && readChannelMessage<Keep>(at, Keep ? out + n : nullptr)) ++n;
        if (n > first) keep(at);
        if (n == max) break;
        if (n == stop) continue;
        if (!nextInGeneral(Keep ? out[n] : passed)) break;
        ++n;
    }
    return n;
}

std::size_t TrackReader::readUntil(Event* out, std::size_t max, std::int32_t end) noexcept {
    std::size_t n = 0;
    while (n < max && !finished_) {
        const std::uint8_t* const last = quickLast();
        QuickRead at = quickRead();
        const std::size_t first = n, stop = n + std::min(max - n, kMostQuickReads);
        bool reached = false;
        while (n < stop && at.at < last && readChannelMessage<true>(at, out + n))
            if ((reached = out[n++].time >= end)) break;
        if (n > first) keep(at);
        if (reached || n == max) break;
        if (n == stop) continue;
        if (!nextInGeneral(out[n])) break;
        if (out[n++].time >= end) break;
    }
    return n;
}

std::size_t TrackReader::read(Event* out, std::size_t max) noexcept { return readOrPass<true>(out, max); }
std::size_t TrackReader::pass(std::size_t max) noexcept { return readOrPass<false>(nullptr, max); }

template <bool ByJumps>
std::size_t TrackReader::readTimed(TimedWord* out, std::size_t max, std::vector<Event>& others) {
    std::size_t n = 0;
    Event event;
    while (n < max && !finished_) {
        const std::uint8_t* const last = quickLast();
        QuickRead at = quickRead();
        const std::size_t first = n, stop = n + std::min(max - n, kMostQuickReads);
        while (n < stop && at.at < last && readChannelWord<ByJumps>(at, out[n])) ++n;
        if (n > first) keep(at);
        if (n == max) break;
        if (n == stop) continue;
        if (!nextInGeneral(event)) break;
        out[n++] = TimedWord::of(event, others);
    }
    return n;
}

template std::size_t TrackReader::readTimed<false>(TimedWord*, std::size_t, std::vector<Event>&);
template std::size_t TrackReader::readTimed<true>(TimedWord*, std::size_t, std::vector<Event>&);

template <bool ByJumps>
TrackReader::ReadCounts TrackReader::readTimedSideBySide(TrackReader& first, TimedWord* toFirst, TrackReader& second,
                                                         TimedWord* toSecond) noexcept {
    if (first.finished_ || second.finished_) return {0, 0};
    QuickRead a = first.quickRead(), b = second.quickRead();
    const std::uint8_t* const lastA = first.quickLast();
    const std::uint8_t* const lastB = second.quickLast();
    std::size_t n = 0, m = 0;
    // Both read at the same pace: one count bounds both.
    while (n < kMostQuickReads && a.at < lastA && b.at < lastB) {
        const bool readA = readChannelWord<ByJumps>(a, toFirst[n]);
        const bool readB = readChannelWord<ByJumps>(b, toSecond[m]);
        n += readA;
        m += readB;
        if (!(readA & readB)) break;
    }
    if (n > 0) first.keep(a);
    if (m > 0) second.keep(b);
    return {n, m};
}

template TrackReader::ReadCounts TrackReader::readTimedSideBySide<false>(TrackReader&, TimedWord*, TrackReader&, TimedWord*) noexcept;
template TrackReader::ReadCounts TrackReader::readTimedSideBySide<true>(TrackReader&, TimedWord*, TrackReader&, TimedWord*) noexcept;

// The whole event grammar in one loop, on purpose: `continue` (bytes that
// stand alone, or mean nothing) and `break` (an event cut short, or the end of
// the track) are the two ways on from any point, and they read plainest side by side.
bool TrackReader::nextInGeneral(Event& event) noexcept {
    while (!finished_) {
        // The first delta counts from the start of the track, each later one from
        // the event before. A delta that uses up the chunk ends the track.
        std::uint32_t delta = 0;
        if (!readVarLen(delta) || (started_ && pos_ == end_)) break;
        started_ = true;
        // Times wrap as unsigned and are ordered as signed 32-bit numbers.
        const auto time = static_cast<std::int32_t>(static_cast<std::uint32_t>(time_) + delta);
        if (time < time_) timeWentBack_ = true;
        time_ = time;

        if (pos_ == end_) break;
        const std::uint8_t a = *pos_++;
        event.time = time_;
        if (a < 0xF0) {
            std::uint8_t data1 = a;
            if (a >= 0x80) {
                runningStatus_ = a;
                hasOwnStatus_ = true;
                if (pos_ == end_) break;
                data1 = *pos_++;
            } else {
                if (!hasOwnStatus_) usedCarriedStatus_ = true;
                // A data byte with no status in effect means nothing: pass over it.
                if (runningStatus_ == 0) continue;
            }
            event.status = runningStatus_;
            event.data1 = data1;
            event.offset = 0;
            event.length = 0;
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
            if (!readVarLen(n) || n > static_cast<std::size_t>(end_ - pos_)) break;
            event.offset = static_cast<std::uint32_t>(pos_ - file_);
            event.length = n;
            pos_ += n;
            if (a == 0xFF && type == 0x2F) {
                endOfTrack_ = time_;
                break;
            }
            event.kind = a == 0xF0 ? EventKind::SysEx : a == 0xF7 ? EventKind::Escape : EventKind::Meta;
            event.status = a;
            event.data1 = type;
            event.data2 = 0;
            if (log_) [[unlikely]]
                log_->add(event);
        } else {
            // Any other byte from 0xF1 to 0xFE stands alone: nothing follows it and nothing is kept.
            continue;
        }
        return true;
    }
    finished_ = true;
    return false;
}

std::vector<std::uint8_t> startingStatuses(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks) {
    // The status only matters for a track that has data bytes before a status
    // byte of its own; only then are the tracks before it read through to find it.
    std::size_t lastNeeding = 0;
    for (std::size_t t = 1; t < tracks.size(); ++t) {
        // With many short tracks, each opening is a miss in the cache: asked for some tracks ahead.
        constexpr std::size_t kAhead = 16;
        if (t + kAhead < tracks.size()) __builtin_prefetch(file.data() + tracks[t + kAhead].begin);
        // Most tracks open with a delta and a status byte of their own: seen
        // from the bytes alone, with no reader made for them.
        const std::uint8_t* const begin = file.data() + tracks[t].begin;
        const std::uint8_t* const end = file.data() + tracks[t].end;
        const VarLen delta = decodeVarLen(begin, end);
        if (delta.complete && delta.length < static_cast<std::size_t>(end - begin)) {
            const std::uint8_t first = begin[delta.length];
            if (first >= 0x80 && first < 0xF0) continue;
        }
        TrackReader probe(file, tracks[t], 0);
        Event event;
        while (!probe.hasOwnStatus() && !probe.usedCarriedStatus() && probe.next(event)) {
        }
        if (probe.usedCarriedStatus()) lastNeeding = t;
    }
    std::vector<std::uint8_t> statuses(tracks.size(), 0);
    for (std::size_t t = 0; t < lastNeeding; ++t) {
        TrackReader reader(file, tracks[t], statuses[t]);
        Event event;
        while (reader.next(event)) {
        }
        statuses[t + 1] = reader.runningStatus();
    }
    return statuses;
}

}  // namespace sorvane
