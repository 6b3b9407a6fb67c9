#include "engine/smf/song_notes.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "engine/smf/source_reader.h"

namespace sorvane {
namespace {

constexpr std::uint8_t kSequenceNumber = 0x00, kTrackName = 0x03, kChannelPrefix = 0x20, kPort = 0x21,
                       kTempo = 0x51, kTimeSignature = 0x58, kKeySignature = 0x59;

bool isLogged(std::uint8_t type) {
    switch (type) {
    case kSequenceNumber:
    case kTrackName:
    case kChannelPrefix:
    case kPort:
    case kTempo:
    case kTimeSignature:
    case kKeySignature: return true;
    default: return false;
    }
}

// A sighting with the track it was seen on.
struct Sighting {
    std::size_t track;
    const TrackMetaLog::Seen* seen;
};

using Sightings = std::vector<Sighting>;

// Every logged event of the song, track after track.
Sightings sightingsIn(const SongMetaLog& log) {
    Sightings all;
    for (std::size_t t = 0; t < log.size(); ++t)
        for (const TrackMetaLog::Seen& seen : log[t].seen()) all.push_back({t, &seen});
    return all;
}

Sightings sightingsOf(const Sightings& all, std::uint8_t type) {
    Sightings found;
    std::copy_if(all.begin(), all.end(), std::back_inserter(found),
                 [&](const Sighting& s) { return s.seen->type == type; });
    return found;
}

bool onSeveralTracks(const Sightings& found) {
    return std::any_of(found.begin(), found.end(), [&](const Sighting& s) { return s.track != found.front().track; });
}

// FF 21 names a port by its first data byte. Two tracks name two ports as
// soon as the song names two ports and names them on two tracks: a port named
// on one track only is also different from another track's.
bool severalPorts(std::span<const std::uint8_t> file, const Sightings& all) {
    Sightings ports = sightingsOf(all, kPort);
    std::erase_if(ports, [](const Sighting& s) { return s.seen->length == 0; });
    const auto otherPort = [&](const Sighting& s) { return file[s.seen->offset] != file[ports.front().seen->offset]; };
    return onSeveralTracks(ports) && std::any_of(ports.begin(), ports.end(), otherPort);
}

// In format 0 the sequence number stands at the start of the track: only one,
// the first event of the first track, at time 0, gets there. As the first
// event, its data starts four bytes into the chunk: delta 0, FF, 00, length.
bool sequenceNumberAstray(const Sightings& all, const std::vector<TrackChunk>& tracks) {
    const Sightings numbers = sightingsOf(all, kSequenceNumber);
    if (numbers.empty()) return false;
    const Sighting& only = numbers.front();
    return numbers.size() > 1 || only.track != 0 || only.seen->time != 0 || only.seen->offset != tracks[0].begin + 4;
}

// The same tempo, time or key signature, data and all, at one time on two
// tracks: sorted by time and data, equal ones stand side by side, and among
// equal ones on several tracks two side by side are on two.
bool repeatedMeta(std::span<const std::uint8_t> file, const Sightings& all) {
    const auto order = [&](const Sighting& x, const Sighting& y) {
        const TrackMetaLog::Seen &a = *x.seen, &b = *y.seen;
        if (a.time != b.time) return a.time < b.time;
        if (a.length != b.length) return a.length < b.length;
        return std::memcmp(file.data() + a.offset, file.data() + b.offset, a.length) < 0;
    };
    for (const std::uint8_t type : {kTempo, kTimeSignature, kKeySignature}) {
        Sightings found = sightingsOf(all, type);
        std::sort(found.begin(), found.end(), order);
        for (std::size_t i = 1; i < found.size(); ++i)
            if (found[i].track != found[i - 1].track && !order(found[i - 1], found[i])) return true;
    }
    return false;
}

// Times [from, to] over which a channel prefix may be in effect, both ends included.
struct Span {
    std::int64_t from, to;
};

// Where the prefixes of one track end on that track: at its next channel
// message or prefix, else at the end of the song. The track is read only as
// far as its last prefix's end, which is mostly a few events from its start.
void addPrefixSpans(std::span<const std::uint8_t> file, TrackChunk chunk, std::uint8_t runningStatus,
                    std::size_t prefixes, std::vector<Span>& spans) {
    constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();
    TrackReader reader(file, chunk, runningStatus);
    bool open = false;  // a prefix is in effect, since openedAt
    std::int64_t openedAt = 0;
    for (Event event; reader.next(event);) {
        const bool prefix = event.kind == EventKind::Meta && event.data1 == kChannelPrefix;
        if (!prefix && !isChannelMessage(event.kind)) continue;
        if (open) spans.push_back({openedAt, event.time});
        open = prefix;
        openedAt = event.time;
        if (prefix) --prefixes;
        else if (prefixes == 0) return;
    }
    if (open) spans.push_back({openedAt, kNoEnd});
}

// A channel prefix is in effect for the meta and system-exclusive events after
// it until the next channel message or prefix. Whether one track's prefix gets
// to another track's event depends on the merged order of every event between
// them, which the logs do not hold: only when another track has such an event
// at or after a prefix are the tracks read again, and then only the events in
// the spans where a prefix may be in effect, ordered as the merge orders them.
// (In a song whose times wrap around, events after the wrap are not looked at.)
bool prefixReachesAnotherTrack(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                               const SongMetaLog& log) {
    // The two tracks whose last meta or system-exclusive event comes last in
    // the merged order (the later track at equal times): for any prefix, one
    // of them is another track's.
    using Last = std::pair<std::int64_t, std::size_t>;  // time, track
    Last first{std::numeric_limits<std::int64_t>::min(), 0}, second = first;
    for (std::size_t b = 0; b < log.size(); ++b) {
        if (!log[b].latest()) continue;
        const Last last{*log[b].latest(), b};
        if (last > first) second = std::exchange(first, last);
        else if (last > second) second = last;
    }
    bool maybe = false;
    for (std::size_t a = 0; a < log.size(); ++a)
        for (const TrackMetaLog::Seen& seen : log[a].seen()) {
            if (seen.type != kChannelPrefix) continue;
            const Last& other = first.second != a ? first : second;
            maybe |= other > Last{seen.time, a};
        }
    if (!maybe) return false;
    const std::int64_t until = first.first;
    // Counted only now: a count for each of 65,535 tracks is half a megabyte.
    std::vector<std::size_t> prefixes(log.size(), 0);
    for (std::size_t a = 0; a < log.size(); ++a)
        for (const TrackMetaLog::Seen& seen : log[a].seen()) prefixes[a] += seen.type == kChannelPrefix;

    const std::vector<std::uint8_t> statuses = startingStatuses(file, tracks);
    std::vector<Span> spans;
    for (std::size_t a = 0; a < tracks.size(); ++a)
        if (prefixes[a] > 0) addPrefixSpans(file, tracks[a], statuses[a], prefixes[a], spans);
    // The spans in order, overlapping ones joined, none past the last event that matters.
    std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.from < y.from; });
    std::vector<Span> joined;
    for (Span span : spans) {
        span.to = std::min(span.to, until);
        if (span.from > span.to) continue;
        if (!joined.empty() && span.from <= joined.back().to) joined.back().to = std::max(joined.back().to, span.to);
        else joined.push_back(span);
    }
    if (joined.empty()) return false;
    const auto inSpan = [&](std::int64_t time) {
        const auto after = std::upper_bound(joined.begin(), joined.end(), time,
                                            [](std::int64_t t, const Span& span) { return t < span.from; });
        return after != joined.begin() && time <= std::prev(after)->to;
    };

    enum What : std::uint8_t { Channel, Prefix, Other };
    struct Step {
        std::int32_t time;
        std::uint32_t track;
        What what;
    };
    std::vector<Step> steps;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        TrackReader reader(file, tracks[t], statuses[t]);
        for (Event event; reader.next(event) && event.time <= joined.back().to;) {
            if (!inSpan(event.time)) continue;
            const What what = isChannelMessage(event.kind)                                     ? Channel
                              : event.kind == EventKind::Meta && event.data1 == kChannelPrefix ? Prefix
                                                                                               : Other;
            steps.push_back({event.time, static_cast<std::uint32_t>(t), what});
        }
    }
    // Track by track, each in its file's order: a stable sort by time gives the
    // merged order. Between two spans no prefix is in effect: each span ends
    // with the channel message that ends its prefix.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& x, const Step& y) { return x.time < y.time; });
    std::optional<std::uint32_t> owner;  // the track whose prefix is in effect
    for (const Step& step : steps) {
        if (step.what == Channel) owner.reset();
        else if (step.what == Prefix) owner = step.track;
        else if (owner && *owner != step.track) return true;
    }
    return false;
}

}  // namespace

void TrackMetaLog::add(const Event& event) noexcept {
    if (!hasLatest_ || event.time > latest_) latest_ = event.time;
    hasLatest_ = true;
    if (event.kind != EventKind::Meta || !isLogged(event.data1)) return;
    try {
        seen_.push_back({event.time, event.offset, event.length, event.data1});
    } catch (...) {
        incomplete_ = true;
    }
}

std::vector<SongNote> notesFor(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks,
                               const SongMetaLog& log) {
    std::vector<SongNote> notes;
    if (log.size() != tracks.size() ||
        std::any_of(log.begin(), log.end(), [](const TrackMetaLog& track) { return track.incomplete(); }))
        return notes;
    const Sightings all = sightingsIn(log);
    if (severalPorts(file, all)) notes.push_back(SongNote::Ports);
    if (prefixReachesAnotherTrack(file, tracks, log)) notes.push_back(SongNote::ChannelPrefix);
    if (sequenceNumberAstray(all, tracks)) notes.push_back(SongNote::SequenceNumber);
    if (onSeveralTracks(sightingsOf(all, kTrackName))) notes.push_back(SongNote::TrackNames);
    if (repeatedMeta(file, all)) notes.push_back(SongNote::RepeatedMeta);
    return notes;
}

std::vector<SongNote> notesFromReading(std::span<const std::uint8_t> file, const std::vector<TrackChunk>& tracks) {
    constexpr std::size_t kBlock = 4096;
    SongMetaLog log(tracks.size());
    const std::vector<std::uint8_t> statuses = startingStatuses(file, tracks);
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        TrackReader reader(file, tracks[t], statuses[t]);
        reader.logMetaInto(&log[t]);
        while (reader.pass(kBlock) == kBlock) {
        }
    }
    return notesFor(file, tracks, log);
}

}  // namespace sorvane
