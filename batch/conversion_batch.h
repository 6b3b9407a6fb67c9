#pragma once

#include <cstddef>
#include <filesystem>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversion_result.h"

namespace sorvane {

// The texts that users see, in one place.
namespace texts {
inline constexpr std::string_view notConverted = "未转";
inline constexpr std::string_view tooManyFiles = "一次最多转换100个mid文件!";
inline constexpr std::string_view chooseSource = "请选择要转换的文件";
inline constexpr std::string_view chooseOutput = "请选择转换文件的保存路径";
inline constexpr std::string_view runFinished = "mid文件转换结束，请从列表中查看转换结果!";
// The closing message when what the run wrote could not be flushed to the
// device; the system's reason follows.
inline constexpr std::string_view runNotFlushed = "mid文件转换结束，但文件未能全部写入设备：";
inline constexpr std::string_view messageCaption = "提示";
}  // namespace texts

// The one table of what users are told of a conversion's result: the status
// of its row (in the window and in the command line's listing), and, for the
// command line, why it failed when the system gave no reason of its own.
struct ResultTexts {
    std::string_view status;
    std::string_view reason;        // for the command line, in English
    std::string_view windowReason;  // for a row's tool tip, in the window's language
};
ResultTexts resultTexts(ConversionResult result) noexcept;
std::string_view statusText(ConversionResult result);
// What a note on a song says to the user of the window.
std::string_view noteText(SongNote note);

// The language a system's reason is worded in: the user's (for people), or
// English (for scripts, which must not depend on the locale).
enum class Wording { English, UserLanguage };

// Why a conversion failed: the system's reason, else `fallback`, and the
// engine's diagnostic after it (alone when there is neither); empty for a success.
std::string failureReason(const ConversionOutcome& outcome, std::string_view fallback = {},
                          Wording wording = Wording::UserLanguage);

// Paths in this front end are UTF-8 strings.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string utf8FromPath(const std::filesystem::path& path);

// The folder a selection of several files is shown as: the folder of the
// first, shortened until it holds every other one. The paths are absolute.
std::filesystem::path commonFolderOf(const std::vector<std::filesystem::path>& files);

// Where a row's file comes from and goes, why it failed (empty when it did
// not, or when the system gave no reason) and the notes on its song; empty
// paths are not known yet.
struct RowDetails {
    std::string source;
    std::string destination;
    std::string reason;
    std::vector<SongNote> notes;
};
// The details of a finished conversion.
RowDetails rowDetailsFor(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const ConversionOutcome& outcome);
// A row's tool tip, one line for each detail it has, in UTF-8: what both windows show.
std::string toolTipText(const RowDetails& details);

// What the batch shows; the dialog and the tests each provide one. A run calls
// these on the thread that called runBatch.
class ConversionView {
public:
    virtual ~ConversionView() = default;
    virtual void clearRows() = 0;
    virtual void addRowAtTop(const std::string& name, const std::string& status) = 0;
    virtual void showMessage(const std::string& text) = 0;
    virtual void setSourceText(const std::string& text) = 0;
    // How far a run is: `finished` of `total` rows are in, `next` is the file
    // whose row comes next (empty at the end).
    virtual void showProgress(std::size_t finished, std::size_t total, const std::string& next) {
        (void)finished, (void)total, (void)next;
    }
    // Follows every addRowAtTop: the details of the row just added.
    virtual void describeTopRow(const RowDetails& details) { (void)details; }
};

// The user's selection and the runs over it.
class ConversionBatch {
public:
    static constexpr std::size_t kMaxFiles = 100;

    explicit ConversionBatch(ConversionView& view, unsigned threads = 0) : view_(view), threads_(threads) {}

    // The file chooser's result: its path result (the folder of several files,
    // or the one file's path) and the chosen full paths in its order. The
    // files may lie in several folders; each is converted from its own.
    void selectFiles(const std::string& pathResult, const std::vector<std::string>& chosenPaths);
    // Converts the selection from the source box's text into the output folder's.
    void runBatch(const std::string& sourceText, const std::string& outputText);
    // Asks a run under way (on another thread) to start no further file, and
    // every later run too; a stopped run ends without its closing message.
    // Safe from any thread.
    void requestStop() noexcept { stop_.store(true); }

    // The part after the last path separator.
    static std::string fileNameFromPath(const std::string& path);

    const std::vector<std::string>& selectedNames() const noexcept { return selectedNames_; }
    const std::string& sourceLocation() const noexcept { return sourceLocation_; }

private:
    ConversionView& view_;
    unsigned threads_;
    std::atomic<bool> stop_{false};
    std::vector<std::string> selectedNames_;
    std::vector<std::string> selectedPaths_;
    std::string sourceLocation_;
};

}  // namespace sorvane
