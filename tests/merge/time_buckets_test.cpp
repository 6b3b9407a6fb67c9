// Events dropped into buckets of time come out as a stable sort by time of
// the order they went in, whatever the spread of their times: one tick to a
// bucket, buckets made wider as later times come, many blocks to a bucket,
// events kept with part of their time or all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/merge/merge_core.h"
#include "engine/smf/format0_writer.h"

namespace sorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Spread {
    const char* name;
    int sources;      // each gives its events in time order, one source after another
    int perSource;
    std::uint32_t most;  // the latest time
    std::size_t trackBytes;  // what the buckets are sized for
    int otherEvery;   // one event in this many is a meta or system-exclusive event
    bool rising = false;  // each source's times reach further than the one's before, up to `most` for the last
};

// The events as they go in: each source's in time order, the sources one
// after another, many equal times across sources.
std::vector<Event> eventsFor(const Spread& spread, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Event> events;
    for (int s = 0; s < spread.sources; ++s) {
        std::vector<std::uint32_t> times(static_cast<std::size_t>(spread.perSource));
        const std::uint64_t latest = spread.rising ? std::uint64_t{spread.most} * (s + 1) / spread.sources : spread.most;
        for (auto& t : times) t = static_cast<std::uint32_t>(rng() % (latest + 1));
        std::sort(times.begin(), times.end());
        for (const std::uint32_t t : times) {
            Event e;
            e.time = static_cast<std::int32_t>(t);
            if (spread.otherEvery > 0 && rng() % static_cast<unsigned>(spread.otherEvery) == 0) {
                e.kind = EventKind::Meta;
                e.status = 0xFF;
                e.data1 = 0x01;
                e.offset = rng() % 8;
                e.length = 1 + rng() % 8;
            } else {
                // The source and its place in the song in the data bytes, so that every event is told apart.
                e.status = static_cast<std::uint8_t>(rng() % 2 ? 0x90 | (s % 16) : 0xC0 | (s % 16));
                e.kind = (e.status & 0xF0) == 0xC0 ? EventKind::ShortMessage : EventKind::LongMessage;
                e.data1 = static_cast<std::uint8_t>(s & 0x7F);
                e.data2 = e.kind == EventKind::LongMessage ? static_cast<std::uint8_t>(events.size() & 0x7F) : 0;
            }
            events.push_back(e);
        }
    }
    return events;
}

class TimeBucketsOrder : public ::testing::TestWithParam<Spread> {};

TEST_P(TimeBucketsOrder, ComeOutAsAStableSortByTime) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const std::vector<Event> events = eventsFor(GetParam(), seed);
        merge::TimeBuckets buckets(GetParam().trackBytes);
        for (const Event& e : events) buckets.add(e);
        ByteSink got;
        TrackWriter writer(got);
        buckets.writeInOrder(writer, data);

        std::vector<Event> sorted = events;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
        ByteSink expected;
        TrackWriter plain(expected);
        for (const Event& e : sorted) plain.add(e, std::span(data).subspan(e.offset, e.length));
        ASSERT_TRUE(std::ranges::equal(got.bytes(), expected.bytes())) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spreads, TimeBucketsOrder,
    ::testing::Values(
        // A tick to a bucket, several blocks to most of them.
        Spread{"dense", 300, 40, 200, 1 << 20, 0},
        Spread{"dense_with_meta_events", 300, 40, 200, 1 << 20, 7},
        // Thousands of events a tick: tens of blocks to a bucket, and more
        // meta events than the lowest bits of where they are kept tell apart.
        Spread{"many_blocks_to_a_tick", 2000, 40, 20, 1 << 20, 0},
        Spread{"many_blocks_to_a_tick_with_meta_events", 2000, 40, 20, 1 << 20, 7},
        // Buckets of many blocks each made wider, joined with the next's.
        Spread{"many_blocks_made_wider", 400, 200, 40000, 1 << 16, 9, true},
        Spread{"many_blocks_made_wide", 400, 200, 40000, 1000, 9, true},
        // Later times make the buckets wider, some many times over, blocks
        // partly filled then ending up inside a bucket's list.
        Spread{"wider_counted", 200, 60, 20000, 1 << 16, 9},
        Spread{"few_buckets_for_the_bytes", 50, 300, 3000, 1000, 0},
        Spread{"two_ticks_a_bucket", 100, 50, 31, 1000, 0},
        Spread{"sparse_sorted_by_comparison", 100, 10, 0x7FFFFFFF, 1 << 20, 5},
        Spread{"all_at_one_time", 40, 100, 0, 1 << 20, 3},
        // 16 buckets for these bytes: up to 2,048 ticks each event is kept
        // with the last bits of its time only, from 2,048 on with all of it,
        // the events already in made again that way partway through.
        Spread{"as_wide_as_kept_short", 300, 40, 2047, 1000, 6},
        Spread{"just_too_wide_to_keep_short", 300, 40, 2048, 1000, 6},
        Spread{"made_wide_after_many", 300, 40, 2100, 1000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
