#pragma once

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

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

// Why a conversion did not succeed, as the engine's parts report it.
enum class Fault : std::uint8_t {
    DestinationExists,  // something stands at the destination, or appeared there meanwhile
    SourceUnreadable,   // the source cannot be opened, or a read of it failed
    UnsupportedHeader,  // a format other than 0 or 1, or a header chunk cut short
    MissingTrack,       // a track the header declares is no chunk at all
    NotMidi,            // no "MThd" where the file (or a RIFF file's data chunk) starts
    WriteFailed,        // the destination cannot be written, or memory ran out
};

// A reason the system gave as an errno value, and the one it gave last: the
// one way the engine makes a reason of errno.
inline std::error_code errorOf(int code) noexcept { return {code, std::generic_category()}; }
inline std::error_code lastError() noexcept { return errorOf(errno); }

// A fault with the system's reason, when the system gave one.
struct Failure {
    Fault fault;
    std::error_code reason = {};
};

// A value, or the failure that stopped a step from giving one.
template <typename T>
class OrFailure {
public:
    OrFailure(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    OrFailure(Failure failure) : state_(std::in_place_index<1>, failure) {}
    OrFailure(Fault fault) : state_(std::in_place_index<1>, Failure{fault}) {}

    explicit operator bool() const noexcept { return state_.index() == 0; }
    T& operator*() noexcept { return std::get<0>(state_); }
    const T& operator*() const noexcept { return std::get<0>(state_); }
    T* operator->() noexcept { return &std::get<0>(state_); }
    const T* operator->() const noexcept { return &std::get<0>(state_); }
    const Failure& failure() const noexcept { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

// The one place where the engine's faults become the numbers users see.
constexpr ConversionResult resultFor(Fault fault) noexcept {
    switch (fault) {
    case Fault::DestinationExists: return ConversionResult::DestinationExists;
    case Fault::SourceUnreadable: return ConversionResult::SourceOpenFailed;
    case Fault::UnsupportedHeader: return ConversionResult::UnsupportedHeader;
    case Fault::MissingTrack: return ConversionResult::BadTrack;
    case Fault::NotMidi: return ConversionResult::NotMidi;
    case Fault::WriteFailed: return ConversionResult::WriteFailed;
    }
    return ConversionResult::WriteFailed;
}

// Something in a song whose meaning the merge into one track may change.
// Information only: the output is the same with or without it.
enum class SongNote : std::uint8_t {
    Ports,           // FF 21: tracks on different MIDI ports, all played on one
    ChannelPrefix,   // FF 20 of one track in effect for meta or sysex events of another
    SequenceNumber,  // FF 00 that does not stand at the start of the one track
    TrackNames,      // FF 03 on several tracks: they all become the one track's
    RepeatedMeta,    // the same tempo, time or key signature at one tick on several tracks
};

// The short code users and scripts see ("ports", "channel-prefix", ...).
constexpr std::string_view codeOf(SongNote note) noexcept {
    switch (note) {
    case SongNote::Ports: return "ports";
    case SongNote::ChannelPrefix: return "channel-prefix";
    case SongNote::SequenceNumber: return "sequence-number";
    case SongNote::TrackNames: return "track-names";
    case SongNote::RepeatedMeta: return "repeated-meta";
    }
    return "note";
}

// What one conversion reports: the result, and for a failure the system's
// reason when the system gave one (a file that cannot be opened or written),
// and a line worth reporting, such as "Wrong MT!"; for a merged song, the
// notes on it, in the order of SongNote. The engine prints none of them.
struct ConversionOutcome {
    ConversionOutcome() = default;
    // Built from its first fields alone as well: most outcomes have no notes.
    ConversionOutcome(ConversionResult result, std::error_code reason = {}, std::string diagnostic = {},
                      std::vector<SongNote> notes = {})
        : result(result), reason(reason), diagnostic(std::move(diagnostic)), notes(std::move(notes)) {}

    ConversionResult result = ConversionResult::WriteFailed;
    std::error_code reason;
    std::string diagnostic;
    std::vector<SongNote> notes;

    friend bool operator==(const ConversionOutcome& outcome, ConversionResult result) noexcept {
        return outcome.result == result;
    }
};

inline std::ostream& operator<<(std::ostream& out, const ConversionOutcome& outcome) {
    out << toInt(outcome.result);
    if (outcome.reason) out << " (" << outcome.reason.message() << ")";
    if (!outcome.diagnostic.empty()) out << " [" << outcome.diagnostic << "]";
    for (const SongNote note : outcome.notes) out << " note:" << codeOf(note);
    return out;
}

}  // namespace sorvane
