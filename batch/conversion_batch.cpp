#include "batch/conversion_batch.h"

#include <array>

#include "batch/convert_all.h"
#include "engine/file_io.h"

namespace sorvane {
namespace fs = std::filesystem;

std::string_view statusText(ConversionResult result) {
    static constexpr std::array<std::string_view, 8> kTexts = {
        "转换成功",                // 0 converted
        "该文件已存在于目标路径",  // 1 destination exists
        "打开文件失败",            // 2 source cannot be opened
        "该文件不是mid文件",       // 3 unsupported header
        "该文件不是mid文件",       // 4 bad track
        "该文件不是mid文件",       // 5 not a MIDI file
        "转换成功",                // 6 copied
        "写入文件失败",            // 7 write failed
    };
    const auto index = static_cast<std::size_t>(toInt(result));
    return index < kTexts.size() ? kTexts[index] : kTexts[7];
}

std::string_view texts::reasonFor(ConversionResult result) {
    static constexpr std::array<std::string_view, 8> kReasons = {
        "",                                                    // 0 converted
        "目标路径已有同名文件",                                // 1 destination exists
        "无法打开该文件",                                      // 2 source cannot be opened
        "不支持的文件头（格式2，或文件头块短于6字节）",        // 3 unsupported header
        "缺少音轨块，或音轨处不是一个块",                      // 4 bad track
        "不是标准MIDI文件",                                    // 5 not a MIDI file
        "",                                                    // 6 copied
        "无法写入输出文件",                                    // 7 write failed
    };
    const auto index = static_cast<std::size_t>(toInt(result));
    return index < kReasons.size() ? kReasons[index] : kReasons[7];
}

fs::path pathFromUtf8(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8FromPath(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

namespace {

// Why a file failed, in the system's words, or in the window's own where the
// system gave none (a file that is no song); nothing for a success.
std::string reasonFor(const ConversionOutcome& outcome) {
    if (succeeded(outcome.result)) return {};
    std::string reason = outcome.reason ? outcome.reason.message() : std::string(texts::reasonFor(outcome.result));
    if (!outcome.diagnostic.empty()) reason += (reason.empty() ? "" : "; ") + outcome.diagnostic;
    return reason;
}

}  // namespace

std::string ConversionBatch::fileNameFromPath(const std::string& path) {
#ifdef _WIN32
    const auto slash = path.find_last_of("\\/");
#else
    const auto slash = path.find_last_of('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void ConversionBatch::selectFiles(const std::string& pathResult, const std::vector<std::string>& chosenPaths) {
    if (chosenPaths.empty()) return;
    view_.clearRows();
    selectedNames_.clear();
    selectedPaths_.clear();
    sourceLocation_ = pathResult;
    for (const std::string& path : chosenPaths) {
        if (selectedNames_.size() == kMaxFiles) {
            view_.showMessage(std::string(texts::tooManyFiles));
            break;
        }
        selectedNames_.push_back(fileNameFromPath(path));
        selectedPaths_.push_back(path);
        view_.addRowAtTop(selectedNames_.back(), std::string(texts::notConverted));
        view_.describeTopRow({path, {}, {}});
    }
    view_.setSourceText(sourceLocation_);
}

void ConversionBatch::runBatch(const std::string& sourceText, const std::string& outputText) {
    if (sourceText.empty()) {
        view_.showMessage(std::string(texts::chooseSource));
        return;
    }
    if (outputText.empty()) {
        view_.showMessage(std::string(texts::chooseOutput));
        return;
    }
    view_.clearRows();

    const fs::path outputFolder = pathFromUtf8(outputText);
    std::vector<ConversionJob> jobs;
    jobs.reserve(selectedNames_.size());
    for (std::size_t i = 0; i < selectedNames_.size(); ++i) {
        // One file is converted from the source box's text; several each from
        // the path it was chosen by, so they need not share a folder.
        const fs::path source = pathFromUtf8(selectedNames_.size() == 1 ? sourceText : selectedPaths_[i]);
        jobs.push_back({source, outputFolder / pathFromUtf8(selectedNames_[i])});
    }

    const std::size_t total = jobs.size();
    view_.showProgress(0, total, total ? selectedNames_.front() : std::string());
    convertAll(
        jobs, threads_,
        [&](std::size_t i, const ConversionOutcome& outcome) {
            view_.addRowAtTop(selectedNames_[i], std::string(statusText(outcome.result)));
            view_.describeTopRow({utf8FromPath(jobs[i].source), utf8FromPath(jobs[i].destination),
                                  reasonFor(outcome)});
            view_.showProgress(i + 1, total, i + 1 < total ? selectedNames_[i + 1] : std::string());
        },
        &stop_);
    if (stop_.load()) return;
    // "Finished" means on the device: a stick pulled out right after it keeps every song.
    if (const std::error_code failed = flushPublishedOutputs())
        view_.showMessage(std::string(texts::runNotFlushed) + failed.message());
    else
        view_.showMessage(std::string(texts::runFinished));
}

}  // namespace sorvane
