#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace sorvane {

// A tournament tree of losers over the sources of a merge, each offering a
// 64-bit key; the smallest key wins. Replacing the winner's key replays one
// match per level. Keys must be distinct, except `exhausted`, the key of a
// source with nothing left.
class LoserTree {
public:
    static constexpr std::uint64_t exhausted = std::numeric_limits<std::uint64_t>::max();

    // Matches the winner's new key plays in a tree over n sources: the leaves
    // are the smallest power of two that holds them all.
    static constexpr unsigned levelsFor(std::size_t n) noexcept {
        return static_cast<unsigned>(std::bit_width(std::max<std::size_t>(n, 1) - 1));
    }

    // A tree of a number of levels known when compiling: the matches unrolled,
    // with every node's place known before the first. Its nodes are held in
    // the tree itself, so that a tree made as a local of the merge loop is
    // known to change only where it is played (stores of output bytes could
    // otherwise change anything, for the compiler, and every node's place
    // would be loaded again after each).
    template <unsigned Levels>
    class Fixed {
    public:
        static constexpr std::size_t leaves = std::size_t{1} << Levels;

        // Sources past the last key given have nothing to offer.
        template <std::size_t N>
        explicit Fixed(const std::array<std::uint64_t, N>& keys, std::size_t n) noexcept {
            static_assert(N >= leaves);
            std::array<std::uint64_t, 2 * leaves> winners;
            for (std::size_t i = 0; i < leaves; ++i) winners[leaves + i] = i < n ? keys[i] : exhausted;
            losers_[0] = exhausted;
            for (std::size_t i = leaves - 1; i >= 1; --i) {
                winners[i] = std::min(winners[2 * i], winners[2 * i + 1]);
                losers_[i] = std::max(winners[2 * i], winners[2 * i + 1]);
            }
            first_ = winners[1];
        }

        // The key that wins first; from then on, replaceWinner says which wins.
        std::uint64_t firstWinner() const noexcept { return first_; }

        // Gives the winning source (found by the caller from the key) a new key;
        // returns the key that wins now.
        std::uint64_t replaceWinner(std::size_t source, std::uint64_t key) noexcept {
            for (unsigned level = 1; level <= Levels; ++level) play(losers_[(leaves + source) >> level], key);
            return key;
        }

    private:
        std::array<std::uint64_t, leaves> losers_;  // node 0 unused; node i plays 2i and 2i+1
        std::uint64_t first_;
    };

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
};

}  // namespace sorvane
