#include <algorithm>
#include <climits>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reference/event_list.h"
#include "tests/engine/test_files.h"

namespace sorvane {
namespace {

// Each event is tagged with its order of addition in data1/data2, so the
// order read out can be compared with the expected order of addition.
void add(EventList& list, std::int32_t time, int id) {
    list.addLong(time, 0x90, static_cast<std::uint8_t>(id & 0x7F), static_cast<std::uint8_t>(id >> 7));
}

int idOf(const Event& e) { return e.data1 | e.data2 << 7; }

std::vector<int> popAll(EventList& list) {
    std::vector<int> ids;
    while (auto e = list.popFirst()) ids.push_back(idOf(*e));
    return ids;
}

struct OrderCase {
    const char* name;
    std::vector<std::int32_t> times;  // in order of addition
    std::vector<int> order;           // indices into times, in the expected order
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class EventListOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(EventListOrder, ByTimeThenByOrderOfAddition) {
    const OrderCase& c = GetParam();
    EventList list;
    list.init();
    for (std::size_t i = 0; i < c.times.size(); ++i) add(list, c.times[i], static_cast<int>(i));
    ASSERT_EQ(list.size(), c.times.size());

    // Iterating leaves the list as it is; popping then gives the same order.
    std::vector<int> iterated;
    for (const Event& e : list) iterated.push_back(idOf(e));
    EXPECT_EQ(iterated, c.order);
    EXPECT_EQ(popAll(list), c.order);
    EXPECT_TRUE(list.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventListOrder,
    ::testing::Values(
        OrderCase{"equal_times_in_order_added", {0, 10, 10, 5}, {0, 3, 1, 2}},
        // Two tracks: 0, 100, 200 and then 0, 50, 200.
        OrderCase{"two_tracks", {0, 100, 200, 0, 50, 200}, {0, 3, 4, 1, 2, 5}},
        OrderCase{"one_sorted_run", {0, 0, 1, 2, 2, 3}, {0, 1, 2, 3, 4, 5}},
        OrderCase{"every_event_its_own_run", {5, 4, 3, 2, 1, 0}, {5, 4, 3, 2, 1, 0}},
        OrderCase{"later_run_ties_come_after", {7, 7, 3, 7, 7, 1, 7}, {5, 2, 0, 1, 3, 4, 6}},
        // Times are signed: negative ones come first, INT_MAX last.
        OrderCase{"signed_times", {0, INT_MAX, -1, INT_MIN, 5}, {3, 2, 0, 4, 1}},
        OrderCase{"single", {42}, {0}},
        OrderCase{"none", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventListMerge, ManyRunsMatchAStableSort) {
    // Many tracks of different lengths, some with equal times across tracks,
    // and an odd count of runs so the merge's tree is not full.
    std::mt19937 random(7);
    std::vector<std::int32_t> times;
    for (int track = 0; track < 333; ++track) {
        std::int32_t t = static_cast<std::int32_t>(random() % 50);
        const int events = static_cast<int>(random() % 40);
        for (int i = 0; i < events; ++i) {
            times.push_back(t);
            t += static_cast<std::int32_t>(random() % 4);  // many equal times
        }
    }
    ASSERT_LT(times.size(), 1u << 14);
    EventList list;
    list.init();
    for (std::size_t i = 0; i < times.size(); ++i) add(list, times[i], static_cast<int>(i));

    std::vector<int> expected(times.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) { return times[a] < times[b]; });
    EXPECT_EQ(popAll(list), expected);
}

TEST(EventListPop, EmptyListGivesNoneAndStaysEmpty) {
    EventList list;
    list.init();
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_FALSE(list.popFirst().has_value());
    EXPECT_FALSE(list.popFirst().has_value());
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());

    // After popping the only event the list is empty again, and can be refilled.
    add(list, 3, 1);
    ASSERT_NE(list.first(), nullptr);
    EXPECT_EQ(list.first()->time, 3);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(idOf(*list.popFirst()), 1);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.popFirst().has_value());
    add(list, 1, 2);
    EXPECT_EQ(popAll(list), std::vector<int>{2});
}

TEST(EventListInsert, AfterReadingOutTheOrderStillHolds) {
    EventList list;
    list.init();
    add(list, 0, 0);
    add(list, 10, 1);
    add(list, 20, 2);
    add(list, 5, 3);
    EXPECT_EQ(idOf(*list.popFirst()), 0);
    // New events go among those still waiting; an equal time goes after them.
    add(list, 10, 4);
    add(list, 1, 5);
    add(list, 30, 6);
    EXPECT_EQ(idOf(*list.popFirst()), 5);
    ASSERT_NE(list.first(), nullptr);  // looked at, not taken
    EXPECT_EQ(idOf(*list.first()), 3);
    add(list, 20, 7);
    std::vector<int> iterated;
    for (const Event& e : list) iterated.push_back(idOf(e));
    EXPECT_EQ(iterated, (std::vector<int>{3, 1, 4, 2, 7, 6}));
    add(list, -1, 8);
    EXPECT_EQ(popAll(list), (std::vector<int>{8, 3, 1, 4, 2, 7, 6}));
}

TEST(EventListData, LongEventsKeepTheirBytesWhereverTheyCameFrom) {
    const test::Bytes backing = {0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x51, 0x07, 0xA1, 0x20};
    test::Bytes elsewhere = {0x43, 0x10, 0xF7};
    const test::Bytes big(5000, 0x2A);  // longer than any fixed scratch buffer
    EventList list;
    list.init(backing);
    list.addSysEx(0, std::span(backing).first(5));
    list.addSysEx(1, elsewhere);
    list.addMeta(2, 0x51, std::span(backing).subspan(6, 3));
    list.addEscape(3, big);
    list.addMeta(4, 0x01, {});
    list.addShort(5, 0xC0, 0x05);
    elsewhere.assign(3, 0);  // the list took a copy

    struct Seen {
        EventKind kind;
        std::uint8_t status;
        test::Bytes data;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const Event& e : list) {
        const auto d = list.data(e);
        seen.push_back({e.kind, e.status, test::Bytes(d.begin(), d.end())});
    }
    const std::vector<Seen> expected = {
        {EventKind::SysEx, 0xF0, {0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {EventKind::SysEx, 0xF0, {0x43, 0x10, 0xF7}},
        {EventKind::Meta, 0x51, {0x07, 0xA1, 0x20}},
        {EventKind::Escape, 0xF7, big},
        {EventKind::Meta, 0x01, {}},
        {EventKind::ShortMessage, 0xC0, {}},
    };
    EXPECT_TRUE(seen == expected);
    EXPECT_EQ(list.size(), 6u);
    list.release();
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace sorvane
