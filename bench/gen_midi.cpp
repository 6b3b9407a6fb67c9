// Writes a deterministic Standard MIDI File for the benchmark: TRACKS tracks of
// EVENTS events each (end-of-track not counted), with running status, notes,
// controllers, pitch bend, programs, channel pressure and now and then a meta
// or system-exclusive event. The same arguments always give the same bytes.
//
//   sorvane-bench-gen OUT TRACKS EVENTS [SEED [FORMAT [STYLE]]]
//
// STYLE "random" (the default) picks the kind of every event anew, so about two
// thirds of the events carry a status byte; "running" keeps to one kind for a
// while (notes ended by velocity 0, runs of controllers and pitch bends), as
// real songs do, so that most events use running status.
//
// Or a music collection: SONGS songs of 9 to 59 KB with 4 to 16 tracks, spread
// over FOLDERS folders nested two deep (artists holding albums); or, given
// TRACKS and EVENTS, songs all of that shape. Prints the number of events
// written in all, end-of-track events not counted.
//
//   sorvane-bench-gen --collection DIR SONGS FOLDERS [SEED [TRACKS EVENTS]]
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/engine/smf_bytes.h"

namespace {

// splitmix64: tiny, fast and the same everywhere (std distributions are not).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }

private:
    std::uint64_t state_;
};

class TrackBytes {
public:
    void clear() {
        bytes_.clear();
        status_ = 0;
    }
    void delta(std::uint32_t value) { sorvane::test::appendQuantity(bytes_, value); }
    void channel(std::uint32_t time, std::uint8_t status, std::uint8_t a, int b = -1) {
        delta(time);
        if (status != status_) bytes_.push_back(status);  // running status otherwise
        status_ = status;
        bytes_.push_back(a);
        if (b >= 0) bytes_.push_back(static_cast<std::uint8_t>(b));
    }
    void meta(std::uint32_t time, std::uint8_t type, std::string_view data) {
        delta(time);
        bytes_.push_back(0xFF);
        bytes_.push_back(type);
        delta(static_cast<std::uint32_t>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        status_ = 0;  // meta and system-exclusive events cancel running status
    }
    void sysex(std::uint32_t time, Random& random) {
        const unsigned n = 4 + random.below(60);
        delta(time);
        bytes_.push_back(0xF0);
        delta(n + 1);
        for (unsigned i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(random.below(128)));
        bytes_.push_back(0xF7);
        status_ = 0;
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint8_t status_ = 0;
};

void fillTrack(TrackBytes& t, unsigned track, unsigned long events, Random& random) {
    const auto channel = static_cast<std::uint8_t>(track % 16);
    const auto first = random.below(4) * 120;  // tracks start together or a beat apart
    unsigned long written = 0;
    if (track == 0 && events >= 3) {
        t.meta(0, 0x51, std::string_view("\x07\xA1\x20", 3));
        t.meta(0, 0x58, std::string_view("\x04\x02\x18\x08", 4));
        written = 2;
    }
    for (; written < events; ++written) {
        // A shared grid of 30 ticks with chords (zero deltas), so tracks tie often.
        const std::uint32_t time = written == 0 ? first : random.below(3) == 0 ? 0 : 30 * (1 + random.below(4));
        const unsigned pick = random.below(1000);
        if (pick < 2) {
            t.sysex(time, random);
        } else if (pick < 4) {
            static constexpr std::string_view kWords[] = {"verse", "chorus", "bridge", "break", "outro"};
            t.meta(time, pick == 2 ? 0x01 : 0x06, kWords[random.below(5)]);
        } else if (pick < 520) {
            t.channel(time, 0x90 | channel, static_cast<std::uint8_t>(36 + random.below(60)),
                      static_cast<int>(random.below(128)));  // velocity 0 acts as note off
        } else if (pick < 700) {
            t.channel(time, 0x80 | channel, static_cast<std::uint8_t>(36 + random.below(60)), 64);
        } else if (pick < 860) {
            t.channel(time, 0xB0 | channel, static_cast<std::uint8_t>(random.below(3) == 0 ? 64 : 1 + random.below(11)),
                      static_cast<int>(random.below(128)));
        } else if (pick < 970) {
            t.channel(time, 0xE0 | channel, static_cast<std::uint8_t>(random.below(128)),
                      static_cast<int>(random.below(128)));
        } else if (pick < 985) {
            t.channel(time, 0xD0 | channel, static_cast<std::uint8_t>(random.below(128)));
        } else {
            t.channel(time, 0xC0 | channel, static_cast<std::uint8_t>(random.below(128)));
        }
    }
    t.meta(480, 0x2F, {});
}

// Mostly running status: an event keeps the kind of the one before four times in
// five; notes end with velocity 0 instead of a note-off status.
void fillRunningTrack(TrackBytes& t, unsigned track, unsigned long events, Random& random) {
    const auto channel = static_cast<std::uint8_t>(track % 16);
    const auto first = random.below(4) * 120;
    unsigned long written = 0;
    if (track == 0 && events >= 3) {
        t.meta(0, 0x51, std::string_view("\x07\xA1\x20", 3));
        t.meta(0, 0x58, std::string_view("\x04\x02\x18\x08", 4));
        written = 2;
    }
    std::uint8_t kind = 0x90;
    for (; written < events; ++written) {
        const std::uint32_t time = written == 0 ? first : random.below(3) == 0 ? 0 : 30 * (1 + random.below(4));
        if (random.below(5) == 0) {
            const unsigned pick = random.below(100);
            kind = pick < 60 ? 0x90 : pick < 80 ? 0xB0 : pick < 95 ? 0xE0 : pick < 99 ? 0xD0 : 0xC0;
        }
        const unsigned rare = random.below(1000);
        if (rare < 2) {
            t.sysex(time, random);
        } else if (rare < 4) {
            t.meta(time, 0x01, "verse");
        } else if (kind == 0x90) {
            t.channel(time, 0x90 | channel, static_cast<std::uint8_t>(36 + random.below(60)),
                      random.below(2) ? 0 : static_cast<int>(1 + random.below(127)));
        } else if (kind == 0xB0) {
            t.channel(time, 0xB0 | channel, static_cast<std::uint8_t>(random.below(4) == 0 ? 64 : 7),
                      static_cast<int>(random.below(128)));
        } else if (kind == 0xE0) {
            t.channel(time, 0xE0 | channel, static_cast<std::uint8_t>(random.below(128)),
                      static_cast<int>(random.below(128)));
        } else {
            t.channel(time, kind | channel, static_cast<std::uint8_t>(random.below(128)));
        }
    }
    t.meta(480, 0x2F, {});
}

bool number(const char* text, unsigned long& value) {
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, value);
    return error == std::errc() && at == end;
}

void putBE(std::FILE* f, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xFF), f);
}

bool writeSong(const char* path, unsigned long tracks, unsigned long events, unsigned long seed,
               unsigned long format, bool running = false) {
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::perror(path);
        return false;
    }
    std::fwrite("MThd", 1, 4, out);
    putBE(out, 6, 4);
    putBE(out, static_cast<std::uint32_t>(format), 2);
    putBE(out, static_cast<std::uint32_t>(tracks), 2);
    putBE(out, 480, 2);
    Random random(seed * 0x100000001B3ull + tracks * 7919 + events);
    TrackBytes track;
    for (unsigned t = 0; t < tracks; ++t) {
        track.clear();
        if (running) {
            fillRunningTrack(track, t, events, random);
        } else {
            fillTrack(track, t, events, random);
        }
        std::fwrite("MTrk", 1, 4, out);
        putBE(out, static_cast<std::uint32_t>(track.bytes().size()), 4);
        std::fwrite(track.bytes().data(), 1, track.bytes().size(), out);
    }
    if (std::fclose(out) != 0) {
        std::perror(path);
        return false;
    }
    return true;
}

// Folders as a collection has them: a tenth are artists, the rest their albums.
// Songs go into albums, a few straight into an artist's folder.
int writeCollection(const std::filesystem::path& root, unsigned long songs, unsigned long folders,
                    unsigned long seed, unsigned long fixedTracks = 0, unsigned long fixedEvents = 0) {
    namespace fs = std::filesystem;
    const unsigned long artists = std::max(1ul, folders / 10);
    std::vector<fs::path> places;
    for (unsigned long a = 0; a < artists; ++a) places.push_back(root / ("artist " + std::to_string(a)));
    for (unsigned long f = artists; f < folders; ++f)
        places.push_back(places[f % artists] / ("album " + std::to_string(f)));
    std::error_code ec;
    for (const fs::path& place : places) fs::create_directories(place, ec);
    if (ec) {
        std::fprintf(stderr, "sorvane-bench-gen: cannot make %s: %s\n", root.c_str(), ec.message().c_str());
        return 1;
    }
    Random random(seed);
    unsigned long long total = 0;
    for (unsigned long i = 0; i < songs; ++i) {
        unsigned long tracks = 4 + random.below(13);
        // The generator's events take about 3.8 bytes each.
        const unsigned long bytes = 9 * 1024 + random.below(50 * 1024);
        unsigned long events = std::max(3ul, bytes * 10 / 38 / tracks);
        if (fixedTracks != 0) {
            tracks = fixedTracks;
            events = fixedEvents;
        }
        const fs::path& place = random.below(10) == 0 ? places[random.below(static_cast<unsigned>(artists))]
                                                      : places[artists + random.below(static_cast<unsigned>(
                                                                             std::max(1ul, folders - artists)))];
        const fs::path path = place / ("song " + std::to_string(i) + ".mid");
        if (!writeSong(path.c_str(), tracks, events, seed * 100003 + i, 1)) return 1;
        total += tracks * events;
    }
    std::printf("%llu\n", total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long tracks = 0, events = 0, seed = 1, format = 1;
    if (argc >= 5 && std::strcmp(argv[1], "--collection") == 0) {
        unsigned long songs = 0, folders = 0;
        unsigned long fixedTracks = 0, fixedEvents = 0;
        if (argc > 8 || argc == 7 || !number(argv[3], songs) || !number(argv[4], folders) || folders == 0 ||
            (argc > 5 && !number(argv[5], seed)) ||
            (argc == 8 && (!number(argv[6], fixedTracks) || !number(argv[7], fixedEvents) || fixedTracks == 0 ||
                           fixedTracks > 65535))) {
            std::fprintf(stderr, "usage: sorvane-bench-gen --collection DIR SONGS FOLDERS [SEED [TRACKS EVENTS]]\n");
            return 2;
        }
        return writeCollection(argv[2], songs, folders, seed, fixedTracks, fixedEvents);
    }
    const std::string_view style = argc > 6 ? argv[6] : "random";
    if (argc < 4 || argc > 7 || !number(argv[2], tracks) || !number(argv[3], events) ||
        (argc > 4 && !number(argv[4], seed)) || (argc > 5 && !number(argv[5], format)) || tracks == 0 ||
        tracks > 65535 || format > 1 || (style != "random" && style != "running")) {
        std::fprintf(stderr, "usage: sorvane-bench-gen OUT TRACKS EVENTS [SEED [FORMAT [random|running]]]\n");
        return 2;
    }
    return writeSong(argv[1], tracks, events, seed, format, style == "running") ? 0 : 1;
}
