// sorvane.exe: the converter's window on Windows.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/interruption.h"
#include "frontend/win32/converter_dialog.h"

namespace {

// How long the files under way when the window closes during a run may take
// to finish (and be kept) before they are abandoned.
constexpr std::chrono::milliseconds kGraceForFilesInFlight(300);
constexpr std::chrono::milliseconds kLongestWaitForWriters(10000);

// "/embedding" or "/automation" (also after "-", in any letter case) asks for
// no window: the program has nothing to offer an automation client.
bool asksForNoWindow(const std::vector<std::wstring>& arguments) {
    for (const std::wstring& argument : arguments) {
        if (argument.size() < 2 || (argument[0] != L'/' && argument[0] != L'-')) continue;
        const wchar_t* name = argument.c_str() + 1;
        if (_wcsicmp(name, L"embedding") == 0 || _wcsicmp(name, L"automation") == 0) return true;
    }
    return false;
}

// Files and folders given to the program ("Open with", files dropped on its
// icon); switches are not paths.
std::vector<std::wstring> pathsAmong(const std::vector<std::wstring>& arguments) {
    std::vector<std::wstring> paths;
    for (const std::wstring& argument : arguments)
        if (!argument.empty() && argument[0] != L'/' && argument[0] != L'-') paths.push_back(argument);
    return paths;
}

std::vector<std::wstring> arguments() {
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> result;
    for (int i = 1; list && i < count; ++i) result.emplace_back(list[i]);
    LocalFree(list);
    return result;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    const std::vector<std::wstring> given = arguments();
    if (asksForNoWindow(given)) return 0;

    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    // The folder chooser is a COM object of the window's thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    {
        sorvane::win32::ConverterDialog dialog(instance, pathsAmong(given));
        dialog.run();
        if (!dialog.waitForWorker(kGraceForFilesInFlight)) {
            // The outputs under way are removed where the system lets them
            // go. A file still open for writing does not go on Windows, so
            // the program (its window gone) waits for those writers, which
            // start nothing new, rather than leave their files half-written;
            // only writers stuck for long are abandoned.
            sorvane::requestStop();
            if (!dialog.waitForWorker(kLongestWaitForWriters)) {
                sorvane::requestStop();
                std::_Exit(0);
            }
        }
    }

    if (SUCCEEDED(com)) CoUninitialize();
    return 0;
}
