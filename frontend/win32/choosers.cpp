#include "frontend/win32/choosers.h"

#include <cderr.h>
#include <commdlg.h>
#include <shobjidl.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "batch/conversion_batch.h"
#include "batch/folder_walk.h"
#include "frontend/win32/wide_text.h"

namespace sorvane::win32 {
namespace {

// As on Linux: the plain .mid filter first, then every kind of MIDI file, then
// everything. Windows matches the patterns in any letter case.
constexpr wchar_t kFilter[] = L"Midi files(*.mid)\0*.mid\0"
                              L"所有mid文件(*.mid *.midi *.kar *.rmi)\0*.mid;*.midi;*.kar;*.rmi\0"
                              L"所有文件(*)\0*\0";
constexpr wchar_t kFolderTitle[] = L"请选择目录";

// Room for the most a run takes, each with the longest name a folder allows:
// the folder (up to the longest path) and then every name with its terminator.
constexpr std::size_t kResultBufferSize =
    32768 + ConversionBatch::kMaxFiles * (MAX_PATH + 1) + 1;

// The chooser's result buffer: the one full path, or the folder and then each name.
std::vector<std::wstring> pathsFromResult(const std::wstring& buffer, WORD fileOffset) {
    std::vector<std::wstring> paths;
    const wchar_t* first = buffer.c_str();
    if (fileOffset == 0 || first[fileOffset - 1] != L'\0') {
        paths.emplace_back(first);
        return paths;
    }
    const std::wstring folder = first;
    for (const wchar_t* name = first + folder.size() + 1; *name; name += wcslen(name) + 1)
        paths.push_back(pathInFolder(folder, name));
    return paths;
}

// Keeps a chooser that the system made larger than the screen (at 200% on a
// small one) on the monitor of its owner: a hook on the thread's windows,
// from just before the chooser opens until it has closed.
class KeepOnOwnersMonitor {
public:
    explicit KeepOnOwnersMonitor(HWND owner) {
        owner_ = owner;
        hook_ = SetWindowsHookExW(WH_CBT, onWindowEvent, nullptr, GetCurrentThreadId());
    }
    ~KeepOnOwnersMonitor() {
        if (hook_) UnhookWindowsHookEx(hook_);
        owner_ = nullptr;
    }
    KeepOnOwnersMonitor(const KeepOnOwnersMonitor&) = delete;
    KeepOnOwnersMonitor& operator=(const KeepOnOwnersMonitor&) = delete;

private:
    static LRESULT CALLBACK onWindowEvent(int code, WPARAM wParam, LPARAM lParam) {
        if (code == HCBT_ACTIVATE) {
            HWND window = reinterpret_cast<HWND>(wParam);
            if (owner_ && window != owner_ && GetWindow(window, GW_OWNER) == owner_) fitOnOwnersMonitor(window, owner_);
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }

    static inline thread_local HWND owner_ = nullptr;
    HHOOK hook_ = nullptr;
};

}  // namespace

std::wstring_view openFilter() { return {kFilter, sizeof(kFilter) / sizeof(kFilter[0])}; }

std::wstring pathInFolder(const std::wstring& folder, const std::wstring& name) {
    // A full path typed into the chooser's name box stands for itself.
    const std::filesystem::path typed(name);
    if (typed.is_absolute() || typed.has_root_name() || typed.has_root_directory()) return name;
    const bool endsInSeparator = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
    return endsInSeparator ? folder + name : folder + L'\\' + name;
}

void fitOnOwnersMonitor(HWND window, HWND owner) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor)) return;
    const RECT work = monitor.rcWork;
    RECT rect{}, over{};
    GetWindowRect(window, &rect);
    GetWindowRect(owner, &over);
    const int width = std::min<int>(rect.right - rect.left, work.right - work.left);
    const int height = std::min<int>(rect.bottom - rect.top, work.bottom - work.top);
    // Centred over the owner, then moved in from any edge it crosses.
    int x = (over.left + over.right - width) / 2;
    int y = (over.top + over.bottom - height) / 2;
    x = std::clamp<int>(x, work.left, work.right - width);
    y = std::clamp<int>(y, work.top, work.bottom - height);
    if (x == rect.left && y == rect.top && width == rect.right - rect.left && height == rect.bottom - rect.top) return;
    SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

ChosenFiles chooseFiles(HWND owner) {
    std::wstring buffer(kResultBufferSize, L'\0');
    OPENFILENAMEW request{};
    request.lStructSize = sizeof(request);
    request.hwndOwner = owner;
    request.lpstrFilter = kFilter;
    request.nFilterIndex = 1;
    request.lpstrFile = buffer.data();
    request.nMaxFile = static_cast<DWORD>(buffer.size());
    request.lpstrDefExt = L"mid";
    request.Flags = OFN_ALLOWMULTISELECT | OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_LONGNAMES;

    ChosenFiles chosen;
    const KeepOnOwnersMonitor keep(owner);
    if (GetOpenFileNameW(&request)) {
        chosen.paths = pathsFromResult(buffer, request.nFileOffset);
    } else if (CommDlgExtendedError() == FNERR_BUFFERTOOSMALL) {
        // The buffer holds any hundred names; a selection that does not fit is larger.
        chosen.tooMany = true;
    }
    return chosen;
}

std::wstring chooseFolder(HWND owner) {
    IFileOpenDialog* dialog = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog))))
        return {};
    std::wstring folder;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(kFolderTitle);
    IShellItem* item = nullptr;
    const KeepOnOwnersMonitor keep(owner);
    if (SUCCEEDED(dialog->Show(owner)) && SUCCEEDED(dialog->GetResult(&item))) {
        PWSTR path = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
            folder = path;
            CoTaskMemFree(path);
        }
        item->Release();
    }
    dialog->Release();
    return folder;
}

std::vector<std::wstring> filesForPaths(const std::vector<std::wstring>& paths) {
    namespace fs = std::filesystem;
    std::vector<std::wstring> files;
    for (const std::wstring& path : paths) {
        std::error_code error;
        if (!fs::is_directory(fs::path(path), error)) {
            files.push_back(path);
            continue;
        }
        for (const fs::path& file : midiFilesIn(fs::path(path)).files) files.push_back(file.native());
    }
    return files;
}

FileSelection selectionFromPaths(const std::vector<std::wstring>& paths) {
    namespace fs = std::filesystem;
    FileSelection selection;
    if (paths.empty()) return selection;
    std::vector<fs::path> full;
    for (const std::wstring& path : paths) {
        std::error_code error;
        fs::path absolute = fs::absolute(fs::path(path), error);
        if (error) absolute = fs::path(path);
        full.push_back(absolute.make_preferred());
        selection.paths.push_back(utf8FromWide(full.back().native()));
    }
    if (full.size() == 1) {
        selection.pathResult = selection.paths.front();
        return selection;
    }
    selection.pathResult = utf8FromWide(commonFolderOf(full).native());
    return selection;
}

}  // namespace sorvane::win32
