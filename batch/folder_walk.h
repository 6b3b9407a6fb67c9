#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "batch/convert_all.h"

namespace sorvane {

// Whether a name is one of the kinds the converter reads: .mid, .midi, .kar
// and .rmi, in any letter case.
bool isMidiName(const std::filesystem::path& path);

// The MIDI files directly in a folder (regular files, links followed), in name
// order; error is set when the folder cannot be read.
struct FolderListing {
    std::vector<std::filesystem::path> files;
    std::error_code error;
};
FolderListing midiFilesIn(const std::filesystem::path& folder);

// One file to convert, found from what the user named.
struct WalkedInput {
    std::string shown;  // the path as the user will recognise it
    ConversionJob job;
    // False when its folder under the output folder could not be made or
    // opened (folderReason says why: ELOOP for a link standing in its place):
    // it is reported as not written without being converted.
    bool folderUsable = true;
    std::error_code folderReason;
};

// Something named that gives no file: a missing path, or a folder (the one
// named or one below it) that cannot be read.
struct WalkProblem {
    enum class Kind { Missing, UnreadableFolder };
    Kind kind;
    std::string path;
    std::error_code reason;
};

struct Walk {
    std::vector<WalkedInput> inputs;
    std::vector<WalkProblem> problems;
};

// Turns files and folders named by the user into conversions into `outputFolder`:
// a file keeps its name; a folder stands for its MIDI files, and with
// `recursive` for those of its subfolders too, their layout mirrored under the
// output folder (which is passed over when it lies inside the folder). The
// output folders are opened and made one below the other from the open output
// folder, never through a link, and every job holds its folder open. A
// `dryRun` opens and makes nothing: its jobs are dry runs by path, and a
// folder is unusable only where a link or something that is no folder stands
// in its place.
Walk walkInputs(const std::vector<std::string>& named, bool recursive, const std::filesystem::path& outputFolder,
                bool dryRun = false);

}  // namespace sorvane
