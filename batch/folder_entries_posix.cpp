#include "batch/folder_entries.h"

namespace sorvane {
namespace fs = std::filesystem;

std::vector<FolderEntry> folderEntries(const fs::path& folder, std::error_code& error) {
    std::vector<FolderEntry> entries;
    error.clear();
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::error_code ec;
        // What the listing said the entry is comes without a call (the tests
        // by kind use it; status() asks the system again): only a link, or a
        // kind the walk has no use for, needs one.
        const bool link = it->is_symlink(ec);
        const fs::file_type type = link                     ? it->status(ec).type()
                                   : it->is_regular_file(ec) ? fs::file_type::regular
                                   : it->is_directory(ec)    ? fs::file_type::directory
                                                             : it->symlink_status(ec).type();
        FolderEntry entry{it->path(), link, type};
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace sorvane
