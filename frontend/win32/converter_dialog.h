#pragma once

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch/conversion_batch.h"

namespace sorvane::win32 {

// What a row's tool tip says: the whole paths, which the columns cut, and why
// the file failed, one to a line.
std::wstring toolTipFor(const RowDetails& details);

// The main window: dialog template 102 over the conversion batch. A run goes
// on a worker thread; what the batch reports from there is queued and carried
// out on the window's thread, in order.
class ConverterDialog {
public:
    // `initialFiles`: files and folders given to the program (open with, dropped on its icon).
    ConverterDialog(HINSTANCE instance, std::vector<std::wstring> initialFiles);
    ~ConverterDialog();
    ConverterDialog(const ConverterDialog&) = delete;
    ConverterDialog& operator=(const ConverterDialog&) = delete;

    // Shows the dialog modally until it is closed.
    void run();
    // After run: waits up to `limit` for a run that the window's closing
    // stopped to finish its files under way; false if it has not.
    bool waitForWorker(std::chrono::milliseconds limit);

private:
    class View;

    static INT_PTR CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);

    // One handler per message.
    INT_PTR onInitDialog();
    INT_PTR onCommand(WORD id);
    INT_PTR onNotify(NMHDR* header);
    INT_PTR onSysCommand(WPARAM command);
    INT_PTR onContextMenu(LPARAM where);
    INT_PTR onDropFiles(HDROP drop);
    INT_PTR onEraseBackground(HDC dc);
    INT_PTR onControlColour(HDC dc);
    INT_PTR onRunTimer();
    INT_PTR onDrawItem(const DRAWITEMSTRUCT* item);
    INT_PTR onDpiChanged();

    void startRun();
    void finishRun();
    void close();
    void chooseFiles();
    void chooseOutputFolder();
    void select(const std::vector<std::wstring>& paths);
    void showAbout();
    void fitColumns();
    HBITMAP scaledBackground();

    // What the view does on the window's thread.
    void clearRows();
    void addRowAtTop(const std::wstring& name, const std::wstring& status);
    void describeTopRow(const std::wstring& toolTip);
    void showMessage(const std::wstring& text);
    void setSourceText(const std::wstring& text);
    void showProgress(std::size_t finished, std::size_t total, const std::wstring& next);

    // Runs `call` on the window's thread: at once when called there, otherwise
    // queued for the run's timer. Calls made after the window was closed are
    // dropped, except `always` ones.
    void post(std::function<void()> call, bool always = false);

    HWND item(int id) const { return GetDlgItem(window_, id); }

    HINSTANCE instance_;
    HWND window_ = nullptr;
    DWORD windowThread_ = 0;
    HBITMAP background_ = nullptr;
    // The background at the window's size, drawn once per size.
    HBITMAP scaledBackground_ = nullptr;
    SIZE scaledSize_{};
    HICON bigIcon_ = nullptr;
    HICON smallIcon_ = nullptr;
    std::vector<std::wstring> initialFiles_;
    std::unique_ptr<View> view_;
    ConversionBatch batch_;
    std::thread worker_;
    std::atomic<bool> workerDone_{true};
    // The rows' tool tips, in the order the rows came; each row holds the number of its own.
    std::vector<std::wstring> toolTips_;
    bool running_ = false;
    bool closing_ = false;
    bool focusParked_ = false;

    struct Posted {
        std::function<void()> call;
        bool always;
    };
    std::mutex postedMutex_;
    std::deque<Posted> posted_;
};

}  // namespace sorvane::win32
