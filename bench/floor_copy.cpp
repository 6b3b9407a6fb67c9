// The floor of the benchmark: reads each file whole and writes it to a new
// file of the same name in OUTDIR, which is the least any converter must do.
//
//   sorvane-bench-copy OUTDIR FILE...
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool copyWhole(const fs::path& source, const fs::path& destination) {
    std::FILE* in = std::fopen(source.c_str(), "rb");
    if (!in) return false;
    std::error_code ec;
    const auto size = static_cast<std::size_t>(fs::file_size(source, ec));
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size ? size : 1]);
    const bool read = !ec && std::fread(bytes.get(), 1, size, in) == size;
    std::fclose(in);
    if (!read) return false;
    std::FILE* out = std::fopen(destination.c_str(), "wbx");
    if (!out) return false;
    const bool written = std::fwrite(bytes.get(), 1, size, out) == size;
    return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sorvane-bench-copy OUTDIR FILE...\n");
        return 2;
    }
    const fs::path outdir = argv[1];
    std::error_code ec;
    fs::create_directories(outdir, ec);
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        const fs::path source = argv[i];
        if (!copyWhole(source, outdir / source.filename())) {
            std::fprintf(stderr, "sorvane-bench-copy: cannot copy %s\n", argv[i]);
            failed = 1;
        }
    }
    return failed;
}
