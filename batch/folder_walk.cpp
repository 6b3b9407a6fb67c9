#include "batch/folder_walk.h"

#include <algorithm>
#include <cctype>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "batch/conversion_batch.h"
#include "batch/folder_entries.h"
#include "engine/file_io.h"

namespace sorvane {
namespace fs = std::filesystem;

bool isMidiName(const fs::path& path) {
    // As UTF-8, so that no name outside a Windows code page can throw here.
    std::u8string extension = path.extension().u8string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char8_t c) { return c >= u8'A' && c <= u8'Z' ? static_cast<char8_t>(c - u8'A' + u8'a') : c; });
    return extension == u8".mid" || extension == u8".midi" || extension == u8".kar" || extension == u8".rmi";
}

namespace {

// The order of std::filesystem::path (name by name), reached by comparing the
// paths' strings once with the separator counting below every other
// character: the paths of one walk share the folder named and are otherwise
// joined with one separator a name, and then both orders agree. Comparing
// paths name by name splits them into names at every comparison, which is
// what a walk of many files spent most of its time on.
bool inPathOrder(const fs::path& a, const fs::path& b) {
    const auto rank = [](fs::path::value_type c) {
        return fs::path::value_type(c == fs::path::preferred_separator || c == '/' ? 0 : c);
    };
    const fs::path::string_type &x = a.native(), &y = b.native();
    const auto [at, bt] = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
    if (bt == y.end()) return false;
    if (at == x.end()) return true;
    using Unsigned = std::make_unsigned_t<fs::path::value_type>;
    return static_cast<Unsigned>(rank(*at)) < static_cast<Unsigned>(rank(*bt));
}

// A file of a folder that is taken: a regular file (links followed) with a
// MIDI name, or a link to nothing with such a name, which then fails with its
// reason rather than being passed over without a word.
bool isTaken(const FolderEntry& entry) {
    if (!isMidiName(entry.path)) return false;
    return entry.type == fs::file_type::regular || (entry.isLink && entry.type == fs::file_type::not_found);
}

}  // namespace

FolderListing midiFilesIn(const fs::path& folder) {
    FolderListing listing;
    std::error_code& ec = listing.error;
    for (const FolderEntry& entry : folderEntries(folder, ec))
        if (isTaken(entry)) listing.files.push_back(entry.path);
    std::sort(listing.files.begin(), listing.files.end(), inPathOrder);
    return listing;
}

namespace {

// The MIDI files in a folder and its subfolders, the output folder's own
// subtree left out: what earlier runs wrote there is output, not input. A
// subfolder that cannot be read is a problem of its own; the rest is still taken.
void collectBelow(const fs::path& folder, const std::string& shown, const fs::path& outputFolder,
                  std::vector<fs::path>& files, std::vector<WalkProblem>& problems) {
    std::error_code ec;
    std::vector<std::pair<fs::path, std::string>> subfolders;
    for (const FolderEntry& entry : folderEntries(folder, ec)) {
        std::error_code entryError;
        // Links to folders are not followed, as a recursive copy does not.
        if (entry.type == fs::file_type::directory && !entry.isLink) {
            if (!fs::equivalent(systemPath(entry.path), systemPath(outputFolder), entryError))
                subfolders.emplace_back(entry.path, shown + "/" + utf8FromPath(entry.path.filename()));
        } else if (isTaken(entry)) {
            files.push_back(entry.path);
        }
    }
    if (ec) problems.push_back({WalkProblem::Kind::UnreadableFolder, shown, ec});
    for (const auto& [subfolder, subfolderShown] : subfolders)
        collectBelow(subfolder, subfolderShown, outputFolder, files, problems);
}

// The output folders of one walk, opened once each, one below the other.
class OutputFolders {
public:
    using Opened = OrFailure<std::shared_ptr<const OutputFolder>>;

    OutputFolders(const fs::path& root, bool dryRun) : root(root), dryRun(dryRun) {
        if (!dryRun) opened_.emplace(fs::path(), OutputFolder::open(root));
    }

    const Opened& at(const fs::path& relative) {
        if (auto it = opened_.find(relative.native()); it != opened_.end()) return it->second;
        const Opened& parent = at(relative.parent_path());
        Opened here = parent ? (*parent)->subfolder(relative.filename()) : Opened(parent.failure());
        return opened_.emplace(relative.native(), std::move(here)).first->second;
    }

    const fs::path root;
    const bool dryRun;  // nothing is opened or made

private:
    // By the relative path's string: a walk looks a folder up for every file.
    std::unordered_map<fs::path::string_type, Opened> opened_;
};

// Why the folders of `relative` under the output folder could not be made, as
// the walk of a run would find it, looking only: a link in a folder's place
// (ELOOP), or anything else that is no folder (ENOTDIR).
std::error_code wouldBeRefused(const fs::path& outputFolder, const fs::path& relative) {
    fs::path folder = outputFolder;
    for (const fs::path& name : relative.parent_path()) {
        folder /= name;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(systemPath(folder), ec);
        if (status.type() == fs::file_type::not_found) return {};  // made by the run, and all below it
        if (status.type() == fs::file_type::symlink) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        if (status.type() != fs::file_type::directory) return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

WalkedInput walked(std::string shown, fs::path source, const fs::path& relative, OutputFolders& folders) {
    if (folders.dryRun) {
        const std::error_code refused = wouldBeRefused(folders.root, relative);
        ConversionJob job{std::move(source), folders.root / relative, nullptr, true};
        return {std::move(shown), std::move(job), !refused, refused};
    }
    const OutputFolders::Opened& folder = folders.at(relative.parent_path());
    if (!folder) return {std::move(shown), {std::move(source), relative}, false, folder.failure().reason};
    return {std::move(shown), {std::move(source), (*folder)->path() / relative.filename(), *folder}, true, {}};
}

}  // namespace

Walk walkInputs(const std::vector<std::string>& named, bool recursive, const fs::path& outputFolder, bool dryRun) {
    Walk walk;
    OutputFolders folders(outputFolder, dryRun);
    for (const std::string& text : named) {
        const fs::path input = pathFromUtf8(text);
        std::error_code ec;
        const auto status = fs::status(systemPath(input), ec);
        if (fs::is_directory(status)) {
            std::vector<fs::path> files;
            if (recursive) {
                collectBelow(input, text, outputFolder, files, walk.problems);
                std::sort(files.begin(), files.end(), inPathOrder);
            } else {
                FolderListing listing = midiFilesIn(input);
                if (listing.error) walk.problems.push_back({WalkProblem::Kind::UnreadableFolder, text, listing.error});
                files = std::move(listing.files);
            }
            for (const fs::path& file : files)
                walk.inputs.push_back(walked(utf8FromPath(file), file, file.lexically_relative(input), folders));
        } else if (status.type() == fs::file_type::not_found) {
            walk.problems.push_back({WalkProblem::Kind::Missing, text, ec});
        } else {
            walk.inputs.push_back(walked(text, input, input.filename(), folders));
        }
    }
    return walk;
}

}  // namespace sorvane
