#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/conversion_result.h"

namespace sorvane {

// Converts one Standard MIDI File (or a RIFF-wrapped one) into a format-0 file
// at `destination`, or copies it there unchanged when it already is a
// single-track format-0 file. Nothing that exists at the destination is ever
// replaced, and no partial file is left behind. The engine prints nothing: a
// line worth reporting (such as "Wrong MT!") comes back in the outcome.
// A large file is merged on up to `threads` threads (0: one per core); the
// output is the same however many.
ConversionOutcome convertFile(const std::filesystem::path& destination, const std::filesystem::path& source,
                              unsigned threads = 0) noexcept;

// A dry run of the first: the result, reason and notes that converting the
// source to `destination` would give, found by reading it as that would,
// without making anything (the destination's folder need not exist). Only a
// failure to write cannot be foreseen.
ConversionOutcome judgeFile(const std::filesystem::path& destination, const std::filesystem::path& source) noexcept;

class OutputFolder;
class SourceFolder;
// The same dry run, the source being `sourceName` directly in a folder held open.
ConversionOutcome judgeFile(const std::filesystem::path& destination, const SourceFolder& sourceFolder,
                            const std::filesystem::path& sourceName) noexcept;
// The same, the destination being `name` directly in a folder opened before:
// the output is made relative to it, never through a link swapped in for it.
ConversionOutcome convertFile(const std::shared_ptr<const OutputFolder>& folder, const std::filesystem::path& name,
                              const std::filesystem::path& source, unsigned threads = 0) noexcept;
// The same, the source being `sourceName` directly in a folder held open.
ConversionOutcome convertFile(const std::shared_ptr<const OutputFolder>& folder, const std::filesystem::path& name,
                              const SourceFolder& sourceFolder, const std::filesystem::path& sourceName,
                              unsigned threads = 0) noexcept;

// The same conversion from bytes in memory to bytes in memory (for a copied
// file, output receives the Standard MIDI File unchanged). Never gives 1 or 2.
ConversionOutcome convertBytes(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& output,
                               unsigned threads = 0) noexcept;

}  // namespace sorvane
