#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace sorvane::win32 {

// What the Open chooser gave: the chosen files, full paths in its order (none
// when the user cancelled), or word that more were chosen than a run takes.
struct ChosenFiles {
    std::vector<std::wstring> paths;
    bool tooMany = false;
};

// The Open chooser for .mid files, many at a time, owned by `owner`.
ChosenFiles chooseFiles(HWND owner);
// The system's folder chooser; empty when the user cancelled.
std::wstring chooseFolder(HWND owner);

// What the batch takes for chosen or dropped files: the chooser's path result
// (the folder of several files, or the one file's path) and the files. The
// batch rebuilds each source of several as folder + name, so of files from
// several folders only those in the first file's folder are kept.
struct FileSelection {
    std::string pathResult;
    std::vector<std::string> paths;
};
FileSelection selectionFromPaths(const std::vector<std::wstring>& paths);

}  // namespace sorvane::win32
