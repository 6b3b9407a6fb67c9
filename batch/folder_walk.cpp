#include "batch/folder_walk.h"

#include <algorithm>
#include <deque>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "batch/conversion_batch.h"
#include "batch/folder_entries.h"
#include "engine/io/file_io.h"

namespace sorvane {
namespace fs = std::filesystem;

namespace {

using Char = fs::path::value_type;
using Unsigned = std::make_unsigned_t<Char>;

// The test of isMidiName on a single name, as text in the system's own units
// (no conversion, so no name outside a Windows code page can throw here): its
// extension as std::filesystem finds it, from the last dot that does not
// begin the name, in any letter case.
bool hasMidiExtension(std::basic_string_view<Char> name) {
    const std::size_t dot = name.rfind(Char('.'));
    // ".." has no extension either; "." is caught by its dot at the start.
    if (dot == std::basic_string_view<Char>::npos || dot == 0 || (name.size() == 2 && name[0] == Char('.')))
        return false;
    const std::basic_string_view<Char> extension = name.substr(dot + 1);
    if (extension.size() < 3 || extension.size() > 4) return false;
    Char lower[4] = {};
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const Char c = extension[i];
        lower[i] = c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
    }
    const auto is = [&](const char* wanted) {
        for (std::size_t i = 0; i < 4; ++i)
            if (lower[i] != static_cast<Char>(wanted[i])) return false;
        return true;
    };
    return is("mid\0") || is("midi") || is("kar\0") || is("rmi\0");
}

}  // namespace

bool isMidiName(const fs::path& path) { return hasMidiExtension(path.filename().native()); }

namespace {

// A file of a folder that is taken: anything with a MIDI name but a folder
// (links followed). A pipe, a device or a link to nothing then fails with its
// reason rather than being passed over without a word.
bool isTaken(const Char* name, fs::file_type type) {
    return type != fs::file_type::directory && hasMidiExtension(name);
}

// The names of one folder, each once, in one buffer: a folder of many files
// costs little more than its names. Names compare as unsigned units, and that
// is the order of std::filesystem::path over the walk's paths too: a folder's
// name is followed there by the separator, which sorts below every other
// character, as the end of a shorter name does here.
class Names {
public:
    void add(const Char* name, bool folder) {
        starts_.push_back(static_cast<std::uint32_t>(text_.size()));
        text_.push_back(folder ? Char('d') : Char('f'));
        text_.append(name);
        text_.push_back(Char(0));
    }
    void sort() {
        std::sort(starts_.begin(), starts_.end(), [&](std::uint32_t a, std::uint32_t b) {
            const Char *x = text_.data() + a + 1, *y = text_.data() + b + 1;
            for (; *x && *x == *y; ++x, ++y) {
            }
            return static_cast<Unsigned>(*x) < static_cast<Unsigned>(*y);
        });
    }
    std::size_t size() const noexcept { return starts_.size(); }
    bool isFolder(std::size_t i) const noexcept { return text_[starts_[i]] == Char('d'); }
    const Char* name(std::size_t i) const noexcept { return text_.data() + starts_[i] + 1; }

private:
    fs::path::string_type text_;
    std::vector<std::uint32_t> starts_;
};

using Opened = OrFailure<std::shared_ptr<const OutputFolder>>;

// The output folders of a run, opened once each while they are in use, one
// below the other from the output folder: a folder is shared by every job
// that writes into it and closed when the last of them is gone, and only the
// few used last are kept open beside them.
class OutputFolders {
public:
    explicit OutputFolders(fs::path root) : root_(std::move(root)) {}

    Opened at(const fs::path& relative) {
        if (relative.empty()) return root();
        const fs::path::string_type& key = relative.native();
        if (auto it = open_.find(key); it != open_.end())
            if (std::shared_ptr<const OutputFolder> folder = it->second.lock()) return keep(folder);
        if (auto it = failed_.find(key); it != failed_.end()) return it->second;
        const Opened parent = at(relative.parent_path());
        Opened here = parent ? (*parent)->subfolder(relative.filename()) : Opened(parent.failure());
        if (!here) {
            if (failed_.size() >= kFailuresKept) failed_.clear();
            failed_.emplace(key, here.failure());
            return here;
        }
        if (open_.size() >= pruneAt_) {
            std::erase_if(open_, [](const auto& entry) { return entry.second.expired(); });
            pruneAt_ = std::max<std::size_t>(64, 2 * open_.size());
        }
        open_[key] = *here;
        return keep(*here);
    }

    // The output folder itself, made when missing. When it cannot be made or
    // opened, every file is told why.
    Opened root() {
        if (!root_opened_) {
            std::error_code made;
            fs::create_directories(systemPath(root_), made);
            Opened opened = OutputFolder::open(root_);
            if (!opened && made) opened = Failure{Fault::WriteFailed, made};
            root_opened_.emplace(std::move(opened));
        }
        return *root_opened_;
    }

private:
    static constexpr std::size_t kKept = 8;
    static constexpr std::size_t kFailuresKept = 256;

    Opened keep(const std::shared_ptr<const OutputFolder>& folder) {
        if (std::find(recent_.begin(), recent_.end(), folder) == recent_.end()) {
            recent_.push_back(folder);
            if (recent_.size() > kKept) recent_.pop_front();
        }
        return folder;
    }

    fs::path root_;
    std::optional<Opened> root_opened_;
    std::unordered_map<fs::path::string_type, std::weak_ptr<const OutputFolder>> open_;
    std::size_t pruneAt_ = 64;
    std::unordered_map<fs::path::string_type, Failure> failed_;
    std::deque<std::shared_ptr<const OutputFolder>> recent_;
};

// Whether a run could make and open the output folder `folder`, found by
// looking only. The output folder itself is made with its parents and opened
// with links followed; a folder below it is made and opened, never through a
// link. Where nothing stands yet, the run makes it and all below it. A null
// folder stands for a usable one: a dry run holds none open.
Opened judgedFolder(const fs::path& outputFolder, const fs::path& relative) {
    const auto refused = [](std::errc reason) -> Opened { return Failure{Fault::WriteFailed, std::make_error_code(reason)}; };
    std::error_code ec;
    // The output folder, or the nearest folder above it that exists, must be a folder.
    for (fs::path at = outputFolder;;) {
        const fs::file_type type = fs::status(systemPath(at), ec).type();
        if (type == fs::file_type::directory) break;
        if (type != fs::file_type::not_found) return refused(std::errc::not_a_directory);
        const fs::path parent = at.parent_path();
        if (parent.empty() || parent == at) return std::shared_ptr<const OutputFolder>();
        at = parent;
        if (fs::status(systemPath(at), ec).type() == fs::file_type::directory)
            return std::shared_ptr<const OutputFolder>();  // all below it is made by the run
    }
    fs::path folder = outputFolder;
    for (const fs::path& name : relative) {
        folder /= name;
        const fs::file_status status = fs::symlink_status(systemPath(folder), ec);
        if (status.type() == fs::file_type::not_found) break;
        if (status.type() == fs::file_type::symlink) return refused(std::errc::too_many_symbolic_link_levels);
        if (status.type() != fs::file_type::directory) return refused(std::errc::not_a_directory);
    }
    return std::shared_ptr<const OutputFolder>();
}

// Where a listed name goes under the output folder: its path spelled plainly,
// without its root; none when it climbs out of the output folder.
std::optional<fs::path> mirrored(const fs::path& name) {
    const fs::path plain = name.lexically_normal().relative_path();
    if (plain.empty() || plain == ".") return fs::path();
    if (*plain.begin() == "..") return std::nullopt;
    return plain;
}

// One folder of a walk under way, and how far the walk has come in it.
struct Level {
    std::shared_ptr<const SourceFolder> folder;
    std::string shown;  // as the user will recognise it
    fs::path relative;  // its place under the output folder
    fs::path destinations;  // the output folder joined with `relative`, once for all its files
    Names names;
    std::size_t next = 0;
    std::optional<Opened> output;  // opened when its first file needs it
};

}  // namespace

struct InputWalk::State {
    fs::path outputFolder;
    bool recursive;
    NextName names;
    OutputFolders outputs;
    bool dryRun;
    std::vector<Level> levels;  // the folders from the one named down to the one walked now
    std::deque<WalkItem> ready;

    State(fs::path out, bool walkDown, NextName nextName, bool judgeOnly)
        : outputFolder(out), recursive(walkDown), names(std::move(nextName)), outputs(std::move(out)),
          dryRun(judgeOnly) {}

    Opened outputAt(const fs::path& relative) {
        return dryRun ? judgedFolder(outputFolder, relative) : outputs.at(relative);
    }

    std::optional<WalkItem> next() {
        for (;;) {
            if (!ready.empty()) {
                WalkItem item = std::move(ready.front());
                ready.pop_front();
                return item;
            }
            if (!levels.empty()) {
                stepInFolder();
                continue;
            }
            std::optional<NamedInput> named = names();
            if (!named) return std::nullopt;
            take(std::move(*named));
        }
    }

    void take(NamedInput named) {
        const fs::path input = pathFromUtf8(named.text);
        fs::path relative = input.filename();
        std::error_code ec;
        const fs::file_status status = fs::status(systemPath(input), ec);
        const bool folder = fs::is_directory(status);
        if (named.keepsFolders) {
            std::optional<fs::path> place = mirrored(input);
            if (!place) {
                WalkItem item;
                item.entry.shown = named.text;
                item.entry.hasOutput = false;
                item.entry.decided = ConversionOutcome{ConversionResult::WriteFailed, {},
                                                       "its name climbs out of the output folder with .."};
                ready.push_back(std::move(item));
                return;
            }
            relative = std::move(*place);
        } else if (folder) {
            relative.clear();
        }
        if (folder) {
            OrFailure<std::shared_ptr<const SourceFolder>> opened = SourceFolder::open(input);
            if (!opened) return unreadable(named.text, opened.failure().reason);
            enter(std::move(*opened), named.text, std::move(relative));
        } else if (status.type() == fs::file_type::not_found) {
            WalkItem item;
            item.kind = WalkItem::Kind::Missing;
            item.entry.shown = named.text;
            item.entry.job.destination = outputFolder / relative;
            item.entry.decided = ConversionOutcome{ConversionResult::SourceOpenFailed,
                                                   ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory), {}};
            ready.push_back(std::move(item));
        } else {
            const Opened output = outputAt(relative.parent_path());
            ready.push_back(file(named.text, input, relative, output, nullptr));
        }
    }

    WalkItem file(std::string shown, fs::path source, const fs::path& relative, const Opened& output,
                  std::shared_ptr<const SourceFolder> sourceFolder) {
        return file(std::move(shown), std::move(source), outputFolder / relative, relative.parent_path().empty(),
                    output, std::move(sourceFolder));
    }

    WalkItem file(std::string shown, fs::path source, fs::path destination, bool inOutputFolder, const Opened& output,
                  std::shared_ptr<const SourceFolder> sourceFolder) {
        WalkItem item;
        item.entry.shown = std::move(shown);
        item.entry.job.source = std::move(source);
        item.entry.job.destination = std::move(destination);
        item.entry.job.dryRun = dryRun;
        if (!output) {
            const std::error_code reason = output.failure().reason;
            // The output folder itself: the system's reason says it all.
            item.entry.decided = ConversionOutcome{ConversionResult::WriteFailed,
                                                   reason ? reason : std::make_error_code(std::errc::not_a_directory),
                                                   inOutputFolder ? "" : "its folder in the output folder cannot be made"};
        } else {
            item.entry.job.outputFolder = *output;
            item.entry.job.sourceFolder = std::move(sourceFolder);
        }
        return item;
    }

    void unreadable(const std::string& shown, std::error_code reason) {
        WalkItem item;
        item.kind = WalkItem::Kind::UnreadableFolder;
        item.entry.shown = shown;
        item.entry.hasOutput = false;
        item.entry.decided = ConversionOutcome{ConversionResult::SourceOpenFailed, reason, {}};
        ready.push_back(std::move(item));
    }

    // Lists a folder and walks it next; a folder that cannot be read (or only
    // in part) is reported first, and what could be read is still taken.
    void enter(std::shared_ptr<const SourceFolder> folder, std::string shown, fs::path relative) {
        Level level;
        std::error_code error;
        visitEntries(
            *folder,
            [&](const Char* name, bool isLink, fs::file_type type) {
                // Links to folders are not followed, as a recursive copy does not.
                if (type == fs::file_type::directory && !isLink && recursive)
                    level.names.add(name, true);
                else if (isTaken(name, type))
                    level.names.add(name, false);
            },
            error);
        if (error) unreadable(shown, error);
        level.names.sort();
        level.folder = std::move(folder);
        level.shown = std::move(shown);
        level.relative = std::move(relative);
        level.destinations = outputFolder / level.relative;
        levels.push_back(std::move(level));
    }

    const Opened& outputOf(std::size_t depth) {
        Level& level = levels[depth];
        if (!level.output) {
            if (depth == 0 || dryRun) {
                level.output.emplace(outputAt(level.relative));
            } else {
                const Opened& parent = outputOf(depth - 1);
                level.output.emplace(parent ? (*parent)->subfolder(level.relative.filename()) : Opened(parent.failure()));
            }
        }
        return *level.output;
    }

    void stepInFolder() {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            return;
        }
        const std::size_t i = level.next++;
        const fs::path name(level.names.name(i));
        if (level.names.isFolder(i)) {
            std::string shown = level.shown + "/" + utf8FromPath(name);
            // What earlier runs wrote into an output folder inside the tree is output, not input.
            std::error_code ec;
            if (fs::equivalent(systemPath(level.folder->path() / name), systemPath(outputFolder), ec)) return;
            OrFailure<std::shared_ptr<const SourceFolder>> opened = level.folder->subfolder(name);
            if (!opened) return unreadable(shown, opened.failure().reason);
            fs::path relative = level.relative / name;
            enter(std::move(*opened), std::move(shown), std::move(relative));
            return;
        }
        const Opened& output = outputOf(levels.size() - 1);
        fs::path source = level.folder->path() / name;
        std::string shown = utf8FromPath(source);
        ready.push_back(file(std::move(shown), std::move(source), level.destinations / name, level.relative.empty(),
                             output, level.folder));
    }
};

InputWalk::InputWalk(fs::path outputFolder, bool recursive, NextName names, bool dryRun)
    : state_(std::make_unique<State>(std::move(outputFolder), recursive, std::move(names), dryRun)) {}
InputWalk::InputWalk(InputWalk&&) noexcept = default;
InputWalk::~InputWalk() = default;

std::optional<WalkItem> InputWalk::next() { return state_->next(); }

FolderListing midiFilesIn(const fs::path& folder) {
    FolderListing listing;
    OrFailure<std::shared_ptr<const SourceFolder>> opened = SourceFolder::open(folder);
    if (!opened) {
        listing.error = opened.failure().reason;
        return listing;
    }
    Names names;
    visitEntries(
        **opened, [&](const Char* name, bool, fs::file_type type) { if (isTaken(name, type)) names.add(name, false); },
        listing.error);
    names.sort();
    for (std::size_t i = 0; i < names.size(); ++i) listing.files.push_back(folder / names.name(i));
    return listing;
}

Walk walkInputs(const std::vector<std::string>& named, bool recursive, const fs::path& outputFolder, bool dryRun) {
    std::size_t taken = 0;
    InputWalk walker(
        outputFolder, recursive,
        [&]() -> std::optional<NamedInput> {
            if (taken == named.size()) return std::nullopt;
            return NamedInput{named[taken++], false};
        },
        dryRun);
    Walk walk;
    while (std::optional<WalkItem> item = walker.next()) {
        RunEntry& entry = item->entry;
        switch (item->kind) {
        case WalkItem::Kind::File: {
            WalkedInput input{std::move(entry.shown), std::move(entry.job), true, {}};
            if (entry.decided) {
                input.folderUsable = false;
                input.folderReason = entry.decided->reason;
            }
            walk.inputs.push_back(std::move(input));
            break;
        }
        case WalkItem::Kind::Missing:
            walk.problems.push_back({WalkProblem::Kind::Missing, std::move(entry.shown), entry.decided->reason});
            break;
        case WalkItem::Kind::UnreadableFolder:
            walk.problems.push_back({WalkProblem::Kind::UnreadableFolder, std::move(entry.shown), entry.decided->reason});
            break;
        }
    }
    return walk;
}

}  // namespace sorvane
