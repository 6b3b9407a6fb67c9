#include "batch/folder_entries.h"

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/io/file_io.h"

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

namespace {

fs::file_type typeOfMode(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISCHR(mode)) return fs::file_type::character;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    return fs::file_type::unknown;
}

// What `name` in the folder is; links followed when `follow` (not_found for a
// link to nothing).
fs::file_type typeAt(int folder, const char* name, bool follow) {
    struct stat st {};
    if (::fstatat(folder, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) return typeOfMode(st.st_mode);
    return errno == ENOENT ? fs::file_type::not_found : fs::file_type::none;
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

void visitEntries(const SourceFolder& folder, const EntryVisitor& visit, std::error_code& error) {
    error.clear();
    // A descriptor of its own: closedir closes what fdopendir was given.
    const int fd = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = {errno, std::generic_category()};
        return;
    }
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        error = {errno, std::generic_category()};
        ::close(fd);
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(dir.get());
        if (!found) {
            if (errno != 0) error = {errno, std::generic_category()};
            break;
        }
        const char* name = found->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        // What the listing says the entry is comes without a call; only a
        // link, or a file system that does not say, needs one.
        fs::file_type type = fs::file_type::none;
        switch (found->d_type) {
        case DT_REG: type = fs::file_type::regular; break;
        case DT_DIR: type = fs::file_type::directory; break;
        case DT_LNK: type = fs::file_type::symlink; break;
        case DT_FIFO: type = fs::file_type::fifo; break;
        case DT_CHR: type = fs::file_type::character; break;
        case DT_BLK: type = fs::file_type::block; break;
        case DT_SOCK: type = fs::file_type::socket; break;
        default: type = typeAt(folder.descriptor(), name, false); break;
        }
        const bool link = type == fs::file_type::symlink;
        if (link) type = typeAt(folder.descriptor(), name, true);
        visit(name, link, type);
    }
}

}  // namespace sorvane
