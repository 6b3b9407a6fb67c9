#pragma once

// Helpers of the file tests: running a check in a child process, for what
// cannot be undone in the test program itself (a seccomp filter, a lower file
// size limit, another user, the sweep of pending outputs, closed standard
// descriptors), and what the file system under a folder offers.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef SORVANE_HAVE_SECCOMP
#include <seccomp.h>
#endif

#include "engine/io/file_io.h"

namespace sorvane::test {

// What a check in a child found wrong, one line each.
class Findings {
public:
    void expect(bool holds, const std::string& what) {
        if (!holds) text_ += what + "\n";
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Runs `check` in a forked child and gives back its findings ("" when all held).
inline std::string inChild(const std::function<void(Findings&)>& check) {
    int channel[2];
    if (::pipe(channel) != 0) return "cannot make a pipe";
    const pid_t child = ::fork();
    if (child < 0) return "cannot fork";
    if (child == 0) {
        ::close(channel[0]);
        Findings findings;
        try {
            check(findings);
        } catch (...) {
            findings.expect(false, "the check threw");
        }
        const std::string& text = findings.text();
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(channel[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "the child ended with status " + std::to_string(status) + "\n";
    return text;
}

// In a child running as root, becomes the unprivileged user nobody, for whom
// permissions count; false when that fails.
inline bool becomeNobody() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Whether the folder's file system makes unnamed files (O_TMPFILE), with which
// even a killed process leaves nothing behind.
inline bool offersUnnamedFiles(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Makes the system refuse every way better than `way`, for this process.
inline bool refuseWaysBefore(PublishingWay way) {
#ifdef SORVANE_HAVE_SECCOMP
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter) return false;
    bool added = true;
    const auto refuse = [&](int error, int call, unsigned count, const scmp_arg_cmp* arguments) {
        added = added && seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(error), call, count, arguments) == 0;
    };
    const scmp_datum_t tmpfile = O_TMPFILE & ~O_DIRECTORY;
    if (way >= PublishingWay::RenameNoReplace) {
        const scmp_arg_cmp unnamed[] = {SCMP_A2(SCMP_CMP_MASKED_EQ, tmpfile, tmpfile)};
        refuse(EOPNOTSUPP, SCMP_SYS(openat), 1, unnamed);
    }
    if (way >= PublishingWay::LinkThenUnlink) {
        const scmp_arg_cmp noReplace[] = {SCMP_A4(SCMP_CMP_MASKED_EQ, RENAME_NOREPLACE, RENAME_NOREPLACE)};
        refuse(EINVAL, SCMP_SYS(renameat2), 1, noReplace);
    }
    if (way >= PublishingWay::ReserveThenFill) {
        refuse(EPERM, SCMP_SYS(linkat), 0, nullptr);
        refuse(EPERM, SCMP_SYS(link), 0, nullptr);
    }
    if (way >= PublishingWay::InPlace) {
        // No rename at all (some MTP and SMB mounts).
        refuse(EPERM, SCMP_SYS(renameat), 0, nullptr);
        refuse(EPERM, SCMP_SYS(rename), 0, nullptr);
        const scmp_arg_cmp noFlag[] = {SCMP_A4(SCMP_CMP_EQ, 0)};
        refuse(EPERM, SCMP_SYS(renameat2), 1, noFlag);
    }
    const bool loaded = added && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
#else
    return way == PublishingWay::UnnamedFile;
#endif
}

inline std::string nameOf(PublishingWay way) {
    switch (way) {
    case PublishingWay::UnnamedFile: return "UnnamedFile";
    case PublishingWay::RenameNoReplace: return "RenameNoReplace";
    case PublishingWay::LinkThenUnlink: return "LinkThenUnlink";
    case PublishingWay::ReserveThenFill: return "ReserveThenFill";
    case PublishingWay::InPlace: return "InPlace";
    case PublishingWay::Unknown: break;
    }
    return "Unknown";
}

// Whether this process may load a seccomp filter at all (a container's own
// policy may forbid it), tried in a child.
inline bool seccompWorksHere() {
#ifdef SORVANE_HAVE_SECCOMP
    return inChild([](Findings& f) {
        scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        f.expect(filter && seccomp_load(filter) == 0, "no seccomp");
        if (filter) seccomp_release(filter);
    }).empty();
#else
    return false;
#endif
}

// The way named as nameOf names it.
inline PublishingWay wayNamed(const std::string& name) {
    for (const PublishingWay way : {PublishingWay::UnnamedFile, PublishingWay::RenameNoReplace,
                                    PublishingWay::LinkThenUnlink, PublishingWay::ReserveThenFill,
                                    PublishingWay::InPlace})
        if (nameOf(way) == name) return way;
    return PublishingWay::Unknown;
}

}  // namespace sorvane::test

namespace sorvane {
inline void PrintTo(PublishingWay way, std::ostream* out) { *out << test::nameOf(way); }
}  // namespace sorvane
