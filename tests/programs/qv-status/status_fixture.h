// Runs qv-status in a private root that starts out soundly set up, so that
// a test changes one thing and reads what the report makes of it. Every
// check runs the program twice, for the report and for the JSON document,
// and the document must parse and hold exactly the report's findings.
//
// Databases are written in the managers' test notations: APO records as
// apotest::parse reads them, shim records as shimtest::parse_shims does,
// backup roots one path a line ("#41 /path" for a record of another type).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SPF_helper_functions.h"
#include "apo_fixture.h"
#include "baseline_fragment.h"
#include "private_root.h"
#include "shim_fixture.h"

namespace statustest {

inline const char *const kApoDb = "/.qv/sys/qv_app_perm_orders.spf";
inline const char *const kShimDb = "/.qv/sys/shim_config.spf";
inline const char *const kBackupDb = "/.qv/sys/qv_backup_config.spf";
inline const char *const kMonitorState = "/.qv/sys/qv_monitor_state.bin";
inline const char *const kCacheSize = "/.qv/sys/qv_cache_size.bin";

// The sound setup: two programs, one of them an interpreter, with a
// permitted directory, file, writable directory and address; a shim
// configured with an interpreter of its own; one backup root; monitor
// state on, cache size 40; the databases group-writable for root's group,
// as the managers leave them.
inline const char *const kSoundApo =
    "prog /srv/bin/app | files d:/srv/www f:/srv/etc/app.conf D:/srv/spool | net 192.168.1.10\n"
    "interp /srv/bin/python3";
inline const char *const kSoundShims = "PYTHON3 /srv/bin/python3.11";
inline const char *const kSoundBackup = "/srv/data";

// The report's headings, as the lines of a report begin a group.
inline const char *const kDirectories = "Directories and files under /.qv/\n";
inline const char *const kDatabases = "Databases\n";
inline const char *const kSettings = "Monitor state and cache size\n";
inline const char *const kShims = "Shims\n";
inline const char *const kApoRecords = "APO records\n";
inline const char *const kStartup =
    "Programs the server needs to start up, let an administrator in and shut down\n";
inline const char *const kBackupRoots = "Backup roots\n";
inline const char *const kLockdown = "Lockdown\n";

inline const std::vector<std::pair<std::string, std::string>> kGroups = {
    {"directories", kDirectories},  {"databases", kDatabases},
    {"settings", kSettings},        {"shims", kShims},
    {"apo_records", kApoRecords},   {"startup", kStartup},
    {"backup_roots", kBackupRoots}, {"lockdown", kLockdown}};

// Lines of a report.
inline std::string problem(const std::string &text)
{
    return "  problem  " + text + "\n";
}
inline std::string warning(const std::string &text)
{
    return "  warning  " + text + "\n";
}
inline std::string fine(const std::string &text)
{
    return "  ok       " + text + "\n";
}

inline std::string counted(size_t n, const std::string &word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

inline std::string summary(size_t problems, size_t warnings, bool complete = true)
{
    return counted(problems, "problem") + ", " + counted(warnings, "warning") +
           (complete ? "" : "; the rest could not be checked") + "\n";
}

// The report that a JSON document stands for.
inline std::string report_from_json(const nlohmann::json &doc)
{
    std::string out;
    for (const auto &[key, heading] : kGroups) {
        const nlohmann::json &list = doc.at("groups").at(key);
        if (!list.empty())
            out += heading;
        for (const nlohmann::json &f : list) {
            std::string severity = f.at("severity");
            std::string text = f.at("text");
            out += severity == "problem"   ? problem(text)
                   : severity == "warning" ? warning(text)
                                           : fine(text);
            if (f.contains("path")) {
                EXPECT_NE(text.find(f.at("path").get<std::string>()), std::string::npos)
                    << "the finding names its path: " << text;
            }
        }
    }
    return out + summary(doc.at("problems"), doc.at("warnings"), doc.at("complete"));
}

// A file system of 1 MiB mounted over a host directory, for a test of what
// qv-status says of a nearly full backup tree; unmounted again whatever the
// test does.
struct SmallFileSystem {
    std::string at;
    bool mounted = false;
    explicit SmallFileSystem(std::string directory) : at(std::move(directory))
    {
        mounted =
            mount("qvtest", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") == 0;
        EXPECT_TRUE(mounted) << strerror(errno);
    }
    ~SmallFileSystem()
    {
        if (mounted)
            umount2(at.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;
};

class StatusTest : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        fresh_root();
        // Lockdown is counted by the immutable attribute: a root on a file
        // system without it would pass for the wrong reason.
        int fd = open(host("/.qv/sys").c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool has_attributes = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (fd >= 0)
            close(fd);
        ASSERT_TRUE(has_attributes)
            << "the private root's file system has no file attributes; point TMPDIR at ext4";
    }

    qvtest::PrivateRoot &root() { return *root_; }
    std::string host(const std::string &inside) { return root_->host_path(inside); }

    // A new root, soundly set up.
    void fresh_root()
    {
        root_.reset();
        root_ = std::make_unique<qvtest::PrivateRoot>();
        // The host's units would make every report here as long as the
        // host's system is large; its init, ways in and out stay.
        for (const char *units :
             {"/usr/lib/systemd/system", "/lib/systemd/system", "/etc/systemd/system"})
            ASSERT_TRUE(root_->hide(units));
        baseline_known_ = false;
        baseline_.clear();
        for (const char *program : {"/srv/bin/app", "/srv/bin/python3", "/srv/bin/python3.11"})
            put(program, "#!/bin/sh\n", 0755);
        put("/srv/etc/app.conf", "conf\n");
        for (const char *dir : {"/srv/www", "/srv/spool", "/srv/data"})
            ASSERT_TRUE(root_->mkdir(dir));
        put_apo(kSoundApo);
        put_shims(kSoundShims);
        put_backup(kSoundBackup);
        put(kMonitorState, "\x07");
        put(kCacheSize, "\x28");
    }

    // Writes the bytes as the file (replacing whatever is there).
    void put(const std::string &inside, const std::string &bytes, mode_t mode = 0644)
    {
        unlink(host(inside).c_str());
        ASSERT_TRUE(root_->write_file(inside, bytes, mode));
        ASSERT_EQ(chmod(host(inside).c_str(), mode), 0);  // whatever the umask
    }

    void put_chain(const std::string &inside, SPFNode *first)
    {
        ASSERT_EQ(write_SPFNodes(host(inside).c_str(), first), 0);
        SPFNode_deleteSiblings(first);
        ASSERT_EQ(chmod(host(inside).c_str(), 0664), 0);
    }

    void put_apo(const std::string &text) { put_chain(kApoDb, apotest::parse(text)); }
    void put_shims(const std::string &text) { put_chain(kShimDb, shimtest::parse_shims(text)); }

    void put_backup(const std::string &text)
    {
        SPFNode *first = nullptr, **tail = &first;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line); tail = &(*tail)->next) {
            uint16_t type = QV_BACKUP_ROOT_DIR;
            if (line[0] == '#') {
                type = static_cast<uint16_t>(std::stoi(line.substr(1)));
                line = line.substr(line.find(' ') + 1);
            }
            *tail = copy_data_and_create_node(type, line.size(), line.data());
        }
        put_chain(kBackupDb, first);
    }

    void remove_all(const std::string &inside)
    {
        ASSERT_EQ(std::system(("rm -rf '" + host(inside) + "'").c_str()), 0);
    }

    void symlink_at(const std::string &inside, const std::string &target)
    {
        remove_all(inside);
        ASSERT_EQ(symlink(target.c_str(), host(inside).c_str()), 0);
    }

    qvtest::RunResult run(const std::string &program, const std::vector<std::string> &args = {},
                          const std::vector<std::string> &env = {})
    {
        qvtest::Invocation inv;
        inv.argv.push_back(qvtest::program_path(program));
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.env = env;
        inv.timeout_s = 20;  // a FIFO that blocks must fail the test, not hang it
        qvtest::RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // Runs qv-status with the arguments, and again with --json added; the
    // document must parse, give the same status and stand for the same
    // report. Returns the report's run and the document.
    qvtest::RunResult status(const std::vector<std::string> &args = {},
                             nlohmann::json *document = nullptr)
    {
        qvtest::RunResult r = run("qv-status", args);
        std::vector<std::string> json_args = args;
        json_args.push_back("--json");
        qvtest::RunResult j = run("qv-status", json_args);
        EXPECT_EQ(j.err, r.err);
        EXPECT_EQ(j.status, r.status);
        nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << "not a JSON document:\n" << j.out;
        if (!doc.is_discarded()) {
            EXPECT_EQ(doc.at("status"), r.status);
            EXPECT_EQ(report_from_json(doc), r.out);
        }
        if (document != nullptr)
            *document = doc;
        return r;
    }

    // The programs that qv-policy baseline finds in this root (the host's
    // /usr and /etc are bound in), each with the first reason it gives:
    // what qv-status holds the APO records against.
    const std::vector<std::pair<std::string, std::string>> &baseline()
    {
        if (!baseline_known_) {
            qvtest::RunResult r = run("qv-policy", {"baseline"});
            EXPECT_EQ(r.status, 0) << r.err;
            baseline_ = qvtest::baseline_records(r.out);
            baseline_known_ = true;
        }
        return baseline_;
    }

    // A report of a setup whose APO records hold none of the baseline's
    // programs, with what the startup check adds to it: a problem for each
    // when the next activation uses DENIAL state, and otherwise, with -v,
    // a line for each.
    std::string with_startup(std::string report, bool denial, bool verbose)
    {
        std::string group;
        for (const auto &[path, reason] : baseline())
            group += denial    ? problem("would not start in DENIAL state: " + path + ", " + reason)
                     : verbose ? fine("no APO record: " + path + ", " + reason +
                                      "; it would not start in DENIAL state")
                               : "";
        if (verbose)
            group += fine("0 of " + std::to_string(baseline().size()) + " have an APO record");
        if (group.empty())
            return report;
        size_t at = report.rfind('\n', report.size() - 2) + 1;  // the summary line
        for (const char *later : {kBackupRoots, kLockdown})
            at = std::min(at, report.find(later));
        report.insert(at, kStartup + group);
        const size_t last = report.rfind('\n', report.size() - 2) + 1;
        const unsigned long problems = std::stoul(report.substr(last));
        const unsigned long warnings = std::stoul(report.substr(report.find(", ", last) + 2));
        const bool complete = report.find("could not be checked", last) == std::string::npos;
        report.replace(last, std::string::npos,
                       summary(problems + (denial ? baseline().size() : 0), warnings, complete));
        return report;
    }

    // The exit status of such a report.
    int status_with_startup(int status, bool denial)
    {
        return denial && !baseline().empty() && status < 2 ? 2 : status;
    }

private:
    std::unique_ptr<qvtest::PrivateRoot> root_;
    std::vector<std::pair<std::string, std::string>> baseline_;
    bool baseline_known_ = false;
};

}  // namespace statustest
