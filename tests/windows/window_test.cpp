// The window's own handlers, driven from inside the dialog's modal loop:
// files dropped as an HDROP built in memory, the rows' tool tips, the Open
// chooser's filters and its names, and a chooser kept on the owner's monitor.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "batch/conversion_batch.h"
#include "engine/io/file_io.h"
#include "frontend/win32/choosers.h"
#include "frontend/win32/converter_dialog.h"
#include "frontend/win32/resource_ids.h"
#include "frontend/win32/wide_text.h"
#include "tests/engine/test_files.h"

namespace sorvane::win32 {
namespace {

namespace fs = std::filesystem;

// Wine makes windows only on a display (scripts/test-windows.sh starts one).
bool hasDisplay() { return GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0; }
#define SKIP_WITHOUT_DISPLAY() \
    if (!hasDisplay()) GTEST_SKIP() << "no display for wine's windows"

// The steps of a test, run on the window's thread once the dialog is up and
// has taken the files given to it; the dialog is closed after them.
std::function<void(HWND)> pendingSteps;

BOOL CALLBACK findDialog(HWND window, LPARAM found) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (std::wstring(name) != L"#32770") return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

void CALLBACK onStepsTimer(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    HWND dialog = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), findDialog, reinterpret_cast<LPARAM>(&dialog));
    if (!dialog) {
        ADD_FAILURE() << "no dialog on the window's thread";
        return;
    }
    std::exchange(pendingSteps, {})(dialog);
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
}

void withDialog(std::vector<std::wstring> given, std::function<void(HWND)> steps) {
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    pendingSteps = std::move(steps);
    SetTimer(nullptr, 0, 20, onStepsTimer);
    ConverterDialog dialog(GetModuleHandleW(nullptr), std::move(given));
    dialog.run();
    EXPECT_FALSE(pendingSteps) << "the steps never ran";
}

// An HDROP as the shell makes one: a DROPFILES header, then each name in
// UTF-16 ended by a null character, then one more.
HDROP dropOf(const std::vector<std::wstring>& names) {
    std::size_t characters = 1;
    for (const std::wstring& name : names) characters += name.size() + 1;
    HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + characters * sizeof(wchar_t));
    auto* header = static_cast<DROPFILES*>(GlobalLock(memory));
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    auto* text = reinterpret_cast<wchar_t*>(header + 1);
    for (const std::wstring& name : names) text = std::copy(name.begin(), name.end(), text) + 1;
    GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

struct Row {
    std::wstring name, status, toolTip;
    bool operator==(const Row&) const = default;
};
void PrintTo(const Row& row, std::ostream* out) {
    *out << utf8FromWide(row.name) << " | " << utf8FromWide(row.status) << " | " << utf8FromWide(row.toolTip);
}

std::wstring cellText(HWND list, int row, int column) {
    std::wstring text(32768, L'\0');
    LVITEMW cell{};
    cell.iSubItem = column;
    cell.pszText = text.data();
    cell.cchTextMax = static_cast<int>(text.size());
    text.resize(static_cast<std::size_t>(SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&cell))));
    return text;
}

// The tip as the list view asks the dialog for it.
std::wstring infoTip(HWND dialog, int row) {
    HWND list = GetDlgItem(dialog, IDC_RESULT_LIST);
    std::wstring text(INFOTIPSIZE, L'\0');
    NMLVGETINFOTIPW request{};
    request.hdr = {list, static_cast<UINT_PTR>(IDC_RESULT_LIST), LVN_GETINFOTIPW};
    request.pszText = text.data();
    request.cchTextMax = static_cast<int>(text.size());
    request.iItem = row;
    SendMessageW(dialog, WM_NOTIFY, IDC_RESULT_LIST, reinterpret_cast<LPARAM>(&request));
    text.resize(wcslen(text.c_str()));
    return text;
}

std::vector<Row> rowsOf(HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_RESULT_LIST);
    std::vector<Row> rows;
    const auto count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) rows.push_back({cellText(list, i, 0), cellText(list, i, 1), infoTip(dialog, i)});
    return rows;
}

std::wstring wide(const fs::path& path) { return fs::path(path).make_preferred().native(); }

Row unconverted(const fs::path& path) {
    return {path.filename().native(), wideFromUtf8(texts::notConverted), L"源文件：" + wide(path)};
}

class Drops : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DISPLAY();
        a_ = songs_.write("a.mid", test::kTwoTracks);
        b_ = songs_.write("b.mid", test::kOneTrack);
        std::error_code error;
        fs::create_directory(songs_ / "folder", error);
        inFolder_ = songs_.write("folder/c.mid", test::kOneTrack);
        songs_.write("folder/notes.txt", test::ascii("not a song"));
    }

    // The rows after `names` were dropped on the window, top first.
    std::vector<Row> rowsAfterDropping(const std::vector<std::wstring>& names) {
        std::vector<Row> rows;
        withDialog({}, [&](HWND dialog) {
            SendMessageW(dialog, WM_DROPFILES, reinterpret_cast<WPARAM>(dropOf(names)), 0);
            rows = rowsOf(dialog);
            sourceBox_ = std::wstring(4096, L'\0');
            sourceBox_.resize(static_cast<std::size_t>(
                GetDlgItemTextW(dialog, IDC_SOURCE_BOX, sourceBox_.data(), static_cast<int>(sourceBox_.size()))));
        });
        return rows;
    }

    test::TempFolder songs_;
    fs::path a_, b_, inFolder_;
    std::wstring sourceBox_;
};

TEST_F(Drops, OneFileIsItsOwnRowAndFillsTheSourceBox) {
    EXPECT_EQ(rowsAfterDropping({wide(a_)}), std::vector<Row>{unconverted(a_)});
    EXPECT_EQ(sourceBox_, wide(a_));
}

TEST_F(Drops, SeveralFilesAndAFolderGiveARowForEachSong) {
    EXPECT_EQ(rowsAfterDropping({wide(a_), wide(b_), wide(songs_ / "folder")}),
              (std::vector<Row>{unconverted(inFolder_), unconverted(b_), unconverted(a_)}));
    EXPECT_EQ(sourceBox_, wide(songs_.path()));
}

// Names past MAX_PATH come through whole: the handler asks for each name's
// length rather than reading into a buffer of fixed size.
TEST_F(Drops, APathOf300CharactersComesThroughWhole) {
    // The handler is what is tried: the song need not be there to get its row.
    const std::wstring name = L"song00.mid";
    const std::size_t folder = 300 - wide(songs_.path()).size() - 2 - name.size();
    ASSERT_LE(folder, 255u);
    const fs::path song = songs_.path() / std::wstring(folder, L'd') / name;
    ASSERT_EQ(wide(song).size(), 300u);
    EXPECT_EQ(rowsAfterDropping({wide(song)}), std::vector<Row>{unconverted(song)});
    EXPECT_EQ(sourceBox_, wide(song));
}

// A drop that names nothing (an empty list, an empty name) leaves the
// selection as it was; an empty name among others is passed over.
TEST_F(Drops, EmptyNamesAreNoFiles) {
    std::vector<Row> rows;
    withDialog({wide(a_)}, [&](HWND dialog) {
        SendMessageW(dialog, WM_DROPFILES, reinterpret_cast<WPARAM>(dropOf({})), 0);
        SendMessageW(dialog, WM_DROPFILES, reinterpret_cast<WPARAM>(dropOf({L""})), 0);
        rows = rowsOf(dialog);
    });
    EXPECT_EQ(rows, std::vector<Row>{unconverted(a_)});
    // The shell ends the list with a second null, so an empty name ends it:
    // what follows one is not read.
    EXPECT_EQ(rowsAfterDropping({wide(b_), L"", wide(a_)}), std::vector<Row>{unconverted(b_)});
}

// The tip a row shows in the list: from where, to where, and why it failed.
TEST(RowToolTip, SaysTheWholePathsAndTheReason) {
    struct Case {
        RowDetails details;
        std::wstring tip;
    };
    const std::vector<Case> cases = {
        {{"C:/songs/a.mid", {}, {}}, L"源文件：C:\\songs\\a.mid"},
        {{"C:\\songs\\a.mid", "D:/out/a.mid", {}}, L"源文件：C:\\songs\\a.mid\r\n保存为：D:\\out\\a.mid"},
        {{"C:\\歌\\b.mid", "D:\\出\\b.mid", "不是标准MIDI文件"},
         L"源文件：C:\\歌\\b.mid\r\n保存为：D:\\出\\b.mid\r\n原因：不是标准MIDI文件"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8FromWide(toolTipFor(c.details)), utf8FromWide(c.tip));
}

// A tip longer than the room the list gives keeps its beginning, ended.
TEST(RowToolTip, ALongTipIsCutToTheRoomGiven) {
    SKIP_WITHOUT_DISPLAY();
    test::TempFolder songs;
    const fs::path song = songs.write("a.mid", test::kOneTrack);
    withDialog({wide(song)}, [&](HWND dialog) {
        std::wstring room(8, L'#');
        NMLVGETINFOTIPW request{};
        request.hdr = {GetDlgItem(dialog, IDC_RESULT_LIST), static_cast<UINT_PTR>(IDC_RESULT_LIST), LVN_GETINFOTIPW};
        request.pszText = room.data();
        request.cchTextMax = 5;
        SendMessageW(dialog, WM_NOTIFY, IDC_RESULT_LIST, reinterpret_cast<LPARAM>(&request));
        EXPECT_EQ(utf8FromWide(room), utf8FromWide(std::wstring(L"源文件：\0###", 8)));
    });
}

std::vector<std::pair<std::wstring, std::wstring>> filterPairs() {
    std::vector<std::wstring> parts;
    const std::wstring_view filter = openFilter();
    for (std::size_t at = 0; at < filter.size() && filter[at] != L'\0';) {
        const std::size_t end = filter.find(L'\0', at);
        parts.emplace_back(filter.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) pairs.emplace_back(parts[i], parts[i + 1]);
    EXPECT_EQ(parts.size() % 2, 0u);
    EXPECT_TRUE(filter.size() >= 2 && filter.substr(filter.size() - 2) == std::wstring_view(L"\0\0", 2));
    return pairs;
}

// Which names the system shows under a filter's patterns.
bool shows(const std::wstring& patterns, const wchar_t* name) {
    return PathMatchSpecW(name, patterns.c_str());
}

TEST(OpenFilter, PlainMidFirstThenEveryMidiKindThenEverything) {
    const auto pairs = filterPairs();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].first, L"Midi files(*.mid)");
    EXPECT_EQ(pairs[0].second, L"*.mid");
    for (const wchar_t* name : {L"a.mid", L"B.MID", L"c.midi", L"D.Kar", L"e.rmi", L"歌.MIDI"}) {
        EXPECT_TRUE(shows(pairs[1].second, name)) << utf8FromWide(name);
        EXPECT_TRUE(shows(pairs[2].second, name)) << utf8FromWide(name);
    }
    for (const wchar_t* name : {L"f.wav", L"g.mid.txt", L"midi"}) {
        EXPECT_FALSE(shows(pairs[1].second, name)) << utf8FromWide(name);
        EXPECT_TRUE(shows(pairs[2].second, name)) << utf8FromWide(name);
    }
}

TEST(OpenChooserNames, ABareNameLiesInTheFolderAFullPathStandsForItself) {
    struct Case {
        const wchar_t* folder;
        const wchar_t* name;
        const wchar_t* path;
    };
    for (const Case& c : std::vector<Case>{
             {L"C:\\songs", L"a.mid", L"C:\\songs\\a.mid"},
             {L"C:\\", L"a.mid", L"C:\\a.mid"},
             {L"C:\\songs", L"D:\\other\\b.mid", L"D:\\other\\b.mid"},
             {L"C:\\songs", L"Z:/tmp/c.mid", L"Z:/tmp/c.mid"},
             {L"C:\\songs", L"\\\\server\\share\\d.mid", L"\\\\server\\share\\d.mid"},
             {L"C:\\songs", L"sub\\e.mid", L"C:\\songs\\sub\\e.mid"},
         })
        EXPECT_EQ(utf8FromWide(pathInFolder(c.folder, c.name)), utf8FromWide(c.path));
}

// A window larger than the owner's monitor is shrunk to its work area and
// lies wholly on it, over the owner where there is room.
TEST(ChooserPlacement, StaysOnTheOwnersMonitor) {
    SKIP_WITHOUT_DISPLAY();
    HWND owner = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP | WS_VISIBLE, 50, 40, 300, 200, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_TRUE(owner);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor));
    const RECT work = monitor.rcWork;
    const int workWidth = work.right - work.left, workHeight = work.bottom - work.top;
    struct Case {
        int x, y, width, height;
    };
    for (const Case& c : std::vector<Case>{{0, 0, workWidth + 14, workHeight + 14},
                                           {-500, 300, 200, 100},
                                           {work.right - 10, work.bottom - 10, 400, 300}}) {
        HWND chooser = CreateWindowExW(0, L"STATIC", L"chooser", WS_POPUP, c.x, c.y, c.width, c.height, owner,
                                       nullptr, nullptr, nullptr);
        ASSERT_TRUE(chooser);
        fitOnOwnersMonitor(chooser, owner);
        RECT rect{};
        GetWindowRect(chooser, &rect);
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        EXPECT_GE(rect.left, work.left);
        EXPECT_GE(rect.top, work.top);
        EXPECT_LE(rect.right, work.right);
        EXPECT_LE(rect.bottom, work.bottom);
        EXPECT_EQ(rect.right - rect.left, std::min(c.width, workWidth));
        EXPECT_EQ(rect.bottom - rect.top, std::min(c.height, workHeight));
        DestroyWindow(chooser);
    }
    DestroyWindow(owner);
}

}  // namespace
}  // namespace sorvane::win32
