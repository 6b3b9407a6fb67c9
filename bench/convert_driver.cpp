// Calls convertFile directly, one file after another, without the command
// line's folder walking, thread pool and printing: what the engine alone costs.
//
//   sorvane-bench-convert OUTDIR FILE...
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "engine/convert_file.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sorvane-bench-convert OUTDIR FILE...\n");
        return 2;
    }
    const fs::path outdir = argv[1];
    std::error_code ec;
    fs::create_directories(outdir, ec);
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        const fs::path source = argv[i];
        const auto result = sorvane::convertFile(outdir / source.filename(), source).result;
        if (!sorvane::succeeded(result)) {
            std::fprintf(stderr, "sorvane-bench-convert: %s: result %d\n", argv[i], sorvane::toInt(result));
            failed = 1;
        }
    }
    return failed;
}
