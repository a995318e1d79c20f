// qv-version-manager prune: which versions each keep rule keeps, on versions
// that qv-backup made at chosen times and replace made current again; what
// a dry run leaves (everything, byte for byte); the arguments it refuses;
// the files it names when it cannot prune them; --all over the tree with
// what stopped runs left there; and the JSON document.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "versioning_fixture.h"

using namespace versiontest;

namespace {

const std::string F = "/srv/app.conf";

// The versions, oldest first, in UTC: hours, days, an ISO week's Monday,
// months and a year apart, with midnight and noon (12 A and 12 P) and two
// versions in one hour.
const struct {
    const char *stamp;
    time_t when;
} kVersions[] = {
    {"210610_090000A", utc(2021, 6, 10, 9, 0, 0)},    // v0
    {"220115_100000A", utc(2022, 1, 15, 10, 0, 0)},   // v1
    {"220220_100000A", utc(2022, 2, 20, 10, 0, 0)},   // v2
    {"220301_080000A", utc(2022, 3, 1, 8, 0, 0)},     // v3, Tuesday of ISO week 9
    {"220307_080000A", utc(2022, 3, 7, 8, 0, 0)},     // v4, Monday of week 10
    {"220309_080000A", utc(2022, 3, 9, 8, 0, 0)},     // v5
    {"220310_123000A", utc(2022, 3, 10, 0, 30, 0)},   // v6, half past midnight
    {"220310_123000P", utc(2022, 3, 10, 12, 30, 0)},  // v7, half past noon
    {"220311_091500A", utc(2022, 3, 11, 9, 15, 0)},   // v8
    {"220311_094500A", utc(2022, 3, 11, 9, 45, 0)},   // v9, the same hour
    {"220311_110000A", utc(2022, 3, 11, 11, 0, 0)},   // v10
    {"220311_113000P", utc(2022, 3, 11, 23, 30, 0)},  // v11, the newest
};
constexpr int kCount = std::size(kVersions);
constexpr int kRestored = 5;  // replace makes v5 current again: the list ends v11 v5

std::string stamp(int v)
{
    return kVersions[v].stamp;
}
std::string data(int v)
{
    return "version " + std::to_string(v) + "\n";
}
std::string list_of_versions(const std::vector<int> &versions)
{
    std::string list;
    for (int v : versions)
        list += stamp(v);
    return list;
}

class Prune : public VersioningTest {
public:
    // Makes the versions with qv-backup, and with restored set v5 current
    // again with replace; remembers the backup tree so that each case can
    // start from it.
    void make_versions(bool restored)
    {
        for (int v = 0; v < kCount; v++) {
            put_file(F, data(v), kVersions[v].when);
            ASSERT_EQ(backup(F).status, 0) << v;
        }
        if (restored) {
            ASSERT_EQ(manager({"replace", F, stamp(kRestored)}), (RunResult{"", "", 0, ""}));
        }
        made_ = snapshot();
        std::vector<int> all;
        for (int v = 0; v < kCount; v++)
            all.push_back(v);
        if (restored)
            all.push_back(kRestored);
        ASSERT_EQ(list_of(F), list_of_versions(all)) << "the versions were not made as meant";
    }

    // Every file under /.qv/b: its name, mode and bytes.
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        std::istringstream lines(tree());
        for (std::string line; std::getline(lines, line);) {
            const std::string name = line.substr(0, line.rfind(' '));
            files[line] = name.back() == '/' ? "" : content("/.qv/b/" + name);
        }
        return files;
    }

    // Back to the tree that make_versions left.
    void restore()
    {
        fresh_root();
        for (const auto &[line, bytes] : made_) {
            const std::string name = line.substr(0, line.rfind(' '));
            if (name.back() == '/') {
                ASSERT_TRUE(root().mkdir("/.qv/b/" + name, 0700));
            }
        }
        for (const auto &[line, bytes] : made_) {
            const std::string name = line.substr(0, line.rfind(' '));
            const mode_t mode = std::stoi(line.substr(line.rfind(' ') + 1), nullptr, 8);
            if (name.back() != '/') {
                ASSERT_TRUE(root().write_file("/.qv/b/" + name, bytes, mode));
            }
        }
        ASSERT_EQ(snapshot(), made_);
    }

    // The stamps of the copies of F in its mirror directory, sorted.
    std::set<std::string> copies() const
    {
        std::set<std::string> stamps;
        DIR *dir = opendir(host("/.qv/b/srv").c_str());
        if (dir == nullptr)
            return stamps;
        const std::string prefix = "app.conf.";
        while (struct dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0 && name != "app.conf.versions")
                stamps.insert(name.substr(prefix.size()));
        }
        closedir(dir);
        return stamps;
    }

    RunResult prune(std::vector<std::string> args)
    {
        args.insert(args.begin(), "prune");
        return manager(args);
    }

    // Status 0 and the summary; the list and the copies as the versions
    // kept say, each copy whole and read-only, nothing else left.
    void expect_kept(const RunResult &r, const std::vector<int> &kept, size_t before)
    {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        const size_t pruned = before - kept.size();
        EXPECT_TRUE(std::regex_match(
            r.out, std::regex("pruned " + std::to_string(pruned) + " versions? of " +
                              (pruned > 0 ? "1 file" : "0 files") + ", .* freed\n")))
            << r.out;
        EXPECT_EQ(list_of(F), list_of_versions(kept));
        std::set<std::string> expected;
        for (int v : kept) {
            expected.insert(stamp(v));
            EXPECT_EQ(content(mirror(F) + "." + stamp(v)), data(v));
            EXPECT_EQ(mode_of(mirror(F) + "." + stamp(v)), "0400");
        }
        EXPECT_EQ(copies(), expected);
    }

    // The files, each with the versions of the stamps, the last current.
    void put_versions(const std::vector<std::string> &files, const std::vector<std::string> &stamps)
    {
        for (const std::string &f : files) {
            std::string list;
            for (const std::string &s : stamps) {
                put_version(f, s, f + " " + s);
                list += s;
            }
            put_list(f, list);
        }
    }

    // Takes the lock of a mirror directory, as a run that is stuck would
    // hold it; the descriptor holds it until it is closed.
    int hold_lock(const std::string &directory)
    {
        int fd = open(host(mirror(directory)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << directory;
        EXPECT_EQ(flock(fd, LOCK_EX), 0) << directory;
        return fd;
    }

private:
    std::map<std::string, std::string> made_;
};

struct RuleCase {
    std::vector<std::string> rules;
    std::vector<int> kept;  // the list afterwards, as versions
};

TEST_F(Prune, EachRuleKeepsWhatItPromises)
{
    make_versions(false);
    const std::vector<RuleCase> cases = {
        {{"--keep-last", "3"}, {9, 10, 11}},
        // One version an hour: v8 shares v9's hour.
        {{"--keep-hourly", "4"}, {7, 9, 10, 11}},
        // The newest of each day: noon over midnight.
        {{"--keep-daily", "3"}, {5, 7, 11}},
        // ISO weeks begin on Monday: v4 is in v11's week, v3 in the one before.
        {{"--keep-weekly", "2"}, {3, 11}},
        {{"--keep-weekly", "1"}, {11}},
        {{"--keep-monthly", "3"}, {1, 2, 11}},
        {{"--keep-yearly", "2"}, {0, 11}},
        {{"--keep-yearly", "9"}, {0, 11}},
        // Back from the newest version: to 03-10 11:30, which half past
        // noon is after and half past midnight before.
        {{"--keep-within", "36h"}, {7, 8, 9, 10, 11}},
        {{"--keep-within", "2w"}, {3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {{"--keep-within", "1m"}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {{"--keep-within", "1y"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {{"--keep-within", "1m1d"}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {{"--keep-within", "1y2m"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {{"--keep-last", "20"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        // A version kept by any rule is kept.
        {{"--keep-last", "2", "--keep-monthly", "2"}, {2, 10, 11}},
        {{"--keep-daily=2", "--keep-yearly", "2", "--keep-within", "12h"}, {0, 7, 11}},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rules));
        restore();
        std::vector<std::string> args = c.rules;
        args.push_back(F);
        expect_kept(prune(args), c.kept, kCount);
    }
}

// The list ends v11 v5: v5's copy is named twice, and the current version
// is not the newest.
TEST_F(Prune, TheCurrentVersionAndAStampRecordedTwice)
{
    make_versions(true);
    const std::vector<RuleCase> cases = {
        // Every rule on its own keeps the newest version; the current one
        // stays whatever the rule.
        {{"--keep-last", "1"}, {11, 5}},
        {{"--keep-hourly", "1"}, {11, 5}},
        {{"--keep-daily", "1"}, {11, 5}},
        {{"--keep-weekly", "1"}, {11, 5}},
        {{"--keep-monthly", "1"}, {11, 5}},
        {{"--keep-yearly", "1"}, {11, 5}},
        {{"--keep-within", "1h"}, {11, 5}},
        // Among equal stamps the later record counts first: the old record
        // of v5 goes, its copy stays for the current one.
        {{"--keep-last", "7"}, {6, 7, 8, 9, 10, 11, 5}},
        {{"--keep-daily", "3"}, {7, 11, 5}},
        // Both records kept.
        {{"--keep-last", "8"}, {5, 6, 7, 8, 9, 10, 11, 5}},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rules));
        restore();
        std::vector<std::string> args = c.rules;
        args.insert(args.begin(), F);
        expect_kept(prune(args), c.kept, kCount + 1);
    }
}

// -v says what became of each version and why; a dry run says the same and
// changes nothing, names and bytes.
TEST_F(Prune, DryRunSaysWhatARunDoesAndChangesNothing)
{
    make_versions(true);
    const std::vector<std::string> rules = {
        "--keep-daily", "2", "--keep-yearly", "2", "--keep-within", "12h", F};
    std::string lines = "/srv/app.conf\n";
    const std::map<int, std::string> kept = {
        {0, "yearly"}, {7, "daily"}, {11, "within,daily,yearly"}};
    for (int v = 0; v < kCount; v++)
        lines += kept.count(v) != 0 ? "  keep " + stamp(v) + " " + kept.at(v) + "\n"
                                    : "  prune " + stamp(v) + "\n";
    lines += "  keep " + stamp(kRestored) + " current\n";

    const auto before = snapshot();
    std::vector<std::string> dry = rules;
    dry.push_back("--dry-run");
    const RunResult r = prune(dry);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(std::regex_replace(lines, std::regex("[\\\\.]"), "\\$&") +
                          "would prune 9 versions of 1 file, freeing .*\n")))
        << r.out;
    EXPECT_EQ(snapshot(), before) << "the dry run changed the backup tree";

    std::vector<std::string> verbose = rules;
    verbose.push_back("-v");
    const RunResult v = prune(verbose);
    EXPECT_EQ(v.out.substr(0, lines.size()), lines);
    expect_kept(RunResult{v.out.substr(lines.size()), v.err, v.status, ""}, {0, 7, 11, 5},
                kCount + 1);
}

TEST_F(Prune, BadArgumentsChangeNothing)
{
    make_versions(false);
    const auto before = snapshot();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{F},
         "no keep rule given: prune keeps what at least one rule names, and never removes "
         "every version\n"},
        {{F, "--dry-run", "-v"},
         "no keep rule given: prune keeps what at least one rule names, and never removes "
         "every version\n"},
        {{"--keep-last", "2"}, "name the files to prune, or --all\n"},
        {{"--all", F, "--keep-last", "2"}, "--all takes no file names\n"},
        {{"srv/app.conf", "--keep-last", "2"},
         "invalid file name: srv/app.conf; NOTE: path must be absolute, not relative\n"},
        {{"/srv/../srv/app.conf", "--keep-last", "2"},
         "invalid file name: /srv/../srv/app.conf; NOTE: path must be absolute, not relative\n"},
        {{F, "--keep-last", "0"}, "invalid count for a keep rule: 0 (a whole number from 1 on)\n"},
        {{F, "--keep-daily", "-1"},
         "invalid count for a keep rule: -1 (a whole number from 1 on)\n"},
        {{F, "--keep-monthly", "3x"},
         "invalid count for a keep rule: 3x (a whole number from 1 on)\n"},
        {{F, "--keep-yearly", "99999999999"},
         "invalid count for a keep rule: 99999999999 (a whole number from 1 on)\n"},
        {{F, "--keep-within", "14"},
         "invalid span for --keep-within: 14 (for example 36h, 14d, 8w, 6m, 1y)\n"},
        {{F, "--keep-within", "d"},
         "invalid span for --keep-within: d (for example 36h, 14d, 8w, 6m, 1y)\n"},
        {{F, "--keep-within", "1d1d"},
         "invalid span for --keep-within: 1d1d (for example 36h, 14d, 8w, 6m, 1y)\n"},
        {{F, "--keep-within", "2q"},
         "invalid span for --keep-within: 2q (for example 36h, 14d, 8w, 6m, 1y)\n"},
        {{F, "--keep-last"}, "invalid option for the prune command: --keep-last\n"},
        {{F, "--keep-everything", "--keep-last", "1"},
         "invalid option for the prune command: --keep-everything\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(prune(c.args), (RunResult{"", c.err, 255, ""}));
        EXPECT_EQ(snapshot(), before);
    }
}

// A file that cannot be pruned is named with its reason (status 1); the
// others are pruned.
TEST_F(Prune, FilesThatCannotBePrunedAreNamed)
{
    make_versions(false);
    put_list("/srv/damaged", "220101_010101A220101_01");
    put_list("/srv/not-a-stamp", "220101_010101A../../etc/pass");
    ASSERT_TRUE(root().mkdir(mirror("/srv/dir") + ".versions"));
    const RunResult r = prune({"/srv/none", "/srv/damaged", F, "/srv/not-a-stamp", "/srv/dir",
                               "/var/none", "--keep-last", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/srv/none: not pruned: no versions of this file\n"
                     "/srv/damaged: not pruned: its version list is damaged (not whole 14-byte "
                     "stamps)\n"
                     "/srv/not-a-stamp: not pruned: its version list is damaged (a record that "
                     "is no stamp)\n"
                     "/srv/dir: not pruned: no versions of this file\n"
                     "/var/none: not pruned: no versions of this file\n");
    EXPECT_EQ(list_of(F), stamp(11));
    EXPECT_EQ(copies(), std::set<std::string>{stamp(11)});
    EXPECT_EQ(list_of("/srv/damaged"), "220101_010101A220101_01");
}

// A name a user chose is shown in the suite's escaped form, in words and
// in the JSON document alike: it can forge no line and drive no terminal,
// and reads as the policy text writes it.
TEST_F(Prune, NamesAreShownEscaped)
{
    const struct {
        std::string path, shown;
    } cases[] = {
        {"/srv/new\nline", "/srv/new\\x0aline"},
        {"/srv/back\\slash \"quoted\"", "/srv/back\\\\slash \"quoted\""},
        {"/srv/caf\xc3\xa9 and \xc2\x9b\x1b[2J", "/srv/caf\xc3\xa9 and \\xc2\\x9b\\x1b[2J"},
        {"/srv/ blank ", "/srv/ blank\\x20"},
        {"/srv/\xe2\x80\xaegpj.exe\xff", "/srv/\\xe2\\x80\\xaegpj.exe\\xff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        const RunResult r = prune({"--json", c.path, "--keep-last", "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.shown + ": not pruned: no versions of this file\n");
        const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        EXPECT_EQ(doc["files"][0]["path"], c.shown);
    }
}

// --all prunes every list under /.qv/b, and clears what stopped runs left
// beside a list: a copy that no list names, a new list not put in place
// (also a first list of an older backup writer, the list's name and ".new").
// Nothing beside a file without a list is touched.
TEST_F(Prune, AllOverTheTree)
{
    const std::string A = "220315_030709P", B = "220401_101500A", C = "220402_101500A";
    const std::vector<std::string> files = {"/srv/a", "/srv/deep/er/b", "/etc/c",
                                            "/srv/with\nnewline"};
    for (const std::string &f : files) {
        put_version(f, A, "a");
        put_version(f, B, "b");
        put_version(f, C, "c");
        put_list(f, A + B + C);
    }
    put_version("/srv/a", "220101_000000A", "orphan");
    ASSERT_TRUE(root().write_file(mirror("/srv/.a.versions.0000k2x9"), A, 0600));
    ASSERT_TRUE(root().write_file(mirror("/srv/a.versions.new"), A, 0600));
    put_version("/srv/unlisted", A, "no list names it");
    ASSERT_TRUE(root().write_file(mirror("/srv/notes.txt"), "other", 0600));
    const RunResult r = prune({"--all", "--keep-last", "2", "-v"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string lines =
        "  prune " + A + "\n  keep " + B + " last\n  keep " + C + " current,last\n";
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex("/etc/c\n" + lines + "/srv/a\n" + lines + "/srv/with\\\\x0anewline\n" + lines +
                   "/srv/deep/er/b\n" + lines + "pruned 4 versions of 4 files, .* freed\n")))
        << r.out;
    for (const std::string &f : files) {
        EXPECT_EQ(list_of(f), B + C) << f;
        EXPECT_EQ(content(mirror(f) + "." + A), "<none>") << f;
        EXPECT_EQ(content(mirror(f) + "." + C), "c") << f;
    }
    EXPECT_EQ(content(mirror("/srv/a.220101_000000A")), "<none>");
    EXPECT_EQ(content(mirror("/srv/.a.versions.0000k2x9")), "<none>");
    EXPECT_EQ(content(mirror("/srv/a.versions.new")), "<none>");
    EXPECT_EQ(content(mirror("/srv/unlisted.") + A), "no list names it");
    EXPECT_EQ(content(mirror("/srv/notes.txt")), "other");
    EXPECT_EQ(mode_of(mirror("/srv/a.versions")), "0600");
}

// Beside a list, only what a stopped prune left is removed as left over:
// the list of a file called ".a.versions" has the form of a new list of
// "a", and a user's directory may take the name a new list would get.
TEST_F(Prune, OnlyWhatAStoppedRunLeftIsTakenForALeftOver)
{
    const std::string A = "220315_030709P", B = "220401_101500A", C = "220402_101500A";
    const std::string cut(240, 'l');  // its list's name is too long for a new list's whole
    const std::vector<std::string> files = {"/srv/a", "/srv/.a.versions", "/srv/" + cut,
                                            "/srv/.a.versions.00000001/x"};
    put_versions(files, {A, B, C});
    // What stopped runs left: a new list of "a", and one of the long name
    // whose stem was cut short, at the position that name has now.
    const std::vector<std::string> leftovers = {"/srv/.a.versions.0000k2x9",
                                                "/srv/." + cut + ".vers.00000002"};
    for (const std::string &l : leftovers)
        ASSERT_TRUE(root().write_file(mirror(l), A, 0600));
    const RunResult r = prune({"--all", "--keep-last", "2"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("pruned 4 versions of 4 files, .* freed\n")))
        << r.out;
    for (const std::string &f : files) {
        EXPECT_EQ(list_of(f), B + C) << f;
        EXPECT_EQ(content(mirror(f) + "." + A), "<none>") << f;
        EXPECT_EQ(content(mirror(f) + "." + C), f + " " + C) << f;
    }
    for (const std::string &l : leftovers)
        EXPECT_EQ(mode_of(mirror(l)), "<none>") << l;
    // The three files' lists with two copies each, and the directory.
    EXPECT_EQ(root().entries(mirror("/srv")).size(), 10u);
}

// The lock of a mirror directory, held by a run that is stuck: prune waits
// for it 300 seconds, not for ever, says so and prunes the rest.
TEST_F(Prune, ALockThatStaysTakenIsWaitedForAtMost300Seconds)
{
    const std::string A = "220315_030709P", B = "220401_101500A";
    put_versions({"/srv/a", "/srv/deep/b", "/etc/c"}, {A, B});
    const int held = hold_lock("/srv");
    std::string waits;
    for (int i = 0; i < 300; i++)
        waits += "sleep 1\n";
    const struct {
        std::vector<std::string> args;
        std::string err, out;
        std::vector<std::string> pruned;
    } cases[] = {
        {{"/srv/a"},
         "/srv/a: not pruned: its mirror directory stayed locked by another run for 300 "
         "seconds\n",
         "pruned 0 versions of 0 files, 0 bytes freed\n",
         {}},
        {{"--all"},
         "/srv/: not pruned: the directory stayed locked by another run for 300 seconds\n",
         "pruned 2 versions of 2 files, .* freed\n",
         {"/etc/c", "/srv/deep/b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--keep-last", "1"});
        const RunResult r = prune(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
        EXPECT_EQ(root().kstub_log(), waits);
        EXPECT_EQ(list_of("/srv/a"), A + B);
        for (const std::string &f : c.pruned)
            EXPECT_EQ(list_of(f), B) << f;
    }
    close(held);
}

// Writers stuck in many directories: the run waits for their locks an hour
// in all, so that it ends long before its unit stops it, and passes the
// directories it meets after that at once.
TEST_F(Prune, AllTheLocksOfARunAreWaitedForAnHourInAll)
{
    const std::string A = "220315_030709P", B = "220401_101500A";
    std::vector<std::string> files;
    for (char d = 'a'; d <= 'm'; d++)
        files.push_back(std::string("/srv/") + d + "/f");
    put_versions(files, {A, B});
    put_versions({"/srv/z"}, {A, B});
    std::vector<int> locks;
    for (const std::string &f : files)
        locks.push_back(hold_lock(f.substr(0, 6)));
    const RunResult r = prune({"--all", "--keep-last", "1"});
    EXPECT_EQ(r.status, 1);
    std::string err;
    for (char d = 'a'; d <= 'l'; d++)
        err += std::string("/srv/") + d +
               "/: not pruned: the directory stayed locked by another run for 300 seconds\n";
    err += "/srv/m/: not pruned: the directory is locked by another run, and this run has "
           "waited for locks 3600 seconds in all\n";
    EXPECT_EQ(r.err, err);
    const std::string log = root().kstub_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3600);
    EXPECT_EQ(list_of("/srv/z"), B);
    for (int fd : locks)
        close(fd);
}

// Going back up, the walk opens the directory it left again, through ".."
// or from the top by its names, and goes on only where that is the same
// directory, reached without a link. The moves happen while prune waits
// for the lock of /srv/a/b.
TEST_F(Prune, TheWalkFindsTheDirectoryItLeftOrStops)
{
    root().kstub_fast_sleep(false);
    const std::string A = "220315_030709P", B = "220401_101500A";
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> moves;
        bool link;  // then /srv/a is a link to where it went
        std::string err;
        int pruned;
    } cases[] = {
        {"b taken out of a: a is found from the top", {{"/srv/a/b", "/srv/b"}}, false, "", 2},
        {"a moved too, and a link to it in its place",
         {{"/srv/a/b", "/srv/b"}, {"/srv/a", "/srv/elsewhere"}},
         true,
         "/srv/a/: not pruned below: the directory was moved\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_root();
        root().kstub_fast_sleep(false);
        put_versions({"/srv/a/b/f", "/srv/a/z/f"}, {A, B});
        const int held = hold_lock("/srv/a/b");
        RunResult r;
        std::thread pruning([&] { r = prune({"--all", "--keep-last", "1"}); });
        for (int i = 0; i < 1000 && root().kstub_log().find("sleep") == std::string::npos; i++)
            usleep(10000);
        for (const auto &[from, to] : c.moves)
            EXPECT_EQ(rename(host(mirror(from)).c_str(), host(mirror(to)).c_str()), 0) << from;
        if (c.link) {
            EXPECT_EQ(symlink("elsewhere", host(mirror("/srv/a")).c_str()), 0);
        }
        close(held);
        pruning.join();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_TRUE(std::regex_match(
            r.out, std::regex("pruned " + std::to_string(c.pruned) + " versions? of .* freed\n")))
            << r.out;
        EXPECT_EQ(list_of(c.link ? "/srv/elsewhere/z/f" : "/srv/a/z/f"), c.pruned == 2 ? B : A + B);
    }
}

// The JSON document: each version with whether it is kept and why, the
// totals, the space the copies took, and a file that could not be pruned.
TEST_F(Prune, Json)
{
    make_versions(true);
    unsigned long long blocks = 0;
    for (int v : {0, 1, 2, 3, 4, 6, 8, 9, 10}) {
        struct stat st;
        ASSERT_EQ(stat(host(mirror(F) + "." + stamp(v)).c_str(), &st), 0);
        blocks += st.st_blocks;
    }
    const RunResult r = prune({"--json", F, "/srv/none", "--keep-daily", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/srv/none: not pruned: no versions of this file\n");
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["dry_run"], false);
    EXPECT_EQ(doc["complete"], false);
    EXPECT_EQ(doc["versions_pruned"], 10);
    EXPECT_EQ(doc["files_pruned"], 1);
    EXPECT_EQ(doc["bytes_freed"], blocks * 512);
    ASSERT_EQ(doc["files"].size(), 2u);
    const nlohmann::json &file = doc["files"][0];
    EXPECT_EQ(file["path"], F);
    EXPECT_EQ(file["pruned"], 10);
    ASSERT_EQ(file["versions"].size(), static_cast<size_t>(kCount + 1));
    EXPECT_EQ(file["versions"][0], (nlohmann::json{{"stamp", stamp(0)}, {"keep", false}}));
    EXPECT_EQ(file["versions"][7],
              (nlohmann::json{{"stamp", stamp(7)}, {"keep", true}, {"reasons", {"daily"}}}));
    EXPECT_EQ(
        file["versions"][kCount],
        (nlohmann::json{{"stamp", stamp(kRestored)}, {"keep", true}, {"reasons", {"current"}}}));
    EXPECT_EQ(doc["files"][1], (nlohmann::json{{"path", "/srv/none"},
                                               {"error", "not pruned: no versions of this file"}}));
}

}  // namespace
