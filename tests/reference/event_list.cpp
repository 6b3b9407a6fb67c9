/*
 * Collects events into sorted runs and merges those runs through a loser tree as events are read.
 * Appending notes only where a new run begins; the first read builds one cursor per run and the
 * tree, after which each event taken moves one cursor and replaces that run's key. Iteration
 * drains the merge into a list of indices instead, and popped_ counts the events already gone in
 * either mode. An append after reading has begun turns what is left into a single run and starts
 * over.
 */
#include "tests/reference/event_list.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

namespace sorvane {

void EventList::init(std::span<const std::uint8_t> backing) {
    if (backing.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("source too large for the event list");
    backing_ = backing;
    arena_ = {};
    events_ = {};
    runStarts_ = {};
    reading_ = Reading::NotYet;
    popped_ = 0;
    cursors_ = {};
    tree_ = LoserTree({});
    order_ = {};
}

void EventList::insertAfterReading(const Event& event) {
    if (reading_ != Reading::NotYet) {
        // What is left is one sorted run already; the new event follows it.
        std::vector<Event> rest;
        rest.reserve(size() + 1);
        while (!empty()) rest.push_back(events_[takeNext()]);
        // init clears the arena, but the remaining events hold offsets into it, so its bytes are
        // moved out and put back unchanged.
        std::vector<std::uint8_t> arena = std::move(arena_);
        const auto backing = backing_;
        init(backing);
        arena_ = std::move(arena);
        events_ = std::move(rest);
        // With nothing left, insertEvent opens the run itself; a start pushed here as well would
        // add an empty run.
        if (!events_.empty()) runStarts_.push_back(0);
    }
    // Checked after the rebuild, since events already taken off no longer count.
    if (events_.size() >= kMaxEvents) throw std::length_error("too many events");
    insertEvent(event);
}

void EventList::addSysEx(std::int32_t time, std::span<const std::uint8_t> data) {
    addWithData({time, EventKind::SysEx, 0xF0, 0, 0, 0, 0}, data);
}

void EventList::addEscape(std::int32_t time, std::span<const std::uint8_t> data) {
    addWithData({time, EventKind::Escape, 0xF7, 0, 0, 0, 0}, data);
}

void EventList::addMeta(std::int32_t time, std::uint8_t type, std::span<const std::uint8_t> data) {
    addWithData({time, EventKind::Meta, type, 0, 0, 0, 0}, data);
}

void EventList::addWithData(Event event, std::span<const std::uint8_t> data) {
    constexpr auto limit = std::numeric_limits<std::uint32_t>::max();
    event.length = static_cast<std::uint32_t>(data.size());
    const std::less_equal<const std::uint8_t*> le;
    const bool inBacking = !data.empty() && le(backing_.data(), data.data()) &&
                           le(data.data() + data.size(), backing_.data() + backing_.size());
    if (inBacking) {
        event.offset = static_cast<std::uint32_t>(data.data() - backing_.data());
    } else {
        // Copies live after the backing bytes in one 32-bit address space.
        if (data.size() > limit || backing_.size() + arena_.size() > limit - data.size())
            throw std::length_error("event data too large");
        // With 100 backing bytes and 20 in the arena, a copy gets offset 120, which data() turns
        // back into arena position 20.
        event.offset = static_cast<std::uint32_t>(backing_.size() + arena_.size());
        arena_.insert(arena_.end(), data.begin(), data.end());
    }
    insertEvent(event);
}

std::uint64_t EventList::keyOf(std::size_t run) const noexcept {
    const Cursor& c = cursors_[run];
    return c.next == c.end ? LoserTree::exhausted : LoserTree::key(events_[c.next].time, static_cast<std::uint32_t>(run));
}

void EventList::startMerge() {
    reading_ = Reading::Merging;
    // An empty list still gets one run, with next == end == 0, so the tree has an exhausted source
    // to hold.
    const std::size_t runs = std::max<std::size_t>(runStarts_.size(), 1);
    cursors_.resize(runs);
    std::vector<std::uint64_t> keys(runs);
    for (std::size_t r = 0; r < runs; ++r) {
        const auto next = r < runStarts_.size() ? runStarts_[r] : 0u;
        const auto end = r + 1 < runStarts_.size() ? runStarts_[r + 1] : static_cast<std::uint32_t>(events_.size());
        cursors_[r] = {next, end};
        keys[r] = keyOf(r);
    }
    tree_ = LoserTree(keys);
}

std::uint32_t EventList::mergeNext() noexcept {
    const std::size_t run = LoserTree::sourceOf(tree_.winnerKey());
    const std::uint32_t index = cursors_[run].next++;
    // The cursor must already have moved, because keyOf reads the event it points at now.
    tree_.replaceWinner(run, keyOf(run));
    return index;
}

void EventList::listRemaining() {
    if (reading_ == Reading::Listed) return;
    if (reading_ == Reading::NotYet) startMerge();
    // Sized for all events so that popped_ indexes it directly; entries before popped_ stay 0 and
    // are not read.
    order_.assign(events_.size(), 0);
    for (std::size_t position = popped_; position < events_.size(); ++position) order_[position] = mergeNext();
    reading_ = Reading::Listed;
}

const Event* EventList::first() {
    listRemaining();
    return empty() ? nullptr : &listed(popped_);
}

EventList::const_iterator EventList::begin() {
    listRemaining();
    return {this, popped_};
}

EventList::const_iterator EventList::end() {
    listRemaining();
    return {this, events_.size()};
}

}  // namespace sorvane
