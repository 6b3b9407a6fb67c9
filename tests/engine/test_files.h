#pragma once

// The fixture library of the tests: the bytes of Standard MIDI Files
// (smf_bytes.h, shared with the benchmark), small files to convert, files on
// disk and a temporary folder that cleans up.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/smf_bytes.h"

namespace sorvane::test {

namespace fs = std::filesystem;

// The small files the batch and command-line tests convert: two tracks, their
// merged form, and a file that is single-track already (so it is copied).
inline const Bytes kTwoTracks = smf(1, 96, {{
                                                0x00, 0xC0, 0x05,        // program change
                                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                                            },
                                            {
                                                0x10, 0xC1, 0x06,        // program change at 16
                                                0x00, 0xFF, 0x2F, 0x00,  // end of track
                                            }});
inline const Bytes kTwoTracksOut = smf(0, 96, {{
                                                   0x00, 0xC0, 0x05,        // program change
                                                   0x10, 0xC1, 0x06,        // from the second track
                                                   0x00, 0xFF, 0x2F, 0x00,  // end of track
                                               }});
inline const Bytes kOneTrack = smf(0, 96, {{
                                              0x00, 0xC0, 0x05,        // program change
                                              0x00, 0xFF, 0x2F, 0x00,  // end of track
                                          }});

// A RIFF MIDI file ("RIFF" <size> "RMID") holding the file in its "data" chunk,
// after the given other chunks.
inline Bytes rmid(const Bytes& file, const Bytes& chunksBefore = {}) {
    Bytes body = join({ascii("RMID"), chunksBefore, ascii("data"), le32(static_cast<std::uint32_t>(file.size())), file});
    if (file.size() & 1) body.push_back(0);
    return join({ascii("RIFF"), le32(static_cast<std::uint32_t>(body.size())), body});
}

inline Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write fixture " << path;
}

// A fresh folder under the test's temporary directory, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::random_device seed;
        const fs::path base = fs::path(::testing::TempDir());
        for (;;) {
            path_ = base / ("sorvane-test-" + std::to_string(seed()));
            std::error_code ec;
            if (fs::create_directory(path_, ec)) break;
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ec;
        // Permissions taken away by a test would stop the removal.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }

    const fs::path& path() const noexcept { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

    fs::path write(const fs::path& name, const Bytes& bytes) const {
        const fs::path at = path_ / name;
        fs::create_directories(at.parent_path());
        writeFile(at, bytes);
        return at;
    }

    // Every name in the folder (not below it), hidden temporary files included.
    std::set<std::string> names() const { return namesIn(path_); }

    static std::set<std::string> namesIn(const fs::path& folder) {
        std::set<std::string> found;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            found.insert(it->path().filename().string());
        return found;
    }

private:
    fs::path path_;
};

}  // namespace sorvane::test
