// What it costs to put a batch's outputs on the device, two ways:
//   sorvane-bench-flush FOLDER COUNT NOTES
// converts COUNT songs of NOTES note pairs into fresh folders under FOLDER, and
// after each batch times one syncfs of the file system, or an fsync of every
// new file and of its folder. Each batch starts from a clean cache (sync).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "batch/convert_all.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a format 1 file of two identical tracks. Each note pair takes 7 bytes and the end of
// track 4, so the file has 14 + 2 * (8 + 7 * notes + 4) bytes: 14038 for 1000 notes.
std::vector<std::uint8_t> song(int notes) {
    std::vector<std::uint8_t> track;
    for (int n = 0; n < notes; ++n) {
        // Keys cycle through 36 to 83, so they stay below 128 as data bytes must.
        const auto key = static_cast<std::uint8_t>(36 + n % 48);
        // The second event has no status byte: it runs on under 0x90, and its velocity 0 ends the
        // note 16 ticks later.
        track.insert(track.end(), {0x00, 0x90, key, 0x40, 0x10, key, 0x00});
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    const auto length = static_cast<std::uint32_t>(track.size());
    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 96};
    for (int t = 0; t < 2; ++t) {
        // The length goes out high byte first: 7004 becomes 00 00 1B 5C.
        file.insert(file.end(), {'M', 'T', 'r', 'k', static_cast<std::uint8_t>(length >> 24),
                                 static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length)});
        file.insert(file.end(), track.begin(), track.end());
    }
    return file;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Converts every source into a fresh folder; the time it took.
double convertBatch(const std::vector<fs::path>& sources, const fs::path& out) {
    // The folder and the job list are made before the clock starts, so the time is that of
    // convertAll alone.
    fs::create_directories(out);
    std::vector<sorvane::ConversionJob> jobs;
    for (const fs::path& source : sources) jobs.push_back({source, out / source.filename()});
    const auto start = Clock::now();
    sorvane::convertAll(jobs, 0, [](std::size_t, const sorvane::ConversionOutcome&) {});
    return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: sorvane-bench-flush FOLDER COUNT NOTES\n");
        return 2;
    }
    const fs::path base = argv[1];
    const int count = std::atoi(argv[2]), notes = std::atoi(argv[3]);
    const fs::path sourceFolder = base / "flush-sources";
    fs::create_directories(sourceFolder);
    const std::vector<std::uint8_t> bytes = song(notes);
    std::vector<fs::path> sources;
    for (int i = 0; i < count; ++i) {
        sources.push_back(sourceFolder / ("song" + std::to_string(i) + ".mid"));
        // The temporary stream closes at the end of this statement, so the song has left the
        // program's buffer before the sync below.
        std::ofstream(sources.back(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
    }

    ::sync();
    const fs::path one = base / "flush-syncfs";
    const double convertOne = convertBatch(sources, one);
    // syncfs writes out whatever is dirty on the whole file system, so the sources had to be
    // flushed before this batch.
    auto start = Clock::now();
    const int folder = ::open(one.c_str(), O_RDONLY | O_DIRECTORY);
    const bool syncfsOk = ::syncfs(folder) == 0;
    ::close(folder);
    const double syncfsTime = seconds(Clock::now() - start);

    ::sync();
    // The sync above keeps what the first batch left unwritten out of this one's times.
    const fs::path each = base / "flush-fsync";
    const double convertEach = convertBatch(sources, each);
    start = Clock::now();
    bool fsyncOk = true;
    for (const fs::path& source : sources) {
        // Outputs carry their source's file name, as convertBatch named them. The opens and closes
        // count in the time too.
        const int fd = ::open((each / source.filename()).c_str(), O_RDONLY);
        // After one failure no further fsync runs, so a time marked failed covers only part of the
        // work.
        fsyncOk = fsyncOk && fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
    }
    // An fsync of a file need not put its folder entry on the device; the folder needs its own.
    const int eachFolder = ::open(each.c_str(), O_RDONLY | O_DIRECTORY);
    fsyncOk = fsyncOk && ::fsync(eachFolder) == 0;
    ::close(eachFolder);
    const double fsyncTime = seconds(Clock::now() - start);

    std::printf("%d files of %zu bytes: convert %.3f s, then syncfs %.3f s%s | convert %.3f s, then fsync each %.3f s%s\n",
                count, bytes.size(), convertOne, syncfsTime, syncfsOk ? "" : " (failed)", convertEach, fsyncTime,
                fsyncOk ? "" : " (failed)");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing once the figures are printed.
    for (const fs::path& made : {sourceFolder, one, each}) fs::remove_all(made, ec);
    return 0;
}
