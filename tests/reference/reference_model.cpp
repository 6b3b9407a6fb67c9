#include "tests/reference/reference_model.h"

#include <algorithm>
#include <cstring>

namespace sorvane::reference {
namespace {

// The bytes [at, end) of a file, taken one at a time.
class Reader {
public:
    Reader(std::span<const std::uint8_t> file, std::size_t at, std::size_t end) : file_(file), at_(at), end_(end) {}

    bool atEnd() const { return at_ >= end_; }
    std::size_t left() const { return end_ - at_; }
    bool next(std::uint8_t& byte) {
        if (atEnd()) return false;
        byte = file_[at_++];
        return true;
    }
    Bytes take(std::size_t n) {
        const auto from = file_.begin() + static_cast<std::ptrdiff_t>(at_);
        const Bytes taken(from, from + static_cast<std::ptrdiff_t>(n));
        at_ += n;
        return taken;
    }

private:
    std::span<const std::uint8_t> file_;
    std::size_t at_;
    std::size_t end_;
};

// A variable-length quantity, its value kept in 32 bits however many bytes it
// has; false when the bytes end inside it.
bool readQuantity(Reader& in, std::uint32_t& value) {
    value = 0;
    std::uint8_t byte = 0x80;
    while (byte & 0x80) {
        if (!in.next(byte)) return false;
        value = (value << 7) | (byte & 0x7Fu);
    }
    return true;
}

// Program change (Cn) and channel pressure (Dn) have one data byte, the other channel messages two.
int dataBytesOf(std::uint8_t status) {
    const int high = status >> 4;
    return high == 0xC || high == 0xD ? 1 : 2;
}

// Reads one track chunk into the song. `status` is the running status, which
// goes on from one track into the next. An event cut short by the end of the
// chunk is dropped, and so is everything after it.
void readTrack(std::span<const std::uint8_t> file, std::size_t begin, std::size_t end, std::size_t track,
               std::uint8_t& status, Song& song) {
    Reader in(file, begin, end);
    std::uint32_t time = 0;  // sums of deltas wrap around; the time is read as signed
    for (;;) {
        std::uint32_t delta = 0;
        if (!readQuantity(in, delta) || in.atEnd()) return;
        time += delta;
        Event event;
        event.time = static_cast<std::int32_t>(time);
        event.track = track;
        std::uint8_t byte = 0;
        in.next(byte);
        if (byte >= 0xF0) {
            if (byte != 0xF0 && byte != 0xF7 && byte != 0xFF) continue;  // F1-FE: a byte standing alone, kept nowhere
            event.status = byte;
            if (byte == 0xFF && !in.next(event.metaType)) return;
            std::uint32_t length = 0;
            if (!readQuantity(in, length) || length > in.left()) return;
            event.data = in.take(length);
            if (byte == 0xFF && event.metaType == 0x2F) {
                if (!song.endOfTrack || event.time > *song.endOfTrack) song.endOfTrack = event.time;
                return;
            }
            song.events.push_back(std::move(event));
            continue;
        }
        if (byte >= 0x80) {
            status = byte;
            if (!in.next(byte)) return;
        } else if (status == 0) {
            continue;  // a data byte with no status to run on means nothing
        }
        event.status = status;
        event.data.push_back(byte);
        if (dataBytesOf(status) == 2) {
            if (!in.next(byte)) return;
            event.data.push_back(byte);
        }
        song.events.push_back(std::move(event));
    }
}

// A byte of the file, 0 past its end.
std::uint8_t byteAt(std::span<const std::uint8_t> file, std::size_t at) { return at < file.size() ? file[at] : 0; }

std::uint32_t be32At(std::span<const std::uint8_t> file, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | byteAt(file, at + i);
    return value;
}

void putQuantity(Bytes& out, std::uint32_t value) {
    std::uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(groups[--n] | 0x80);
    out.push_back(groups[0]);
}

void putBE(Bytes& out, std::uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

Song read(std::span<const std::uint8_t> file) {
    Song song;
    if (file.size() < 4 || std::memcmp(file.data(), "MThd", 4) != 0) {
        song.result = ConversionResult::NotMidi;
        return song;
    }
    // The three header fields: bytes past the declared length read as 0; the
    // file ending before the declared length leaves them unknown.
    const std::uint32_t headerLength = be32At(file, 4);
    bool cutShort = file.size() < 8;
    std::uint16_t fields[3] = {};
    for (std::size_t i = 0; i < 6; ++i) {
        std::uint8_t byte = 0;
        if (i < headerLength) {
            if (8 + i < file.size()) byte = file[8 + i];
            else cutShort = true;
        }
        fields[i / 2] = static_cast<std::uint16_t>(fields[i / 2] << 8 | byte);
    }
    const std::uint16_t format = fields[0], trackCount = fields[1];
    song.division = fields[2];
    // What to do is decided on the header fields before the header's length is looked at.
    if (cutShort) song.result = ConversionResult::UnsupportedHeader;
    else if (format == 0 && trackCount == 1) song.result = ConversionResult::Copied;
    else if ((format != 0 && format != 1) || headerLength < 6) song.result = ConversionResult::UnsupportedHeader;
    if (song.result != ConversionResult::Converted) return song;

    // Track chunks, passing over chunks of other types; each ends at its declared length or the end of the file.
    std::size_t at = std::min<std::size_t>(8 + std::size_t{headerLength}, file.size());
    std::uint8_t status = 0;
    for (std::size_t track = 0; track < trackCount;) {
        const bool printable = at + 8 <= file.size() &&
                               std::all_of(file.begin() + static_cast<std::ptrdiff_t>(at),
                                           file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                           [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
        if (!printable) {
            song.result = ConversionResult::BadTrack;
            song.diagnostic = "Wrong MT!";
            break;  // the tracks read before stay, for a look at what was read
        }
        const bool isTrack = std::memcmp(file.data() + at, "MTrk", 4) == 0;
        const std::size_t begin = at + 8;
        const std::size_t end = std::min<std::size_t>(begin + std::size_t{be32At(file, at + 4)}, file.size());
        if (isTrack) readTrack(file, begin, end, track++, status, song);
        at = end;
    }
    std::stable_sort(song.events.begin(), song.events.end(), [](const Event& a, const Event& b) {
        return a.time != b.time ? a.time < b.time : a.track < b.track;
    });
    return song;
}

Bytes write(const Song& song) {
    Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
    putBE(out, song.division, 2);
    out.insert(out.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
    const std::size_t eventsStart = out.size();
    // Deltas from the latest time written, which starts at 0: an event at a
    // time not after it (a negative time) gets delta 0 and leaves it as it is.
    std::int32_t last = 0;
    const auto putDelta = [&](std::int32_t time) {
        std::uint32_t delta = 0;
        if (time > last) {
            delta = static_cast<std::uint32_t>(std::min<std::int64_t>(std::int64_t{time} - last, 0x7FFFFFFF));
            last = time;
        }
        putQuantity(out, delta);
    };
    int status = -1;  // the running status; none after a system-exclusive or meta event
    for (const Event& event : song.events) {
        putDelta(event.time);
        if (event.status < 0xF0) {
            if (event.status != status) out.push_back(event.status);
            status = event.status;
        } else {
            out.push_back(event.status);
            if (event.status == 0xFF) out.push_back(event.metaType);
            putQuantity(out, static_cast<std::uint32_t>(event.data.size()));
            status = -1;
        }
        out.insert(out.end(), event.data.begin(), event.data.end());
    }
    putDelta(std::max(song.endOfTrack.value_or(last), last));
    out.insert(out.end(), {0xFF, 0x2F, 0x00});
    const auto length = static_cast<std::uint32_t>(out.size() - eventsStart);
    for (int i = 0; i < 4; ++i) out[eventsStart - 4 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return out;
}

Conversion convert(std::span<const std::uint8_t> smf) {
    const Song song = read(smf);
    if (song.result == ConversionResult::Copied) return {song.result, Bytes(smf.begin(), smf.end())};
    if (song.result != ConversionResult::Converted) return {song.result, {}};
    return {song.result, write(song)};
}

}  // namespace sorvane::reference
