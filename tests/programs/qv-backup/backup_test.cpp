// The backup writer: the first backup of a file, stamps in several time
// zones, a file's history of backups, and every result it answers with,
// each with the backup tree it leaves.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include "versioning_fixture.h"

using namespace versiontest;

namespace {

const time_t kMarch15 = utc(2022, 3, 15, 15, 7, 9);  // stamp 220315_030709P in UTC
const char *const kPaused = "sleep 2\n";

class Backup : public VersioningTest {};

TEST_F(Backup, FirstBackupMakesMirrorDirectoriesCopyAndList)
{
    const struct {
        mode_t umask;
        std::string tree;
    } cases[] = {
        {022, "srv/ 0700\nsrv/app/ 0700\nsrv/app/conf.txt.220315_030709P 0400\n"
              "srv/app/conf.txt.versions 0600\n"},
        // The copy ends read-only for its owner whatever the umask; what is
        // created takes the umask off.
        {0477, "srv/ 0300\nsrv/app/ 0300\nsrv/app/conf.txt.220315_030709P 0400\n"
               "srv/app/conf.txt.versions 0200\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(octal(c.umask));
        fresh_root();
        put_file("/srv/app/conf.txt", "listen 80\n", kMarch15);
        EXPECT_EQ(backup("/srv/app/conf.txt", "UTC", c.umask), (RunResult{"", "", 0, ""}));
        EXPECT_EQ(root().kstub_log(), kPaused);
        EXPECT_EQ(tree(), c.tree);
        EXPECT_EQ(content("/.qv/b/srv/app/conf.txt.220315_030709P"), "listen 80\n");
        EXPECT_EQ(list_of("/srv/app/conf.txt"), "220315_030709P");
    }
}

// What a run killed while it wrote a first list left beside it is removed
// by the next first list: its new file of either form, that of today and
// ".new" of older versions. A user's directory on the name of the new file
// does not stop the list, which is then written under the next name.
TEST_F(Backup, AFirstListClearsWhatAKilledRunLeft)
{
    put_file("/srv/app/conf.txt", "listen 80\n", kMarch15);
    ASSERT_TRUE(root().mkdir("/.qv/b/srv/app", 0700));
    ASSERT_TRUE(root().write_file("/.qv/b/srv/app/conf.txt.versions.new", "220101", 0600));
    ASSERT_TRUE(root().write_file("/.qv/b/srv/app/.conf.txt.versions.00000001", "22", 0600));
    ASSERT_TRUE(root().mkdir("/.qv/b/srv/app/.conf.txt.versions.00000000", 0700));
    EXPECT_EQ(backup("/srv/app/conf.txt"), (RunResult{"", "", 0, ""}));
    EXPECT_EQ(list_of("/srv/app/conf.txt"), "220315_030709P");
    EXPECT_EQ(tree(), "srv/ 0755\nsrv/app/ 0700\nsrv/app/.conf.txt.versions.00000000/ 0700\n"
                      "srv/app/conf.txt.220315_030709P 0400\nsrv/app/conf.txt.versions 0600\n");
}

// The stamp is the modification time on the 12-hour clock in the time zone
// the program runs in.
TEST_F(Backup, StampIsTheModificationTimeInTheLocalZone)
{
    const struct {
        const char *tz;
        time_t mtime;
        const char *stamp;
    } cases[] = {
        {"UTC", kMarch15, "220315_030709P"},
        {"UTC", utc(2023, 1, 1, 0, 0, 5), "230101_120005A"},   // midnight is 12 A
        {"UTC", utc(2023, 1, 1, 12, 0, 0), "230101_120000P"},  // noon is 12 P
        {"UTC", utc(2023, 1, 1, 11, 59, 59), "230101_115959A"},
        {"EST5", utc(2023, 1, 1, 3, 0, 0), "221231_100000P"},  // west: still the day before
        {"IST-5:30", kMarch15, "220315_083709P"},              // a half-hour zone
        {"EST5EDT,M3.2.0,M11.1.0", utc(2022, 7, 4, 16, 30, 0), "220704_123000P"},  // summer
        {"EST5EDT,M3.2.0,M11.1.0", utc(2022, 1, 4, 16, 30, 0), "220104_113000A"},  // winter
        {"UTC", utc(1999, 12, 31, 23, 59, 59), "991231_115959P"},
        {"UTC", 0, "700101_120000A"},
        {"Asia/Kathmandu", kMarch15, "220315_085209P"},  // +5:45, from the zone files
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.stamp);
        const std::string file = "/srv/f" + std::to_string(n++);
        put_file(file, "x", c.mtime);
        EXPECT_EQ(backup(file, c.tz).status, 0);
        EXPECT_EQ(list_of(file), c.stamp);
        EXPECT_EQ(content(mirror(file) + "." + c.stamp), "x");
    }
}

// Each run appends the stamp of the file's present state unless that is
// the current version already.
TEST_F(Backup, HistoryOfOneFile)
{
    const std::string a = "220315_030709P", b = "220316_090000A";
    const time_t at_b = utc(2022, 3, 16, 9, 0, 0);
    const std::string file = "/srv/data.txt";
    const struct {
        const char *what;
        const char *content;  // nullptr: left as it is
        time_t mtime;
        int status;
        std::string list;
        std::string copy_a, copy_b;
    } steps[] = {
        {"first backup", "one", kMarch15, 0, a, "one", "<none>"},
        {"unchanged: no new version", nullptr, kMarch15, 0, a, "one", "<none>"},
        {"modified: a new current version", "two", at_b, 0, a + b, "one", "two"},
        {"unchanged again", nullptr, at_b, 0, a + b, "one", "two"},
        // Set back to an older stamp (touch -d, a restore, a clock set
        // back): a recorded copy is never rewritten. Other content cannot
        // be kept under that stamp...
        {"an older stamp, other content", "three", kMarch15, 246, a + b, "one", "two"},
        // ...the same content makes that version current again.
        {"an older stamp, its own content", "one", kMarch15, 0, a + b + a, "one", "two"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.content != nullptr)
            put_file(file, s.content, s.mtime);
        EXPECT_EQ(backup(file), (RunResult{"", "", s.status, ""}));
        EXPECT_EQ(root().kstub_log(), kPaused);
        EXPECT_EQ(list_of(file), s.list);
        EXPECT_EQ(content(mirror(file) + "." + a), s.copy_a);
        EXPECT_EQ(content(mirror(file) + "." + b), s.copy_b);
        EXPECT_EQ(mode_of(mirror(file) + "." + a), "0400");
    }
}

struct ResultCase {
    const char *what;
    std::function<void(Backup &)> setup;
    std::vector<std::string> args;
    int status;
    bool paused;
    std::string tree;  // the backup tree afterwards
};

// Every file backed up here has the stamp 220315_030709P.
const char *const kDone = "srv/ 0700\nsrv/f.220315_030709P 0400\nsrv/f.versions 0600\n";

TEST_F(Backup, Results)
{
    const auto put_f = [](Backup &t) { t.put_file("/srv/f", "data", kMarch15); };
    const std::vector<ResultCase> cases = {
        {"no argument", put_f, {}, 255, false, ""},
        {"a further argument is ignored", put_f, {"/srv/f", "/srv/g"}, 0, true, kDone},
        {"relative", put_f, {"srv/f"}, 254, false, ""},
        {"empty", put_f, {""}, 254, false, ""},
        // The mirror's name is built from the text: these would reach
        // outside the file's own mirror.
        {"a . component", put_f, {"/srv/./f"}, 254, false, ""},
        {"a .. component", put_f, {"/srv/../srv/f"}, 254, false, ""},
        {"/.qv/.. is not under /.qv/", put_f, {"/.qv/../srv/f"}, 254, false, ""},
        {"an empty component", put_f, {"/srv//f"}, 254, false, ""},
        {"a leading //", put_f, {"//srv/f"}, 254, false, ""},
        {"a trailing /", put_f, {"/srv/f/"}, 254, false, ""},
        {"the root directory", put_f, {"/"}, 254, false, ""},
        {"under /.qv/: skipped",
         [](Backup &t) { t.put_file("/.qv/sys/x.spf", "x", kMarch15); },
         {"/.qv/sys/x.spf"},
         0,
         false,
         ""},
        {"under /.qv/ and missing: skipped", put_f, {"/.qv/sys/none"}, 0, false, ""},
        {"missing", put_f, {"/srv/none"}, 252, true, ""},
        {"a directory", put_f, {"/srv"}, 252, true, ""},
        {"a FIFO, without waiting for a writer",
         [](Backup &t) { ASSERT_EQ(mkfifo(t.host("/srv/fifo").c_str(), 0644), 0); },
         {"/srv/fifo"},
         252,
         true,
         ""},
        {"a device", put_f, {"/dev/null"}, 252, true, ""},
        {"no backup tree",
         [&](Backup &t) {
             put_f(t);
             ASSERT_EQ(rmdir(t.host("/.qv/b").c_str()), 0);
         },
         {"/srv/f"},
         250,
         true,
         "<none>"},
        {"no backup tree, a file in / needs no mirror directory",
         [](Backup &t) {
             t.put_file("/top", "x", kMarch15);
             ASSERT_EQ(rmdir(t.host("/.qv/b").c_str()), 0);
         },
         {"/top"},
         246,
         true,
         "<none>"},
        {"a file where a mirror directory belongs",
         [&](Backup &t) {
             put_f(t);
             ASSERT_TRUE(t.root().write_file("/.qv/b/srv", "", 0600));
         },
         {"/srv/f"},
         250,
         true,
         "srv 0600\n"},
        {"a list shorter than a stamp",
         [&](Backup &t) {
             put_f(t);
             t.put_list("/srv/f", "220315_030709");
         },
         {"/srv/f"},
         247,
         true,
         "srv/ 0755\nsrv/f.versions 0600\n"},
        {"a list of 15 bytes: the last 14 are the current stamp",
         [&](Backup &t) {
             put_f(t);
             t.put_list("/srv/f", "x220315_030709P");
         },
         {"/srv/f"},
         0,
         true,
         "srv/ 0755\nsrv/f.versions 0600\n"},
        {"the copy cannot be created",
         [&](Backup &t) {
             put_f(t);
             ASSERT_TRUE(t.root().mkdir("/.qv/b/srv/f.220315_030709P", 0700));
         },
         {"/srv/f"},
         246,
         true,
         "srv/ 0755\nsrv/f.220315_030709P/ 0700\n"},
        // What the list does not name is the leftover of a run that was
        // stopped: it goes, and is never written through.
        {"a link in place of an unrecorded copy",
         [&](Backup &t) {
             put_f(t);
             ASSERT_TRUE(t.root().mkdir("/.qv/b/srv"));
             ASSERT_EQ(symlink("/srv/victim", t.host("/.qv/b/srv/f.220315_030709P").c_str()), 0);
         },
         {"/srv/f"},
         0,
         true,
         "srv/ 0755\nsrv/f.220315_030709P 0400\nsrv/f.versions 0600\n"},
        {"an unrecorded copy cut short",
         [&](Backup &t) {
             put_f(t);
             ASSERT_TRUE(t.root().write_file("/.qv/b/srv/f.220315_030709P", "da", 0600));
             t.put_list("/srv/f", "220101_010101A");
         },
         {"/srv/f"},
         0,
         true,
         "srv/ 0755\nsrv/f.220315_030709P 0400\nsrv/f.versions 0600\n"},
    };
    for (const ResultCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh root per case: some take the backup tree away.
        fresh_root();
        c.setup(*this);
        EXPECT_EQ(run("qv-backup", c.args), (RunResult{"", "", c.status, ""}));
        EXPECT_EQ(root().kstub_log(), c.paused ? kPaused : "");
        EXPECT_EQ(tree(), c.tree);
        EXPECT_EQ(content("/srv/victim"), "<none>");
    }
}

TEST_F(Backup, SecondWriterWhileTheFileIsLockedEndsAtOnce)
{
    put_file("/srv/f", "data", kMarch15);
    int fd = open(host("/srv/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(backup("/srv/f").status, 251);
    EXPECT_EQ(tree(), "");
    close(fd);
    EXPECT_EQ(backup("/srv/f").status, 0);
    EXPECT_EQ(tree(), kDone);
}

// What cannot be finished leaves no version behind, and nothing in the list.
TEST_F(Backup, UnfinishedVersionsAreRemoved)
{
    const std::string big(1 << 20, 'b');
    put_file("/srv/f", big, kMarch15);
    // A file size limit cuts the copy short.
    EXPECT_EQ(run_size_limited("qv-backup", {"/srv/f"}).status, 246);
    EXPECT_EQ(tree(), "srv/ 0700\n");

    // A list that cannot take the record.
    put_list("/srv/f", "220101_010101A");
    ASSERT_TRUE(root().set_immutable(mirror("/srv/f") + ".versions", true));
    EXPECT_EQ(backup("/srv/f").status, 246);
    EXPECT_EQ(tree(), "srv/ 0700\nsrv/f.versions 0600\n");
    EXPECT_EQ(list_of("/srv/f"), "220101_010101A");
    ASSERT_TRUE(root().set_immutable(mirror("/srv/f") + ".versions", false));

    // Once the list takes records again, the same run makes the version.
    EXPECT_EQ(backup("/srv/f").status, 0);
    EXPECT_EQ(list_of("/srv/f"), "220101_010101A220315_030709P");
    EXPECT_EQ(content(mirror("/srv/f") + ".220315_030709P"), big);
}

}  // namespace
