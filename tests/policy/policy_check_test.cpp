// The checks of a policy: its paths against the file system, and the
// rules within each record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_test_helpers.h"

#include "SPF.h"
#include "SPF_helper_functions.h"
#include "policy_check.h"
#include "policy_databases.h"
#include "policy_plan.h"
#include "policy_text.h"

// check resolves each path as realpath does: through links to directories
// and files, relative links, dots, doubled and trailing slashes, and links
// that lead nowhere or loop, with what one path resolved serving the next.
// A path longer than the system takes names nothing, though the entries
// of its directory were read and hold its last name.
TEST(PolicyCheck, PathsLongerThanTheSystemTakesNameNothing)
{
    std::string pattern = temporary_pattern();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    char real_top[PATH_MAX];
    ASSERT_NE(realpath(pattern.c_str(), real_top), nullptr);
    // A directory whose own path is a little short of PATH_MAX.
    std::string deep = real_top;
    std::vector<std::string> made;
    int fd = open(real_top, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    while (deep.size() < PATH_MAX - 150) {
        const size_t size = std::min<size_t>(200, PATH_MAX - 150 - deep.size());
        const std::string name(std::max<size_t>(size, 1),
                               static_cast<char>('a' + made.size() % 26));
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(fd = next, 0);
        made.push_back(name);
        deep += "/" + name;
    }
    const std::string long_name(250, 'z');
    std::vector<std::string> names = {long_name};
    for (int i = 0; i < 100; i++)
        names.push_back(std::string("n").append(std::to_string(i)));
    for (const std::string &n : names)
        ASSERT_EQ(close(openat(fd, n.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    std::string text = "program /bin/sh\n";
    for (size_t i = 1; i < names.size(); i++)
        text += "read-file " + deep + "/" + names[i] + "\n";
    text += "read-file " + deep + "/" + long_name + "\n";
    Policy policy = parsed(text);
    std::vector<PolicyError> errors, warnings;
    check_policy(&policy, &errors, &warnings);
    EXPECT_EQ(errors_text(errors), "");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].reason, "permitted file " + deep + "/" + long_name +
                                      " does not exist; it is kept as written");
    for (const std::string &n : names)
        unlinkat(fd, n.c_str(), 0);
    close(fd);
    for (size_t i = made.size(); i > 0; i--) {
        deep.resize(deep.size() - made[i - 1].size() - 1);
        ASSERT_EQ(rmdir((deep + "/" + made[i - 1]).c_str()), 0);
    }
    EXPECT_EQ(rmdir(real_top), 0);
}

// Every path resolves as realpath resolves it, and what it names is told
// alike, at once and after a hundred lookups in each directory (after
// which a directory's entries are read once and tell the types of the
// rest): links everywhere, a FIFO, what does not exist, and a directory of
// 3,000 entries that is read only once enough of them were looked up.
TEST(PolicyCheck, PathsResolveAsRealpathResolvesThem)
{
    std::string pattern = temporary_pattern();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    char real_top[PATH_MAX];
    ASSERT_NE(realpath(pattern.c_str(), real_top), nullptr);
    const std::string t = real_top;
    const std::vector<std::string> dirs = {"/d", "/d/sub", "/e", "/big"};
    std::vector<std::string> files = {"/d/f", "/d/sub/g"};
    const std::vector<std::pair<std::string, std::string>> links = {
        {"/ld", "d"},          {"/lf", "d/f"},  {"/d/lrel", "../e"},    {"/loop", "loop"},
        {"/dangling", "none"}, {"/e/up", ".."}, {"/labs", t + "/d/sub"}};
    // A hundred files in each directory, one in each in turn (so that each
    // directory is known before its parent's entries are read).
    std::vector<std::string> many;
    for (int i = 0; i < 100; i++) {
        for (const char *d : {"", "/d", "/d/sub", "/e"})
            many.push_back(d + std::string("/many-") + std::to_string(i));
    }
    // 300 of 3,000, and 20 that are not there; a third of the names share
    // their first 16 bytes and more.
    auto big_name = [](int i) {
        return (i % 3 == 0 ? "/big/entry-sharing-a-long-head-" : "/big/entry-") + std::to_string(i);
    };
    std::vector<std::string> big;
    for (int i = 0; i < 3000; i++)
        files.push_back(big_name(i));
    for (int i = 0; i < 320; i++)
        big.push_back(big_name(i < 300 ? i * 10 : 5000 + i));
    files.insert(files.end(), many.begin(), many.end());
    for (const std::string &d : dirs)
        ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0);
    for (const std::string &f : files)
        ASSERT_EQ(close(creat((t + f).c_str(), 0644)), 0);
    for (const auto &[at, to] : links)
        ASSERT_EQ(symlink(to.c_str(), (t + at).c_str()), 0);
    ASSERT_EQ(mkfifo((t + "/d/sub/fifo").c_str(), 0644), 0);
    const std::vector<std::string> paths = {
        "/d",          "/d/",         "/d//sub", "/d/./sub",       "/d/sub/..",  "/ld/sub/g",
        "/ld/../d/f",  "/lf",         "/d/lrel", "/d/lrel/up/d/f", "/e/up/ld/f", "/loop",
        "/loop/x",     "/dangling",   "/lf/x",   "/d/f/",          "/none/x",    "/labs/g",
        "/ld/sub/./g", "/d/sub/g/..", "/d/none", "/e/up/e",        "/ld/sub",    "/d/sub/g/x",
        "/d/sub/fifo", "/e/none",     "/none"};
    // A permitted directory must be one.
    const std::vector<std::string> directories = {"/d",      "/ld",   "/d/f",        "/lf",
                                                  "/d/lrel", "/e/up", "/d/sub/fifo", "/d/none"};
    for (bool after_many : {false, true}) {
        SCOPED_TRACE(after_many ? "after a hundred lookups in each directory" : "at once");
        std::vector<std::pair<std::string, bool>> looked_up;  // path, as a directory
        for (const std::string &p : after_many ? many : std::vector<std::string>{})
            looked_up.emplace_back(p, false);
        for (const std::string &p : paths)
            looked_up.emplace_back(p, false);
        for (const std::string &p : directories)
            looked_up.emplace_back(p, true);
        for (const std::string &p : big)
            looked_up.emplace_back(p, false);
        std::string text = "program /bin/sh\n";
        for (const auto &[p, directory] : looked_up)
            text += (directory ? "read-dir " : "read-file ") + t + p + "\n";
        Policy policy = parsed(text);
        std::vector<PolicyError> errors, warnings;
        check_policy(&policy, &errors, &warnings);
        ASSERT_EQ(policy.records.size(), 1u);
        ASSERT_EQ(policy.records[0].entries.size(), looked_up.size());
        std::string expected, told;  // of the paths themselves (the check's rules on them aside)
        for (size_t i = 0; i < looked_up.size(); i++) {
            const auto &[p, directory] = looked_up[i];
            const std::string typed = t + p;
            char resolved[PATH_MAX];
            struct stat st;
            const bool exists =
                realpath(typed.c_str(), resolved) != nullptr && stat(resolved, &st) == 0;
            const bool fits = exists && (!directory || S_ISDIR(st.st_mode));
            EXPECT_EQ(policy.records[0].entries[i].data(), fits ? resolved : typed) << typed;
            if (directory && !fits)
                expected += "permitted directory " + typed +
                            (exists ? ": is not a directory\n" : ": does not exist\n");
            if (!directory && !exists)
                expected += "permitted file " + typed + " does not exist; it is kept as written\n";
        }
        std::vector<PolicyError> all = errors;
        all.insert(all.end(), warnings.begin(), warnings.end());
        std::sort(all.begin(), all.end(), [](const PolicyError &a, const PolicyError &b) {
            return a.place.line < b.place.line;
        });
        for (const PolicyError &e : all) {
            if (e.reason.rfind("permitted ", 0) == 0)
                told += e.reason + "\n";
        }
        EXPECT_EQ(told, expected);
    }
    unlink((t + "/d/sub/fifo").c_str());
    for (const auto &[at, to] : links)
        unlink((t + at).c_str());
    for (const std::string &f : files)
        unlink((t + f).c_str());
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
        rmdir((t + *d).c_str());
    EXPECT_EQ(rmdir(t.c_str()), 0);
}

// The rules within one record (the same location twice, a directory below
// a permitted one) read the same whatever the record's size: a small record
// is checked pair by pair, a large one with hash sets and a trie. Each case
// is checked as it is and with twenty more addresses after it, which takes
// it past the small records; nothing is looked up in the file system, as
// the configuration already holds the record as written.
TEST(PolicyCheck, EntryRulesDoNotDependOnTheRecordsSize)
{
    const struct {
        const char *entries;
        std::vector<std::string> errors;  // the small record's, in order
    } cases[] = {
        {"read-dir /qv-none/a\nread-dir /qv-none/a\n", {"p:3: the same directory as at p:2"}},
        {"write-dir /qv-none/a\nread-dir /qv-none/a/b\n",
         {"p:3: below the permitted directory /qv-none/a at p:2"}},
        {"read-dir /qv-none/a\nwrite-dir /qv-none/a/b\n", {}},
        {"write-dir /qv-none/a/\nwrite-dir /qv-none/a/b\nwrite-dir /qv-none/a/b/\n",
         {"p:3: below the permitted directory /qv-none/a/ at p:2",
          "p:4: below the permitted directory /qv-none/a/ at p:2"}},
        {"read-dir /qv-none/ab\nread-dir /qv-none/a\n", {}},
        {"read-dir /\nread-dir /\nread-dir /qv-none/x\nwrite-dir /qv-none/y\n",
         {"p:2: below the permitted directory / at p:3", "p:3: the same directory as at p:2",
          "p:4: below the permitted directory / at p:2"}},
        {"read-dir /qv-none/a/b\nread-dir /qv-none/a\n",
         {"p:2: below the permitted directory /qv-none/a at p:3"}},
        {"read-file /qv-none/a\nread-dir /qv-none/a\nwrite-file /qv-none/a\n",
         {"p:4: the same file as at p:2"}},
        {"address 10.0.0.1\naddress 10.0.0.1\n", {"p:3: the same address as at p:2"}},
        {"read-dir /qv-none/a\nread-dir /qv-none/a/b\nread-dir /qv-none/a/b\n",
         {"p:3: below the permitted directory /qv-none/a at p:2",
          "p:4: below the permitted directory /qv-none/a at p:2"}},
    };
    // blank_first: the first entry made empty in both, as a damaged
    // database could hold it (no policy text can).
    auto errors_of = [](const std::string &text, bool blank_first = false) {
        Policy present, wanted;
        std::vector<PolicyError> errors, warnings;
        parse_policy_text(text, "p", &present, &errors);
        parse_policy_text(text, "p", &wanted, &errors);
        EXPECT_TRUE(errors.empty());
        if (blank_first) {
            present.records[0].entries[0].set_data("");
            wanted.records[0].entries[0].set_data("");
        }
        check_policy(&wanted, &errors, &warnings, &present);
        std::vector<std::string> said;
        for (const PolicyError &e : errors)
            said.push_back(policy_place_text(e.place) + ": " + e.reason);
        return said;
    };
    std::string padding;
    for (int i = 0; i < 20; i++)
        padding += "address 10.9.0." + std::to_string(i) + "\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entries);
        const std::string text = std::string("program /qv-none/prog\n") + c.entries;
        EXPECT_EQ(errors_of(text), c.errors);
        EXPECT_EQ(errors_of(text + padding), c.errors);
    }
    // An empty directory entry is a parent of every other, as to the APO
    // manager.
    const std::string blanked = "program /qv-none/prog\nread-dir /qv-none/x\nread-dir /qv-none/a\n";
    const std::vector<std::string> below_blank = {"p:3: below the permitted directory  at p:2"};
    EXPECT_EQ(errors_of(blanked, true), below_blank);
    EXPECT_EQ(errors_of(blanked + padding, true), below_blank);
}
