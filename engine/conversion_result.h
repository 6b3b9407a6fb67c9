#pragma once

#include <ostream>
#include <string>
#include <system_error>

namespace sorvane {

// The outcome of one conversion. The numbers are shown to users (the command
// line prints them) and must not change.
enum class ConversionResult : int {
    Converted = 0,          // tracks merged, destination written
    DestinationExists = 1,  // something already stands at the destination path
    SourceOpenFailed = 2,   // the source could not be opened or read
    UnsupportedHeader = 3,  // format other than 0 or 1, or header chunk too short
    BadTrack = 4,           // a chunk that should hold a track is no chunk at all
    NotMidi = 5,            // the source is no Standard MIDI File
    Copied = 6,             // already a single-track format-0 file: copied unchanged
    WriteFailed = 7,        // the destination could not be written (or memory ran out)
};

constexpr int toInt(ConversionResult r) noexcept { return static_cast<int>(r); }

constexpr bool succeeded(ConversionResult r) noexcept {
    return r == ConversionResult::Converted || r == ConversionResult::Copied;
}

inline std::ostream& operator<<(std::ostream& out, ConversionResult r) { return out << toInt(r); }

// What one conversion reports: the result, and for a failure the system's
// reason when the system gave one (a file that cannot be opened or written),
// and a line worth reporting, such as "Wrong MT!". The engine prints neither.
struct ConversionOutcome {
    ConversionResult result = ConversionResult::WriteFailed;
    std::error_code reason;
    std::string diagnostic;

    friend bool operator==(const ConversionOutcome& outcome, ConversionResult result) noexcept {
        return outcome.result == result;
    }
};

inline std::ostream& operator<<(std::ostream& out, const ConversionOutcome& outcome) {
    out << toInt(outcome.result);
    if (outcome.reason) out << " (" << outcome.reason.message() << ")";
    if (!outcome.diagnostic.empty()) out << " [" << outcome.diagnostic << "]";
    return out;
}

}  // namespace sorvane
