// Folders listed with FindFirstFileExW through the long-path form of their
// path, which std::filesystem's listing cannot take.
#include "batch/folder_entries.h"

#include <cerrno>

#include <windows.h>

#include "engine/io/file_io.h"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

// The common codes become errno values in the generic category, the kind the POSIX listing reports
// for opening or reading a folder: both ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND give ENOENT.
// Other codes keep their Windows number, in the system category.
std::error_code reasonOf(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return {ENOENT, std::generic_category()};
    case ERROR_ACCESS_DENIED: return {EACCES, std::generic_category()};
    case ERROR_DIRECTORY: return {ENOTDIR, std::generic_category()};
    default: return {static_cast<int>(code), std::system_category()};
    }
}

bool isLinkLike(const WIN32_FIND_DATAW& found) {
    // dwReserved0 holds the reparse tag only when the attribute is set, so the attribute is tested
    // first. Reparse points whose tag does not stand for another name count as plain files or
    // folders.
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(found.dwReserved0);
}

fs::file_type typeOf(DWORD attributes) {
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? fs::file_type::directory : fs::file_type::regular;
}

// What a link leads to: GetFileAttributesW tells of the link itself, so the
// target is opened.
fs::file_type targetTypeOf(const fs::path& link) {
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows the link, and
    // FILE_FLAG_BACKUP_SEMANTICS is what lets it open a folder.
    const HANDLE handle = CreateFileW(systemPath(link).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? fs::file_type::not_found
                                                                               : fs::file_type::none;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(handle, &information);
    CloseHandle(handle);
    return known ? typeOf(information.dwFileAttributes) : fs::file_type::none;
}

}  // namespace

std::vector<FolderEntry> folderEntries(const fs::path& folder, std::error_code& error) {
    std::vector<FolderEntry> entries;
    error.clear();
    const fs::path pattern = systemPath(folder.empty() ? fs::path(L".") : folder) / L"*";
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Only a drive's root can hold nothing at all, not even "." and "..".
        if (code != ERROR_FILE_NOT_FOUND) error = reasonOf(code);
        return entries;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        // Joined with the folder as the caller gave it, not the long-path form; an empty folder
        // gives bare names.
        FolderEntry entry{folder / name, isLinkLike(found), typeOf(found.dwFileAttributes)};
        if (entry.isLink) entry.type = targetTypeOf(entry.path);
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    // Read before FindClose, which may overwrite it. ERROR_NO_MORE_FILES is the ordinary end;
    // after another code the entries so far are still returned.
    const DWORD code = GetLastError();
    FindClose(search);
    if (code != ERROR_NO_MORE_FILES) error = reasonOf(code);
    return entries;
}

// The whole list is built before the first visit, so error is already set by then, and the entries
// read before a failure are still visited. The name pointer lasts only for the call.
void visitEntries(const SourceFolder& folder, const EntryVisitor& visit, std::error_code& error) {
    for (const FolderEntry& entry : folderEntries(folder.path(), error))
        visit(entry.path.filename().c_str(), entry.isLink, entry.type);
}

}  // namespace sorvane
