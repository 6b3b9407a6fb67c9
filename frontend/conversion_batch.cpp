/*
 * Turns the chosen files into conversion jobs, runs them on one or more threads and reports the
 * results to the view in list order. selectFiles stores the names and their location, and runBatch
 * later joins these with the output folder, so a selection has to come first. In convertAll,
 * workers claim jobs by index and store outcomes under one mutex, while the calling thread waits
 * for each outcome in turn and passes it on.
 */
#include "frontend/conversion_batch.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/convert_file.h"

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
    // A negative code wraps to a huge index here, so it also ends at the write-failed text below.
    const auto index = static_cast<std::size_t>(toInt(result));
    return index < kTexts.size() ? kTexts[index] : kTexts[7];
}

// Going through u8string makes the bytes count as UTF-8 whatever the platform's narrow encoding
// is.
fs::path pathFromUtf8(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8FromPath(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void convertAll(const std::vector<ConversionJob>& jobs, unsigned threads,
                const std::function<void(std::size_t, const JobOutcome&)>& onDone) {
    const std::size_t count = jobs.size();
    if (count == 0) return;
    // hardware_concurrency may return 0 when the core count is unknown.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // The threads go to files side by side first; what is left over goes to
    // sharing each large file.
    const unsigned perFile = threads / static_cast<unsigned>(std::min<std::size_t>(threads, count));
    // Reduced only after perFile is taken from the full number: 8 threads and 3 files give 3
    // workers with 2 threads per file, 8 threads and 1 file give 1 worker with 8.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));

    auto convertOne = [&](std::size_t i) {
        JobOutcome outcome;
        outcome.result = convertFile(jobs[i].destination, jobs[i].source, &outcome.diagnostic, perFile);
        return outcome;
    };
    if (threads == 1) {
        for (std::size_t i = 0; i < count; ++i) onDone(i, convertOne(i));
        return;
    }

    // Which earlier jobs each job must wait for.
    std::vector<std::array<std::size_t, 2>> waitFor(count, {count, count});
    // Keys are normalized as text, so "out/./a.mid" and "out/a.mid" meet. Only the latest writer
    // is kept; earlier ones are covered because that writer waits for its own predecessor.
    std::map<fs::path, std::size_t> lastWriter;
    for (std::size_t i = 0; i < count; ++i) {
        const auto destination = jobs[i].destination.lexically_normal();
        if (auto it = lastWriter.find(destination); it != lastWriter.end()) waitFor[i][0] = it->second;
        if (auto it = lastWriter.find(jobs[i].source.lexically_normal()); it != lastWriter.end())
            waitFor[i][1] = it->second;
        // Entered after both lookups, so a job whose source is its own destination never waits for
        // itself.
        lastWriter[destination] = i;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<JobOutcome>> outcomes(count);
    std::size_t nextJob = 0;
    // The value count stands for no job to wait for. Call this with the mutex held, since it reads
    // outcomes.
    auto finished = [&](std::size_t j) { return j == count || outcomes[j].has_value(); };
    auto work = [&] {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(mutex);
                if (nextJob == count) return;
                i = nextJob++;
                // This cannot deadlock: a job waits only for lower indexes, and those were claimed
                // before it.
                changed.wait(lock, [&] { return finished(waitFor[i][0]) && finished(waitFor[i][1]); });
            }
            JobOutcome outcome = convertOne(i);
            {
                std::lock_guard lock(mutex);
                outcomes[i] = std::move(outcome);
            }
            // Workers and the calling thread wait here for different conditions, so waking just
            // one could pick the wrong waiter.
            changed.notify_all();
        }
    };
    // Declared after the mutex, condition and outcomes, so the joining destructors run while these
    // still exist.
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);

    for (std::size_t i = 0; i < count; ++i) {
        JobOutcome outcome;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return outcomes[i].has_value(); });
            // Moving the value out leaves the optional engaged, so finished() stays true for later
            // jobs.
            outcome = std::move(*outcomes[i]);
        }
        // Runs on the calling thread without the lock; if job 2 ends before job 0, it is reported
        // after 0 and 1.
        onDone(i, outcome);
    }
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
    if (chosenPaths.empty()) return;
    view_.clearRows();
    selectedNames_.clear();
    sourceLocation_ = pathResult;
    for (const std::string& path : chosenPaths) {
        // Tested before adding, so exactly kMaxFiles names pass without a message.
        if (selectedNames_.size() == kMaxFiles) {
            view_.showMessage(std::string(texts::tooManyFiles));
            break;
        }
        selectedNames_.push_back(fileNameFromPath(path));
        view_.addRowAtTop(selectedNames_.back(), std::string(texts::notConverted));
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
    // A single file is read from sourceText as passed in; several are rebuilt from the stored
    // folder and their names.
    for (const std::string& name : selectedNames_) {
        const fs::path source =
            selectedNames_.size() == 1 ? pathFromUtf8(sourceText) : pathFromUtf8(sourceLocation_) / pathFromUtf8(name);
        jobs.push_back({source, outputFolder / pathFromUtf8(name)});
    }

    const std::size_t total = jobs.size();
    view_.showProgress(0, total, total ? selectedNames_.front() : std::string());
    convertAll(jobs, threads_, [&](std::size_t i, const JobOutcome& outcome) {
        view_.addRowAtTop(selectedNames_[i], std::string(statusText(outcome.result)));
        view_.showProgress(i + 1, total, i + 1 < total ? selectedNames_[i + 1] : std::string());
    });
    view_.showMessage(std::string(texts::runFinished));
}

}  // namespace sorvane
