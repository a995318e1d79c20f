// Runs the backup writer and the version manager in a private root, with a
// kernel stand-in that lets the backup writer's pause return at once, and
// reads back the backup tree they leave.
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_root.h"

namespace versiontest {

using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

// Seconds since the epoch of a UTC date and time.
inline time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

inline std::string octal(mode_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

class VersioningTest : public testing::Test {
public:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        fresh_root();
    }

    // Starts over in a new, empty private root.
    void fresh_root()
    {
        root_ = std::make_unique<PrivateRoot>();
        root_->kstub_fast_sleep(true);
    }

    PrivateRoot &root() { return *root_; }

    // Runs a program of the suite; the stand-in's log starts empty, so that
    // it then shows whether this run asked for the pause.
    RunResult run(const std::string &program, const std::vector<std::string> &args,
                  const std::string &tz = "UTC", mode_t umask = 022,
                  const std::vector<std::string> &env = {})
    {
        Invocation inv;
        inv.argv.push_back(qvtest::program_path(program));
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.tz = tz;
        inv.umask = umask;
        inv.env = env;
        inv.timeout_s = 20;
        root_->kstub_clear_log();
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    RunResult backup(const std::string &path, const std::string &tz = "UTC", mode_t umask = 022)
    {
        return run("qv-backup", {path}, tz, umask);
    }

    RunResult manager(const std::vector<std::string> &args, mode_t umask = 022,
                      const std::vector<std::string> &env = {})
    {
        return run("qv-version-manager", args, "UTC", umask, env);
    }

    // Runs a program through the shell with a file size limit of 8 KiB and
    // SIGXFSZ at its default action, as a service manager may start it.
    RunResult run_size_limited(const std::string &program, const std::vector<std::string> &args)
    {
        Invocation inv;
        inv.argv = {"/bin/sh", "-c", "ulimit -f 16; exec \"$@\"", "sh",
                    qvtest::program_path(program)};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.timeout_s = 20;
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    std::string host(const std::string &inside) const { return root_->host_path(inside); }

    void set_mtime(const std::string &inside, time_t when)
    {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, host(inside).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
            << inside;
    }

    void put_file(const std::string &inside, const std::string &content, time_t mtime,
                  mode_t mode = 0644)
    {
        ASSERT_TRUE(root_->write_file(inside, content, mode));
        set_mtime(inside, mtime);
    }

    // The mirror of an absolute path inside the backup tree.
    static std::string mirror(const std::string &file) { return "/.qv/b" + file; }

    // A version as the backup writer leaves it: read-only, in its mirror
    // directory.
    void put_version(const std::string &file, const std::string &stamp, const std::string &content)
    {
        ASSERT_TRUE(root_->write_file(mirror(file) + "." + stamp, content, 0400));
    }

    void put_list(const std::string &file, const std::string &stamps)
    {
        ASSERT_TRUE(root_->write_file(mirror(file) + ".versions", stamps, 0600));
    }

    // A regular file's content; "<none>" for anything else or nothing.
    std::string content(const std::string &inside) const
    {
        struct stat st;
        if (lstat(host(inside).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return "<none>";
        return root_->read_file(inside);
    }

    std::string list_of(const std::string &file) const
    {
        return content(mirror(file) + ".versions");
    }

    // Permission bits, or "<none>".
    std::string mode_of(const std::string &inside) const
    {
        struct stat st;
        return lstat(host(inside).c_str(), &st) == 0 ? octal(st.st_mode) : "<none>";
    }

    // Everything under /.qv/b, one "name mode" line each in name order,
    // directories with a trailing "/"; "<none>" without a backup tree.
    std::string tree() const
    {
        static std::vector<std::string> *lines;
        static size_t prefix;
        std::vector<std::string> found;
        lines = &found;
        std::string top = host("/.qv/b");
        prefix = top.size() + 1;
        auto note = [](const char *path, const struct stat *st, int, struct FTW *) -> int {
            std::string name(path);
            if (name.size() < prefix)
                return 0;
            name = name.substr(prefix) + (S_ISDIR(st->st_mode) ? "/" : "");
            lines->push_back(name + " " + octal(st->st_mode));
            return 0;
        };
        if (nftw(top.c_str(), note, 8, FTW_PHYS) != 0)
            return "<none>";
        std::sort(found.begin(), found.end());
        std::string text;
        for (const std::string &line : found)
            text += line + "\n";
        return text;
    }

private:
    std::unique_ptr<PrivateRoot> root_;
};

}  // namespace versiontest
