#include "cli/name_list.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "batch/conversion_batch.h"

namespace sorvane {

namespace {
std::error_code lastError(int fallback) {
    return errorOf(errno ? errno : fallback);
}
}  // namespace

NameList readNameList(std::istream& in, bool nullSeparated) {
    NameList list;
    errno = 0;
    for (std::string name; std::getline(in, name, nullSeparated ? '\0' : '\n');)
        if (!name.empty()) list.names.push_back(std::move(name));
    if (in.bad()) list.error = lastError(EIO);
    return list;
}

NameList readNameList(const std::string& path, bool nullSeparated) {
    if (path == "-") return readNameList(std::cin, nullSeparated);
    const std::filesystem::path filePath = pathFromUtf8(path);
    // A folder would open, and reading it would look like an empty list.
    std::error_code ignored;
    if (std::filesystem::is_directory(filePath, ignored))
        return {{}, std::make_error_code(std::errc::is_a_directory)};
    errno = 0;
    std::ifstream file(filePath, std::ios::binary);
    if (!file.is_open()) {
        NameList failed;
        failed.error = lastError(ENOENT);
        return failed;
    }
    return readNameList(file, nullSeparated);
}

}  // namespace sorvane
