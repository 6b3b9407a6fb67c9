#include "engine/event_list.h"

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
    order_ = {};
    merged_ = false;
    identityOrder_ = true;
    popped_ = 0;
}

void EventList::insertEvent(const Event& event) {
    if (merged_) {
        // Adding after reading out: what is left is one sorted run already.
        std::vector<Event> rest;
        rest.reserve(size() + 1);
        for (auto it = begin(); it != end(); ++it) rest.push_back(*it);
        events_ = std::move(rest);
        runStarts_.clear();
        order_ = {};
        merged_ = false;
        identityOrder_ = true;
        popped_ = 0;
    }
    if (events_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many events");
    if (events_.empty() || event.time < events_.back().time)
        runStarts_.push_back(static_cast<std::uint32_t>(events_.size()));
    events_.push_back(event);
}

void EventList::addShort(std::int32_t time, std::uint8_t status, std::uint8_t data1) {
    insertEvent({time, EventKind::ShortMessage, status, data1, 0, 0, 0});
}

void EventList::addLong(std::int32_t time, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    insertEvent({time, EventKind::LongMessage, status, data1, data2, 0, 0});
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
        event.offset = static_cast<std::uint32_t>(backing_.size() + arena_.size());
        arena_.insert(arena_.end(), data.begin(), data.end());
    }
    insertEvent(event);
}

std::span<const std::uint8_t> EventList::data(const Event& event) const noexcept {
    if (event.offset < backing_.size()) return backing_.subspan(event.offset, event.length);
    return std::span<const std::uint8_t>(arena_).subspan(event.offset - backing_.size(), event.length);
}

void EventList::merge() {
    merged_ = true;
    const std::size_t runs = runStarts_.size();
    identityOrder_ = runs <= 1;
    if (identityOrder_) return;

    // Tournament tree of losers over the runs: one comparison per level for each
    // event taken. The key orders by signed time, then by run, which is the
    // order of addition for equal times.
    struct Cursor {
        std::uint32_t next, end;
    };
    std::vector<Cursor> cursors(runs);
    for (std::size_t r = 0; r < runs; ++r) {
        const auto next = runStarts_[r];
        const auto end = r + 1 < runs ? runStarts_[r + 1] : static_cast<std::uint32_t>(events_.size());
        cursors[r] = {next, end};
    }
    constexpr std::uint64_t exhausted = std::numeric_limits<std::uint64_t>::max();
    auto keyOf = [&](std::size_t r) -> std::uint64_t {
        const Cursor& c = cursors[r];
        if (c.next == c.end) return exhausted;
        const auto biased = static_cast<std::uint32_t>(events_[c.next].time) ^ 0x80000000u;
        return (static_cast<std::uint64_t>(biased) << 32) | r;
    };

    std::size_t leaves = 1;
    while (leaves < runs) leaves *= 2;
    // tree[i] for i in [1, leaves) holds the loser's key at that match; winner at [0].
    std::vector<std::uint64_t> tree(leaves, exhausted);
    std::vector<std::uint64_t> winners(2 * leaves, exhausted);
    for (std::size_t r = 0; r < runs; ++r) winners[leaves + r] = keyOf(r);
    for (std::size_t i = leaves - 1; i >= 1; --i) {
        const auto a = winners[2 * i], b = winners[2 * i + 1];
        winners[i] = a < b ? a : b;
        tree[i] = a < b ? b : a;
    }
    tree[0] = winners[1];
    winners = {};

    order_.resize(events_.size());
    for (std::size_t out = 0; out < order_.size(); ++out) {
        const std::uint64_t top = tree[0];
        const auto r = static_cast<std::size_t>(top & 0xFFFFFFFFu);
        order_[out] = cursors[r].next++;
        std::uint64_t key = keyOf(r);
        for (std::size_t node = (leaves + r) / 2; node >= 1; node /= 2) {
            if (tree[node] < key) std::swap(tree[node], key);
        }
        tree[0] = key;
    }
}

const Event* EventList::first() {
    if (!merged_) merge();
    return empty() ? nullptr : &at(popped_);
}

std::optional<Event> EventList::popFirst() {
    if (!merged_) merge();
    if (empty()) return std::nullopt;
    return at(popped_++);
}

EventList::const_iterator EventList::begin() {
    if (!merged_) merge();
    return {this, popped_};
}

EventList::const_iterator EventList::end() {
    if (!merged_) merge();
    return {this, events_.size()};
}

}  // namespace sorvane
