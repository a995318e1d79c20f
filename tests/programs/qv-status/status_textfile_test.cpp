// qv-status --textfile: the metrics that node_exporter's textfile collector
// serves, read back with the Prometheus client's own parser and held
// against the JSON document of the same setup; the file replaced whole and
// readable to the collector, never half written whatever fails; and, since
// root writes it where the collector's user may shape the path, no other
// user's link followed. The usual report and status stay as they are,
// but for a textfile that is not written: 3.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <ctime>
#include <functional>
#include <optional>

#include "fault_loop.h"
#include "status_fixture.h"

using namespace statustest;

namespace {

const char *const kTextfile = "/srv/quorvane.prom";
const char *const kSecret = "/srv/secret";  // root's; what another user is after
const char *const kSecretText = "root's secret\n";
const uid_t kUser = 1000;
const std::string kRefusedLink = ": refused: a symbolic link on the way is owned by uid 1000\n";

class Textfile : public StatusTest {
public:
    // The rows reach the fixture's helpers.
    using StatusTest::host;
    using StatusTest::put;
    using StatusTest::put_apo;
    using StatusTest::remove_all;
    using StatusTest::root;
    using StatusTest::run;

    void SetUp() override
    {
        StatusTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (std::system("/usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null") != 0)
            GTEST_SKIP() << "the Prometheus client's parser is missing (Debian: "
                            "python3-prometheus-client)";
    }

    // The textfile's metrics as the parser reads them (read_textfile.py);
    // a file it refuses fails the test.
    nlohmann::json metrics(const std::string &inside = kTextfile)
    {
        std::string out;
        FILE *reader =
            popen(("/usr/bin/python3 " QV_TEXTFILE_READER " '" + host(inside) + "'").c_str(), "r");
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, reader)) > 0;)
            out.append(buffer, n);
        EXPECT_EQ(pclose(reader), 0) << inside << " does not parse:\n" << root().read_file(inside);
        nlohmann::json m = nlohmann::json::parse(out, nullptr, false);
        EXPECT_FALSE(m.is_discarded()) << out;
        return m.is_discarded() ? nlohmann::json::object() : m;
    }

    void owned_by_user(const std::string &inside)
    {
        ASSERT_EQ(lchown(host(inside).c_str(), kUser, kUser), 0) << inside;
    }
    void user_link(const std::string &target, const std::string &inside)
    {
        ASSERT_EQ(symlink(target.c_str(), host(inside).c_str()), 0) << inside;
        owned_by_user(inside);
    }

    struct stat facts(const std::string &inside)
    {
        struct stat st = {};
        EXPECT_EQ(lstat(host(inside).c_str(), &st), 0) << inside;
        return st;
    }

    // What is left in a directory beside the file: new files of a
    // replacement that never reached its rename.
    std::vector<std::string> leftovers(const std::string &dir, const std::string &name)
    {
        std::vector<std::string> found;
        DIR *d = opendir(host(dir).c_str());
        for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
            if (std::string(e->d_name).rfind("." + name + ".", 0) == 0)
                found.push_back(e->d_name);
        }
        if (d != nullptr)
            closedir(d);
        return found;
    }

    qvtest::RunResult run_textfile(const std::string &path, mode_t umask = 022)
    {
        qvtest::Invocation inv;
        inv.argv = {qvtest::program_path("qv-status"), "--textfile", path};
        inv.umask = umask;
        inv.timeout_s = 20;
        qvtest::RunResult r = root().run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }
};

// A sample's value: by its labels, "" for none; nothing when it is left out.
std::optional<double> sample(const nlohmann::json &m, const std::string &name,
                             const std::string &labels = "")
{
    if (!m.contains(name) || !m[name]["samples"].contains(labels))
        return std::nullopt;
    return m[name]["samples"][labels].get<double>();
}

// The text without the values that two runs do not share: the time, and
// the free space of a file system that others write to.
std::string steady(std::string text)
{
    for (const char *name :
         {"quorvane_status_last_run_timestamp_seconds", "quorvane_backup_filesystem_free_ratio"}) {
        const std::string line = std::string("\n").append(name).append(" ");
        size_t at = text.find(line);
        if (at != std::string::npos)
            text.erase(at + line.size(), text.find('\n', at + 1) - at - line.size());
    }
    return text;
}

// What every textfile holds: gauges with their help, and the report's
// counts and each group's problem as the document gives them, the groups
// past the first left out when the check could not be completed.
void expect_agrees(const nlohmann::json &m, const nlohmann::json &doc)
{
    for (const auto &[name, family] : m.items()) {
        EXPECT_EQ(name.rfind("quorvane_", 0), 0u) << name;
        EXPECT_EQ(family["type"], "gauge") << name;
        EXPECT_NE(family["help"], "") << name;
    }
    EXPECT_EQ(sample(m, "quorvane_problems"), doc["problems"].get<double>());
    EXPECT_EQ(sample(m, "quorvane_warnings"), doc["warnings"].get<double>());
    for (const auto &[group, findings] : doc["groups"].items()) {
        SCOPED_TRACE(group);
        std::optional<double> failed = sample(m, "quorvane_check_failed", "group=" + group);
        if (!doc["complete"] && group != "directories") {
            EXPECT_EQ(failed, std::nullopt);
            continue;
        }
        bool problem = false;
        for (const nlohmann::json &f : findings)
            problem = problem || f["severity"] == "problem";
        EXPECT_EQ(failed, problem ? 1.0 : 0.0);
    }
}

// The clock as qv-status reads it: time() may answer the second before,
// from the last tick, when qv-status has already read the next.
time_t realtime_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

struct Scene {
    const char *what;
    std::function<void(Textfile &)> change;  // made to the sound setup
    int status;
    // The measures, -1 where the textfile must leave them out.
    int denial, locked_down, apo_records, pending;
    bool startup_known, ratio_known;
};

// Each setup's textfile against its report: the report and status are the
// ones without --textfile, the counts and groups the document's, and the
// measures what the setup makes them.
TEST_F(Textfile, HoldsWhatTheReportFound)
{
    const std::vector<Scene> scenes = {
        {"sound", [](Textfile &) {}, 0, 0, 0, 2, 0, true, true},
        {"DENIAL state, a program gone, a package upgrade left pending",
         [](Textfile &t) {
             t.put(kMonitorState, std::string(1, '\0'));
             t.put_apo(std::string(kSoundApo) + "\nprog /srv/bin/gone");
             t.put("/.qv/sys/qv_package_pending",
                   std::string("/srv/bin/app\0/srv/bin/python3\0", 30), 0600);
         },
         2, 1, 0, 3, 2, true, true},
        {"locked down", [](Textfile &t) { EXPECT_EQ(t.run("lockdown_QV").status, 0); }, 0, 0, 1, 2,
         0, true, true},
        {"an APO database that does not load", [](Textfile &t) { t.put(kApoDb, "not a database"); },
         2, 0, 0, -1, 0, false, true},
        {"no backup tree", [](Textfile &t) { t.remove_all("/.qv/b"); }, 2, 0, 0, 2, 0, true, false},
        {"no /.qv/sys/: nothing past the directories checked",
         [](Textfile &t) { t.remove_all("/.qv/sys"); }, 3, -1, -1, -1, -1, false, false},
    };
    for (const Scene &s : scenes) {
        SCOPED_TRACE(s.what);
        fresh_root();
        s.change(*this);
        const qvtest::RunResult plain = run("qv-status");
        EXPECT_EQ(plain.status, s.status);
        const time_t before = realtime_seconds();
        EXPECT_EQ(run("qv-status", {"--textfile", kTextfile}), plain);
        const qvtest::RunResult j = run("qv-status", {"--textfile", kTextfile, "--json"});
        const time_t after = realtime_seconds();
        EXPECT_EQ(j.status, s.status);
        const nlohmann::json doc = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << j.out;
        EXPECT_EQ(facts(kTextfile).st_mode & 07777, 0644u);

        const nlohmann::json m = metrics();
        expect_agrees(m, doc);
        const auto known = [](int value) {
            return value < 0 ? std::nullopt : std::optional<double>(value);
        };
        EXPECT_EQ(sample(m, "quorvane_denial_state"), known(s.denial));
        EXPECT_EQ(sample(m, "quorvane_locked_down"), known(s.locked_down));
        EXPECT_EQ(sample(m, "quorvane_apo_records"), known(s.apo_records));
        EXPECT_EQ(sample(m, "quorvane_package_upgrade_pending"), known(s.pending));
        EXPECT_EQ(sample(m, "quorvane_startup_programs_without_record"),
                  s.startup_known ? std::optional<double>(baseline().size()) : std::nullopt);
        std::optional<double> ratio = sample(m, "quorvane_backup_filesystem_free_ratio");
        EXPECT_EQ(ratio.has_value(), s.ratio_known);
        if (ratio) {
            EXPECT_GT(*ratio, 0.0);
            EXPECT_LE(*ratio, 1.0);
        }
        std::optional<double> when = sample(m, "quorvane_status_last_run_timestamp_seconds");
        ASSERT_TRUE(when.has_value());
        EXPECT_GE(*when, before);
        EXPECT_LE(*when, after);
    }
}

// The free share of the file system under /.qv/b/ as df counts it, so that
// it falls below 0.1 exactly when the report warns. A file system of 1 MiB,
// filled to about 85% and then to about 95%.
TEST_F(Textfile, BackupSpaceAsTheReportWarnsOfIt)
{
    const std::string tree = host("/.qv/b");
    SmallFileSystem small(tree);
    ASSERT_TRUE(small.mounted);
    for (const int kib : {870, 975}) {
        SCOPED_TRACE(kib);
        put("/.qv/b/fill", std::string(kib << 10, 'x'));
        qvtest::RunResult r = run_textfile(kTextfile);
        EXPECT_EQ(r.status, kib == 870 ? 0 : 1) << r.out;
        struct statvfs fs;
        ASSERT_EQ(statvfs(tree.c_str(), &fs), 0);
        const double usable = double(fs.f_blocks - fs.f_bfree + fs.f_bavail);
        std::optional<double> ratio = sample(metrics(), "quorvane_backup_filesystem_free_ratio");
        ASSERT_TRUE(ratio.has_value());
        EXPECT_EQ(*ratio, double(fs.f_bavail) / usable);
        EXPECT_EQ(*ratio < 0.1, kib == 975);
    }
}

// Mode 0644 whatever the umask and the file it replaces, so that the
// collector's user can read it; root's; the old file gone whole, with
// nothing left beside it.
TEST_F(Textfile, ReplacedWholeAndReadable)
{
    const struct {
        const char *what;
        const char *old;  // none: there is no file yet
        mode_t old_mode, umask;
    } cases[] = {
        {"a new file", nullptr, 0, 022},
        {"a new file under umask 077", nullptr, 0, 077},
        {"over a longer private file", "# an earlier run's, and longer\n", 0600, 022},
    };
    std::string whole;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(host(kTextfile).c_str());
        if (c.old != nullptr)
            put(kTextfile, std::string(c.old) + std::string(4096, '#'), c.old_mode);
        qvtest::RunResult r = run_textfile(kTextfile, c.umask);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, summary(0, 0));
        EXPECT_EQ(r.err, "");
        const struct stat st = facts(kTextfile);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(leftovers("/srv", "quorvane.prom"), std::vector<std::string>{});
        const std::string text = steady(root().read_file(kTextfile));
        if (whole.empty())
            whole = text;
        EXPECT_EQ(text, whole);
        EXPECT_EQ(sample(metrics(), "quorvane_problems"), 0.0);
    }
}

struct Place {
    const char *what;
    std::function<void(Textfile &)> prepare;
    std::string path;
    std::string err;  // none: it is written
    std::function<void(Textfile &)> check;
};

// Where the textfile cannot or must not be written: said on standard error
// with the status 3, over the report's own 2, and nothing written. Root
// writes it where another user may shape the path, as the collector's
// user owns its directory: that user's link is never followed. And root's
// own link, or the collector's directory, still serve.
TEST_F(Textfile, RefusedOrNotWritten)
{
    const std::string dir = "/srv/exporter";  // the collector's user's
    const std::string file = dir + "/quorvane.prom";
    const auto user_dir = [dir](Textfile &t) {
        ASSERT_TRUE(t.root().mkdir(dir));
        t.owned_by_user(dir);
    };
    const auto nothing = [](Textfile &) {};
    const std::vector<Place> places = {
        {"another user's link at FILE to root's file",
         [=](Textfile &t) {
             user_dir(t);
             t.user_link(kSecret, file);
         },
         file, "qv-status: " + file + kRefusedLink,
         [=](Textfile &t) { EXPECT_TRUE(S_ISLNK(t.facts(file).st_mode)); }},
        {"another user's link at FILE to where root's file would be",
         [=](Textfile &t) {
             user_dir(t);
             ASSERT_TRUE(t.root().mkdir("/srv/cron.d"));
             t.user_link("/srv/cron.d/job", file);
         },
         file, "qv-status: " + file + kRefusedLink,
         [](Textfile &t) { EXPECT_FALSE(t.root().exists("/srv/cron.d/job")); }},
        {"another user's link on the way",
         [=](Textfile &t) {
             user_dir(t);
             t.user_link("/srv", dir + "/d");
         },
         dir + "/d/quorvane.prom", "qv-status: " + dir + "/d/quorvane.prom" + kRefusedLink,
         [](Textfile &t) { EXPECT_FALSE(t.root().exists(kTextfile)); }},
        {"another user's file in a directory that all may write",
         [](Textfile &t) {
             ASSERT_TRUE(t.root().mkdir("/srv/shared", 01777));
             ASSERT_EQ(chmod(t.host("/srv/shared").c_str(), 01777), 0);
             t.put("/srv/shared/quorvane.prom", "mine\n");
             t.owned_by_user("/srv/shared/quorvane.prom");
         },
         "/srv/shared/quorvane.prom",
         "qv-status: /srv/shared/quorvane.prom: refused: owned by uid 1000\n",
         [](Textfile &t) { EXPECT_EQ(t.root().read_file("/srv/shared/quorvane.prom"), "mine\n"); }},
        {"no such directory", nothing, "/srv/none/quorvane.prom",
         "qv-status: /srv/none/quorvane.prom: No such file or directory\n", nothing},
        {"an immutable directory, with an earlier run's file",
         [](Textfile &t) {
             ASSERT_TRUE(t.root().mkdir("/srv/frozen"));
             t.put("/srv/frozen/quorvane.prom", "# earlier\n");
             ASSERT_TRUE(t.root().set_immutable("/srv/frozen", true));
         },
         "/srv/frozen/quorvane.prom",
         "qv-status: /srv/frozen/quorvane.prom: Operation not permitted\n",
         [](Textfile &t) {
             EXPECT_EQ(t.root().read_file("/srv/frozen/quorvane.prom"), "# earlier\n");
             EXPECT_EQ(t.leftovers("/srv/frozen", "quorvane.prom"), std::vector<std::string>{});
         }},
        {"root's own link to the file",
         [](Textfile &t) {
             t.put(kTextfile, "# earlier\n");
             ASSERT_EQ(symlink(kTextfile, t.host("/srv/link.prom").c_str()), 0);
         },
         "/srv/link.prom", "",
         [](Textfile &t) {
             EXPECT_TRUE(S_ISLNK(t.facts("/srv/link.prom").st_mode));
             EXPECT_EQ(sample(t.metrics(kTextfile), "quorvane_problems"), 1.0);
         }},
        {"a new file in the collector's user's directory", user_dir, file, "",
         [=](Textfile &t) {
             EXPECT_EQ(t.facts(file).st_uid, 0u);
             EXPECT_EQ(t.facts(file).st_mode & 07777, 0644u);
             EXPECT_EQ(sample(t.metrics(file), "quorvane_problems"), 1.0);
         }},
    };
    for (const Place &p : places) {
        SCOPED_TRACE(p.what);
        fresh_root();
        put_backup("/srv/gone");  // a problem of the report's own: 2
        put(kSecret, kSecretText, 0600);
        p.prepare(*this);
        const qvtest::RunResult plain = run("qv-status");
        ASSERT_EQ(plain.status, 2);
        qvtest::RunResult r = run_textfile(p.path);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, p.err);
        EXPECT_EQ(r.status, p.err.empty() ? 2 : 3);
        p.check(*this);
        EXPECT_EQ(root().read_file(kSecret), kSecretText);
        EXPECT_EQ(facts(kSecret).st_mode & 07777, 0600u);
    }
}

// The textfile is the earlier run's or the whole new one, whatever fails on
// the way: every allocation, every write-side call, the process killed at
// each of them. Only a kill may leave a new file beside it, and its name
// does not end in .prom, so the collector never reads it.
TEST_F(Textfile, NeverHalfWritten)
{
    const std::string earlier = "# an earlier run's\nquorvane_problems 7\n";
    const qvtest::RunResult whole = run_textfile(kTextfile);
    ASSERT_EQ(whole.status, 0);
    const std::string written = steady(root().read_file(kTextfile));
    const std::string io_error = "qv-status: /srv/quorvane.prom: Input/output error\n";
    for (const qvtest::Fault fault :
         {qvtest::Fault::Alloc, qvtest::Fault::IoError, qvtest::Fault::Kill}) {
        SCOPED_TRACE(qvtest::fault_name(fault));
        qvtest::Invocation inv;
        inv.argv = {qvtest::program_path("qv-status"), "--textfile", kTextfile};
        inv.timeout_s = 20;
        qvtest::RunResult clean;
        const auto prepare = [&] {
            for (const std::string &name : leftovers("/srv", "quorvane.prom"))
                unlink(host("/srv/" + name).c_str());
            put(kTextfile, earlier);
        };
        const auto check = [&](const qvtest::RunResult &r) {
            const std::string text = root().read_file(kTextfile);
            const bool replaced = text != earlier;
            if (replaced) {
                EXPECT_EQ(steady(text), written);
            }
            EXPECT_EQ(facts(kTextfile).st_mode & 07777, 0644u);
            if (fault == qvtest::Fault::Kill) {
                for (const std::string &name : leftovers("/srv", "quorvane.prom"))
                    EXPECT_NE(name.substr(name.size() - 5), ".prom") << name;
                return;
            }
            EXPECT_EQ(leftovers("/srv", "quorvane.prom"), std::vector<std::string>{});
            if (fault == qvtest::Fault::Alloc && r.status == 3) {
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, "Out of memory; the status could not be checked\n");
                EXPECT_FALSE(replaced);
            } else if (fault == qvtest::Fault::Alloc) {
                EXPECT_EQ(r, whole);
                EXPECT_TRUE(replaced);
            } else {
                EXPECT_EQ(r.out, whole.out);
                EXPECT_EQ(r.err, io_error);
                EXPECT_EQ(r.status, 3);
            }
        };
        int faults = qvtest::run_with_each_fault(root(), inv, fault, prepare, check, &clean);
        std::printf("qv-status --textfile: %s: %d faults\n", qvtest::fault_name(fault), faults);
        EXPECT_GT(faults, 4) << "a run makes several calls of each kind";
        EXPECT_EQ(clean, whole);
        EXPECT_EQ(steady(root().read_file(kTextfile)), written);
    }
}

}  // namespace
