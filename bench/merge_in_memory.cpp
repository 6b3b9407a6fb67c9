// Times the engine's conversion of one file held in memory, with no file
// system in the way: the merge and the encoding alone, on the calling thread.
// Prints the fastest and the median of ROUNDS, and a checksum of the output
// so that a faster version can be seen to write the same bytes.
//
//   sorvane-bench-merge FILE [ROUNDS [THREADS]]   (THREADS: 1 unless given; 0 for one per core)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/convert_file.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sorvane-bench-merge FILE [ROUNDS [THREADS]]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
        std::perror(argv[1]);
        return 1;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
    std::vector<double> seconds;
    std::vector<std::uint8_t> output;
    for (int r = 0; r < rounds; ++r) {
        output.clear();
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = sorvane::convertBytes(source, output, threads);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!sorvane::succeeded(outcome.result)) {
            std::fprintf(stderr, "sorvane-bench-merge: %s: result %d\n", argv[1], sorvane::toInt(outcome.result));
            return 1;
        }
    }
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (const std::uint8_t b : output) hash = (hash ^ b) * 0x100000001b3ull;
    std::sort(seconds.begin(), seconds.end());
    std::printf("%s: fastest %.2f ms, median %.2f ms, %zu bytes out, fnv1a %016llx\n", argv[1], seconds.front() * 1e3,
                seconds[seconds.size() / 2] * 1e3, output.size(), static_cast<unsigned long long>(hash));
    return 0;
}
