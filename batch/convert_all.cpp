#include "batch/convert_all.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "batch/processors.h"
#include "batch/storage_reads.h"
#include "engine/convert_file.h"
#include "engine/io/file_io.h"
#include "engine/merge/track_merger.h"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

using OnDone = std::function<void(std::size_t, const ConversionOutcome&)>;
using OnNote = std::function<void(const std::string&)>;

void tell(const OnNote& onNote, const std::string& note) {
    if (onNote) onNote(note);
}

// A conversion that an interruption stopped: not a failure, and not reported.
bool cancelled(const ConversionOutcome& outcome) {
    return outcome.result == ConversionResult::WriteFailed && outcome.reason == std::errc::operation_canceled;
}

// A write that may have found the device full. Beside other writes it may
// fit alone. fusefat answers EPERM when the device is full (the engine says
// "no space" only when the room left shows it, and other writes beside may
// have given theirs back by then); a name the file system refuses gives
// EPERM as well, and its second try costs no more than a create.
bool outOfSpace(const ConversionOutcome& outcome) {
    if (outcome.result != ConversionResult::WriteFailed) return false;
#ifdef EDQUOT
    if (outcome.reason == std::error_code(EDQUOT, std::generic_category())) return true;
#endif
    return outcome.reason == std::errc::no_space_on_device || outcome.reason == std::errc::operation_not_permitted;
}

bool isSeparator(fs::path::value_type c) { return c == '/' || c == fs::path::preferred_separator; }

// A path's text, the same for two spellings of one path ("a/./b", "a//b").
// Most paths are spelled plainly already, and normalising takes much longer
// than looking: for 20,000 songs, a tenth of a second before the first starts.
fs::path::string_type normalText(const fs::path& path) {
    const fs::path::string_type& text = path.native();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && !isSeparator(text[i - 1])) continue;
        // A component begins at i: empty (a doubled separator), "." or "..".
        std::size_t dots = 0;
        while (i + dots < n && dots < 3 && text[i + dots] == '.') ++dots;
        const bool ends = i + dots == n || isSeparator(text[i + dots]);
        if ((i > 0 && dots == 0 && ends) || ((dots == 1 || dots == 2) && ends)) return path.lexically_normal().native();
    }
    return text;
}

// The key of an output path among the outputs of a run: its text, spelled
// plainly, with ASCII letters in one case (FAT and exFAT, where sticks and
// phones keep their songs, take "A.mid" and "a.mid" for one name), hashed to
// 64 bits. Two paths that share a key wait for each other, which costs
// nothing when a key is shared by chance.
// With `foldCase` false, the same hash with letter case kept.
std::uint64_t outputKey(const fs::path& path, bool foldCase = true) {
    using Unit = std::make_unsigned_t<fs::path::value_type>;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (fs::path::value_type c : normalText(path)) {
        if (foldCase && c >= 'A' && c <= 'Z') c = static_cast<fs::path::value_type>(c - 'A' + 'a');
        hash = (hash ^ static_cast<Unit>(c)) * 1099511628211ull;
    }
    return hash;
}

template <typename Text>
void putNumber(Text& out, std::size_t n) {
    for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>(0x80 | (n & 0x7F)));
    out.push_back(static_cast<char>(n));
}
template <typename Text>
std::size_t takeNumber(const Text& in, std::size_t& at) {
    std::size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        n |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (byte < 0x80) return n;
    }
}

// The outputs this run has made, by key, each with the source that made it:
// what a later namesake is told. This is all a run keeps of a finished file,
// about a dozen bytes: a slot of 8 bytes in a hash table (40 bits of the key
// and the record's number), and the source's name written as what it adds to
// the name before it (the names of one folder follow each other), with a name
// written whole every kRestart names. Past kMostRecords outputs no more are
// remembered, and a later namesake is told only that its output exists.
class MadeOutputs {
public:
    void add(std::uint64_t key, const std::string& shown) {
        if (records_ >= kMostRecords) return;
        if ((used_ + 1) * 8 > slots_.size() * 7) grow();
        const std::uint64_t mark = markOf(key);
        std::size_t at = placeOf(mark, slots_.size());
        for (; slots_[at] != 0; at = (at + 1) & (slots_.size() - 1))
            if (slots_[at] >> kRecordBits == mark) return;  // made by an earlier one already
        slots_[at] = mark << kRecordBits | (append(shown) + 1);
        ++used_;
    }

    std::optional<std::string> madeBy(std::uint64_t key) const {
        if (slots_.empty()) return std::nullopt;
        const std::uint64_t mark = markOf(key);
        for (std::size_t at = placeOf(mark, slots_.size()); slots_[at] != 0; at = (at + 1) & (slots_.size() - 1))
            if (slots_[at] >> kRecordBits == mark)
                return nameOf(static_cast<std::uint32_t>((slots_[at] & kRecordMask) - 1));
        return std::nullopt;
    }

private:
    static constexpr unsigned kRecordBits = 24;
    static constexpr std::uint64_t kRecordMask = (std::uint64_t{1} << kRecordBits) - 1;
    static constexpr std::uint32_t kMostRecords = static_cast<std::uint32_t>(kRecordMask) - 1;
    static constexpr std::uint32_t kRestart = 16;

    // What a slot keeps of a key: its upper 40 bits. Its place in the table
    // comes from the mark alone, so that the table can grow.
    static std::uint64_t markOf(std::uint64_t key) noexcept { return key >> kRecordBits; }
    static std::size_t placeOf(std::uint64_t mark, std::size_t size) noexcept {
        return static_cast<std::size_t>(mark * 0x9E3779B97F4A7C15ull >> 20) & (size - 1);
    }

    std::uint32_t append(const std::string& name) {
        const std::uint32_t record = records_++;
        std::size_t shared = 0;
        if (record % kRestart == 0) {
            restarts_.push_back(text_.size());
        } else {
            const std::size_t most = std::min(name.size(), last_.size());
            while (shared < most && name[shared] == last_[shared]) ++shared;
        }
        putNumber(text_, shared);
        putNumber(text_, name.size() - shared);
        text_.insert(text_.end(), name.begin() + static_cast<std::ptrdiff_t>(shared), name.end());
        last_ = name;
        return record;
    }

    std::string nameOf(std::uint32_t record) const {
        std::size_t at = restarts_[record / kRestart];
        std::string name;
        for (std::uint32_t i = 0; i <= record % kRestart; ++i) {
            const std::size_t shared = takeNumber(text_, at);
            const std::size_t added = takeNumber(text_, at);
            name.resize(shared);
            const auto from = text_.begin() + static_cast<std::ptrdiff_t>(at);
            name.append(from, from + static_cast<std::ptrdiff_t>(added));
            at += added;
        }
        return name;
    }

    void grow() {
        std::vector<std::uint64_t> slots(slots_.empty() ? 1024 : 2 * slots_.size(), 0);
        for (const std::uint64_t slot : slots_) {
            if (slot == 0) continue;
            std::size_t at = placeOf(slot >> kRecordBits, slots.size());
            while (slots[at] != 0) at = (at + 1) & (slots.size() - 1);
            slots[at] = slot;
        }
        slots_.swap(slots);
    }

    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
    // In blocks, so that growing never holds the names twice (a string would
    // copy them all into one twice its size).
    std::deque<char> text_;
    std::string last_;
    std::vector<std::size_t> restarts_;
    std::uint32_t records_ = 0;
};

// What a finished entry's outcome becomes beside the outputs made before it in
// the run: a namesake of one of them says so.
void settle(MadeOutputs& made, std::uint64_t key, const std::string& shown, ConversionOutcome& outcome) noexcept {
    try {
        if (succeeded(outcome.result)) {
            made.add(key, shown);
        } else if (outcome.result == ConversionResult::DestinationExists) {
            if (std::optional<std::string> earlier = made.madeBy(key)) outcome.diagnostic = sameOutputDiagnostic(*earlier);
        }
    } catch (...) {
        // Not remembered (no memory): a later namesake is told only that its output exists.
    }
}

// How far a run takes entries ahead of the one it reports next: enough for
// every thread to find work in a folder of its own (a collection has a
// hundred songs or so to a folder), few enough that what the entries hold
// (their folders open, above all) stays small.
constexpr std::size_t kEntriesAhead = 512;
constexpr std::size_t kEntriesAheadPerThread = 32;
constexpr std::size_t kMostEntriesAhead = 4096;
constexpr std::size_t kFoldersAhead = 64;

// The lines of finished files are given out in batches of about this many,
// and at least this often however few.
constexpr std::size_t kReportBatch = 32;
constexpr auto kReportEvery = std::chrono::milliseconds(20);

// Entries taken ahead of the one reported next, within the bounds of the window.
class Lookahead {
public:
    template <typename Stopped>
    void fill(const NextEntry& next, Stopped stopped) {
        while (!done_ && !stopped() && entries_.size() < kEntriesAhead && held_.size() < kFoldersAhead) {
            std::optional<RunEntry> entry = next();
            if (!entry) {
                done_ = true;
                break;
            }
            if (!entry->decided) ++jobs_;
            for (const void* folder : heldBy(*entry)) if (folder) ++held_[folder];
            entries_.push_back(std::move(*entry));
        }
    }
    std::optional<RunEntry> pop() {
        if (entries_.empty()) return std::nullopt;
        RunEntry entry = std::move(entries_.front());
        entries_.pop_front();
        if (!entry.decided) --jobs_;
        for (const void* folder : heldBy(entry))
            if (folder) {
                auto it = held_.find(folder);
                if (--it->second == 0) held_.erase(it);
            }
        return entry;
    }
    // Entries taken back, to be given out again first.
    void giveBack(std::deque<RunEntry> entries) {
        while (!entries.empty()) {
            RunEntry& entry = entries.back();
            if (!entry.decided) ++jobs_;
            for (const void* folder : heldBy(entry)) if (folder) ++held_[folder];
            entries_.push_front(std::move(entry));
            entries.pop_back();
        }
    }
    std::size_t jobs() const noexcept { return jobs_; }
    bool sourceDone() const noexcept { return done_; }
    // The first job of the entries ahead, if one is there.
    const ConversionJob* nextJob() const noexcept {
        for (const RunEntry& entry : entries_)
            if (!entry.decided) return &entry.job;
        return nullptr;
    }

private:
    static std::array<const void*, 2> heldBy(const RunEntry& entry) {
        return {entry.job.outputFolder.get(), entry.job.sourceFolder.get()};
    }
    std::deque<RunEntry> entries_;
    std::unordered_map<const void*, std::size_t> held_;
    std::size_t jobs_ = 0;
    bool done_ = false;
};

// The entries taken so far and not yet reported, and what decides which one
// a worker converts next and when it may start. Every member is guarded by
// `mutex`.
class JobQueue {
public:
    JobQueue(unsigned threads, const JobRunner& runner, const std::atomic<bool>* stop)
        : runner_(runner), stop_(stop), threads_(threads),
          windowEntries_(std::clamp<std::size_t>(kEntriesAheadPerThread * threads, kEntriesAhead, kMostEntriesAhead)) {}

    // What one worker does: take the next job, wait until it may start, convert it.
    void work() noexcept {
        // Held from one job to the next, but while a job converts: taking the
        // lock anew after each job would let the next one wait for it.
        std::unique_lock lock(mutex_);
        for (;;) {
            if (untaken_ == 0 && !sourceDone_ && !stopped()) {
                ++waitingForEntries_;
                entriesCame_.wait(lock, [&] { return untaken_ > 0 || sourceDone_ || stopped(); });
                --waitingForEntries_;
            }
            if (stopped() || untaken_ == 0) break;
            if (!runTaken(lock, take(choose()))) break;
        }
        lock.unlock();
        reportable_.notify_one();  // the calling thread may have to see the stop
        changed_.notify_all();
        entriesCame_.notify_all();
    }

    // When fewer workers could be started than planned, files are shared over those.
    void useThreads(unsigned threads) {
        const std::lock_guard lock(mutex_);
        threads_ = std::max(1u, threads);
    }

    // The entries taken before, all at once: the workers see them together.
    void add(Lookahead& ahead) {
        std::unique_lock lock(mutex_);
        sourceDone_ = ahead.sourceDone();
        while (std::optional<RunEntry> entry = ahead.pop()) push(std::move(*entry));
        lock.unlock();
        entriesCame_.notify_all();
    }

    // With no worker to convert them: the entries given and not yet taken.
    std::deque<RunEntry> takeBack() {
        const std::lock_guard lock(mutex_);
        std::deque<RunEntry> entries;
        for (Slot& slot : window_) entries.push_back(std::move(slot.entry));
        return entries;
    }

    // On the calling thread: takes entries from `next` while there is room
    // ahead, and reports each outcome in order, as soon as it is there. A job
    // never started (after a stop) has none and is passed over.
    void report(const NextEntry& next, const OnEntryDone& onDone) {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Entries are taken in bursts, from half the window up to the
            // whole, or from a quarter of it left to take: two workers in
            // folders far apart leave much of the window done and waiting
            // for the front, and one of them would soon have nothing to take.
            const bool fill = window_.size() <= windowEntries_ / 2 || untaken_ <= windowEntries_ / 4;
            while (fill && !sourceDone_ && !stopped() && window_.size() < windowEntries_ &&
                   heldFolders_.size() < kFoldersAhead)
                takeEntries(lock, next);
            if (window_.empty()) break;
            Slot& front = window_.front();
            if (front.state == State::Retry) {
                retryAlone(lock, front);
                continue;
            }
            if (!settled(front)) {
                reportNext_ = front.ordinal;
                // The stop comes from outside, unannounced, and a finished job
                // wakes this thread only now and then (reportDue): look again
                // now and then.
                reportable_.wait_for(lock, kReportEvery, [&] { return settled(front) || front.state == State::Retry; });
                reportNext_ = kNone;
                continue;
            }
            // Every entry settled at the front at once, reported without the
            // lock (what they held is let go there too).
            do {
                Slot done = pop();
                if (done.state == State::Done) lines_.push_back(std::move(done));
            } while (!window_.empty() && settled(window_.front()) && window_.front().state != State::Retry &&
                     lines_.size() < kReportBatch);
            reported_ += lines_.size();
            lock.unlock();
            for (Slot& done : lines_) onDone(done.ordinal, done.entry, done.outcome);
            lines_.clear();
            lock.lock();
        }
        sourceDone_ = true;
        lock.unlock();
        entriesCame_.notify_all();  // the workers waiting for entries end
        changed_.notify_all();
    }

private:
    // On the calling thread, under the lock: a few entries from `next`, taken
    // without the lock and then put in the window together, so that the
    // workers wait for it once, not once for each. As many as fit in the
    // window and, counting each folder an entry holds as new to it, within
    // kFoldersAhead, as if they had been taken one by one.
    void takeEntries(std::unique_lock<std::mutex>& lock, const NextEntry& next) {
        constexpr std::size_t kTakenTogether = 16;
        const std::size_t room = std::min(kTakenTogether, windowEntries_ - window_.size());
        const std::size_t foldersRoom = kFoldersAhead - heldFolders_.size();
        lock.unlock();
        std::array<const void*, 2 * kTakenTogether> folders{};
        std::size_t distinct = 0;
        bool done = false;
        while (taken_.size() < room && distinct < foldersRoom) {
            std::optional<RunEntry> entry;
            try {
                entry = next();
            } catch (...) {
                entry.reset();  // nothing more can be taken (no memory)
            }
            if (!entry) {
                done = true;
                break;
            }
            for (const void* held : {static_cast<const void*>(entry->job.outputFolder.get()),
                                     static_cast<const void*>(entry->job.sourceFolder.get())})
                if (held && std::find(folders.begin(), folders.begin() + distinct, held) == folders.begin() + distinct)
                    folders[distinct++] = held;
            taken_.push_back(std::move(*entry));
            if (stopped()) break;
        }
        lock.lock();
        for (RunEntry& entry : taken_) push(std::move(entry));
        taken_.clear();
        if (done) {
            sourceDone_ = true;
            entriesCame_.notify_all();
        } else if (waitingForEntries_ > 0 && untaken_ > 0) {
            entriesCame_.notify_all();
        }
    }

    enum class State {
        Waiting,
        Taken,
        Running,
        Done,
        Skipped,    // never started, after a stop
        Cancelled,  // stopped by the interruption part way: not reported
        Retry,      // out of space beside other writes: converted again, alone, when its turn to be reported comes
    };
    struct Start {
        unsigned threads = 1;
        std::uint64_t bytes = 0;
        std::uint64_t startsBefore = 0;  // jobs started before this one
        bool besideOthers = false;       // another job was under way when it started
    };
    // An output folder of the entries ahead.
    struct FolderUse {
        std::size_t entries = 0;          // ahead, not yet reported
        unsigned busy = 0;                // taken and not ended
        std::deque<std::size_t> waiting;  // the ordinals of its jobs not taken yet, in order
    };
    struct Slot {
        std::size_t ordinal = 0;
        RunEntry entry;
        State state = State::Waiting;
        ConversionOutcome outcome;
        // The earlier entries it waits for: the last before it that writes where
        // it writes, and the last that writes what it reads.
        std::array<std::size_t, 2> waitFor{kNone, kNone};
        std::uint64_t key = 0;
        FolderUse* folder = nullptr;
        std::map<fs::path::string_type, FolderUse>::iterator folderAt;  // stays valid as the map changes
    };

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    bool stopped() const noexcept { return stop_ && stop_->load(std::memory_order_relaxed); }
    Slot& at(std::size_t ordinal) noexcept { return window_[ordinal - base_]; }
    const Slot& at(std::size_t ordinal) const noexcept { return window_[ordinal - base_]; }
    // Entries before the window have been reported, so they are done.
    bool finished(std::size_t ordinal) const noexcept {
        if (ordinal == kNone || ordinal < base_) return true;
        const State state = at(ordinal).state;
        return state == State::Done || state == State::Skipped || state == State::Cancelled;
    }
    bool settled(const Slot& slot) const noexcept {
        // After a stop no worker takes a job it has not taken yet.
        return finished(slot.ordinal) || (stopped() && slot.state == State::Waiting);
    }

    // On the calling thread, for the job to be reported next that ran out of
    // space beside others: once nothing else is under way (no job starts
    // meanwhile), it is converted once more with the device to itself. The
    // jobs that wait for it wait for that. Stopped before its second try, it
    // keeps what its first one met.
    void retryAlone(std::unique_lock<std::mutex>& lock, Slot& slot) {
        holdStarts_ = true;
        while (running_ > 0 && !stopped()) reportable_.wait_for(lock, std::chrono::milliseconds(50));
        if (!stopped()) {
            lock.unlock();
            ConversionOutcome outcome = convert(slot.entry.job, threads_);
            lock.lock();
            slot.outcome = std::move(outcome);
        }
        settle(made_, slot.key, slot.entry.shown, slot.outcome);
        slot.state = stopped() && cancelled(slot.outcome) ? State::Cancelled : State::Done;
        holdStarts_ = false;
        lock.unlock();
        changed_.notify_all();
        lock.lock();
    }
    // A job may be taken out of turn once the jobs it waits for have been taken:
    // otherwise it could hold a worker while they wait for one.
    bool earlierTaken(const Slot& slot) const noexcept {
        for (const std::size_t earlier : slot.waitFor)
            if (earlier != kNone && earlier >= base_ && at(earlier).state == State::Waiting) return false;
        return true;
    }

    void push(RunEntry entry) {
        Slot& slot = window_.emplace_back();
        slot.ordinal = pushed_++;
        slot.entry = std::move(entry);
        if (slot.entry.decided) {
            slot.state = State::Done;
            slot.outcome = *slot.entry.decided;
            return;
        }
        const ConversionJob& job = slot.entry.job;
        slot.key = outputKey(job.destination);
        if (auto it = lastWriter_.find(slot.key); it != lastWriter_.end()) slot.waitFor[0] = it->second;
        if (auto it = lastWriter_.find(outputKey(job.source)); it != lastWriter_.end()) slot.waitFor[1] = it->second;
        lastWriter_[slot.key] = slot.ordinal;
        slot.folderAt = folders_.try_emplace(normalText(job.destination.parent_path())).first;
        slot.folder = &slot.folderAt->second;
        ++slot.folder->entries;
        slot.folder->waiting.push_back(slot.ordinal);
        if (slot.folder->busy == 0 && slot.folder->waiting.size() == 1) free_.insert({slot.ordinal, slot.folder});
        for (const void* held : {static_cast<const void*>(job.outputFolder.get()),
                                 static_cast<const void*>(job.sourceFolder.get())})
            if (held) ++heldFolders_[held];
        ++untaken_;
    }

    // Takes the front out of the window, and what it held out of the counts.
    Slot pop() {
        Slot& slot = window_.front();
        if (slot.folder) {
            if (auto it = lastWriter_.find(slot.key); it != lastWriter_.end() && it->second == slot.ordinal)
                lastWriter_.erase(it);

            const ConversionJob& job = slot.entry.job;
            for (const void* held : {static_cast<const void*>(job.outputFolder.get()),
                                     static_cast<const void*>(job.sourceFolder.get())})
                if (held) {
                    auto it = heldFolders_.find(held);
                    if (--it->second == 0) heldFolders_.erase(it);
                }
            if (slot.state == State::Waiting) {  // never to be taken: the run was stopped
                --untaken_;
                unwait(*slot.folder);
            }
            if (--slot.folder->entries == 0 && slot.folder->busy == 0) folders_.erase(slot.folderAt);
        }
        Slot taken = std::move(slot);
        window_.pop_front();
        ++base_;
        return taken;
    }

    // The job to take next: the oldest not taken yet, unless its output
    // folder has a job under way and another folder has none: then that
    // folder's oldest job. Jobs that create and rename files in one folder at
    // the same time wait for each other on the folder's lock in the kernel;
    // with many small songs to a folder they would spend most of their time there.
    Slot& choose() {
        firstWaiting_ = std::max(firstWaiting_, base_);
        while (at(firstWaiting_).state != State::Waiting) ++firstWaiting_;
        Slot* chosen = &at(firstWaiting_);
        if (!free_.empty()) {
            Slot& first = at(free_.begin()->first);
            if (&first == chosen || earlierTaken(first)) chosen = &first;
        }
        return *chosen;
    }
    Slot& take(Slot& chosen) {
        FolderUse& folder = *chosen.folder;
        if (folder.busy == 0) free_.erase({chosen.ordinal, &folder});  // busy from now on
        folder.waiting.pop_front();
        ++folder.busy;
        chosen.state = State::Taken;
        --untaken_;
        return chosen;
    }

    // Waits until the job taken may start, then converts it; false when the
    // batch was stopped first (the job is skipped). Under the lock, but while
    // the job converts.
    bool runTaken(std::unique_lock<std::mutex>& lock, Slot& slot) {
        const std::size_t turn = turnsTaken_++;
        ++takenNotStarted_;
        waitUntil(lock, [&] { return finished(slot.waitFor[0]) && finished(slot.waitFor[1]); });
        if (stopped()) {
            skip(slot, turn);
            return false;
        }
        // Its size only now: the source may be what an earlier job wrote.
        lock.unlock();
        const std::uint64_t size = sizeOf(slot.entry.job);
        lock.lock();
        Start start;
        waitUntil(lock, [&] { return mayStartNow(turn, size, start); });
        if (stopped()) {
            skip(slot, turn);
            return false;
        }
        begin(lock, slot, start);
        ConversionOutcome outcome = convert(slot.entry.job, start.threads);
        lock.lock();
        end(slot, start, std::move(outcome));
        return true;
    }

    // The folder's first job not taken yet will never be (the run was stopped).
    void unwait(FolderUse& folder) {
        if (folder.busy == 0) free_.erase({folder.waiting.front(), &folder});
        folder.waiting.pop_front();
        if (folder.busy == 0 && !folder.waiting.empty()) free_.insert({folder.waiting.front(), &folder});
    }
    // A job of the folder has ended (or will never start).
    void release(FolderUse& folder) {
        if (--folder.busy == 0 && !folder.waiting.empty()) free_.insert({folder.waiting.front(), &folder});
    }

    void skip(Slot& slot, std::size_t turn) {
        --takenNotStarted_;
        slot.state = State::Skipped;
        release(*slot.folder);
        waitingForRoom_.erase(turn);
    }

    // A job starts as soon as it fits, but never before a job taken earlier
    // that waits for room: a large file is not overtaken for ever by small ones.
    bool mayStartNow(std::size_t turn, std::uint64_t size, Start& start) {
        if (holdStarts_) return false;  // a job is being tried again alone
        const bool earlierWaits = !waitingForRoom_.empty() && *waitingForRoom_.begin() < turn;
        if (!earlierWaits && mayStart(size, start)) {
            waitingForRoom_.erase(turn);
            return true;
        }
        waitingForRoom_.insert(turn);
        return false;
    }

    // Waits, as a worker, until `ready` holds or the batch is stopped. Whoever
    // changes what a worker may wait for wakes the waiting ones, and only
    // then: with thousands of small files, waking every thread for every file
    // costs more than the file.
    template <typename Ready>
    void waitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
        ++workersWaiting_;
        changed_.wait(lock, [&] { return stopped() || ready(); });
        --workersWaiting_;
    }
    void wakeWorkers(std::unique_lock<std::mutex>& lock) {
        const bool anyWaiting = workersWaiting_ > 0;
        lock.unlock();
        if (anyWaiting) changed_.notify_all();
    }

    // The job starts: what it holds is counted until it ends.
    void begin(std::unique_lock<std::mutex>& lock, Slot& slot, Start& start) {
        bytesHeld_ += start.bytes;
        threadsBusy_ += start.threads;
        --takenNotStarted_;
        start.besideOthers = running_ > 0;
        start.startsBefore = starts_++;
        ++running_;
        slot.state = State::Running;
        wakeWorkers(lock);  // the next job may start beside this one
    }
    // The job has ended; the lock stays held, for the worker's next job.
    void end(Slot& slot, const Start& start, ConversionOutcome outcome) {
        --running_;
        const bool besideOthers = start.besideOthers || starts_ != start.startsBefore + 1;
        const bool cancelledNow = stopped() && cancelled(outcome);
        const bool again = !cancelledNow && besideOthers && outOfSpace(outcome);
        if (!again) settle(made_, slot.key, slot.entry.shown, outcome);
        slot.outcome = std::move(outcome);
        slot.state = cancelledNow ? State::Cancelled : again ? State::Retry : State::Done;
        bytesHeld_ -= start.bytes;
        threadsBusy_ -= start.threads;
        release(*slot.folder);
        // Woken under the lock: those woken are few (a batch of lines due,
        // a worker waiting for room), and this worker goes on under it.
        if (workersWaiting_ > 0) changed_.notify_all();
        if (reportDue() || (holdStarts_ && running_ == 0)) reportable_.notify_one();
    }

    // Whether a job that ends wakes the calling thread, which waits for the
    // entry to report next: not for every file, since on a machine with no
    // core to spare each wake takes a worker's core for a moment, and with
    // small songs the switches cost a tenth of the run. It is woken for the
    // first line, when a worker has nothing left to take, when a batch of
    // lines is due, and when nothing else runs; otherwise it finds the lines
    // when it looks again (kReportEvery).
    bool reportDue() const noexcept {
        if (reportNext_ == kNone || !(finished(reportNext_) || at(reportNext_).state == State::Retry)) return false;
        // A batch is due once the entry a batch past the front is done, or
        // the last one taken when the window holds less (the run's last files).
        const std::size_t due = std::min(base_ + kReportBatch, pushed_ - 1);
        return reported_ == 0 || running_ == 0 || stopped() || waitingForEntries_ > 0 || finished(due);
    }

    std::uint64_t sizeOf(const ConversionJob& job) const noexcept {
        try {
            return runner_.sourceSize(job);
        } catch (...) {
            return 0;  // the conversion will tell what is wrong with it
        }
    }
    ConversionOutcome convert(const ConversionJob& job, unsigned threads) const noexcept {
        try {
            return runner_.convert(job, threads);
        } catch (...) {
            return {};  // WriteFailed: nothing was written
        }
    }

    // Whether a job may start now, and on how many threads. The threads go to
    // files side by side first: a job is offered its share of the threads among
    // the jobs still to come, out of those not busy; what it takes depends on
    // its size. It starts when the bytes it holds fit beside those under way,
    // or when nothing else is under way, and never on a thread that another
    // job already uses. The jobs still to come are counted now, not when this
    // one was taken: a job taken later may have got here first, while this one
    // read its size, and it must not have been offered this one's share.
    bool mayStart(std::uint64_t size, Start& start) const {
        // The jobs not started yet, this one too (as many as there are threads when the source has more).
        const std::size_t coming = untaken_ + takenNotStarted_ + (sourceDone_ ? 0 : threads_);
        const auto jobsLeft = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(coming, threads_)));
        const unsigned idle = threads_ > threadsBusy_ ? threads_ - threadsBusy_ : 0;
        if (idle == 0 && running_ > 0) return false;
        const unsigned offered = std::max(1u, std::min(threads_ / jobsLeft, idle));
        for (const unsigned threads : {sharingFor(static_cast<std::size_t>(size), offered).threads, 1u}) {
            start = {std::max(1u, threads), sorvane::bytesHeld(size, std::max(1u, threads))};
            if (bytesHeld_ == 0 || bytesHeld_ + start.bytes <= runner_.bytesInFlight) return true;
        }
        return false;
    }

    const JobRunner& runner_;
    const std::atomic<bool>* stop_;
    unsigned threads_;
    const std::size_t windowEntries_;

    std::mutex mutex_;
    std::condition_variable changed_;     // for the workers
    std::condition_variable reportable_;  // for the calling thread, which reports
    std::condition_variable entriesCame_;  // for the workers that have no job to take
    unsigned waitingForEntries_ = 0;
    std::size_t reportNext_ = kNone;      // the entry the calling thread waits for
    std::size_t reported_ = 0;            // entries reported so far
    std::vector<RunEntry> taken_;         // by the calling thread, on their way into the window
    std::vector<Slot> lines_;             // by the calling thread, on their way to onDone
    unsigned workersWaiting_ = 0;
    std::deque<Slot> window_;             // references stay valid as it grows and its front goes
    std::size_t base_ = 0;                // the ordinal of the window's front
    std::size_t pushed_ = 0;
    std::size_t untaken_ = 0;             // jobs in the window not taken yet
    std::size_t firstWaiting_ = 0;        // no job before it waits to be taken
    bool sourceDone_ = false;
    std::unordered_map<std::uint64_t, std::size_t> lastWriter_;  // by output key, within the window
    std::map<fs::path::string_type, FolderUse> folders_;
    std::set<std::pair<std::size_t, FolderUse*>> free_;  // (first job not taken, folder) of the folders not busy
    std::unordered_map<const void*, std::size_t> heldFolders_;  // the open folders the window holds
    MadeOutputs made_;
    std::size_t turnsTaken_ = 0;             // jobs taken so far
    std::size_t takenNotStarted_ = 0;        // jobs taken that have neither started nor been skipped
    std::set<std::size_t> waitingForRoom_;  // the turns of jobs taken that wait for room
    std::uint64_t bytesHeld_ = 0;
    unsigned threadsBusy_ = 0;
    unsigned running_ = 0;      // jobs converting now
    std::uint64_t starts_ = 0;  // jobs started so far
    bool holdStarts_ = false;   // no job starts: one is tried again alone
};

}  // namespace

std::uint64_t bytesHeld(std::uint64_t sourceSize, unsigned threads) noexcept {
    // Buffers of a few kilobytes and the output's buffer, whatever the size.
    constexpr std::uint64_t kEveryFile = 64 << 10;
    // In pieces: the source, the pieces' output (up to half as much again as
    // their events took in the source) and the index. In one piece, a small
    // song read whole and sorted: its events, at several times its bytes.
    return (threads > 1 ? 3 * sourceSize : sourceSize) + mergeWorkingBytes(sourceSize) + kEveryFile;
}

std::string sameOutputDiagnostic(const std::string& earlier) { return "same output as " + earlier + " in this run"; }

// One file after another, nothing else reads: songs not in memory yet would
// have every file wait for the storage in turn (8,200 real songs read from
// the disk took 3.0 to 4.0 s at -j 1, where they took 1.5 to 2.1 s from
// memory), so the next source is asked for before each file converts (2.2 to
// 2.7 s). Only while the sources are found to come from the storage: from
// memory the three calls cost a tenth of a tiny song's time. Looked at after
// the first file, then every kFilesBetweenLooks files.
class ReadingAhead {
public:
    explicit ReadingAhead(const JobRunner& runner) : runner_(runner) {}
    void before(const ConversionJob* next) {
        if (!runner_.readSoon || !runner_.readFromStorage) return;
        if (files_++ % kFilesBetweenLooks == 1) on_ = runner_.readFromStorage();
        if (on_ && next) runner_.readSoon(*next);
    }

private:
    static constexpr std::size_t kFilesBetweenLooks = 16;
    const JobRunner& runner_;
    std::size_t files_ = 0;
    bool on_ = false;
};

void runStream(const NextEntry& next, unsigned threads, const JobRunner& runner, const OnEntryDone& onDone,
               const std::atomic<bool>* stop, const OnNote& onNote) {
    const unsigned processors = availableProcessors();
    if (threads == 0) threads = processors;
    if (threads > kThreadsPerProcessor * processors) {
        const unsigned most = kThreadsPerProcessor * processors;
        tell(onNote, std::to_string(threads) + " threads asked for, more than " +
                         std::to_string(kThreadsPerProcessor) + " per processor: using " + std::to_string(most));
        threads = most;
    }
    const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };

    // The first entries, as many as a run takes ahead: a run of one job gives
    // it every thread, a short run starts no more workers than it has jobs,
    // and the workers find the folders of a collection side by side from the start.
    Lookahead ahead;
    ahead.fill(next, stopped);

    std::size_t ordinal = 0;
    const auto oneAfterAnother = [&](unsigned threadsEach) {
        MadeOutputs made;
        ReadingAhead readingAhead(runner);
        for (;;) {
            ahead.fill(next, stopped);
            std::optional<RunEntry> entry = ahead.pop();
            if (!entry) return;
            ConversionOutcome outcome;
            if (entry->decided) {
                outcome = *entry->decided;
            } else {
                if (stopped()) return;
                readingAhead.before(ahead.nextJob());
                try {
                    outcome = runner.convert(entry->job, threadsEach);
                } catch (...) {
                }
                if (stopped() && cancelled(outcome)) return;
                settle(made, outputKey(entry->job.destination), entry->shown, outcome);
            }
            onDone(ordinal++, *entry, outcome);
        }
    };
    const std::size_t jobsAhead = ahead.jobs();
    const bool sourceDone = ahead.sourceDone();
    if ((sourceDone && jobsAhead <= 1) || threads == 1) {
        oneAfterAnother(threads);  // one file gets every thread
        return;
    }

    // The calling thread only reports: a file it converted would hold back
    // every line due meanwhile, and a run killed then would lose them.
    const auto workers = static_cast<unsigned>(sourceDone ? std::min<std::size_t>(threads, jobsAhead) : threads);
    std::optional<JobQueue> queue;
    std::vector<std::jthread> started;
    try {
        queue.emplace(threads, runner, stop);
        // The first entries are there before the first worker, as they would
        // be for a run given whole: the first jobs share the threads as they did.
        queue->add(ahead);
        started.reserve(workers);
        while (started.size() < workers) started.emplace_back([&queue] { queue->work(); });
    } catch (...) {
        // No thread (or no memory) for more workers: go on with those there are.
    }
    const auto got = static_cast<unsigned>(started.size());
    if (got < workers)
        tell(onNote, "could start only " + std::to_string(got) + " of " + std::to_string(workers) +
                         " threads: converting on " + std::to_string(std::max(1u, got)));
    if (started.empty()) {
        if (queue) ahead.giveBack(queue->takeBack());
        queue.reset();
        oneAfterAnother(1);
        return;
    }
    if (got < workers) queue->useThreads(got);
    queue->report(next, onDone);
}

void runJobs(const std::vector<ConversionJob>& jobs, unsigned threads, const JobRunner& runner,
             const OnDone& onDone, const std::atomic<bool>* stop, const OnNote& onNote) {
    std::size_t taken = 0;
    runStream(
        [&]() -> std::optional<RunEntry> {
            if (taken == jobs.size()) return std::nullopt;
            return RunEntry{{}, jobs[taken++], std::nullopt};
        },
        threads, runner, [&](std::size_t i, RunEntry&, const ConversionOutcome& outcome) { onDone(i, outcome); },
        stop, onNote);
}

namespace {

// A set of 64-bit keys, eight bytes a slot, however many.
class KeySet {
public:
    bool holds(std::uint64_t key) const noexcept {
        key = key == 0 ? 1 : key;  // 0 marks a free slot
        if (slots_.empty()) return false;
        for (std::size_t at = placeOf(key, slots_.size()); slots_[at] != 0; at = (at + 1) & (slots_.size() - 1))
            if (slots_[at] == key) return true;
        return false;
    }
    void add(std::uint64_t key) noexcept {
        key = key == 0 ? 1 : key;
        try {
            if ((used_ + 1) * 8 > slots_.size() * 7) grow();
        } catch (const std::bad_alloc&) {
            if (slots_.empty() || used_ + 1 == slots_.size()) return;  // not remembered: no memory
        }
        std::size_t at = placeOf(key, slots_.size());
        for (; slots_[at] != 0; at = (at + 1) & (slots_.size() - 1))
            if (slots_[at] == key) return;
        slots_[at] = key;
        ++used_;
    }

private:
    static std::size_t placeOf(std::uint64_t key, std::size_t size) noexcept {
        return static_cast<std::size_t>(key * 0x9E3779B97F4A7C15ull >> 20) & (size - 1);
    }
    void grow() {
        std::vector<std::uint64_t> slots(slots_.empty() ? 1024 : 2 * slots_.size(), 0);
        for (const std::uint64_t key : slots_) {
            if (key == 0) continue;
            std::size_t at = placeOf(key, slots.size());
            while (slots[at] != 0) at = (at + 1) & (slots.size() - 1);
            slots[at] = key;
        }
        slots_.swap(slots);
    }

    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
};

// Whether the file system that a folder would be made on takes names that
// differ in ASCII letter case for one (FAT and exFAT, NTFS as Windows uses
// it), found by looking only: a name in the nearest folder that exists, its
// letters' case swapped, finds a file that the folder does not list. With
// nothing there to look at, as the system mostly does.
bool foldsLetterCase(fs::path folder) {
    std::error_code ec;
    while (!fs::is_directory(systemPath(folder), ec) && folder.has_relative_path()) folder = folder.parent_path();
    const auto swapped = [](fs::path::string_type name) {
        bool letters = false;
        for (fs::path::value_type& c : name) {
            if (c >= 'a' && c <= 'z') c = static_cast<fs::path::value_type>(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z') c = static_cast<fs::path::value_type>(c - 'A' + 'a');
            else continue;
            letters = true;
        }
        return letters ? name : fs::path::string_type();
    };
    const auto listed = [&](const fs::path::string_type& name) {
        std::error_code failed;
        for (fs::directory_iterator it(systemPath(folder), failed), end; !failed && it != end; it.increment(failed))
            if (it->path().filename().native() == name) return true;
        return false;
    };
    // Not by the file's identity: some drivers (fusefat) number a file anew for each spelling.
    for (fs::directory_iterator it(systemPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path::string_type other = swapped(it->path().filename().native());
        if (other.empty()) continue;
        std::error_code missing;
        if (!fs::exists(it->path().parent_path() / other, missing)) return false;
        if (!listed(other)) return true;  // found by a name that the folder does not hold
    }
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

// The outputs a dry run would have made so far: by their paths spelled
// plainly, and again with ASCII letters in one case (outputKey), for the file
// systems that take "A.mid" and "a.mid" for one name.
class WouldBeMade {
public:
    bool holds(const fs::path& path) {
        const std::uint64_t exact = outputKey(path, false), folded = outputKey(path);
        bool byCaseAlone = false;
        {
            const std::lock_guard lock(mutex_);
            if (exact_.holds(exact)) return true;
            byCaseAlone = folded_.holds(folded);
        }
        // Rare: an earlier output differs from this one in letter case only.
        return byCaseAlone && foldsLetterCase(path.parent_path());
    }
    void add(const fs::path& path) {
        const std::uint64_t exact = outputKey(path, false), folded = outputKey(path);
        const std::lock_guard lock(mutex_);
        exact_.add(exact);
        folded_.add(folded);
    }

private:
    std::mutex mutex_;
    KeySet exact_, folded_;
};

// A dry run of one job: what its conversion would give, nothing made. A
// namesake of an earlier job that would have made the output finds it taken,
// as in the run (namesakes run one after the other, in order, so the earlier
// one is settled by then).
ConversionOutcome judged(const ConversionJob& job, WouldBeMade& made) {
    if (made.holds(job.destination)) return ConversionOutcome{ConversionResult::DestinationExists};
    ConversionOutcome outcome = job.sourceFolder ? judgeFile(job.destination, *job.sourceFolder, job.source.filename())
                                                 : judgeFile(job.destination, job.source);
    if (succeeded(outcome.result)) made.add(job.destination);
    return outcome;
}

JobRunner fileRunner() {
    JobRunner runner;
    const auto made = std::make_shared<WouldBeMade>();
    runner.convert = [made](const ConversionJob& job, unsigned threadsForIt) {
        if (job.dryRun) return judged(job, *made);
        if (job.outputFolder && job.sourceFolder)
            return convertFile(job.outputFolder, job.destination.filename(), *job.sourceFolder, job.source.filename(),
                               threadsForIt);
        return job.outputFolder ? convertFile(job.outputFolder, job.destination.filename(), job.source, threadsForIt)
                                : convertFile(job.destination, job.source, threadsForIt);
    };
    runner.readSoon = [](const ConversionJob& job) {
        if (job.sourceFolder) {
            SourceFile::readSoon(*job.sourceFolder, job.source.filename());
        } else {
            SourceFile::readSoon(job.source);
        }
    };
    runner.readFromStorage = readFromStorageSinceAsked;
    runner.sourceSize = [](const ConversionJob& job) -> std::uint64_t {
        if (job.sourceFolder) return job.sourceFolder->sizeOf(job.source.filename()).value_or(0);
        std::error_code ec;
        const auto size = fs::file_size(systemPath(job.source), ec);
        return ec ? 0 : size;
    };
    return runner;
}

}  // namespace

void convertAll(const std::vector<ConversionJob>& jobs, unsigned threads, const OnDone& onDone,
                const std::atomic<bool>* stop, const OnNote& onNote) {
    runJobs(jobs, threads, fileRunner(), onDone, stop, onNote);
}

void convertStream(const NextEntry& next, unsigned threads, const OnEntryDone& onDone, const std::atomic<bool>* stop,
                   const OnNote& onNote) {
    runStream(next, threads, fileRunner(), onDone, stop, onNote);
}

}  // namespace sorvane
