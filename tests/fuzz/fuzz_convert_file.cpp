// libFuzzer target: the conversion of one temporary file into an output folder.
// Besides what every result promises, the file and the in-memory conversions
// must agree byte for byte, the output folder must hold the destination alone
// after a success and nothing at all after a failure, and a second conversion
// onto the same name must report it as existing and leave it unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "engine/convert_file.h"
#include "tests/fuzz/output_check.h"

namespace fs = std::filesystem;
using sorvane::fuzz::require;

namespace {

struct Workspace {
    fs::path root, source, output, destination;
    Workspace() {
        // run.sh names a folder it clears afterwards: workers stopped at the time limit leave theirs.
        std::error_code ec;
        const char* chosen = std::getenv("SORVANE_FUZZ_TMP");
        fs::path base = chosen                        ? fs::path(chosen)
                        : fs::exists("/dev/shm", ec) ? fs::path("/dev/shm")
                                                     : fs::temp_directory_path();
        fs::create_directories(base, ec);
        std::string pattern = (base / "sorvane-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) sorvane::fuzz::fail("cannot make a work folder");
        root = pattern;
        source = root / "in.mid";
        output = root / "out";
        destination = output / "in.mid";
        fs::create_directory(output);
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

std::vector<std::uint8_t> readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Workspace& w = workspace();
    {
        std::FILE* f = std::fopen(w.source.c_str(), "wb");
        require(f != nullptr, "cannot write the source");
        require(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write the source");
        std::fclose(f);
    }
    const auto outcome = sorvane::convertFile(w.destination, w.source);
    const auto result = outcome.result;
    const std::string& diagnostic = outcome.diagnostic;

    const std::span<const std::uint8_t> input(data, size);
    std::vector<std::uint8_t> inMemory;
    const auto memoryOutcome = sorvane::convertBytes(input, inMemory);
    const auto memoryResult = memoryOutcome.result;
    const std::string& memoryDiagnostic = memoryOutcome.diagnostic;
    require(result == memoryResult, "convertFile and convertBytes disagree on the result");
    require(diagnostic == memoryDiagnostic, "convertFile and convertBytes disagree on the diagnostic");

    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(w.output)) {
        (void)entry;
        ++entries;
    }
    if (sorvane::succeeded(result)) {
        require(entries == 1, "something beside the destination is left in the output folder");
        const auto written = readWhole(w.destination);
        sorvane::fuzz::checkConversion(input, result, written);
        require(written == inMemory, "the written file differs from the in-memory conversion");
        // A second conversion onto the same name must leave the first one be.
        require(sorvane::convertFile(w.destination, w.source) == sorvane::ConversionResult::DestinationExists,
                "a second conversion did not find the first");
        require(readWhole(w.destination) == written, "a second conversion changed the first one's file");
        fs::remove(w.destination);
    } else {
        require(entries == 0, "a failed conversion left a file behind");
    }
    return 0;
}
