#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sorvane {

// A tournament tree of losers over n sources, each offering a 64-bit key; the
// smallest key wins. Replacing the winner's key replays one match per level.
// Keys must be distinct, except `exhausted`, the key of a source with nothing left.
class LoserTree {
public:
    static constexpr std::uint64_t exhausted = std::numeric_limits<std::uint64_t>::max();

    // Matches the winner's new key plays in a tree over n sources: the leaves
    // are the smallest power of two that holds them all.
    static constexpr unsigned levelsFor(std::size_t n) noexcept {
        return static_cast<unsigned>(std::bit_width(std::max<std::size_t>(n, 1) - 1));
    }

    explicit LoserTree(const std::vector<std::uint64_t>& keys) : leaves_(std::size_t{1} << levelsFor(keys.size())) {
        losers_.assign(leaves_, exhausted);
        std::vector<std::uint64_t> winners(2 * leaves_, exhausted);
        std::copy(keys.begin(), keys.end(), winners.begin() + static_cast<std::ptrdiff_t>(leaves_));
        for (std::size_t i = leaves_ - 1; i >= 1; --i) {
            winners[i] = std::min(winners[2 * i], winners[2 * i + 1]);
            losers_[i] = std::max(winners[2 * i], winners[2 * i + 1]);
        }
        winner_ = winners[1];
    }

    std::uint64_t winnerKey() const noexcept { return winner_; }

    // Gives the winning source (found by the caller from the key) a new key,
    // in a tree of a number of levels known when compiling: the matches
    // unrolled, with every node's place known before the first.
    template <unsigned Levels>
    void replaceWinner(std::size_t source, std::uint64_t key) noexcept {
        std::uint64_t* const losers = losers_.data();
        for (unsigned level = 1; level <= Levels; ++level) play(losers[((std::size_t{1} << Levels) + source) >> level], key);
        winner_ = key;
    }

    // A key that orders by signed time, then by `rank` (such as the source's number).
    // The time is biased by 2^31 so that unsigned order is signed order.
    static constexpr std::uint64_t key(std::int32_t time, std::uint32_t rank) noexcept {
        return (std::uint64_t{static_cast<std::uint32_t>(time) ^ kTimeBias} << 32) | rank;
    }
    static constexpr std::int32_t timeOf(std::uint64_t key) noexcept {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32) ^ kTimeBias);
    }
    static constexpr std::uint32_t rankOf(std::uint64_t key) noexcept { return static_cast<std::uint32_t>(key); }

private:
    static constexpr std::uint32_t kTimeBias = 0x80000000u;

    // One match: the smaller key goes on up, the larger stays at the node.
    // Which side wins is as good as random. Written so, compilers make it a
    // conditional move (not a jump, as they do for min and max side by side),
    // and the chain from one level to the next a compare and a move.
    static void play(std::uint64_t& stored, std::uint64_t& key) noexcept {
        const std::uint64_t smaller = stored < key ? stored : key;
        stored ^= key ^ smaller;
        key = smaller;
    }

    std::size_t leaves_ = 1;
    std::vector<std::uint64_t> losers_;
    std::uint64_t winner_ = exhausted;
};

}  // namespace sorvane
