/*
 * Checks a list of names once, then hands its names out one at a time. Opening a newline-separated
 * list reads it to the end in search of a NUL, copies it aside when the source cannot be rewound,
 * and goes back to the start. A NUL-separated list skips that pass and is read straight from its
 * source. After that, next() moves the one stream position the list holds, so a name taken is not
 * given again.
 */
#include "cli/name_list.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "batch/conversion_batch.h"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// Callers set errno to 0 first, since a stdio call may fail without setting it; the fallback then
// keeps the failure from turning into code 0, which means success.
std::error_code lastError(int fallback) {
    return errorOf(errno ? errno : fallback);
}

// One byte at a time without taking the stream's lock for each.
#ifdef _WIN32
int getByte(std::FILE* file) { return _getc_nolock(file); }
#else
int getByte(std::FILE* file) { return ::getc_unlocked(file); }
#endif

std::FILE* openForReading(const fs::path& path) {
#ifdef _WIN32
    return ::_wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

NameList::Opening NameList::open(const std::string& path, bool nullSeparated) {
    Opening opening;
    std::FILE* file = stdin;
    bool owned = false;
    bool readAgain = false;  // a file that can be read from its start again
    if (path != "-") {
        const fs::path filePath = pathFromUtf8(path);
        std::error_code ec;
        const fs::file_status status = fs::status(filePath, ec);
        // A folder would open, and reading it would look like an empty list.
        if (fs::is_directory(status)) {
            opening.error = std::make_error_code(std::errc::is_a_directory);
            return opening;
        }
        errno = 0;
        file = openForReading(filePath);
        if (!file) {
            opening.error = lastError(ENOENT);
            return opening;
        }
        owned = true;
        readAgain = fs::is_regular_file(status);
    }
    // From here the list closes an owned file on every early return; only the copy needs closing
    // by hand.
    std::unique_ptr<NameList> list(new NameList(file, owned, nullSeparated));
    if (nullSeparated) {
        opening.list = std::move(list);
        return opening;
    }

    std::FILE* copy = nullptr;
    if (!readAgain) {
        copy = std::tmpfile();
        if (!copy) {
            opening.error = lastError(EIO);
            return opening;
        }
    }
    std::vector<char> block(64 << 10);
    std::size_t line = 1;
    for (;;) {
        errno = 0;
        const std::size_t got = std::fread(block.data(), 1, block.size(), file);
        for (std::size_t i = 0; i < got && opening.nulLine == 0; ++i) {
            if (block[i] == '\n') ++line;
            else if (block[i] == '\0') opening.nulLine = line;
        }
        if (opening.nulLine != 0) break;
        if (copy && got > 0 && std::fwrite(block.data(), 1, got, copy) != got) {
            opening.error = lastError(EIO);
            break;
        }
        if (got < block.size()) {
            if (std::ferror(file)) opening.error = lastError(EIO);
            break;
        }
    }
    if (opening.error || opening.nulLine != 0) {
        if (copy) std::fclose(copy);
        return opening;
    }
    // The list changes over to the copy, which it now owns; standard input is not closed.
    if (copy) {
        if (owned) std::fclose(file);
        list->file_ = copy;
        list->owned_ = true;
    }
    // The seek also clears the end-of-file mark, and C requires it between writing the copy and
    // reading it.
    if (std::fseek(list->file_, 0, SEEK_SET) != 0) {
        opening.error = lastError(EIO);
        return opening;
    }
    opening.list = std::move(list);
    return opening;
}

NameList::~NameList() {
    if (owned_) std::fclose(file_);
}

std::optional<std::string> NameList::next() {
    const int end = nullSeparated_ ? '\0' : '\n';
    std::string name;
    for (;;) {
        errno = 0;
        const int c = getByte(file_);
        if (c == EOF) {
            // A name cut short by a failed read is dropped, whereas one that simply meets the end
            // is given.
            if (std::ferror(file_)) {
                error_ = lastError(EIO);
                return std::nullopt;
            }
            if (name.empty()) return std::nullopt;
            return name;
        }
        if (c != end) {
            name.push_back(static_cast<char>(c));
        } else if (!name.empty()) {
            return name;
        }
    }
}

}  // namespace sorvane
