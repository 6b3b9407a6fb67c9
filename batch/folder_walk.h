#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "batch/convert_all.h"

namespace sorvane {

// Whether a name is one of the kinds the converter reads: .mid, .midi, .kar
// and .rmi, in any letter case.
bool isMidiName(const std::filesystem::path& path);

// The MIDI files directly in a folder (anything with such a name but a folder,
// links followed: a pipe or a link to nothing is taken, and fails with its
// reason), in name order; error is set when the folder cannot be read.
struct FolderListing {
    std::vector<std::filesystem::path> files;
    std::error_code error;
};
FolderListing midiFilesIn(const std::filesystem::path& folder);

// One thing the user named.
struct NamedInput {
    std::string text;
    // A name from a list (--files-from): it keeps its folder path under the
    // output folder ("a/x.mid" goes to OUTDIR/a/x.mid, an absolute name
    // without its leading "/"), as rsync's --files-from does; a name that
    // climbs out of the output folder with ".." is refused. Otherwise a file
    // keeps only its name, and a folder's files go straight into OUTDIR.
    bool keepsFolders = false;
};

// One entry of a walk: a file to convert, or what gave no file.
struct WalkItem {
    enum class Kind {
        File,              // entry.job is to be converted, unless entry.decided says how it ended already
        Missing,           // a name that names nothing
        UnreadableFolder,  // a folder (named or below one) that cannot be read
    };
    Kind kind = Kind::File;
    RunEntry entry;
};

// Turns what the user names, one name at a time, into conversions into
// `outputFolder`, as it goes: a folder stands for its MIDI files, and with
// `recursive` for those of its subfolders too, their layout mirrored under the
// output folder (which is passed over when it lies inside the folder). Each
// job's destination is its full path under the output folder.
//
// Folders are walked relative to open folders, so a tree may be deeper than
// the longest path the system takes; the output folders are made and opened
// one below the other from the open output folder, never through a link, and
// every job holds its folder open. Only a few folders stay open beside those
// of the jobs given out (the walk's own path down the tree, and a small cache
// that closes a folder when its last job is gone); nothing is kept of a file
// once it is given out.
//
// A `dryRun` walks the sources alike and opens and makes no output folder, not
// even the output folder itself: its jobs are dry runs by the destination's
// path, and a folder is told unusable only where something that is no folder
// (or a link) stands in its place, which is all a run could be seen to refuse.
class InputWalk {
public:
    using NextName = std::function<std::optional<NamedInput>()>;
    InputWalk(std::filesystem::path outputFolder, bool recursive, NextName names, bool dryRun = false);
    InputWalk(InputWalk&&) noexcept;
    ~InputWalk();

    // The next entry, or none when every name has been walked.
    std::optional<WalkItem> next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The same walk whole, for few names.
struct WalkedInput {
    std::string shown;  // the path as the user will recognise it
    ConversionJob job;
    // False when its folder under the output folder could not be made or
    // opened (folderReason says why: ELOOP for a link standing in its place):
    // it is reported as not written without being converted.
    bool folderUsable = true;
    std::error_code folderReason;
};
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
Walk walkInputs(const std::vector<std::string>& named, bool recursive, const std::filesystem::path& outputFolder,
                bool dryRun = false);

}  // namespace sorvane
