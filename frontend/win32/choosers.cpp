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

constexpr wchar_t kFilter[] = L"Midi files(*.mid)\0*.mid\0";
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
    const bool endsInSeparator = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
    for (const wchar_t* name = first + folder.size() + 1; *name; name += wcslen(name) + 1)
        paths.push_back(endsInSeparator ? folder + name : folder + L'\\' + name);
    return paths;
}

}  // namespace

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
