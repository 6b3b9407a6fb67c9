#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "batch/conversion_batch.h"
#include "engine/conversion_result.h"

namespace sorvane {

// One line of sorvane-convert's report: what was named, where its output
// goes, and how it ended. Paths are the file system's bytes (UTF-8 when the
// names are).
struct ReportEntry {
    std::string source;
    std::optional<std::string> output;  // none for a folder that cannot be read
    ConversionOutcome outcome;
};

// How the exit status and the counts see a result: a file left alone because
// its output exists is no failure, so that a re-run over the same folder succeeds.
enum class Verdict { Converted, Copied, LeftAlone, Failed };
Verdict verdictOf(ConversionResult result) noexcept;

// Why a file failed (the system's words when it gave a reason); for a file
// left alone, what the run said of it (an earlier file of the run took its
// output); empty otherwise. Only the system's words are translated: the
// texts of our own are English.
std::string reasonText(const ConversionOutcome& outcome, Wording wording = Wording::English);

// A path made safe for one line of text, and for a terminal: tab, newline,
// carriage return and backslash become \t, \n, \r and \\, every other
// control byte (below 0x20, and 0x7F) becomes \x and two lower-case hex
// digits, such as \x1b. Every other byte stays, so the name can be had back.
std::string escapeForLine(std::string_view path);

// A name as a JSON value: a string when it is valid UTF-8, otherwise an array
// of its bytes, so that any name can be had back exactly.
std::string jsonName(std::string_view bytes);
// A string as a JSON string (the text is valid UTF-8).
std::string jsonString(std::string_view utf8);
bool isValidUtf8(std::string_view bytes) noexcept;

struct ReportCounts {
    std::size_t files = 0, converted = 0, copied = 0, leftAlone = 0, failed = 0;
    void add(ConversionResult result) noexcept;
};

// Each ends with a newline.
std::string tabLine(const ReportEntry& entry);
std::string jsonLine(const ReportEntry& entry);
// A dry run's summary says what would have been done.
std::string summaryLine(const ReportCounts& counts, bool dryRun = false);
std::string jsonSummary(const ReportCounts& counts, bool dryRun = false);
// A note on a song, in English, after its code: what follows "note: ".
std::string noteLine(SongNote note);
// The diagnostic on standard error: "sorvane-convert: PATH: REASON".
std::string diagnosticLine(std::string_view path, std::string_view reason);

}  // namespace sorvane
