#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <span>

#include "engine/conversion_result.h"

namespace sorvane::fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

inline void require(bool condition, const char* what) {
    if (!condition) fail(what);
}

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// What every result promises about the output of a conversion of `input`.
// A converted file is a format-0 file of one track: a 14-byte header, one
// MTrk chunk whose length covers the rest of the file, ending in end-of-track.
inline void checkConversion(std::span<const std::uint8_t> input, sorvane::ConversionResult result,
                            std::span<const std::uint8_t> output) {
    using sorvane::ConversionResult;
    const int value = sorvane::toInt(result);
    require(value >= 0 && value <= 7, "result outside 0..7");
    require(result != ConversionResult::DestinationExists && result != ConversionResult::SourceOpenFailed,
            "results 1 and 2 come only from files");
    if (result == ConversionResult::Copied) {
        require(output.size() <= input.size(), "a copy is longer than its source");
        require(output.size() >= 4 && std::memcmp(output.data(), "MThd", 4) == 0, "a copy does not start with MThd");
        return;
    }
    if (result != ConversionResult::Converted) return;
    require(output.size() >= 26, "converted output shorter than header, chunk and end-of-track");
    static constexpr std::uint8_t kHeader[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
    require(std::memcmp(output.data(), kHeader, sizeof kHeader) == 0, "header is not format 0 with one track");
    require(std::memcmp(output.data() + 14, "MTrk", 4) == 0, "no MTrk after the header");
    require(be32(output.data() + 18) == output.size() - 22, "track length is not file size - 22");
    require(std::memcmp(output.data() + output.size() - 3, "\xff\x2f\x00", 3) == 0, "output does not end in FF 2F 00");
    // The delta before the end-of-track is a variable-length quantity of at most four bytes.
    const std::uint8_t before = output[output.size() - 4];
    require((before & 0x80) == 0, "end-of-track delta not terminated");
    // Nothing is invented: an event takes at least two bytes of the source and at most seven of
    // the output (a five-byte delta, a status byte regained from running status, a data byte).
    require(output.size() <= 26 + 4 * input.size(), "output far larger than its source");
}

}  // namespace sorvane::fuzz
