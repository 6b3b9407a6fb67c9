#include "batch/folder_walk.h"

#include <algorithm>
#include <cctype>

#include "batch/conversion_batch.h"

namespace sorvane {
namespace fs = std::filesystem;

bool isMidiName(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".mid" || extension == ".midi" || extension == ".kar" || extension == ".rmi";
}

FolderListing midiFilesIn(const fs::path& folder) {
    FolderListing listing;
    std::error_code& ec = listing.error;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entryError;
        if (it->is_regular_file(entryError) && isMidiName(it->path())) listing.files.push_back(it->path());
    }
    std::sort(listing.files.begin(), listing.files.end());
    return listing;
}

namespace {

// Makes the folders between `base` and `folder`, refusing to pass through
// anything that is not a real folder (a link could lead outside the output folder).
bool makeFoldersWithin(const fs::path& base, const fs::path& relative) {
    fs::path at = base;
    for (const fs::path& part : relative) {
        at /= part;
        std::error_code ec;
        const auto status = fs::symlink_status(at, ec);
        if (status.type() == fs::file_type::not_found) {
            if (!fs::create_directory(at, ec) && ec) return false;
        } else if (status.type() != fs::file_type::directory) {
            return false;
        }
    }
    return true;
}

// The MIDI files in a folder and its subfolders, the output folder's own
// subtree left out: what earlier runs wrote there is output, not input.
FolderListing midiFilesBelow(const fs::path& folder, const fs::path& outputFolder) {
    FolderListing listing;
    std::error_code& ec = listing.error;
    // Unreadable folders below FOLDER are passed over; FOLDER itself, unreadable, is an error.
    if (fs::directory_iterator(folder, ec), ec) return listing;
    const auto mode = fs::directory_options::skip_permission_denied;
    for (auto it = fs::recursive_directory_iterator(folder, mode, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entryError;
        if (it->is_directory(entryError) && fs::equivalent(it->path(), outputFolder, entryError)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(entryError) && isMidiName(it->path())) listing.files.push_back(it->path());
    }
    std::sort(listing.files.begin(), listing.files.end());
    return listing;
}

}  // namespace

Walk walkInputs(const std::vector<std::string>& named, bool recursive, const fs::path& outputFolder) {
    Walk walk;
    for (const std::string& text : named) {
        const fs::path input = pathFromUtf8(text);
        std::error_code ec;
        const auto status = fs::status(input, ec);
        if (fs::is_directory(status)) {
            const FolderListing listing = recursive ? midiFilesBelow(input, outputFolder) : midiFilesIn(input);
            if (listing.error) walk.problems.push_back({WalkProblem::Kind::UnreadableFolder, text, listing.error});
            for (const fs::path& file : listing.files) {
                const fs::path relative = file.lexically_relative(input);
                WalkedInput item{utf8FromPath(file), {file, outputFolder / relative}, true};
                item.folderUsable = makeFoldersWithin(outputFolder, relative.parent_path());
                walk.inputs.push_back(std::move(item));
            }
        } else if (status.type() == fs::file_type::not_found) {
            walk.problems.push_back({WalkProblem::Kind::Missing, text, ec});
        } else {
            walk.inputs.push_back({text, {input, outputFolder / input.filename()}, true});
        }
    }
    return walk;
}

}  // namespace sorvane
