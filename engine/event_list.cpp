/*
 * Collects events as they are added and reads them back sorted by time, equal times keeping their
 * order of addition. events_ is taken as consecutive sorted runs whose first indexes are in
 * runStarts_, and the first read starts merging them through a loser tree. reading_ goes from
 * NotYet to Merging to Listed; adding after that turns what is left into one run and starts again.
 * Event bytes are found by 32-bit offsets, into the caller's backing bytes or into arena_, which
 * counts as lying behind them.
 */
#include "engine/event_list.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

namespace sorvane {

namespace {
// Stands for a run with nothing left: as the largest key, it loses to the others.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();
}

void EventList::init(std::span<const std::uint8_t> backing, std::size_t expectedEvents) {
    if (backing.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("source too large for the event list");
    backing_ = backing;
    arena_ = {};
    events_ = {};
    events_.reserve(std::min(expectedEvents, kMaxEvents));
    runStarts_ = {};
    reading_ = Reading::NotYet;
    popped_ = 0;
    cursors_ = {};
    losers_ = {};
    order_ = {};
}

void EventList::insertAfterReading(const Event& event) {
    if (reading_ != Reading::NotYet) {
        // What is left is one sorted run already; the new event follows it.
        std::vector<Event> rest;
        rest.reserve(size() + 1);
        while (!empty()) rest.push_back(events_[takeNext()]);
        // init() empties arena_, but the remaining events still refer to it by offset, so it is
        // set aside and put back unchanged.
        std::vector<std::uint8_t> arena = std::move(arena_);
        const auto backing = backing_;
        init(backing);
        arena_ = std::move(arena);
        events_ = std::move(rest);
        if (!events_.empty()) runStarts_.push_back(0);
    }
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
    // std::less_equal orders pointers into unrelated arrays too, where a plain <= gives an
    // unspecified result.
    const std::less_equal<const std::uint8_t*> le;
    const bool inBacking = !data.empty() && le(backing_.data(), data.data()) &&
                           le(data.data() + data.size(), backing_.data() + backing_.size());
    if (inBacking) {
        event.offset = static_cast<std::uint32_t>(data.data() - backing_.data());
    } else {
        // Copies live after the backing bytes in one 32-bit address space.
        if (data.size() > limit || backing_.size() + arena_.size() > limit - data.size())
            throw std::length_error("event data too large");
        // With 1000 backing bytes and 20 in arena_, a 5-byte copy gets offset 1020.
        event.offset = static_cast<std::uint32_t>(backing_.size() + arena_.size());
        arena_.insert(arena_.end(), data.begin(), data.end());
    }
    insertEvent(event);
}

// Orders by signed time, then by run, which is the order of addition for equal times.
std::uint64_t EventList::keyOf(std::size_t run) const noexcept {
    const Cursor& c = cursors_[run];
    if (c.next == c.end) return kExhausted;
    // Flipping the top bit makes signed times compare correctly as unsigned: -1 becomes 0x7FFFFFFF
    // and 0 becomes 0x80000000.
    const auto biased = static_cast<std::uint32_t>(events_[c.next].time) ^ 0x80000000u;
    return (static_cast<std::uint64_t>(biased) << 32) | run;
}

void EventList::startMerge() {
    reading_ = Reading::Merging;
    // An empty list still gets one cursor, already at its end, so that the tree has a leaf.
    const std::size_t runs = std::max<std::size_t>(runStarts_.size(), 1);
    cursors_.resize(runs);
    for (std::size_t r = 0; r < runs; ++r) {
        const auto next = r < runStarts_.size() ? runStarts_[r] : 0u;
        const auto end = r + 1 < runStarts_.size() ? runStarts_[r + 1] : static_cast<std::uint32_t>(events_.size());
        cursors_[r] = {next, end};
    }
    leaves_ = 1;
    while (leaves_ < runs) leaves_ *= 2;
    // losers_[i] for i in [1, leaves_) holds the loser of that match.
    losers_.assign(leaves_, kExhausted);
    // Node i is the match between 2i and 2i+1, and run r sits at leaves_ + r. Three runs give four
    // leaves, 4 to 7, and leaf 7 stays exhausted.
    std::vector<std::uint64_t> winners(2 * leaves_, kExhausted);
    for (std::size_t r = 0; r < runs; ++r) winners[leaves_ + r] = keyOf(r);
    for (std::size_t i = leaves_ - 1; i >= 1; --i) {
        winners[i] = std::min(winners[2 * i], winners[2 * i + 1]);
        losers_[i] = std::max(winners[2 * i], winners[2 * i + 1]);
    }
    winner_ = winners[1];
}

// Needs an event still left, since the exhausted key holds no valid run number. Only the winner's
// own path is replayed: with four leaves, run 2 is leaf 6 and meets nodes 3 and 1.
std::uint32_t EventList::mergeNext() noexcept {
    const auto run = static_cast<std::size_t>(winner_ & 0xFFFFFFFFu);
    const std::uint32_t index = cursors_[run].next++;
    std::uint64_t key = keyOf(run);
    // Replay the matches on the way up; min and max rather than a branch, since
    // which side wins is as good as random.
    for (std::size_t node = (leaves_ + run) / 2; node >= 1; node /= 2) {
        const std::uint64_t stored = losers_[node];
        losers_[node] = std::max(stored, key);
        key = std::min(stored, key);
    }
    winner_ = key;
    return index;
}

void EventList::listRemaining() {
    if (reading_ == Reading::Listed) return;
    if (reading_ == Reading::NotYet) startMerge();
    order_.assign(events_.size(), 0);
    // Slots before popped_ keep their 0, so a position means the same in order_ as it did during
    // the merge.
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
