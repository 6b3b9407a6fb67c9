#pragma once

// Bytes of Standard MIDI Files for the tests and the benchmark's generator:
// quantities, chunks, headers, tracks. Plain C++ (no test framework), so that
// the benchmark builds its files with the same code.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace sorvane::test {

using Bytes = std::vector<std::uint8_t>;

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) append(all, part);
    return all;
}

inline Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

inline Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

inline Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// A variable-length quantity: seven bits a byte, most significant first, in at
// least `minBytes` bytes (leading 0x80 bytes pad it, as a file may).
inline void appendQuantity(Bytes& to, std::uint32_t value, int minBytes = 1) {
    std::uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = value & 0x7F;
        value >>= 7;
    } while (value != 0 || n < minBytes);
    while (n > 1) to.push_back(groups[--n] | 0x80);
    to.push_back(groups[0]);
}

inline Bytes quantity(std::uint32_t value, int minBytes = 1) {
    Bytes bytes;
    appendQuantity(bytes, value, minBytes);
    return bytes;
}

// A chunk: four-character tag, big-endian length of the body (or the length
// given, which may differ from it), the body.
inline Bytes chunk(std::string_view tag, const Bytes& body, std::optional<std::uint32_t> declared = std::nullopt) {
    return join({ascii(tag), be32(declared ? *declared : static_cast<std::uint32_t>(body.size())), body});
}

inline Bytes header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division = 96) {
    return chunk("MThd", join({be16(format), be16(tracks), be16(division)}));
}

inline const Bytes kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

// A track chunk holding exactly these bytes.
inline Bytes track(const Bytes& events) { return chunk("MTrk", events); }

// A whole file of the given format with one MTrk chunk per body.
inline Bytes smf(std::uint16_t format, std::uint16_t division, std::initializer_list<Bytes> trackBodies) {
    Bytes file = header(format, static_cast<std::uint16_t>(trackBodies.size()), division);
    for (const Bytes& body : trackBodies) append(file, track(body));
    return file;
}

}  // namespace sorvane::test
