#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/loser_tree.h"
#include "engine/midi_event.h"

namespace sorvane {

// The reference model of the merge: the events of all tracks collected in one
// list, in order of signed 32-bit time; events of equal time keep the order in
// which they were added (earlier tracks first, file order within a track).
// The converter's own merge must come out exactly as this list, written; the
// tests and the fuzzers hold it to that.
//
// Events are appended to runs: a run is extended while times do not decrease,
// and a new run starts where they do. Runs are sorted by construction, so the
// order is a stable merge of the runs, done as the events are taken off:
// appends cost O(1), and a file of N events in T tracks merges in O(N log T).
class EventList {
public:
    // Empties the list; data blocks inside `backing` will be referred to, not copied.
    void init(std::span<const std::uint8_t> backing = {});
    void release() { init(); }

    void addShort(std::int32_t time, std::uint8_t status, std::uint8_t data1) {
        insertEvent({time, EventKind::ShortMessage, status, data1, 0, 0, 0});
    }
    void addLong(std::int32_t time, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
        insertEvent({time, EventKind::LongMessage, status, data1, data2, 0, 0});
    }
    void addSysEx(std::int32_t time, std::span<const std::uint8_t> data);
    void addEscape(std::int32_t time, std::span<const std::uint8_t> data);
    void addMeta(std::int32_t time, std::uint8_t type, std::span<const std::uint8_t> data);
    // Places an event whose data (for the long kinds) already lives in this list.
    void insertEvent(const Event& event) {
        if (reading_ != Reading::NotYet || events_.size() >= kMaxEvents) [[unlikely]] {
            insertAfterReading(event);
            return;
        }
        if (events_.empty() || event.time < events_.back().time)
            runStarts_.push_back(static_cast<std::uint32_t>(events_.size()));
        events_.push_back(event);
    }

    bool empty() const noexcept { return size() == 0; }
    std::size_t size() const noexcept { return events_.size() - popped_; }

    // The first event in order, or none.
    const Event* first();
    // Takes the first event off the list; none when it is empty.
    std::optional<Event> popFirst() {
        if (empty()) return std::nullopt;
        return events_[takeNext()];
    }
    // The data bytes of a SysEx, Meta or Escape event.
    std::span<const std::uint8_t> data(const Event& event) const noexcept {
        if (event.offset < backing_.size()) return backing_.subspan(event.offset, event.length);
        return std::span<const std::uint8_t>(arena_).subspan(event.offset - backing_.size(), event.length);
    }

    // The remaining events in order, without taking them off.
    class const_iterator;
    const_iterator begin();
    const_iterator end();

private:
    static constexpr std::size_t kMaxEvents = 0xFFFFFFFFu;
    enum class Reading { NotYet, Merging, Listed };

    void addWithData(Event event, std::span<const std::uint8_t> data);
    void insertAfterReading(const Event& event);
    void startMerge();
    void listRemaining();
    // The index in events_ of the next event in order (the list is not empty).
    std::uint32_t takeNext() {
        if (reading_ == Reading::NotYet) startMerge();
        ++popped_;
        if (reading_ == Reading::Listed) return order_[popped_ - 1];
        return mergeNext();
    }
    std::uint32_t mergeNext() noexcept;
    std::uint64_t keyOf(std::size_t run) const noexcept;
    const Event& listed(std::size_t position) const noexcept { return events_[order_[position]]; }

    std::span<const std::uint8_t> backing_;
    std::vector<std::uint8_t> arena_;
    std::vector<Event> events_;
    std::vector<std::uint32_t> runStarts_;
    Reading reading_ = Reading::NotYet;
    std::size_t popped_ = 0;
    // The merge of the runs.
    struct Cursor {
        std::uint32_t next, end;
    };
    std::vector<Cursor> cursors_;
    LoserTree tree_{{}};
    // Once listed (for iteration): the remaining order, from position popped_ on.
    std::vector<std::uint32_t> order_;
};

class EventList::const_iterator {
public:
    using value_type = Event;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const Event& operator*() const noexcept { return list_->listed(position_); }
    const Event* operator->() const noexcept { return &list_->listed(position_); }
    const_iterator& operator++() noexcept { ++position_; return *this; }
    const_iterator operator++(int) noexcept { auto old = *this; ++position_; return old; }
    bool operator==(const const_iterator& other) const noexcept { return position_ == other.position_; }

private:
    friend class EventList;
    const_iterator(const EventList* list, std::size_t position) : list_(list), position_(position) {}
    const EventList* list_ = nullptr;
    std::size_t position_ = 0;
};

}  // namespace sorvane
