#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace sorvane::win32 {

// What the Open chooser gave: the chosen files, full paths in its order (none
// when the user cancelled), or word that more were chosen than a run takes.
struct ChosenFiles {
    std::vector<std::wstring> paths;
    bool tooMany = false;
};

// The Open chooser's filters: pairs of a caption and its patterns, each ended
// by a null character, and a last null character.
std::wstring_view openFilter();

// A name from the Open chooser's result within its folder; a full path (typed
// into the name box) stands for itself.
std::wstring pathInFolder(const std::wstring& folder, const std::wstring& name);

// Moves and, when it is larger than the monitor's work area, shrinks `window`
// so that it lies centred over `owner` and wholly on the owner's monitor.
void fitOnOwnersMonitor(HWND window, HWND owner);

// The Open chooser for MIDI files, many at a time, owned by `owner`.
ChosenFiles chooseFiles(HWND owner);
// The system's folder chooser; empty when the user cancelled.
std::wstring chooseFolder(HWND owner);

// The files named by chosen, dropped or given paths: a file stands for itself,
// a folder for the MIDI files in it.
std::vector<std::wstring> filesForPaths(const std::vector<std::wstring>& paths);

// What the batch takes for chosen or dropped files: the chooser's path result
// (the folder that holds them all, or the one file's path) and the files as
// full paths.
struct FileSelection {
    std::string pathResult;
    std::vector<std::string> paths;
};
FileSelection selectionFromPaths(const std::vector<std::wstring>& paths);

}  // namespace sorvane::win32
