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

#include "../protection/protection_fixture.h"

namespace {

using prottest::Record;

// The policy rows spell this number out again, in the expected "uid 1000" messages and in the
// setpriv arguments, so a change here has to be made there too.
const uid_t kUser = 1000;
const char *const kHome = "/home/user";
const char *const kSecret = "/srv/secret";  // root's; what the user is after
const char *const kSecretText = "root's secret\n";
const time_t kAtS = 1647356829;  // 2022-03-15 15:07:09 UTC
// Stamps are the file's modification time as yymmdd_hhmmss on a 12-hour clock, with A or P at the
// end: kAtS is 15:07:09, so S ends in 030709P. Both are 14 characters long, and a version list is
// stamps joined with nothing between them, so S + S2 is a whole list of two versions.
const std::string S = "220315_030709P", S2 = "220316_090000A";
const time_t kAtS2 = 1647421200;  // 2022-03-16 09:00:00 UTC
const char *const kLockedDown = "Quorvane is now locked down!\n";
const char *const kNotAccessible =
    "this file cannot be accessed; please contact the Quorvane administrator\n";

class UserAttacks : public prottest::ProtectionTest,
                    public testing::WithParamInterface<const char *> {
    // Descriptor that carries the lease, or -1 when none is held. The lease lasts as long as this
    // stays open.
    int lease_ = -1;

public:
    // The rows reach the fixture's helpers.
    using ProtectionTest::content;
    using ProtectionTest::entries;
    using ProtectionTest::put;
    using ProtectionTest::put_apo_db;
    using ProtectionTest::root;

    // The fixture's helpers take paths as the program under test sees them. Direct system calls
    // from the test need this translation first, or they would act on the machine's own /srv or
    // /home.
    std::string host(const std::string &inside) { return root().host_path(inside); }

    // A file of the user's: written, owned by them, with its time.
    void user_file(const std::string &inside, const std::string &data, time_t mtime = kAtS)
    {
        // The time comes last because writing the data sets it to now. It matters to the backup
        // rows: qv-backup names the copy after it, so a file left at kAtS is expected as version
        // S.
        put(inside, data);
        owned_by_user(inside);
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, host(inside).c_str(), times, 0), 0);
    }

    // The target is stored as given, a path inside the root, while the place of the link goes
    // through host(). The target therefore need not exist, and one row depends on that.
    void user_link(const std::string &target, const std::string &inside)
    {
        ASSERT_EQ(symlink(target.c_str(), host(inside).c_str()), 0) << inside;
        owned_by_user(inside);
    }

    void owned_by_user(const std::string &inside)
    {
        // lchown changes the link itself. A chown would follow it and hand the user the target,
        // such as root's secret, and the link would still be root's, so the row would no longer
        // test a user's link.
        ASSERT_EQ(lchown(host(inside).c_str(), kUser, kUser), 0) << inside;
    }

    // Versions recorded earlier: read-only copies and their list.
    void recorded(const std::string &file,
                  const std::vector<std::pair<std::string, std::string>> &copies,
                  const std::string &list)
    {
        // For /home/user/f and S this writes /.qv/b/home/user/f.220315_030709P, beside the list
        // /.qv/b/home/user/f.versions. The copies are not given to the user. The list is passed
        // separately and is not derived from the copies, so a row must keep the two in step.
        for (const auto &[stamp, data] : copies)
            put("/.qv/b" + file + "." + stamp, data, 0400);
        put("/.qv/b" + file + ".versions", list, 0600);
    }

    // A file that is not there comes back as prottest::kNoFile, so comparing with the expected
    // text also proves that the copy exists.
    std::string copy_of(const std::string &file, const std::string &stamp)
    {
        return content("/.qv/b" + file + "." + stamp);
    }
    std::string list_of(const std::string &file) { return content("/.qv/b" + file + ".versions"); }

    // A file of the user's that is all hole: as large as they like, at no
    // cost to them.
    void user_hole(const std::string &inside, off_t size, time_t mtime)
    {
        // The file is made empty and then grown by truncate, which allocates no data blocks.
        // Growing it moves the modification time to now, so the time that user_file set has to be
        // set a second time.
        user_file(inside, "", mtime);
        ASSERT_EQ(truncate(host(inside).c_str(), size), 0);
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, host(inside).c_str(), times, 0), 0);
    }

    // The owner's lease on their file: whoever else opens it must wait for
    // them, or be refused at once when they do not wait.
    void take_lease(const std::string &inside, int type)
    {
        // Left at its default, SIGIO would end the test process when the program under test breaks
        // the lease. A read lease (F_RDLCK) is broken by an open for writing or a truncation, a
        // write lease (F_WRLCK) by an open for reading as well. The descriptor is read-only
        // because the kernel grants a read lease on no other kind.
        signal(SIGIO, SIG_IGN);  // the break is only a notice here
        lease_ = open(host(inside).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lease_, 0);
        ASSERT_EQ(fcntl(lease_, F_SETLEASE, type), 0) << strerror(errno);
    }

    void drop_lease()
    {
        // Closing the descriptor gives up the lease. A row that takes one must call this in its
        // check, or the next take_lease would overwrite lease_ and leave the old descriptor open.
        // Calling it with no lease held does nothing.
        if (lease_ >= 0)
            close(lease_);
        lease_ = -1;
    }

    struct stat facts(const std::string &inside)
    {
        // lstat reports on a link itself, not on its target. The failure is an EXPECT because a
        // fatal assertion cannot be used in a function that returns a value; the struct starts
        // zeroed so that nothing undefined is returned then.
        struct stat st = {};
        EXPECT_EQ(lstat(host(inside).c_str(), &st), 0) << inside;
        return st;
    }
};

// The rows are aggregate initialisers, so the order of the fields is part of the table: after argv
// come the umask, the exit status, standard output and standard error. In "0, 0" the first is the
// umask.
struct Row {
    const char *what;
    // Runs on a fresh root that already holds the user's home and root's secret, before the
    // program starts. It returns void, as check does, so that ASSERT_* can be used inside.
    std::function<void(UserAttacks &)> prepare;
    // The first element is a program name for the fixture's run(). The policy test also accepts an
    // absolute path there and then starts the command as it stands.
    std::vector<std::string> argv;  // the program and its arguments
    mode_t umask;
    int status;
    std::string out, err;
    std::function<void(UserAttacks &)> check;
};

std::vector<Row> rows()
{
    // The lambdas run after this function has returned, so they capture f and the helpers by
    // value; a capture by reference would dangle.
    const std::string f = std::string(kHome) + "/f";
    const auto nothing_backed_up = [](UserAttacks &t) {
        // The whole backup tree must be empty: a stray directory or an empty list left by a
        // refused run fails the row too.
        EXPECT_EQ(t.entries("/.qv/b"), std::vector<std::string>{});
    };
    // A recorded program in a directory of the user's, which they swap for
    // a link to one of root's; and one plain program.
    const auto programs = [](UserAttacks &t) {
        // The database will name /home/user/bin/tool, which leads through the user's link to
        // /srv/sbin/tool. /srv/app has no link on its path and shows that the program still does
        // its work on the other entries.
        ASSERT_TRUE(t.root().mkdir("/srv/sbin"));
        t.put("/srv/sbin/tool", "#!/bin/sh\n", 0755);
        t.put("/srv/app", "#!/bin/sh\n", 0755);
        t.user_link("/srv/sbin", std::string(kHome) + "/bin");
        t.put_apo_db(
            {{QV_REG_PROG_PATH, std::string(kHome) + "/bin/tool"}, {QV_REG_PROG_PATH, "/srv/app"}});
        // A fresh root has no monitor state file. It is put here because the rows also check a
        // file that the programs handle without its being in the database.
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
             // The link is not given to the user, so it stays root's, and qv-backup is still
             // expected to refuse it. qv-policy differs: it follows root's own link, as the
             // control with /srv/linked.d shows.
             ASSERT_TRUE(t.root().mkdir("/srv/data"));
             t.put("/srv/data/f", "data");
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
             // The file's time gives stamp S, whose copy already holds "first". Since the content
             // now differs, the run must answer 246 and leave both the copy and the list as they
             // were, or the user could rewrite a recorded version by setting a time back.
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
             // Stamp and content both match the recorded copy, so nothing needs copying. The list
             // still grows, to S + S2 + S: its last entry is the version the file has now, and a
             // stamp may therefore occur twice.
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
             // Creates the file and gives it to the user. The time set here is lost to the writes
             // that follow, so it is set again once the descriptor is closed.
             t.user_file(f, "");
             int fd = open(t.host(f).c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             const std::string data(8192, 'd');
             // Puts 8 KiB of data at 8 MiB in a file that ends at 32 MiB, so there is a hole
             // before the data and another after it. The one at the end is the harder case for a
             // copy: no write reaches the end of the file, so the size has to be set separately.
             ASSERT_EQ(pwrite(fd, data.data(), data.size(), 8 << 20), 8192);
             ASSERT_EQ(ftruncate(fd, 32 << 20), 0);
             close(fd);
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
             EXPECT_EQ(copy.st_size, file.st_size);
             // st_blocks counts units of 512 bytes. A copy with the holes written out would take
             // 65536 of them for 32 MiB, against about 16 for the 8 KiB of data. Fewer than the
             // original is allowed, more is not.
             EXPECT_LE(copy.st_blocks, file.st_blocks);
             EXPECT_EQ(t.copy_of(f, S), t.content(f));
         }},
        // Comparing a stamp set back reads data, never holes.
        {"backup: a stamp set back on a file of a terabyte of hole",
         [=](UserAttacks &t) {
             // 1 << 40 does not fit an int, hence off_t{1}. File and copy have the same size and
             // content, so a comparison has to get past a terabyte on both sides, which it cannot
             // do in time by reading zeros.
             const off_t tera = off_t{1} << 40;
             t.user_hole("/.qv/b" + f + "." + S, tera, kAtS);
             // recorded() cannot be used here, since it takes the content as a string. The copy is
             // built by hand instead, and the chmod gives it the read-only mode that recorded
             // copies have.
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
             // qv-backup opens the file to read, and only a write lease stands in the way of a
             // reader.
             t.take_lease(f, F_WRLCK);
         },
         {"qv-backup", f},
         022,
         252,
         "",
         "",
         [=](UserAttacks &t) {
             // The lease has to go before the row ends, so that the descriptor does not outlive
             // the root it points into.
             t.drop_lease();
             nothing_backed_up(t);
         }},
        {"replace: the owner holds a lease on the target",
         [=](UserAttacks &t) {
             t.recorded(f, {{S, "then"}}, S);
             t.user_file(f, "now");
             // Replacing writes to the target, so a read lease is enough to conflict. The program
             // is expected to exit with 0 even so: the refusal shows in the message and in the
             // unchanged file, not in the status.
             t.take_lease(f, F_RDLCK);
         },
         {"qv-version-manager", "replace", f, S},
         022,
         0,
         "",
         kNotAccessible,
         [=](UserAttacks &t) {
             t.drop_lease();
             EXPECT_EQ(t.content(f), "now");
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
             // Together these lines fix what an ordinary backup leaves: the copy under the stamp
             // of the file's time, readable by its owner alone and writable by nobody, and a list
             // of that one stamp.
             EXPECT_EQ(t.copy_of(f, S), "mine");
             EXPECT_EQ(t.facts("/.qv/b" + f + "." + S).st_mode & 07777, 0400u);
             EXPECT_EQ(t.list_of(f), S);
         }},
        {"backup: a new stamp",
         [=](UserAttacks &t) {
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

        // qv-version-manager replace, run by root at the user's request.
        {"replace: a hard link to root's file as the target",
         [=](UserAttacks &t) {
             // A hard link has no owner of its own, so f is root's file under a second name.
             // Calling owned_by_user(f) here would give the user the secret itself. Anything
             // written to f would show up in kSecret.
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
             // The old text is longer than the version put back on purpose. Writing "then" over
             // "now, and more" without cutting the file would leave "then and more", and the
             // content check would catch it.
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
             // Root writes the file but must not take it over: the user remains the owner. The
             // version put back is also appended to the list, as a backup with a stamp set back
             // does.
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
             // Tested under its real path, since the flag sits on the file and not on the name
             // used to reach it. The other two lines show that refusing one entry does not stop
             // the rest of the lockdown.
             EXPECT_FALSE(t.root().is_immutable("/srv/sbin/tool"));
             EXPECT_TRUE(t.root().is_immutable("/srv/app"));
             EXPECT_TRUE(t.root().is_immutable(prottest::kMonitorState)) << "the fixed list";
         }},
        {"unlock: a link on a program's path thaws nothing through it",
         [=](UserAttacks &t) {
             // The files are made first and frozen afterwards, because an immutable file can no
             // longer be written. The tool stands for something root froze for its own reasons,
             // which a user's link must not undo.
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
             EXPECT_EQ(t.content(prottest::kMonitorState), "\x07");
             // The umask of this row is 0, so the kernel removes nothing from the mode asked for.
             // The 0644 can therefore come from the program alone.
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
             // The file began as one zero byte with mode 0600, so a changed content shows that the
             // program wrote it, and the unchanged mode shows that the 0644 is meant for new
             // files.
             EXPECT_EQ(t.facts(prottest::kMonitorState).st_mode & 07777, 0600u);
         }},
    };
}

TEST_P(UserAttacks, RootsProgramsAreNotTurnedAgainstTheServer)
{
    // The variable tells the kernel stub which errno to return from openat2. For the empty
    // parameter it is left out altogether, and the call goes through.
    std::vector<std::string> env;
    if (*GetParam() != '\0')
        env.push_back(std::string("QV_KSTUB_OPENAT2_ERRNO=") + GetParam());
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.what);
        // A new root for each row, so nothing carries over from one to the next and their order
        // does not matter. The settings and files below have to be made again each time for the
        // same reason.
        fresh_root();
        root().kstub_fast_sleep(true);
        ASSERT_TRUE(root().mkdir(kHome));
        // With the home directory theirs, the user can create, rename and replace whatever is in
        // it, which is what the rows assume.
        owned_by_user(kHome);
        put(kSecret, kSecretText, 0600);
        row.prepare(*this);
        std::vector<std::string> args(row.argv.begin() + 1, row.argv.end());
        qvtest::RunResult r = run(row.argv[0], args, "", row.umask, env);
        // These are EXPECTs so that a wrong answer does not skip row.check, which in the lease
        // rows also releases the lease, or the rows that follow.
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        row.check(*this);
        // Holds for controls as well as attacks: whatever a row does, the secret keeps its text
        // and its mode.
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
    // With equal times the two files compete for one stamp with different contents; with different
    // times each has a stamp of its own and the runs compete for the list.
    for (const time_t second : {kAtS, kAtS2}) {
        SCOPED_TRACE(second == kAtS ? "the same stamp" : "two stamps");
        const std::string dir = std::string(kHome) + (second == kAtS ? "/same" : "/two");
        ASSERT_TRUE(root().mkdir(dir));
        qvtest::Invocation inv;
        // Both files get their time before they are renamed into place, and mv keeps it. The first
        // backup runs in the background while the second file is moved over the path, so it may
        // find either. The exit codes of the backups are not looked at, since a run that loses the
        // contest may rightly refuse; "wait" just makes sure both are done before the next round.
        inv.argv = {"/bin/sh", "-c",
                    "cd " + dir + " && i=0; while [ $i -lt " + std::to_string(rounds) +
                        " ]; do echo one > f$i.a; touch -d @" + std::to_string(kAtS) +
                        " f$i.a; echo two > f$i.b; touch -d @" + std::to_string(second) +
                        " f$i.b; mv f$i.a f$i; " + backup + " " + dir + "/f$i & mv f$i.b f$i; " +
                        backup + " " + dir + "/f$i & wait; i=$((i+1)); done"};
        inv.timeout_s = 120;
        qvtest::RunResult r = root().run(inv);
        ASSERT_EQ(r.status, 0) << r.err;
        for (int i = 0; i < rounds; i++) {
            const std::string f = dir + "/f" + std::to_string(i);
            const std::string list = list_of(f);
            ASSERT_NE(list, prottest::kNoFile) << f;
            // Stamps are 14 characters, so a length such as 20 means a torn or mixed write. It is
            // fatal because the loop below would otherwise cut a partial stamp out of the list and
            // look for a copy by that name.
            ASSERT_TRUE(!list.empty() && list.size() % 14 == 0) << f << ": " << list;
            for (size_t at = 0; at < list.size(); at += 14) {
                const std::string copy = "/.qv/b" + f + "." + list.substr(at, 14);
                // Either text will do, as the order of the runs is open, but it must be whole. A
                // copy that is empty, cut short or absent matches neither.
                EXPECT_TRUE(content(copy) == "one\n" || content(copy) == "two\n") << copy;
                EXPECT_EQ(facts(copy).st_mode & 07777, 0400u) << copy;
            }
        }
    }
}

// 38 is ENOSYS on Linux, the answer of a kernel without the call, and 1 is EPERM, a usual answer
// of a system-call filter. The lambda supplies the names because a test name may not be empty and
// bare numbers would say little.
INSTANTIATE_TEST_SUITE_P(Kernels, UserAttacks, testing::Values("", "38", "1"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             // Made a std::string so that == compares the text and not the
                             // pointers.
                             std::string e = info.param;
                             return e.empty()   ? "WithOpenat2"
                                    : e == "38" ? "WithoutOpenat2"
                                                : "Openat2Filtered";
                         });

}  // namespace
