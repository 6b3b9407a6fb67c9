#include "frontend/win32/converter_dialog.h"

#include <commctrl.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "batch/processors.h"
#include "frontend/win32/choosers.h"
#include "frontend/win32/resource_ids.h"
#include "frontend/win32/wide_text.h"

namespace sorvane::win32 {
namespace {

// The buttons that only an idle window offers.
constexpr int kIdleOnly[] = {IDOK, IDC_OPEN_BUTTON, IDC_SAVE_BUTTON};

// While a run goes, its queued calls are carried out on a timer: timer
// messages come after input and painting, so that however fast a run reports,
// the window still answers the keyboard and the mouse (and can be closed).
constexpr UINT_PTR kRunTimer = 1;
constexpr UINT kRunTimerMilliseconds = 40;
// The columns are fitted again once the system has rescaled the dialog.
constexpr UINT kFitColumns = WM_APP + 2;
// The files given to the program are selected once the window shows, so that
// a message about them (more than a hundred) stands over the window.
constexpr UINT kSelectGivenFiles = WM_APP + 3;

// The columns share the list's width as 160 : 207, as at 100% scaling.
constexpr int kNameColumnShare = 160;
constexpr int kStatusColumnShare = 207;

std::wstring loadString(HINSTANCE instance, UINT id) {
    const wchar_t* text = nullptr;
    const int length = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}

std::wstring windowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

void centreOver(HWND window, HWND over) {
    RECT outer{}, inner{};
    GetWindowRect(over, &outer);
    GetWindowRect(window, &inner);
    const int x = outer.left + ((outer.right - outer.left) - (inner.right - inner.left)) / 2;
    const int y = outer.top + ((outer.bottom - outer.top) - (inner.bottom - inner.top)) / 2;
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK aboutProcedure(HWND window, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        centreOver(window, GetParent(window));
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(window, LOWORD(wParam));
        return TRUE;
    case WM_HELP:
        return TRUE;
    default:
        return FALSE;
    }
}

// A path from the batch as Windows writes it.
std::wstring nativePath(const std::string& utf8) {
    return std::filesystem::path(wideFromUtf8(utf8)).make_preferred().native();
}

// A run from the window takes half the processors. Measured under wine on 15
// of them, a hundred songs of 12 MB: with 14 threads the window's thread
// waited up to 0.8 s for its turn and a close took 1 s; with 7 it answered
// within 0.13 s and closed in 0.2 s, and such a run takes about as long
// (3.7 s against 3.3 to 4.5 s from the command line).
unsigned workerThreads() { return std::max(1u, availableProcessors() / 2); }

}  // namespace

std::wstring toolTipFor(const RowDetails& details) {
    RowDetails shown = details;
    shown.source = utf8FromWide(nativePath(details.source));
    shown.destination = utf8FromWide(nativePath(details.destination));
    std::wstring tip;
    for (const wchar_t c : wideFromUtf8(toolTipText(shown))) {
        if (c == L'\n') tip += L'\r';
        tip += c;
    }
    return tip;
}

// The batch's view: every call becomes a call on the window's thread.
class ConverterDialog::View final : public ConversionView {
public:
    explicit View(ConverterDialog& dialog) : dialog_(dialog) {}

    void clearRows() override {
        dialog_.post([this] { dialog_.clearRows(); });
    }
    void addRowAtTop(const std::string& name, const std::string& status) override {
        dialog_.post([this, name = wideFromUtf8(name), status = wideFromUtf8(status)] {
            dialog_.addRowAtTop(name, status);
        });
    }
    void showMessage(const std::string& text) override {
        dialog_.post([this, text = wideFromUtf8(text)] { dialog_.showMessage(text); });
    }
    void setSourceText(const std::string& text) override {
        dialog_.post([this, text = wideFromUtf8(text)] { dialog_.setSourceText(text); });
    }
    void showProgress(std::size_t finished, std::size_t total, const std::string& next) override {
        dialog_.post([this, finished, total, next = wideFromUtf8(next)] { dialog_.showProgress(finished, total, next); });
    }
    void describeTopRow(const RowDetails& details) override {
        dialog_.post([this, tip = toolTipFor(details)] { dialog_.describeTopRow(tip); });
    }

private:
    ConverterDialog& dialog_;
};

ConverterDialog::ConverterDialog(HINSTANCE instance, std::vector<std::wstring> initialFiles)
    : instance_(instance), initialFiles_(std::move(initialFiles)), view_(std::make_unique<View>(*this)),
      batch_(*view_, workerThreads()) {}

ConverterDialog::~ConverterDialog() {
    if (worker_.joinable()) worker_.join();
    if (background_) DeleteObject(background_);
    if (scaledBackground_) DeleteObject(scaledBackground_);
    if (bigIcon_) DestroyIcon(bigIcon_);
    if (smallIcon_) DestroyIcon(smallIcon_);
}

void ConverterDialog::run() {
    windowThread_ = GetCurrentThreadId();
    DialogBoxParamW(instance_, MAKEINTRESOURCEW(IDD_CONVERTER_DIALOG), nullptr, procedure,
                    reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK ConverterDialog::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        reinterpret_cast<ConverterDialog*>(lParam)->window_ = window;
    }
    auto* dialog = reinterpret_cast<ConverterDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    return dialog ? dialog->handle(message, wParam, lParam) : FALSE;
}

INT_PTR ConverterDialog::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: return onInitDialog();
    case WM_COMMAND: return onCommand(LOWORD(wParam));
    case WM_NOTIFY: return onNotify(reinterpret_cast<NMHDR*>(lParam));
    case WM_SYSCOMMAND: return onSysCommand(wParam);
    case WM_CONTEXTMENU: return onContextMenu(lParam);
    case WM_DROPFILES: return onDropFiles(reinterpret_cast<HDROP>(wParam));
    case WM_ERASEBKGND: return onEraseBackground(reinterpret_cast<HDC>(wParam));
    case WM_CTLCOLORSTATIC: return onControlColour(reinterpret_cast<HDC>(wParam));
    case WM_HELP: return TRUE;
    case WM_DPICHANGED: return onDpiChanged();
    case kFitColumns: fitColumns(); return TRUE;
    case kSelectGivenFiles: select(std::exchange(initialFiles_, {})); return TRUE;
    case WM_TIMER: return wParam == kRunTimer ? onRunTimer() : FALSE;
    case WM_DRAWITEM: return onDrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
    default: return FALSE;
    }
}

INT_PTR ConverterDialog::onInitDialog() {
    const std::wstring about = loadString(instance_, IDS_ABOUTBOX);
    if (HMENU menu = GetSystemMenu(window_, FALSE); menu && !about.empty()) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about.c_str());
    }

    HWND list = item(IDC_RESULT_LIST);
    // Each row's tool tip comes from LVN_GETINFOTIP.
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_DOUBLEBUFFER | LVS_EX_INFOTIP,
                 LVS_EX_DOUBLEBUFFER | LVS_EX_INFOTIP);
    const std::array<std::pair<const wchar_t*, int>, 2> columns = {{{L"文件名", LVCFMT_RIGHT},
                                                                     {L"转换结果", LVCFMT_CENTER}}};
    for (int i = 0; i < 2; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_FMT | LVCF_TEXT | LVCF_SUBITEM;
        column.fmt = columns[i].second;
        column.pszText = const_cast<wchar_t*>(columns[i].first);
        column.iSubItem = i;
        SendMessageW(list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
    }
    fitColumns();

    bigIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    smallIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    background_ = static_cast<HBITMAP>(
        LoadImageW(instance_, MAKEINTRESOURCEW(IDB_BACKGROUND), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    SendMessageW(item(IDC_PROGRESS_BAR), PBM_SETSTEP, 1, 0);

    if (!initialFiles_.empty()) PostMessageW(window_, kSelectGivenFiles, 0, 0);
    SetFocus(item(IDOK));
    return FALSE;  // the focus is set
}

INT_PTR ConverterDialog::onCommand(WORD id) {
    switch (id) {
    case IDOK: startRun(); break;
    case IDCANCEL: close(); break;
    case IDC_OPEN_BUTTON: chooseFiles(); break;
    case IDC_SAVE_BUTTON: chooseOutputFolder(); break;
    default: return FALSE;
    }
    return TRUE;
}

INT_PTR ConverterDialog::onNotify(NMHDR* header) {
    if (header->idFrom != IDC_RESULT_LIST || header->code != LVN_GETINFOTIPW) return FALSE;
    auto* request = reinterpret_cast<NMLVGETINFOTIPW*>(header);
    LVITEMW row{};
    row.mask = LVIF_PARAM;
    row.iItem = request->iItem;
    if (!request->pszText || request->cchTextMax <= 0 ||
        !SendMessageW(item(IDC_RESULT_LIST), LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&row)))
        return FALSE;
    const auto index = static_cast<std::size_t>(row.lParam);
    if (index >= toolTips_.size()) return FALSE;
    // The tip replaces the cut text the list offers; a tip longer than the
    // room it gives keeps its beginning.
    const std::wstring& tip = toolTips_[index];
    const std::size_t length = std::min(tip.size(), static_cast<std::size_t>(request->cchTextMax) - 1);
    tip.copy(request->pszText, length);
    request->pszText[length] = L'\0';
    return TRUE;
}

INT_PTR ConverterDialog::onSysCommand(WPARAM command) {
    if ((command & 0xFFF0) != IDM_ABOUTBOX) return FALSE;
    showAbout();
    return TRUE;
}

INT_PTR ConverterDialog::onContextMenu(LPARAM where) {
    POINT point{GET_X_LPARAM(where), GET_Y_LPARAM(where)};
    if (point.x == -1 && point.y == -1) {  // from the keyboard: at the middle of the window
        RECT rect{};
        GetWindowRect(window_, &rect);
        point = {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    }
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, loadString(instance_, IDS_ABOUTBOX).c_str());
    const UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, point.x, point.y, 0, window_, nullptr);
    DestroyMenu(menu);
    if (chosen == IDM_ABOUTBOX) showAbout();
    return TRUE;
}

INT_PTR ConverterDialog::onDropFiles(HDROP drop) {
    std::vector<std::wstring> files;
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        // Each name as long as it is: asked for its length first.
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        if (length == 0) continue;  // no name, no file
        std::wstring path(length + 1, L'\0');
        path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
        if (!path.empty()) files.push_back(std::move(path));
    }
    DragFinish(drop);
    if (!running_ && !files.empty()) select(files);
    return TRUE;
}

INT_PTR ConverterDialog::onEraseBackground(HDC dc) {
    RECT client{};
    GetClientRect(window_, &client);
    if (HBITMAP picture = scaledBackground()) {
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ previous = SelectObject(source, picture);
        BitBlt(dc, 0, 0, client.right, client.bottom, source, 0, 0, SRCCOPY);
        SelectObject(source, previous);
        DeleteDC(source);
    } else {
        FillRect(dc, &client, GetSysColorBrush(COLOR_3DFACE));
    }
    SetWindowLongPtrW(window_, DWLP_MSGRESULT, TRUE);
    return TRUE;
}

INT_PTR ConverterDialog::onControlColour(HDC dc) {
    // The read-only path boxes look like boxes, not like labels.
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_WINDOW));
}

INT_PTR ConverterDialog::onDrawItem(const DRAWITEMSTRUCT* drawn) {
    if (drawn->CtlID != IDC_PROGRESS_TEXT) return FALSE;
    // The progress line is written straight onto the picture: its part of the
    // picture first, then the text.
    RECT area = drawn->rcItem;
    POINT origin{0, 0};
    MapWindowPoints(drawn->hwndItem, window_, &origin, 1);
    HDC source = CreateCompatibleDC(drawn->hDC);
    HGDIOBJ previous = SelectObject(source, scaledBackground());
    BitBlt(drawn->hDC, 0, 0, area.right, area.bottom, source, origin.x, origin.y, SRCCOPY);
    SelectObject(source, previous);
    DeleteDC(source);

    const std::wstring text = windowText(drawn->hwndItem);
    HGDIOBJ font = SelectObject(drawn->hDC, reinterpret_cast<HFONT>(SendMessageW(window_, WM_GETFONT, 0, 0)));
    SetBkMode(drawn->hDC, TRANSPARENT);
    SetTextColor(drawn->hDC, RGB(0x1c, 0x2f, 0x4a));
    DrawTextW(drawn->hDC, text.c_str(), static_cast<int>(text.size()), &area,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_PATH_ELLIPSIS);
    SelectObject(drawn->hDC, font);
    return TRUE;
}

INT_PTR ConverterDialog::onRunTimer() {
    std::deque<Posted> calls;
    {
        std::lock_guard lock(postedMutex_);
        calls.swap(posted_);
    }
    for (Posted& posted : calls)
        if (!closing_ || posted.always) posted.call();
    return TRUE;
}

INT_PTR ConverterDialog::onDpiChanged() {
    // The system rescales the dialog and its controls first.
    PostMessageW(window_, kFitColumns, 0, 0);
    return FALSE;
}

void ConverterDialog::startRun() {
    if (running_) return;
    running_ = true;
    // Keep Enter away from 退出 while 转换 is disabled.
    focusParked_ = GetFocus() == item(IDOK);
    if (focusParked_) SetFocus(item(IDC_RESULT_LIST));
    for (int id : kIdleOnly) EnableWindow(item(id), FALSE);
    SetTimer(window_, kRunTimer, kRunTimerMilliseconds, nullptr);
    workerDone_ = false;
    worker_ = std::thread([this, source = utf8FromWide(windowText(item(IDC_SOURCE_BOX))),
                           output = utf8FromWide(windowText(item(IDC_OUTPUT_BOX)))] {
        batch_.runBatch(source, output);
        post([this] { finishRun(); }, true);
        workerDone_ = true;
    });
}

void ConverterDialog::finishRun() {
    worker_.join();
    KillTimer(window_, kRunTimer);
    running_ = false;
    if (closing_) {
        EndDialog(window_, IDCANCEL);
        return;
    }
    for (int id : kIdleOnly) EnableWindow(item(id), TRUE);
    if (focusParked_ && GetFocus() == item(IDC_RESULT_LIST)) SetFocus(item(IDOK));
    focusParked_ = false;
}

void ConverterDialog::close() {
    if (!running_) {
        EndDialog(window_, IDCANCEL);
        return;
    }
    // The window goes at once and the run starts no further file; the files
    // under way are given a moment to finish (see waitForWorker).
    closing_ = true;
    batch_.requestStop();
    KillTimer(window_, kRunTimer);
    EndDialog(window_, IDCANCEL);
}

bool ConverterDialog::waitForWorker(std::chrono::milliseconds limit) {
    if (!worker_.joinable()) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!workerDone_.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(5);
    }
    worker_.join();
    return true;
}

void ConverterDialog::chooseFiles() {
    if (running_) return;
    const ChosenFiles chosen = win32::chooseFiles(window_);
    if (chosen.tooMany) showMessage(wideFromUtf8(texts::tooManyFiles));
    if (!chosen.paths.empty()) select(chosen.paths);
}

void ConverterDialog::chooseOutputFolder() {
    // The folder of a running batch stays what the box shows.
    if (running_) return;
    // A cancelled chooser gives no folder and so empties the box.
    SetWindowTextW(item(IDC_OUTPUT_BOX), win32::chooseFolder(window_).c_str());
}

void ConverterDialog::select(const std::vector<std::wstring>& paths) {
    const FileSelection selection = selectionFromPaths(filesForPaths(paths));
    if (selection.paths.empty()) return;
    ShowWindow(item(IDC_PROGRESS_TEXT), SW_HIDE);
    ShowWindow(item(IDC_PROGRESS_BAR), SW_HIDE);
    // Up to a hundred rows at once: drawn once, when all are in.
    HWND list = item(IDC_RESULT_LIST);
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    batch_.selectFiles(selection.pathResult, selection.paths);
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    fitColumns();
    InvalidateRect(list, nullptr, TRUE);
}

void ConverterDialog::showAbout() {
    DialogBoxParamW(instance_, MAKEINTRESOURCEW(IDD_ABOUTBOX), window_, aboutProcedure, 0);
}

void ConverterDialog::fitColumns() {
    HWND list = item(IDC_RESULT_LIST);
    RECT client{};
    GetClientRect(list, &client);
    // Rows beyond the list's height bring a vertical scroll bar, which the
    // list may add only later: leave room for it now, so that no horizontal
    // one follows. The bar is as wide as the list's scaling makes it (twice
    // the 100% width at 200%), not as the system's metric for 100% says.
    const auto rows = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    const bool hasScrollBar = GetWindowLongPtrW(list, GWL_STYLE) & WS_VSCROLL;
    int width = client.right;
    if (!hasScrollBar && rows > SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0))
        width -= GetSystemMetricsForDpi(SM_CXVSCROLL, GetDpiForWindow(list));
    if (SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0) + SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0) == width) return;
    const int name = MulDiv(width, kNameColumnShare, kNameColumnShare + kStatusColumnShare);
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, name);
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 1, width - name);
}

HBITMAP ConverterDialog::scaledBackground() {
    RECT client{};
    GetClientRect(window_, &client);
    BITMAP picture{};
    if (!background_ || !GetObjectW(background_, sizeof(picture), &picture)) return nullptr;
    if (scaledBackground_ && scaledSize_.cx == client.right && scaledSize_.cy == client.bottom) return scaledBackground_;
    if (scaledBackground_) DeleteObject(scaledBackground_);
    // Stretched over the whole window, smoothly at any scaling.
    HDC screen = GetDC(window_);
    scaledBackground_ = CreateCompatibleBitmap(screen, client.right, client.bottom);
    scaledSize_ = {client.right, client.bottom};
    HDC target = CreateCompatibleDC(screen);
    HDC source = CreateCompatibleDC(screen);
    HGDIOBJ previousTarget = SelectObject(target, scaledBackground_);
    HGDIOBJ previousSource = SelectObject(source, background_);
    SetStretchBltMode(target, HALFTONE);
    SetBrushOrgEx(target, 0, 0, nullptr);
    StretchBlt(target, 0, 0, client.right, client.bottom, source, 0, 0, picture.bmWidth, picture.bmHeight, SRCCOPY);
    SelectObject(source, previousSource);
    SelectObject(target, previousTarget);
    DeleteDC(source);
    DeleteDC(target);
    ReleaseDC(window_, screen);
    return scaledBackground_;
}

void ConverterDialog::clearRows() {
    SendMessageW(item(IDC_RESULT_LIST), LVM_DELETEALLITEMS, 0, 0);
    toolTips_.clear();
    fitColumns();
}

void ConverterDialog::addRowAtTop(const std::wstring& name, const std::wstring& status) {
    HWND list = item(IDC_RESULT_LIST);
    LVITEMW row{};
    row.mask = LVIF_TEXT;
    row.iItem = 0;
    row.pszText = const_cast<wchar_t*>(name.c_str());
    const auto index = SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&row));
    row.iSubItem = 1;
    row.pszText = const_cast<wchar_t*>(status.c_str());
    SendMessageW(list, LVM_SETITEMTEXTW, index, reinterpret_cast<LPARAM>(&row));
    fitColumns();  // the rows may have brought a scroll bar, which narrows the list
}

void ConverterDialog::describeTopRow(const std::wstring& toolTip) {
    // The row keeps the number of its tip, which stays where it is however
    // many rows come in above.
    LVITEMW row{};
    row.mask = LVIF_PARAM;
    row.iItem = 0;
    row.lParam = static_cast<LPARAM>(toolTips_.size());
    if (SendMessageW(item(IDC_RESULT_LIST), LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&row)))
        toolTips_.push_back(toolTip);
}

void ConverterDialog::showMessage(const std::wstring& text) {
    MessageBoxW(window_, text.c_str(), wideFromUtf8(texts::messageCaption).c_str(), MB_OK);
}

void ConverterDialog::setSourceText(const std::wstring& text) {
    // A long path shows its beginning, as the box does not scroll.
    SetWindowTextW(item(IDC_SOURCE_BOX), text.c_str());
    SendMessageW(item(IDC_SOURCE_BOX), EM_SETSEL, 0, 0);
}

void ConverterDialog::showProgress(std::size_t finished, std::size_t total, const std::wstring& next) {
    const std::wstring counts = L"(" + std::to_wstring(finished) + L"/" + std::to_wstring(total) + L")";
    const std::wstring text = next.empty() ? L"转换完成 " + counts : L"正在转换：" + next + L" " + counts;
    HWND label = item(IDC_PROGRESS_TEXT);
    SetWindowTextW(label, text.c_str());
    InvalidateRect(label, nullptr, FALSE);
    HWND bar = item(IDC_PROGRESS_BAR);
    SendMessageW(bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(total));
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(finished), 0);
    ShowWindow(label, SW_SHOWNA);
    ShowWindow(bar, SW_SHOWNA);
}

void ConverterDialog::post(std::function<void()> call, bool always) {
    if (GetCurrentThreadId() == windowThread_) {
        if (!closing_ || always) call();
        return;
    }
    std::lock_guard lock(postedMutex_);
    posted_.push_back({std::move(call), always});
}

}  // namespace sorvane::win32
