#pragma once

// The entries of one folder, as the system lists them: the folder walk's one
// call into the system. On Windows std::filesystem cannot list a folder whose
// path is past MAX_PATH (it lists the current folder instead, without a word),
// so each system lists its folders in its own way.
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

namespace sorvane {

class SourceFolder;

struct FolderEntry {
    std::filesystem::path path;  // the folder's path joined with the entry's name
    bool isLink = false;         // a symbolic link (on Windows, any link-like reparse point)
    // What it is, links followed: not_found for a link to nothing, none when
    // that cannot be told.
    std::filesystem::file_type type = std::filesystem::file_type::none;
};

// Every entry of `folder` but "." and "..", in the system's order; error is
// set when the folder cannot be read (the entries read before are kept).
std::vector<FolderEntry> folderEntries(const std::filesystem::path& folder, std::error_code& error);
// Each entry of a folder held open, given to `visit` by name alone as it is
// read (a folder of any size costs nothing here), listed on POSIX through the
// folder's descriptor, whatever the length of its path. Error as above.
using EntryVisitor = std::function<void(const std::filesystem::path::value_type* name, bool isLink,
                                        std::filesystem::file_type type)>;
void visitEntries(const SourceFolder& folder, const EntryVisitor& visit, std::error_code& error);

}  // namespace sorvane
