// window_probe.exe: looks at a running sorvane.exe from outside, for the
// driven window (scripts/windows-screenshot.sh), on the desktop DESKTOP
// (wine explorer /desktop=DESKTOP,...):
//   window_probe DESKTOP buttons          which of 转换, 打开.., 保存.. are enabled ("1 1 0")
//   window_probe DESKTOP answer MS        how long the window takes to answer a message,
//                                 sampled every 20 ms for MS milliseconds
//   window_probe DESKTOP columns MS  how often, sampled every 5 ms for MS
//                                 milliseconds, the list's columns were wider
//                                 than its client area or it had a sideways
//                                 scroll bar
//   window_probe DESKTOP close            closes the window (as Esc does) and says
//                                 how long until the program had ended
// Prints one line; exit status 1 when there is no window.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/win32/resource_ids.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

HWND findWindow() {
    for (int i = 0; i < 100; ++i) {
        if (HWND window = FindWindowW(L"#32770", L"Sorvane转换器")) return window;
        Sleep(50);
    }
    return nullptr;
}

int buttons(HWND window) {
    std::printf("%d %d %d\n", IsWindowEnabled(GetDlgItem(window, IDOK)) ? 1 : 0,
                IsWindowEnabled(GetDlgItem(window, IDC_OPEN_BUTTON)) ? 1 : 0,
                IsWindowEnabled(GetDlgItem(window, IDC_SAVE_BUTTON)) ? 1 : 0);
    return 0;
}

int answer(HWND window, int milliseconds) {
    std::vector<double> times;
    const auto start = Clock::now();
    while (millisecondsSince(start) < milliseconds) {
        const auto sent = Clock::now();
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result)) break;
        times.push_back(millisecondsSince(sent));
        Sleep(20);
    }
    if (times.empty()) return 1;
    std::sort(times.begin(), times.end());
    std::printf("median %.2f ms, 90th %.2f ms, max %.2f ms over %zu\n", times[times.size() / 2],
                times[times.size() * 9 / 10], times.back(), times.size());
    return 0;
}

int columns(HWND window, int milliseconds) {
    HWND list = GetDlgItem(window, IDC_RESULT_LIST);
    int samples = 0, wider = 0, sideways = 0;
    long most = 0;
    const auto start = Clock::now();
    while (millisecondsSince(start) < milliseconds) {
        RECT client{};
        GetClientRect(list, &client);
        const long over = static_cast<long>(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0) +
                                            SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0)) - client.right;
        ++samples;
        if (over > 0) ++wider;
        most = std::max(most, over);
        if (GetWindowLongPtrW(list, GWL_STYLE) & WS_HSCROLL) ++sideways;
        Sleep(5);
    }
    std::printf("columns wider than the list in %d and a sideways scroll bar in %d of %d samples (at most %ld px)\n",
                wider, sideways, samples, std::max(most, 0L));
    return 0;
}

int close(HWND window) {
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    const auto start = Clock::now();
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    if (!process) return 1;
    const bool ended = WaitForSingleObject(process, 20000) == WAIT_OBJECT_0;
    std::printf("%s after %.0f ms\n", ended ? "ended" : "still running", millisecondsSince(start));
    CloseHandle(process);
    return ended ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::puts("usage: window_probe DESKTOP buttons | answer MS | columns MS | close");
        return 2;
    }
    // Windows are found on the thread's own desktop only.
    if (HDESK desktop = OpenDesktopW(argv[1], 0, FALSE, GENERIC_ALL)) SetThreadDesktop(desktop);
    const std::wstring command = argv[2];
    HWND window = findWindow();
    if (!window) {
        std::puts("no window");
        return 1;
    }
    if (command == L"buttons") return buttons(window);
    if (command == L"answer") return answer(window, argc > 3 ? _wtoi(argv[3]) : 2000);
    if (command == L"columns") return columns(window, argc > 3 ? _wtoi(argv[3]) : 1000);
    if (command == L"close") return close(window);
    std::puts("usage: window_probe buttons | answer MS | close");
    return 2;
}
