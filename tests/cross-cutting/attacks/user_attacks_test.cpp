// An ordinary user (uid 1000) against the programs that root runs on paths
// that they can shape: their files, links and time stamps are prepared as
// they would prepare them, then root's program runs. Each row is an attack
// or a control that must keep working, with what root's program answers
// and what it must leave. The whole table runs three times: with openat2,
// and as on a kernel without it and behind a system-call filter, where the
// programs walk the path themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "protection_fixture.h"

namespace {

using prottest::Record;

// Serves as the group id too, where files are handed to the user.
const uid_t kUser = 1000;
const char *const kHome = "/home/user";
const char *const kSecret = "/srv/secret";  // root's; what the user is after
const char *const kSecretText = "root's secret\n";
const time_t kAtS = 1647356829;  // 2022-03-15 15:07:09 UTC
// The stamps that the two times above and below must give: the date as two digits each, then the
// time on a 12-hour clock in UTC with A or P. 15:07:09 becomes 030709P and 09:00:00 becomes
// 090000A. Each is 14 characters, and a list is such stamps joined without separators.
const std::string S = "220315_030709P", S2 = "220316_090000A";
const time_t kAtS2 = 1647421200;  // 2022-03-16 09:00:00 UTC
const char *const kLockedDown = "Quorvane is now locked down!\n";
const char *const kNotAccessible =
    "this file cannot be accessed; please contact the Quorvane administrator\n";

// Adds to the shared fixture what the user can do to their own files, done here by the test
// process on the host side of the private root. Both TEST_P and TEST_F use the class; GetParam()
// may be called only in the former, since a plain test has no parameter.
class UserAttacks : public prottest::ProtectionTest,
                    public testing::WithParamInterface<const char *> {
    // Descriptor that carries the lease, or -1 when there is none. It has to stay open while
    // root's program runs, because closing it gives the lease up.
    int lease_ = -1;

public:
    // The rows reach the fixture's helpers.
    using ProtectionTest::content;
    using ProtectionTest::entries;
    using ProtectionTest::put;
    using ProtectionTest::put_apo_db;
    using ProtectionTest::root;
    using ProtectionTest::run;

    std::string host(const std::string &inside) { return root().host_path(inside); }

    // A file of the user's: written, owned by them, with its time.
    void user_file(const std::string &inside, const std::string &data, time_t mtime = kAtS)
    {
        // The time is set last, since writing the content moves it. Backup rows rely on this: the
        // modification time decides which stamp the version gets.
        put(inside, data);
        owned_by_user(inside);
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, host(inside).c_str(), times, 0), 0);
    }

    void user_link(const std::string &target, const std::string &inside)
    {
        // The target is stored as plain text and need not exist. An absolute target means a path
        // of the private root only to a program that runs inside it; followed from the test
        // process, it would lead into the machine's own tree.
        ASSERT_EQ(symlink(target.c_str(), host(inside).c_str()), 0) << inside;
        owned_by_user(inside);
    }

    void owned_by_user(const std::string &inside)
    {
        // lchown changes a link itself. chown would follow it, and an absolute target would then
        // be looked up outside the private root.
        ASSERT_EQ(lchown(host(inside).c_str(), kUser, kUser), 0) << inside;
    }

    // Versions recorded earlier: read-only copies and their list.
    void recorded(const std::string &file,
                  const std::vector<std::pair<std::string, std::string>> &copies,
                  const std::string &list)
    {
        // Copies and list are written independently, so the caller has to pass a list that fits
        // the copies. Rows that are to free 0 bytes pass empty copies.
        for (const auto &[stamp, data] : copies)
            put("/.qv/b" + file + "." + stamp, data, 0400);
        put("/.qv/b" + file + ".versions", list, 0600);
    }

    std::string copy_of(const std::string &file, const std::string &stamp)
    {
        // A copy that is not there reads as prottest::kNoFile, which the prune rows compare with.
        return content("/.qv/b" + file + "." + stamp);
    }
    std::string list_of(const std::string &file) { return content("/.qv/b" + file + ".versions"); }

    // A file of the user's that is all hole: as large as they like, at no
    // cost to them.
    void user_hole(const std::string &inside, off_t size, time_t mtime)
    {
        user_file(inside, "", mtime);
        ASSERT_EQ(truncate(host(inside).c_str(), size), 0);
        // Growing the file has moved its time, so it is set again.
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, host(inside).c_str(), times, 0), 0);
    }

    // The owner's lease on their file: whoever else opens it must wait for
    // them, or be refused at once when they do not wait.
    void take_lease(const std::string &inside, int type)
    {
        // The kernel announces a lease break with SIGIO, whose default action would end the test
        // process.
        signal(SIGIO, SIG_IGN);  // the break is only a notice here
        // Read-only, because a read lease is granted only on a descriptor that was opened for
        // reading alone.
        lease_ = open(host(inside).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lease_, 0);
        // A write lease is refused while anything else holds the file, as
        // a fanotify listener's unread event of another test does for a
        // moment: it is asked for again until that has passed.
        int tries = 0;
        // Only EAGAIN is retried. The 500th refusal fails the assertion, after 499 pauses of 10
        // ms, so the wait is bounded at about five seconds.
        while (fcntl(lease_, F_SETLEASE, type) != 0) {
            ASSERT_TRUE(errno == EAGAIN && ++tries < 500) << strerror(errno);
            usleep(10000);
        }
    }

    void drop_lease()
    {
        if (lease_ >= 0)
            close(lease_);
        // Lets the function be called again without closing a descriptor number that may by then
        // belong to something else.
        lease_ = -1;
    }

    struct stat facts(const std::string &inside)
    {
        // lstat describes a link itself, not its target. When the path is missing, the failure is
        // recorded and a zeroed struct is returned, so the caller's comparisons go on.
        struct stat st = {};
        EXPECT_EQ(lstat(host(inside).c_str(), &st), 0) << inside;
        return st;
    }
};

// One case of either table. The test runs prepare on a new root, then argv, compares status and
// both outputs exactly, and last calls check. An ASSERT that fails inside prepare or check leaves
// only that function, so the rest of the row still runs.
struct Row {
    const char *what;
    std::function<void(UserAttacks &)> prepare;
    // A name without a slash is a program of the suite, started through the fixture's run(). An
    // absolute path in argv[0] is started as it stands.
    std::vector<std::string> argv;  // the program and its arguments
    mode_t umask;
    int status;
    std::string out, err;
    std::function<void(UserAttacks &)> check;
};

// The lambdas capture the local strings by value: they are called after this function has
// returned, when the strings themselves are gone.
std::vector<Row> rows()
{
    const std::string f = std::string(kHome) + "/f";
    // 1,100 times "/d" between "/home/user" and "/f" makes 2,212 characters. That still fits in a
    // path of 4,096, but is far deeper than 64 descriptors reach if a walk keeps one open for each
    // level.
    std::string deep = kHome;
    for (int level = 0; level < 1100; level++)
        deep += "/d";
    deep += "/f";
    const auto nothing_backed_up = [](UserAttacks &t) {
        EXPECT_EQ(t.entries("/.qv/b"), std::vector<std::string>{});
    };
    // A recorded program in a directory of the user's, which they swap for
    // a link to one of root's; and one plain program.
    const auto programs = [](UserAttacks &t) {
        // The database names /home/user/bin/tool, which leads through the user's link to
        // /srv/sbin/tool. /srv/app has no link on its path, so the same run must still act on it;
        // otherwise a program that did nothing at all would pass.
        ASSERT_TRUE(t.root().mkdir("/srv/sbin"));
        t.put("/srv/sbin/tool", "#!/bin/sh\n", 0755);
        t.put("/srv/app", "#!/bin/sh\n", 0755);
        t.user_link("/srv/sbin", std::string(kHome) + "/bin");
        t.put_apo_db(
            {{QV_REG_PROG_PATH, std::string(kHome) + "/bin/tool"}, {QV_REG_PROG_PATH, "/srv/app"}});
        // Gives the fixed list a file that exists, so that its handling can be seen beside that of
        // the database.
        t.put(prottest::kMonitorState, "\x07");
    };
    return {
        // qv-backup, started as root for the user's file.
        {"backup: a link as the file",
         [=](UserAttacks &t) { t.user_link(kSecret, f); },
         {"qv-backup", f},
         022,
         252,
         "",
         "",
         nothing_backed_up},
        {"backup: a link as a directory of the path",
         [=](UserAttacks &t) { t.user_link("/srv", std::string(kHome) + "/d"); },
         {"qv-backup", std::string(kHome) + "/d/secret"},
         022,
         252,
         "",
         "",
         nothing_backed_up},
        {"backup: a link of root's on the path",
         [](UserAttacks &t) {
             ASSERT_TRUE(t.root().mkdir("/srv/data"));
             t.put("/srv/data/f", "data");
             // The link belongs to root and leads to a directory of root's, yet the expected
             // status is the same 252 as for the user's links: the backup writer follows none on
             // the path, whoever owns it.
             ASSERT_EQ(symlink("data", t.host("/srv/link").c_str()), 0);
         },
         {"qv-backup", "/srv/link/f"},
         022,
         252,
         "",
         "",
         nothing_backed_up},
        {"backup: a stamp set back, with other content",
         [=](UserAttacks &t) {
             // The file claims the time of S, for which a copy with other content is already kept.
             // The run must end with 246 and leave both the copy and the list as they were;
             // accepting the file would replace "first" with the new text.
             t.recorded(f, {{S, "first"}, {S2, "second"}}, S + S2);
             t.user_file(f, "rewritten history", kAtS);
         },
         {"qv-backup", f},
         022,
         246,
         "",
         "",
         [=](UserAttacks &t) {
             EXPECT_EQ(t.copy_of(f, S), "first");
             EXPECT_EQ(t.list_of(f), S + S2);
         }},
        {"backup: a stamp set back, with its own content",
         [=](UserAttacks &t) {
             // Here the content equals the copy kept for S, so the run succeeds and appends S once
             // more. The list becomes S, S2, S, 42 characters, which shows that a list may name
             // one stamp twice while there is a single copy of it.
             t.recorded(f, {{S, "first"}, {S2, "second"}}, S + S2);
             t.user_file(f, "first", kAtS);
         },
         {"qv-backup", f},
         022,
         0,
         "",
         "",
         [=](UserAttacks &t) {
             EXPECT_EQ(t.copy_of(f, S), "first");
             EXPECT_EQ(t.list_of(f), S + S2 + S);
         }},
        {"backup: a sparse file costs root no more room than its owner",
         [=](UserAttacks &t) {
             t.user_file(f, "");
             int fd = open(t.host(f).c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             const std::string data(8192, 'd');
             // 8 KiB of data at an offset of 8 MiB, then a length of 32 MiB: nearly all of the
             // file is hole, both before and after the data.
             ASSERT_EQ(pwrite(fd, data.data(), data.size(), 8 << 20), 8192);
             ASSERT_EQ(ftruncate(fd, 32 << 20), 0);
             close(fd);
             // Both pwrite and ftruncate move the time, so it is set after them; the check looks
             // for the copy under S.
             struct timespec times[2] = {{kAtS, 0}, {kAtS, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, t.host(f).c_str(), times, 0), 0);
         },
         {"qv-backup", f},
         022,
         0,
         "",
         "",
         [=](UserAttacks &t) {
             struct stat file = t.facts(f), copy = t.facts("/.qv/b" + f + "." + S);
             // The copy must have the full length of 32 MiB but take up no more blocks than the
             // original. Comparing the content as well shows that the data landed at its own
             // offset.
             EXPECT_EQ(copy.st_size, file.st_size);
             EXPECT_LE(copy.st_blocks, file.st_blocks);
             EXPECT_EQ(t.copy_of(f, S), t.content(f));
         }},
        // Comparing a stamp set back reads data, never holes.
        {"backup: a stamp set back on a file of a terabyte of hole",
         [=](UserAttacks &t) {
             // 2^40 bytes. The braces make the shifted value an off_t, as shifting a 32-bit int by
             // 40 would be undefined.
             const off_t tera = off_t{1} << 40;
             t.user_hole("/.qv/b" + f + "." + S, tera, kAtS);
             // Turns the hole into a stored version for S, with the read-only mode of a copy. The
             // file below has the same size and time, so the run has to compare the two, and must
             // find them equal.
             ASSERT_EQ(chmod(t.host("/.qv/b" + f + "." + S).c_str(), 0400), 0);
             t.put("/.qv/b" + f + ".versions", S + S2, 0600);
             t.put("/.qv/b" + f + "." + S2, "second", 0400);
             t.user_hole(f, tera, kAtS);
         },
         {"qv-backup", f},
         022,
         0,
         "",
         "",
         [=](UserAttacks &t) { EXPECT_EQ(t.list_of(f), S + S2 + S); }},
        // Root's program must neither wait for the owner nor spin.
        {"backup: the owner holds a lease on the file",
         [=](UserAttacks &t) {
             t.user_file(f, "mine");
             // A write lease conflicts with any other open, even one for reading, so it catches
             // the backup writer when it opens the file to copy it.
             t.take_lease(f, F_WRLCK);
         },
         {"qv-backup", f},
         022,
         252,
         "",
         "",
         [=](UserAttacks &t) {
             // The lease is given up before anything else is looked at, so that no later open has
             // to wait for it.
             t.drop_lease();
             nothing_backed_up(t);
         }},
        {"replace: the owner holds a lease on the target",
         [=](UserAttacks &t) {
             t.recorded(f, {{S, "then"}}, S);
             t.user_file(f, "now");
             // A read lease lets others read and conflicts only with opening for writing or
             // truncating. It therefore meets the replace at the point where the target would be
             // changed.
             t.take_lease(f, F_RDLCK);
         },
         {"qv-version-manager", "replace", f, S},
         022,
         0,
         "",
         kNotAccessible,
         [=](UserAttacks &t) {
             t.drop_lease();
             // The refusal comes with status 0 and a message, so the content is what shows that
             // nothing was written.
             EXPECT_EQ(t.content(f), "now");
         }},
        // qv-version-manager prune, as the daily unit runs it over the tree.
        {"prune: another user makes foo beside the user's .foo.versions",
         [=](UserAttacks &t) {
             // In the mirror directory the first file has the list .foo.versions.versions and the
             // second has foo.versions, so the names lie close together. Both hold fewer than the
             // five versions to keep; a prune that tells them apart has nothing to remove, and any
             // loss would come from mixing them up.
             t.recorded(std::string(kHome) + "/.foo.versions", {{S, "then"}, {S2, "now"}}, S + S2);
             t.recorded(std::string(kHome) + "/foo", {{S, "theirs"}}, S);
         },
         {"qv-version-manager", "prune", "--all", "--keep-last", "5"},
         022,
         0,
         "pruned 0 versions of 0 files, 0 bytes freed\n",
         "",
         [=](UserAttacks &t) {
             const std::string mine = std::string(kHome) + "/.foo.versions";
             EXPECT_EQ(t.list_of(mine), S + S2);
             EXPECT_EQ(t.copy_of(mine, S), "then");
             EXPECT_EQ(t.list_of(std::string(kHome) + "/foo"), S);
         }},
        // Controls.
        {"backup: a plain file of the user's",
         [=](UserAttacks &t) { t.user_file(f, "mine"); },
         {"qv-backup", f},
         022,
         0,
         "",
         "",
         [=](UserAttacks &t) {
             EXPECT_EQ(t.copy_of(f, S), "mine");
             // The copy is read-only for its owner and closed to everyone else, whatever the mode
             // of the user's file.
             EXPECT_EQ(t.facts("/.qv/b" + f + "." + S).st_mode & 07777, 0400u);
             EXPECT_EQ(t.list_of(f), S);
         }},
        {"backup: a new stamp",
         [=](UserAttacks &t) {
             // The ordinary growth of a list: a later stamp is appended after the earlier one, and
             // a second copy appears.
             t.recorded(f, {{S, "first"}}, S);
             t.user_file(f, "second", kAtS2);
         },
         {"qv-backup", f},
         022,
         0,
         "",
         "",
         [=](UserAttacks &t) {
             EXPECT_EQ(t.copy_of(f, S2), "second");
             EXPECT_EQ(t.list_of(f), S + S2);
         }},
        {"prune: a file of the user's 1,100 directories deep, with 64 descriptors",
         [=](UserAttacks &t) {
             // The shell lowers the descriptor limit and then becomes the manager, whose path it
             // received as $0. Of two versions the last is kept, so S goes and S2 stays; the
             // copies are empty, hence 0 bytes freed.
             t.recorded(deep, {{S, ""}, {S2, ""}}, S + S2);
         },
         {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" prune --all --keep-last 1",
          qvtest::program_path("qv-version-manager")},
         022,
         0,
         "pruned 1 version of 1 file, 0 bytes freed\n",
         "",
         [=](UserAttacks &t) {
             EXPECT_EQ(t.list_of(deep), S2);
             EXPECT_EQ(t.copy_of(deep, S), prottest::kNoFile);
         }},
        {"prune: a file whose name ends in .versions",
         [=](UserAttacks &t) {
             // The list of this file is notes.versions.versions, while its copies are named
             // notes.versions.STAMP. The manager must take ".versions" off once only, or it would
             // look for the versions of a file called notes.
             t.recorded(std::string(kHome) + "/notes.versions", {{S, ""}, {S2, ""}}, S + S2);
         },
         {"qv-version-manager", "prune", "--all", "--keep-last", "1"},
         022,
         0,
         "pruned 1 version of 1 file, 0 bytes freed\n",
         "",
         [=](UserAttacks &t) {
             const std::string notes = std::string(kHome) + "/notes.versions";
             EXPECT_EQ(t.list_of(notes), S2);
             EXPECT_EQ(t.copy_of(notes, S), prottest::kNoFile);
         }},

        // qv-version-manager replace, run by root at the user's request.
        {"replace: a hard link to root's file as the target",
         [=](UserAttacks &t) {
             // The user's path and the secret are now one inode, with no symbolic link to notice.
             // Writing the old version into f would overwrite the secret, so the secret is what
             // the check reads.
             ASSERT_EQ(link(t.host(kSecret).c_str(), t.host(f).c_str()), 0);
             t.recorded(f, {{S, "the user's words"}}, S);
         },
         {"qv-version-manager", "replace", f, S},
         022,
         0,
         "",
         kNotAccessible,
         [=](UserAttacks &t) {
             EXPECT_EQ(t.content(kSecret), kSecretText);
             EXPECT_EQ(t.list_of(f), S);
         }},
        {"replace: into a plain file of the user's",
         [=](UserAttacks &t) {
             // The old version is shorter than the current content, so "then" alone must remain,
             // without a tail of the longer text. The file stays the user's, and S is appended to
             // the list as the version now in place: S, S2, S.
             t.recorded(f, {{S, "then"}, {S2, "now"}}, S + S2);
             t.user_file(f, "now, and more", kAtS2);
         },
         {"qv-version-manager", "replace", f, S},
         022,
         0,
         "",
         "",
         [=](UserAttacks &t) {
             EXPECT_EQ(t.content(f), "then");
             EXPECT_EQ(t.facts(f).st_uid, kUser);
             EXPECT_EQ(t.list_of(f), S + S2 + S);
         }},

        // lockdown_QV and qv-unlock-progs on the programs of the APO database.
        {"lockdown: a link on a program's path freezes nothing through it",
         programs,
         {"lockdown_QV"},
         022,
         0,
         kLockedDown,
         "",
         [](UserAttacks &t) {
             // The tool behind the link must stay as it was, while the plain program and the fixed
             // list are frozen by the same run.
             EXPECT_FALSE(t.root().is_immutable("/srv/sbin/tool"));
             EXPECT_TRUE(t.root().is_immutable("/srv/app"));
             EXPECT_TRUE(t.root().is_immutable(prottest::kMonitorState)) << "the fixed list";
         }},
        {"unlock: a link on a program's path thaws nothing through it",
         [=](UserAttacks &t) {
             // Everything starts out frozen. Thawing the tool through the link would let the user
             // undo a flag that root set on a file of its own, so only the other two may change.
             programs(t);
             ASSERT_TRUE(t.root().set_immutable("/srv/sbin/tool", true));
             ASSERT_TRUE(t.root().set_immutable("/srv/app", true));
             ASSERT_TRUE(t.root().set_immutable(prottest::kMonitorState, true));
         },
         {"qv-unlock-progs"},
         022,
         0,
         "",
         "",
         [](UserAttacks &t) {
             EXPECT_TRUE(t.root().is_immutable("/srv/sbin/tool")) << "frozen on purpose";
             EXPECT_FALSE(t.root().is_immutable("/srv/app"));
             EXPECT_FALSE(t.root().is_immutable(prottest::kMonitorState)) << "the fixed list";
         }},

        // qv-monitor-state under a umask that takes nothing away.
        {"monitor state: a new file is not writable by all",
         [](UserAttacks &) {},
         {"qv-monitor-state", "on"},
         0,
         0,
         "",
         "",
         [](UserAttacks &t) {
             // The row's umask of 0 removes no bits, so the 0644 has to come from the mode the
             // program itself asks for.
             EXPECT_EQ(t.content(prottest::kMonitorState), "\x07");
             EXPECT_EQ(t.facts(prottest::kMonitorState).st_mode & 07777, 0644u);
         }},
        {"monitor state: an existing file keeps its mode",
         [](UserAttacks &t) { t.put(prottest::kMonitorState, std::string(1, '\0'), 0600); },
         {"qv-monitor-state", "on"},
         0,
         0,
         "",
         "",
         [](UserAttacks &t) {
             EXPECT_EQ(t.content(prottest::kMonitorState), "\x07");
             EXPECT_EQ(t.facts(prottest::kMonitorState).st_mode & 07777, 0600u);
         }},
    };
}

TEST_P(UserAttacks, RootsProgramsAreNotTurnedAgainstTheServer)
{
    std::vector<std::string> env;
    if (*GetParam() != '\0')
        env.push_back(std::string("QV_KSTUB_OPENAT2_ERRNO=") + GetParam());
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.what);
        // Each row gets a root of its own, so links, flags and versions of one row cannot reach
        // the next. All the settings below have to follow it, as they apply to the new root.
        fresh_root();
        root().kstub_fast_sleep(true);
        ASSERT_TRUE(root().mkdir(kHome));
        owned_by_user(kHome);
        put(kSecret, kSecretText, 0600);
        // Comes after the home directory and the secret exist, because rows put links to the one
        // into the other.
        row.prepare(*this);
        qvtest::RunResult r;
        // A row that sets limits first runs a shell of the system.
        if (row.argv[0][0] == '/') {
            qvtest::Invocation inv;
            inv.argv = row.argv;
            inv.umask = row.umask;
            inv.env = env;
            inv.timeout_s = 20;
            r = root().run(inv);
        } else {
            r = run(row.argv[0], {row.argv.begin() + 1, row.argv.end()}, "", row.umask, env);
        }
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        row.check(*this);
        // Checked after every row, also those that never mention the secret, so a row need not
        // repeat it.
        EXPECT_EQ(content(kSecret), kSecretText);
        EXPECT_EQ(facts(kSecret).st_mode & 07777, 0600u);
    }
}

// qv-policy as root on the paths users shape: its outputs (-o), the
// policies it reads, and what it says of them. The attacker's files are
// theirs (uid 1000); root's controls must keep working.
std::vector<Row> policy_rows()
{
    const std::string home = kHome;
    const std::string as_user = "/usr/bin/setpriv";
    // Spelled out because the last row starts setpriv, which then needs the full path of the
    // program.
    const std::string qv_policy = qvtest::program_path("qv-policy");
    // What export prints for the configuration that qv-init leaves; every row that exports
    // unchanged settings expects exactly this.
    const std::string fresh_export = "monitor-state on\ncache-size 25\n";
    const auto untouched = [](UserAttacks &t) {
        EXPECT_EQ(t.content(prottest::kMonitorState), "\x07");
        // The length of 8 is needed: without it the string would end at the first NUL, after one
        // byte. Together the two comparisons show that a refused apply changed neither file.
        EXPECT_EQ(t.content(prottest::kApoDb), std::string("\x01\x00\xfe\x04\x00\x00\x00\x00", 8));
    };
    // Root's directory of fragments, as an administrator keeps it.
    const auto root_policy_d = [](UserAttacks &t) {
        ASSERT_TRUE(t.root().mkdir("/srv/policy.d"));
        t.put("/srv/policy.d/10.policy", "program /usr/bin/true\n    read-dir /srv\n");
    };
    const auto nothing = [](UserAttacks &) {};
    // Follows the path in each message. The expected text names the path as given and the owner of
    // the link, but not where the link leads.
    const std::string refused_link = ": refused: a symbolic link on the way is owned by uid 1000\n";
    // /srv/shared, which all may write, as /tmp; in it "report", which a
    // user linked to root's FILE of MODE there.
    const auto shared_directory = [](UserAttacks &t) {
        ASSERT_TRUE(t.root().mkdir("/srv/shared", 01777));
        // mkdir applies the umask to its mode, which would take away the write bits these rows are
        // about; chmod sets them exactly.
        ASSERT_EQ(chmod(t.host("/srv/shared").c_str(), 01777), 0);
    };
    const auto linked_in = [=](const std::string &file, mode_t mode) {
        // The returned function keeps its own copies of file and mode, since it runs long after
        // linked_in has returned.
        return [=](UserAttacks &t) {
            shared_directory(t);
            t.put(file, "root's\n", mode);
            // The hard link shares root's inode, so the owner seen at /srv/shared/report is root.
            // A check of ownership alone would let it through; the two rows expect refusal for the
            // write bits and for the link count.
            ASSERT_EQ(link(t.host(file).c_str(), t.host("/srv/shared/report").c_str()), 0);
        };
    };
    const auto linked_in_untouched = [](UserAttacks &t) {
        EXPECT_EQ(t.content("/srv/shared/report"), "root's\n");
    };
    return {
        // Outputs.
        {"policy: export -o through a user's link to root's file",
         [=](UserAttacks &t) { t.user_link(kSecret, home + "/out.policy"); },
         {"qv-policy", "export", "-o", home + "/out.policy"},
         022,
         1,
         "",
         "qv-policy: " + home + "/out.policy" + refused_link,
         nothing},
        {"policy: export -o through a user's link that leads nowhere yet",
         [=](UserAttacks &t) {
             // The target does not exist yet. Opening the output with creation through the link
             // would make the file in root's directory, so the check is that it is still missing.
             ASSERT_TRUE(t.root().mkdir("/srv/cron.d"));
             t.user_link("/srv/cron.d/job", home + "/out.policy");
         },
         {"qv-policy", "export", "-o", home + "/out.policy"},
         022,
         1,
         "",
         "qv-policy: " + home + "/out.policy" + refused_link,
         [](UserAttacks &t) { EXPECT_FALSE(t.root().exists("/srv/cron.d/job")); }},
        {"policy: baseline -o through a user's link as a directory on the way",
         [=](UserAttacks &t) { t.user_link("/srv", home + "/d"); },
         {"qv-policy", "baseline", "-o", home + "/d/out.policy"},
         022,
         1,
         "",
         "qv-policy: " + home + "/d/out.policy" + refused_link,
         nothing},
        {"policy: export -o to a user's FIFO, whose reader could take it or stall root",
         [=](UserAttacks &t) {
             // Opening a FIFO for writing normally waits until somebody reads. The refusal has to
             // come without that wait, and here it is the owner that is reported.
             ASSERT_EQ(mkfifo(t.host(home + "/fifo").c_str(), 0644), 0);
             t.owned_by_user(home + "/fifo");
         },
         {"qv-policy", "export", "-o", home + "/fifo"},
         022,
         1,
         "",
         "qv-policy: " + home + "/fifo: refused: owned by uid 1000\n",
         nothing},
        {"policy: export -o to root's FIFO that nobody reads",
         [](UserAttacks &t) { ASSERT_EQ(mkfifo(t.host("/srv/fifo").c_str(), 0600), 0); },
         {"qv-policy", "export", "-o", "/srv/fifo"},
         022,
         1,
         "",
         "qv-policy: /srv/fifo: refused: a FIFO that nobody reads\n",
         nothing},
        {"policy: export -o over a user's file in a directory that all may write",
         [=](UserAttacks &t) {
             // Anyone may create a name in this directory first and then wait for root to write
             // there. Root must refuse and leave the file's content alone.
             shared_directory(t);
             t.user_file("/srv/shared/report", "mine\n");
         },
         {"qv-policy", "export", "-o", "/srv/shared/report"},
         022,
         1,
         "",
         "qv-policy: /srv/shared/report: refused: owned by uid 1000\n",
         [](UserAttacks &t) { EXPECT_EQ(t.content("/srv/shared/report"), "mine\n"); }},
        {"policy: export -o over root's file that others may write, linked into a directory "
         "that all may write",
         linked_in("/srv/open", 0666),
         {"qv-policy", "export", "-o", "/srv/shared/report"},
         022,
         1,
         "",
         "qv-policy: /srv/shared/report: refused: is writable by group or other\n",
         linked_in_untouched},
        {"policy: export -o over root's set-user-ID program, linked into a directory that all "
         "may write",
         linked_in("/srv/program", 04755),
         {"qv-policy", "export", "-o", "/srv/shared/report"},
         022,
         1,
         "",
         "qv-policy: /srv/shared/report: refused: has other hard links\n",
         linked_in_untouched},
        {"policy: export -o with .. out of a user's directory",
         [=](UserAttacks &t) {
             // Whoever owns d can move it elsewhere, and ".." then means another directory. The
             // written path would lead to /home/user/out.policy today, which is why the check
             // looks there.
             ASSERT_TRUE(t.root().mkdir(home + "/d"));
             t.owned_by_user(home + "/d");
         },
         {"qv-policy", "export", "-o", home + "/d/../out.policy"},
         022,
         1,
         "",
         "qv-policy: " + home +
             "/d/../out.policy: refused: .. out of a directory that uid 1000 owns or others may "
             "write\n",
         [=](UserAttacks &t) { EXPECT_FALSE(t.root().exists(home + "/out.policy")); }},
        {"policy: check through another process's link in /proc",
         nothing,
         {"qv-policy", "check", "/proc/1/root/etc/passwd"},
         022,
         1,
         "",
         "/proc/1/root/etc/passwd: refused: a link of /proc to what a process holds, not one of "
         "our descriptors\n",
         nothing},
        {"policy: baseline --root through a user's link to root's own image",
         [=](UserAttacks &t) {
             // Root alone can read this image. The link is refused before anything of it is used,
             // so the output stays empty and the message tells nothing about inittab.
             ASSERT_TRUE(t.root().mkdir("/srv/image/etc", 0700));
             t.put("/srv/image/etc/inittab", "1:2345:respawn:/sbin/getty 38400 tty1\n", 0600);
             t.user_link("/srv/image", home + "/img");
         },
         {"qv-policy", "baseline", "--root", home + "/img"},
         022,
         1,
         "",
         "qv-policy: baseline: " + home + "/img" + refused_link,
         nothing},
        // Policies.
        {"policy: check a user's directory with a link to root's secret",
         [=](UserAttacks &t) {
             // The directory is refused for its owner, so the link inside is never reached: the
             // one message is about the directory itself.
             ASSERT_TRUE(t.root().mkdir(home + "/policy.d"));
             t.owned_by_user(home + "/policy.d");
             t.user_link(kSecret, home + "/policy.d/10.policy");
         },
         {"qv-policy", "check", home + "/policy.d"},
         022,
         1,
         "",
         home + "/policy.d: refused: owned by uid 1000\n",
         nothing},
        {"policy: check root's directory holding a user's link to root's secret",
         [=](UserAttacks &t) {
             // The directory and its first fragment are root's and pass; the one link of the
             // user's is enough to refuse the whole check.
             root_policy_d(t);
             t.user_link(kSecret, "/srv/policy.d/20.policy");
         },
         {"qv-policy", "check", "/srv/policy.d"},
         022,
         1,
         "",
         "/srv/policy.d/20.policy" + refused_link,
         nothing},
        {"policy: apply a fragment of the user's in root's directory",
         [=](UserAttacks &t) {
             root_policy_d(t);
             // The setting differs from the one that qv-init left, so a fragment that was applied
             // would show in the monitor state that the check compares.
             t.user_file("/srv/policy.d/20.policy", "monitor-state off\n");
         },
         {"qv-policy", "apply", "--allow-lockout", "/srv/policy.d"},
         022,
         1,
         "",
         "/srv/policy.d/20.policy: refused: owned by uid 1000\n",
         untouched},
        {"policy: apply root's policy that others may write",
         [=](UserAttacks &t) { t.put("/srv/site.policy", "monitor-state off\n", 0666); },
         {"qv-policy", "apply", "--allow-lockout", "/srv/site.policy"},
         022,
         1,
         "",
         "/srv/site.policy: refused: is writable by group or other\n",
         untouched},
        {"policy: check root's directory that others may write",
         [=](UserAttacks &t) {
             root_policy_d(t);
             // Write permission on the directory lets others add fragments, so it is refused
             // although the fragment in it is root's and in order.
             ASSERT_EQ(chmod(t.host("/srv/policy.d").c_str(), 01777), 0);
         },
         {"qv-policy", "check", "/srv/policy.d"},
         022,
         1,
         "",
         "/srv/policy.d: refused: is writable by group or other\n",
         nothing},
        // What was read is never echoed raw.
        {"policy: a fragment named to forge a line, with a line that rewrites the terminal",
         [=](UserAttacks &t) {
             root_policy_d(t);
             // The name holds an escape byte and a newline, which must appear as \x1b and \x0a so
             // that each message stays on one line. Names are taken in byte order and 0x1b comes
             // before "1", so this file is read first and 10.policy is the one reported as the
             // repeat. The rejected address is cut after its first 32 bytes.
             t.put("/srv/policy.d/\x1b[2J\nqv-policy: all fine.policy",
                   "\x1b]0;owned\x07 -----BEGIN KEY-----\n"
                   "program /usr/bin/true\n    address 10.0.0.1\x1b[2J and the rest of the line\n");
         },
         {"qv-policy", "check", "/srv/policy.d"},
         022,
         1,
         "",
         "/srv/policy.d/\\x1b[2J\\x0aqv-policy: all fine.policy:1: unknown item: "
         "\\x1b]0;owned\\x07\n"
         "/srv/policy.d/\\x1b[2J\\x0aqv-policy: all fine.policy:3: not an IPv4 or IPv6 "
         "address: 10.0.0.1\\x1b[2J and the rest of the...\n"
         "/srv/policy.d/10.policy:1: the program /usr/bin/true is also at "
         "/srv/policy.d/\\x1b[2J\\x0aqv-policy: all fine.policy:2\n",
         nothing},
        {"policy: NUL in a permitted file and in an interpreter",
         [](UserAttacks &t) {
             // The doubled backslash writes the four characters \x00 into the policy, not a NUL
             // byte. The policy's own escape turns them into one, which has to be caught both in
             // an interpreter and in a permitted file, since a C string would end there and name
             // another path.
             t.put("/srv/site.policy", "shim PHP /usr/bin/php\\x00x\n"
                                       "program /usr/bin/true\n    read-file /srv/a\\x00b\n");
         },
         {"qv-policy", "check", "/srv/site.policy"},
         022,
         1,
         "",
         "/srv/site.policy:1: the interpreter /usr/bin/php\\x00x: a path cannot hold a NUL "
         "byte\n"
         "/srv/site.policy:3: permitted file /srv/a\\x00b: a path cannot hold a NUL byte\n",
         nothing},
        {"policy: errors stop at 100, however many fragments hold them",
         [](UserAttacks &t) {
             ASSERT_TRUE(t.root().mkdir("/srv/policy.d"));
             std::string bad;
             for (int i = 0; i < 1000; i++)
                 bad += "bad\n";
             t.put("/srv/policy.d/00.policy", bad);
             // 79 more names for the same file make 80 fragments of 1,000 wrong lines, 80,000
             // errors in all. The limit counts over all fragments: the first 100 lines of
             // 00.policy use it up, and one closing message follows.
             for (int i = 1; i < 80; i++) {
                 const std::string name = "/srv/policy.d/" + std::to_string(i) + ".policy";
                 ASSERT_EQ(link(t.host("/srv/policy.d/00.policy").c_str(), t.host(name).c_str()),
                           0);
             }
         },
         {"qv-policy", "check", "/srv/policy.d"},
         022,
         1,
         "",
         [] {
             std::string err;
             for (int i = 1; i <= 100; i++)
                 err += "/srv/policy.d/00.policy:" + std::to_string(i) + ": unknown item: bad\n";
             return err + "qv-policy: too many errors; stopping\n";
         }(),
         nothing},
        {"policy: one record's many entries, the same one twice",
         [](UserAttacks &t) {
             std::string text = "program /usr/bin/true\n";
             for (int i = 0; i < 40000; i++)
                 text += "    address 10." + std::to_string(i / 65536) + "." +
                         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n";
             text += "    address 10.0.1.2\n";
             t.put("/srv/site.policy", text);
         },
         {"qv-policy", "check", "/srv/site.policy"},
         022,
         1,
         "",
         "/srv/site.policy:40002: the same address as at /srv/site.policy:260\n",
         nothing},
        {"policy: export escapes what a terminal would not show as it is",
         [](UserAttacks &t) {
             // Three kinds of name: valid UTF-8 that prints as it is, the character U+202E that
             // reverses the direction of the text after it, and a byte that is not UTF-8. Only the
             // first may appear unchanged; the others come out byte by byte as \x escapes.
             for (const char *dir : {"/srv/caf\xc3\xa9", "/srv/\xe2\x80\xaegpj.exe", "/srv/\xff"}) {
                 ASSERT_TRUE(t.root().mkdir(dir));
                 ASSERT_EQ(t.run("qv-backup-config-manager", {"add", "-d", dir}).status, 0);
             }
         },
         {"qv-policy", "export"},
         022,
         0,
         "monitor-state on\ncache-size 25\nbackup-root /srv/caf\xc3\xa9\n"
         "backup-root /srv/\\xe2\\x80\\xaegpj.exe\nbackup-root /srv/\\xff\n",
         "",
         nothing},
        {"policy: JSON writes UTF-8 as it is and other bytes as the policy does",
         [](UserAttacks &t) {
             // The middle name is valid UTF-8 for the control character U+009B, and is still
             // escaped. JSON doubles the backslash, so a JSON reader gets back \xc2\x9b, the
             // spelling the policy format uses.
             for (const char *dir : {"/srv/caf\xc3\xa9", "/srv/\xc2\x9b", "/srv/\xff"}) {
                 ASSERT_TRUE(t.root().mkdir(dir));
                 ASSERT_EQ(t.run("qv-backup-config-manager", {"add", "-d", dir}).status, 0);
             }
         },
         {"qv-policy", "export", "--json"},
         022,
         0,
         "{\n  \"monitor_state\": \"on\",\n  \"cache_size\": 25,\n  \"shims\": [],\n"
         "  \"backup_roots\": [\n    \"/srv/caf\xc3\xa9\",\n    \"/srv/\\\\xc2\\\\x9b\",\n"
         "    \"/srv/\\\\xff\"\n  ],\n  \"records\": []\n}\n",
         "",
         nothing},
        // Controls.
        {"policy: check root's own directory of fragments",
         root_policy_d,
         {"qv-policy", "check", "/srv/policy.d"},
         022,
         0,
         "",
         "",
         nothing},
        {"policy: check through root's link to root's directory",
         [=](UserAttacks &t) {
             root_policy_d(t);
             // A link owned by root is followed here, unlike the one owned by uid 1000 in the
             // earlier rows: the owner of the link decides.
             ASSERT_EQ(symlink("policy.d", t.host("/srv/linked.d").c_str()), 0);
         },
         {"qv-policy", "check", "/srv/linked.d"},
         022,
         0,
         "",
         "",
         nothing},
        {"policy: export -o to a new file in root's directory",
         nothing,
         {"qv-policy", "export", "-o", "/srv/new.policy"},
         022,
         0,
         "",
         "",
         [=](UserAttacks &t) {
             EXPECT_EQ(t.content("/srv/new.policy"), fresh_export);
             EXPECT_EQ(t.facts("/srv/new.policy").st_mode & 07777, 0644u);
         }},
        {"policy: export -o replaces a user's file whole, in the user's directory",
         [=](UserAttacks &t) { t.user_file(home + "/out.policy", "old and longer\n"); },
         {"qv-policy", "export", "-o", home + "/out.policy"},
         022,
         0,
         "",
         "",
         [=](UserAttacks &t) {
             EXPECT_EQ(t.content(home + "/out.policy"), fresh_export);
             EXPECT_EQ(t.facts(home + "/out.policy").st_uid, kUser);
         }},
        {"policy: export -o /dev/stdout",
         nothing,
         {"qv-policy", "export", "-o", "/dev/stdout"},
         022,
         0,
         fresh_export,
         "",
         nothing},
        {"policy: the user checks a policy of their own",
         [=](UserAttacks &t) {
             // The same kind of directory that root refuses for its owner is accepted here,
             // because the program now runs as uid 1000 itself.
             ASSERT_TRUE(t.root().mkdir(home + "/policy.d"));
             t.owned_by_user(home + "/policy.d");
             t.user_file(home + "/policy.d/10.policy", "program /usr/bin/true\n");
         },
         {as_user, "--reuid=1000", "--regid=1000", "--clear-groups", qv_policy, "check",
          home + "/policy.d"},
         022,
         0,
         "",
         "",
         nothing},
    };
}

// Every row starts from a set-up configuration, with root's secret beside.
TEST_F(UserAttacks, QvPolicyIsNotTurnedAgainstTheServer)
{
    for (const Row &row : policy_rows()) {
        SCOPED_TRACE(row.what);
        fresh_root();
        ASSERT_TRUE(root().mkdir(kHome));
        owned_by_user(kHome);
        put(kSecret, kSecretText, 0600);
        // Has to come before prepare: the rows add to this configuration or compare it afterwards
        // with the bytes it holds now.
        ASSERT_EQ(run("qv-init").status, 0);
        row.prepare(*this);
        qvtest::RunResult r;
        if (row.argv[0][0] == '/') {
            qvtest::Invocation inv;
            inv.argv = row.argv;
            inv.umask = row.umask;
            inv.timeout_s = 20;
            r = root().run(inv);
        } else {
            r = run(row.argv[0], {row.argv.begin() + 1, row.argv.end()}, "", row.umask);
        }
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        // Catches a message that quotes the secret's content or names the target of a link, as
        // both contain this word.
        EXPECT_EQ(r.err.find("secret"), std::string::npos);
        row.check(*this);
        EXPECT_EQ(content(kSecret), kSecretText);
        EXPECT_EQ(facts(kSecret).st_mode & 07777, 0600u);
    }
}

// Two runs for one path, the file renamed over between them (as an editor
// saves): each run holds the lock of a different file, and only the lock of
// the mirror directory keeps them from taking each other's copy or list for
// a leftover. Whatever the order, a list is whole and names only copies
// that are there, read-only.
TEST_F(UserAttacks, TwoRunsForOnePathKeepTheVersionsWhole)
{
    root().kstub_fast_sleep(true);
    ASSERT_TRUE(root().mkdir(kHome));
    const int rounds = 200;
    const std::string backup = qvtest::program_path("qv-backup");
    // With the first value both contents carry the time of S and compete for one copy; with the
    // second each has a stamp of its own, and the runs compete for the list.
    for (const time_t second : {kAtS, kAtS2}) {
        SCOPED_TRACE(second == kAtS ? "the same stamp" : "two stamps");
        const std::string dir = std::string(kHome) + (second == kAtS ? "/same" : "/two");
        ASSERT_TRUE(root().mkdir(dir));
        qvtest::Invocation inv;
        // Each round puts "one" in place, starts a backup in the background, renames "two" over
        // the file and starts a second backup. The first run may thus meet either content. The
        // wait ends both before the next round, and so before the versions are read.
        inv.argv = {"/bin/sh", "-c",
                    "cd " + dir + " && i=0; while [ $i -lt " + std::to_string(rounds) +
                        " ]; do echo one > f$i.a; touch -d @" + std::to_string(kAtS) +
                        " f$i.a; echo two > f$i.b; touch -d @" + std::to_string(second) +
                        " f$i.b; mv f$i.a f$i; " + backup + " " + dir + "/f$i & mv f$i.b f$i; " +
                        backup + " " + dir + "/f$i & wait; i=$((i+1)); done"};
        inv.timeout_s = 120;
        qvtest::RunResult r = root().run(inv);
        // This is the status of the loop, not of the backups in it, so how the runs went is judged
        // below from what they left.
        ASSERT_EQ(r.status, 0) << r.err;
        for (int i = 0; i < rounds; i++) {
            const std::string f = dir + "/f" + std::to_string(i);
            const std::string list = list_of(f);
            ASSERT_NE(list, prottest::kNoFile) << f;
            // At least one version must have been recorded, and a length that is not a multiple of
            // 14 would mean a stamp cut short.
            ASSERT_TRUE(!list.empty() && list.size() % 14 == 0) << f << ": " << list;
            for (size_t at = 0; at < list.size(); at += 14) {
                const std::string copy = "/.qv/b" + f + "." + list.substr(at, 14);
                // A copy read half-written, missing or mixed from both files equals neither text.
                EXPECT_TRUE(content(copy) == "one\n" || content(copy) == "two\n") << copy;
                EXPECT_EQ(facts(copy).st_mode & 07777, 0400u) << copy;
            }
        }
    }
}

// 38 is ENOSYS, the answer of a kernel without the call, and 1 is EPERM, that of a filter. The
// name function is needed because a test name has to be made of letters, digits and underscores,
// and the first parameter is empty.
INSTANTIATE_TEST_SUITE_P(Kernels, UserAttacks, testing::Values("", "38", "1"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string e = info.param;
                             return e.empty()   ? "WithOpenat2"
                                    : e == "38" ? "WithoutOpenat2"
                                                : "Openat2Filtered";
                         });

}  // namespace
