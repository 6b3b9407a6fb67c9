// Runs a command several times and prints its median wall time and its peak
// memory, as the kernel counts them for a child process (wait4's ru_maxrss:
// the largest resident set of the child or of any process it waited for).
// Before each run, and before the untimed warm-up runs (one unless -w says
// otherwise), FRESH is removed so that the command writes into a folder that
// does not exist yet; with -m it is then made again, empty, for a command
// (cp FILE... DIR) that wants its folder to be there.
// The command's standard output goes to /dev/null; with -f it goes through a
// pipe instead, read to its end, and the time to its first line is kept.
//
//   sorvane-bench-measure [-w WARMUPS] [-m] [-f] RUNS FRESH -- COMMAND ARG...
// prints: median_seconds min_seconds max_seconds peak_kilobytes median_cpu_seconds
//         median_first_line_seconds (-1 without -f, or when no line came)
// (CPU time is user plus system time of the child and of what it waited for.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    double firstLineSeconds = -1;
    long peakKilobytes = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool runOnce(char** command, bool firstLine, Run& run) {
    int pipeEnds[2] = {-1, -1};
    if (firstLine && pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (firstLine) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, command[0], &actions, nullptr, command, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (firstLine) close(pipeEnds[1]);
    if (spawned != 0) {
        if (firstLine) close(pipeEnds[0]);
        std::fprintf(stderr, "sorvane-bench-measure: cannot run %s: %s\n", command[0], std::strerror(spawned));
        return false;
    }
    if (firstLine) {
        // Read to the end, so that the command never waits on a full pipe.
        char buffer[1 << 16];
        for (;;) {
            const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (run.firstLineSeconds < 0 && std::memchr(buffer, '\n', static_cast<std::size_t>(got)))
                run.firstLineSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        close(pipeEnds[0]);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKilobytes = usage.ru_maxrss;
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "sorvane-bench-measure: %s failed (status %d)\n", command[0], status);
        return false;
    }
    return true;
}

bool count(const char* text, int& value) {
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, value);
    return error == std::errc() && at == end && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    int warmups = 1, runs = 0;
    bool makeFresh = false, firstLine = false;
    for (;;) {
        if (argc > 2 && std::strcmp(argv[1], "-w") == 0) {
            if (!count(argv[2], warmups)) argc = 0;
            argv += 2;
            argc -= 2;
        } else if (argc > 1 && (std::strcmp(argv[1], "-m") == 0 || std::strcmp(argv[1], "-f") == 0)) {
            (argv[1][1] == 'm' ? makeFresh : firstLine) = true;
            ++argv;
            --argc;
        } else {
            break;
        }
    }
    if (argc < 5 || std::strcmp(argv[3], "--") != 0 || !count(argv[1], runs) || runs < 1) {
        std::fprintf(stderr, "usage: sorvane-bench-measure [-w WARMUPS] [-m] [-f] RUNS FRESH -- COMMAND ARG...\n");
        return 2;
    }
    const std::filesystem::path fresh = argv[2];
    std::vector<Run> all;
    for (int i = 0; i < warmups + runs; ++i) {
        std::error_code ec;
        std::filesystem::remove_all(fresh, ec);
        if (makeFresh && !std::filesystem::create_directory(fresh, ec)) {
            std::fprintf(stderr, "sorvane-bench-measure: cannot make %s: %s\n", fresh.c_str(), ec.message().c_str());
            return 1;
        }
        Run run;
        if (!runOnce(argv + 4, firstLine, run)) return 1;
        if (i >= warmups) all.push_back(run);  // warm-up runs only fill the caches
    }
    std::error_code ec;
    std::filesystem::remove_all(fresh, ec);
    std::vector<double> wall, cpu, first;
    long peak = 0;
    for (const Run& r : all) {
        wall.push_back(r.seconds);
        cpu.push_back(r.cpuSeconds);
        first.push_back(r.firstLineSeconds);
        peak = std::max(peak, r.peakKilobytes);
    }
    std::printf("%.6f %.6f %.6f %ld %.6f %.6f\n", median(wall), *std::min_element(wall.begin(), wall.end()),
                *std::max_element(wall.begin(), wall.end()), peak, median(cpu), median(first));
    return 0;
}
