/*
 * Keeps the files chosen for conversion, turns them into jobs, and words each outcome for the
 * view. selectFiles fills two parallel vectors, names and full paths; runBatch reads both by
 * index, hands the jobs to convertAll and adds a row for each outcome reported back. An outcome's
 * status comes from resultTexts, while its reason goes through failureReason into RowDetails,
 * which toolTipText joins into lines. A run leaves the selection in place, so it can be run again.
 * Nothing here locks the vectors, so the selection must not change during a run.
 */
#include "batch/conversion_batch.h"

#include <algorithm>

#include "batch/convert_all.h"
#include "batch/system_reason.h"
#include "engine/io/file_io.h"

namespace sorvane {
namespace fs = std::filesystem;

// For /m/a/x.mid and /m/b/y.mid the folder starts as /m/a, does not hold /m/b, and is cut to /m.
fs::path commonFolderOf(const std::vector<fs::path>& files) {
    if (files.empty()) return {};
    fs::path folder = files.front().parent_path();
    for (const fs::path& file : files) {
        const fs::path parent = file.parent_path();
        const auto holds = [&] {
            // Compares whole path components, so /m/ab does not count as lying inside /m/a, as a
            // comparison of text would have it.
            return std::mismatch(folder.begin(), folder.end(), parent.begin(), parent.end()).first == folder.end();
        };
        while (!holds() && folder.has_relative_path()) folder = folder.parent_path();
    }
    return folder;
}

ResultTexts resultTexts(ConversionResult result) noexcept {
    switch (result) {
    case ConversionResult::Converted: return {"转换成功", "", ""};
    case ConversionResult::DestinationExists: return {"该文件已存在于目标路径", "", "目标路径已有同名文件"};
    case ConversionResult::SourceOpenFailed: return {"打开文件失败", "cannot be opened", "无法打开该文件"};
    case ConversionResult::UnsupportedHeader:
        return {"该文件不是mid文件", "unsupported header (format 2, or a header chunk shorter than 6 bytes)",
                "不支持的文件头（格式2，或文件头块短于6字节）"};
    case ConversionResult::BadTrack:
        return {"该文件不是mid文件", "a track chunk is missing or is no chunk at all", "缺少音轨块，或音轨处不是一个块"};
    case ConversionResult::NotMidi: return {"该文件不是mid文件", "not a Standard MIDI File", "不是标准MIDI文件"};
    case ConversionResult::Copied: return {"转换成功", "", ""};
    case ConversionResult::WriteFailed: break;
    }
    // Reached by WriteFailed, and by a value outside the enumerators, so that every path returns a
    // text.
    return {"写入文件失败", "the output cannot be written", "无法写入输出文件"};
}

std::string_view statusText(ConversionResult result) { return resultTexts(result).status; }

std::string failureReason(const ConversionOutcome& outcome, std::string_view fallback, Wording wording) {
    if (succeeded(outcome.result)) return {};
    std::string text = !outcome.reason                ? std::string(fallback)
                       : wording == Wording::English ? reasonInEnglish(outcome.reason)
                                                     : reasonInUserLanguage(outcome.reason);
    // A reason "R" with diagnostic "D" gives "R (D)"; with no reason or fallback, "D" stands alone
    // without brackets.
    if (!outcome.diagnostic.empty()) text += text.empty() ? outcome.diagnostic : " (" + outcome.diagnostic + ")";
    return text;
}

std::string_view noteText(SongNote note) {
    switch (note) {
    case SongNote::Ports: return "歌曲使用了多个MIDI端口（FF 21），合并为一轨后都在同一端口播放，不同端口的通道会相互冲突";
    case SongNote::ChannelPrefix: return "某一轨的通道前缀（FF 20）合并后会作用于另一轨的元事件或系统专用消息";
    case SongNote::SequenceNumber: return "序列号（FF 00）合并后不在轨道开头";
    case SongNote::TrackNames: return "多个轨道名（FF 03）合并后都归于同一轨，第一个被当作歌曲名";
    case SongNote::RepeatedMeta: return "多个轨道在同一时刻有相同的速度、拍号或调号，合并后会重复出现";
    }
    return "";
}

fs::path pathFromUtf8(std::string_view utf8) {
    // The char8_t string makes the path read the bytes as UTF-8; a plain char string would be read
    // in the system's narrow encoding on Windows.
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8FromPath(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

RowDetails rowDetailsFor(const fs::path& source, const fs::path& destination, const ConversionOutcome& outcome) {
    return {utf8FromPath(source), utf8FromPath(destination), failureReason(outcome, resultTexts(outcome.result).windowReason), outcome.notes};
}

std::string toolTipText(const RowDetails& details) {
    std::string text;
    // The line break goes before a line, not after it, so skipped empty values leave no blank
    // lines and the text has no trailing break.
    const auto line = [&](std::string_view label, std::string_view value) {
        if (value.empty()) return;
        if (!text.empty()) text += '\n';
        text.append(label).append(value);
    };
    line("源文件：", details.source);
    line("保存为：", details.destination);
    line("原因：", details.reason);
    for (const SongNote note : details.notes) line("注意：", noteText(note));
    return text;
}

std::string ConversionBatch::fileNameFromPath(const std::string& path) {
#ifdef _WIN32
    const auto slash = path.find_last_of("\\/");
#else
    const auto slash = path.find_last_of('/');
#endif
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void ConversionBatch::selectFiles(const std::string& pathResult, const std::vector<std::string>& chosenPaths) {
    // An empty choice leaves the earlier selection and its rows as they were.
    if (chosenPaths.empty()) return;
    view_.clearRows();
    selectedNames_.clear();
    selectedPaths_.clear();
    sourceLocation_ = pathResult;
    for (const std::string& path : chosenPaths) {
        // Tested before adding: of 101 paths the first 100 stay selected, one message is shown and
        // the rest are dropped.
        if (selectedNames_.size() == kMaxFiles) {
            view_.showMessage(std::string(texts::tooManyFiles));
            break;
        }
        selectedNames_.push_back(fileNameFromPath(path));
        selectedPaths_.push_back(path);
        view_.addRowAtTop(selectedNames_.back(), std::string(texts::notConverted));
        view_.describeTopRow({path, {}, {}, {}});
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
        // Only the name is carried over, so namesakes from different folders share one
        // destination; convertAll runs those one after the other, in order.
        jobs.push_back({source, outputFolder / pathFromUtf8(selectedNames_[i])});
    }

    const std::size_t total = jobs.size();
    // front() on an empty selection would be undefined, hence the test of total.
    view_.showProgress(0, total, total ? selectedNames_.front() : std::string());
    // Outcomes arrive on this thread in job order, whichever worker converted them, so the view
    // needs no lock. With three jobs, i = 1 shows 2 of 3 and names the third file.
    convertAll(
        jobs, threads_,
        [&](std::size_t i, const ConversionOutcome& outcome) {
            view_.addRowAtTop(selectedNames_[i], std::string(statusText(outcome.result)));
            view_.describeTopRow(rowDetailsFor(jobs[i].source, jobs[i].destination, outcome));
            view_.showProgress(i + 1, total, i + 1 < total ? selectedNames_[i + 1] : std::string());
        },
        &stop_);
    // Leaves before the flush as well as the closing message. The flag is not cleared here, so
    // later runs end at this point too.
    if (stop_.load()) return;
    // "Finished" means on the device: a stick pulled out right after it keeps every song.
    if (const std::error_code failed = flushPublishedOutputs())
        view_.showMessage(std::string(texts::runNotFlushed) + reasonInUserLanguage(failed));
    else
        view_.showMessage(std::string(texts::runFinished));
}

}  // namespace sorvane
