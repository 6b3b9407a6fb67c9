#include "batch/folder_entries.h"

namespace sorvane {
namespace fs = std::filesystem;

std::vector<FolderEntry> folderEntries(const fs::path& folder, std::error_code& error) {
    std::vector<FolderEntry> entries;
    error.clear();
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::error_code ec;
        FolderEntry entry{it->path(), it->is_symlink(ec), it->status(ec).type()};
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace sorvane
