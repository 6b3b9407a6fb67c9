// libFuzzer target: the conversion of one temporary file into an output folder.
// Besides what every result promises, the file and the in-memory conversions
// must agree byte for byte, and the output folder must hold the destination
// alone after a success and nothing at all after a failure.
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
        std::error_code ec;
        fs::path base = fs::exists("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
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
    std::string diagnostic;
    const auto result = sorvane::convertFile(w.destination, w.source, &diagnostic);

    const std::span<const std::uint8_t> input(data, size);
    std::vector<std::uint8_t> inMemory;
    std::string memoryDiagnostic;
    const auto memoryResult = sorvane::convertBytes(input, inMemory, &memoryDiagnostic);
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
        fs::remove(w.destination);
    } else {
        require(entries == 0, "a failed conversion left a file behind");
    }
    return 0;
}
