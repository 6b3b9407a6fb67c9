/*
 * Turns conversion outcomes into the text of the report: a tabbed or JSON line for each file, the
 * summaries, and the lines for diagnostics and notes. The functions build strings and write
 * nothing themselves, so the caller chooses the stream and the order. verdictOf() reduces a result
 * to one of four verdicts, on which both the counts and the reason text rest. Names pass through
 * escapeForLine() in plain text and jsonName() in JSON, so that odd bytes in them cannot break a
 * line apart.
 */
#include "cli/report.h"

#include <algorithm>

#include "batch/conversion_batch.h"
#include "batch/system_reason.h"

namespace sorvane {

// A result not listed here, such as one added later, counts as a failure until it is given a case
// of its own.
Verdict verdictOf(ConversionResult result) noexcept {
    switch (result) {
    case ConversionResult::Converted: return Verdict::Converted;
    case ConversionResult::Copied: return Verdict::Copied;
    case ConversionResult::DestinationExists: return Verdict::LeftAlone;
    default: return Verdict::Failed;
    }
}

std::string reasonText(const ConversionOutcome& outcome, Wording wording) {
    // A file left alone may say why (an earlier file of the run took its output).
    if (verdictOf(outcome.result) != Verdict::Failed)
        return outcome.result == ConversionResult::DestinationExists ? outcome.diagnostic : std::string();
    return failureReason(outcome, resultTexts(outcome.result).reason, wording);
}

namespace {
// The cast matters where char is signed: a byte from 0x80 up would be negative there, pass the
// test for being below 0x20, and UTF-8 names would be escaped.
bool needsEscape(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '\\';
}
}  // namespace

std::string escapeForLine(std::string_view path) {
    // Nearly every path is written as it is: one look, one copy.
    const auto first = std::find_if(path.begin(), path.end(), needsEscape);
    std::string out(path.begin(), first);
    if (first == path.end()) return out;
    out.reserve(path.size() + 8);
    // Starts at the first byte that needs escaping, as everything before it is already in the
    // output. The backslash is escaped too, so that a name holding a real backslash and t stays
    // distinct from one holding a tab.
    for (const char c : path.substr(static_cast<std::size_t>(first - path.begin()))) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (const auto byte = static_cast<unsigned char>(c); byte < 0x20 || byte == 0x7F) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\x";
                // The high four bits come first: 0x7F gives digits 7 and 15, written \x7f.
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out;
}

// Walks from one lead byte to the next; the lead sets the length and the range allowed for the
// second byte. E0 80 80 fails because the second byte must be at least A0 after E0, while E2 82 AC
// passes as three bytes. Empty input is valid.
bool isValidUtf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const auto continuation = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned char lead = at(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The second byte's range rules out overlong forms, surrogates and
        // anything above U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        std::size_t length;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // A stray continuation byte (80 to BF), C0 and C1, which could only start overlong
            // forms, and F5 and above all end here.
            return false;
        }
        // The bounds test comes first, so a sequence cut off by the end of the text is refused
        // without reading past it.
        if (i + 1 >= n || at(i + 1) < low || at(i + 1) > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (!continuation(i + k)) return false;
        i += length;
    }
    return true;
}

std::string jsonString(std::string_view utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out += '"';
}

std::string jsonName(std::string_view bytes) {
    if (isValidUtf8(bytes)) return jsonString(bytes);
    std::string out = "[";
    for (const char c : bytes) {
        // The opening bracket is already there, so a size above 1 means that a number has been
        // written: the bytes 61 FF give [97,255].
        if (out.size() > 1) out += ',';
        out += std::to_string(static_cast<unsigned char>(c));
    }
    return out += ']';
}

// Each result raises the file count and exactly one of the other four, so those four add up to the
// file count.
void ReportCounts::add(ConversionResult result) noexcept {
    ++files;
    switch (verdictOf(result)) {
    case Verdict::Converted: ++converted; break;
    case Verdict::Copied: ++copied; break;
    case Verdict::LeftAlone: ++leftAlone; break;
    case Verdict::Failed: ++failed; break;
    }
}

// The fields are the source, the result's number and its status text. Escaping the source keeps a
// tab or newline in a name from adding a field or a line.
std::string tabLine(const ReportEntry& entry) {
    std::string line = escapeForLine(entry.source);
    const std::string_view status = statusText(entry.outcome.result);
    line.reserve(line.size() + status.size() + 8);
    line.append(1, '\t').append(std::to_string(toInt(entry.outcome.result))).append(1, '\t').append(status).append(1, '\n');
    return line;
}

std::string jsonLine(const ReportEntry& entry) {
    std::string line = "{\"source\":" + jsonName(entry.source) +
                       ",\"output\":" + (entry.output ? jsonName(*entry.output) : std::string("null")) +
                       ",\"result\":" + std::to_string(toInt(entry.outcome.result)) +
                       ",\"status\":" + jsonString(statusText(entry.outcome.result));
    // The reason goes through jsonName() because it may not be valid UTF-8; it then becomes an
    // array of bytes and the line stays valid JSON. The errno name is written only beside a
    // reason.
    if (const std::string reason = reasonText(entry.outcome); !reason.empty()) {
        line += ",\"reason\":" + jsonName(reason);
        if (const std::string name = errnoName(entry.outcome.reason); !name.empty())
            line += ",\"errno\":" + jsonString(name);
    }
    if (!entry.outcome.notes.empty()) {
        // The first separator also opens the array and the later ones are plain commas, so two
        // notes give ,"notes":["x","y"].
        const char* separator = ",\"notes\":[";
        for (const SongNote note : entry.outcome.notes) {
            line.append(separator).append(jsonString(codeOf(note)));
            separator = ",";
        }
        line += "]";
    }
    return line += "}\n";
}

// In a dry run the same counts read as a forecast: one file converted gives "1 file: 1 would be
// converted, 0 would be copied, 0 would be left alone, 0 would not be converted".
std::string summaryLine(const ReportCounts& counts, bool dryRun) {
    const std::string would = dryRun ? " would be" : "";
    return std::to_string(counts.files) + (counts.files == 1 ? " file: " : " files: ") +
           std::to_string(counts.converted) + would + " converted, " + std::to_string(counts.copied) + would +
           " copied, " + std::to_string(counts.leftAlone) + would + " left alone, " + std::to_string(counts.failed) +
           (dryRun ? " would not be converted\n" : " not converted\n");
}

// The dry_run key is present only for a dry run; a reader must take its absence as false.
std::string jsonSummary(const ReportCounts& counts, bool dryRun) {
    return "{\"files\":" + std::to_string(counts.files) + ",\"converted\":" + std::to_string(counts.converted) +
           ",\"copied\":" + std::to_string(counts.copied) + ",\"left_alone\":" + std::to_string(counts.leftAlone) +
           ",\"not_converted\":" + std::to_string(counts.failed) + (dryRun ? ",\"dry_run\":true}\n" : "}\n");
}

std::string noteLine(SongNote note) {
    switch (note) {
    case SongNote::Ports:
        return "ports: the song uses several MIDI ports (FF 21); one track plays them all on one port, where "
               "channels of different ports collide";
    case SongNote::ChannelPrefix:
        return "channel-prefix: a channel prefix (FF 20) of one track applies, once merged, to meta or "
               "system-exclusive events of another";
    case SongNote::SequenceNumber:
        return "sequence-number: a sequence number (FF 00) does not stand at the start of the merged track";
    case SongNote::TrackNames:
        return "track-names: several tracks are named (FF 03); the merged track holds every name, and the first "
               "reads as the song's";
    case SongNote::RepeatedMeta:
        return "repeated-meta: several tracks have the same tempo, time or key signature at one tick; the merged "
               "track repeats it";
    }
    // Reached only by a note without a case above, which is then shown by its code alone.
    return std::string(codeOf(note));
}

// Only the path is escaped; the reason is put in as given, and the newline is added here.
std::string diagnosticLine(std::string_view path, std::string_view reason) {
    return "sorvane-convert: " + escapeForLine(path) + ": " + std::string(reason) + '\n';
}

}  // namespace sorvane
