// qv-status: what it finds in a setup that is sound but for one thing, how
// it shows paths, that it tells the activation's and the lockdown's story
// as activate_QV and lockdown_QV themselves make it, that it changes and
// locks nothing, and its command line.
#include <sys/file.h>
#include <sys/mount.h>

#include <functional>
#include <regex>

#include "status_fixture.h"

using namespace statustest;

namespace {

// The whole -v report of the fixture's setup except for the startup group. That group depends on
// the programs found on the host, so with_startup() works it out at run time and puts it in front
// of the backup roots. A change to what fresh_root() writes has to be followed here, down to
// modes, record counts and the number of files that lockdown covers.
const std::string kSoundVerbose =
    std::string(kDirectories) + fine("/.qv/: directory, mode 0755, owner root") +
    fine("/.qv/sys/: directory, mode 0755, owner root") +
    fine("/.qv/b/: directory, mode 0755, owner root") +
    fine("/.qv/sys/qv_backup_config.spf: mode 0664, owner root") +
    fine("/.qv/sys/qv_cache_size.bin: mode 0644, owner root") +
    fine("/.qv/sys/qv_monitor_state.bin: mode 0644, owner root") +
    fine("/.qv/sys/qv_app_perm_orders.spf: mode 0664, owner root") +
    fine("/.qv/sys/shim_config.spf: mode 0664, owner root") + kDatabases +
    fine("/.qv/sys/qv_app_perm_orders.spf: loads, 2 records") +
    fine("/.qv/sys/shim_config.spf: loads, 1 record") +
    fine("/.qv/sys/qv_backup_config.spf: loads, 1 record") + kSettings +
    fine("/.qv/sys/qv_monitor_state.bin: byte 7; the next activation uses monitor state") +
    fine("/.qv/sys/qv_cache_size.bin: byte 40; the next activation uses 40") + kShims +
    fine("PYTHON2: not configured") + fine("PYTHON3: interpreter /srv/bin/python3.11") +
    fine("PHP: not configured") + fine("PERL: not configured") + kApoRecords +
    fine("2 records, 2 of them without a finding") + kBackupRoots + fine("backup root /srv/data") +
    kLockdown + fine("none of the 7 files that lockdown_QV covers is immutable: not locked down") +
    summary(0, 0);

TEST_F(StatusTest, SoundSetupHasNothingToReport)
{
    // status() also runs the program with --json and compares the two, so each call here checks
    // both forms of the report.
    qvtest::RunResult r = status();
    EXPECT_EQ(r.out, summary(0, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = status({"-v"});
    // The monitor state is on, so programs without an APO record are listed as fine and not as
    // problems. That is why the status stays 0 although the startup group is there.
    EXPECT_EQ(r.out, with_startup(kSoundVerbose, false, true));
    EXPECT_EQ(r.status, 0);
}

// One change to the sound setup and the report it must lead to. The status and text leave out what
// the startup check adds; the loop below adds that for rows with denial set.
struct Row {
    const char *what;
    std::function<void()> change;  // made to the sound setup
    // Follows from the summary in the same row: 3 when the rest could not be checked, otherwise 2
    // with a problem, 1 with warnings only. For a denial row it is the status before the startup
    // problems count.
    int status;
    std::string out;      // the report without -v
    bool denial = false;  // the next activation uses DENIAL state: the startup check tells
};

TEST_F(StatusTest, OneRowPerFinding)
{
    // Serves both as the target of a link and as a configured interpreter, to tell a shim that
    // would start itself (PYTHON3) from one type configured with the shim of another (PHP).
    const std::string shim = qvtest::program_path("qv_python3");
    // The changes capture by reference and call the fixture's methods, so they may run only while
    // this test is running. A group without findings has no heading in a report without -v, so
    // each row names just the heading it touches.
    const std::vector<Row> rows = {
        // Directories and who may write them.
        {"no /.qv/", [&] { remove_all("/.qv"); }, 3,
         kDirectories + problem("/.qv/: missing") + summary(1, 0, false)},
        {"/.qv/sys/ a file",
         [&] {
             // put() only unlinks, which does not remove a directory, so the tree has to go first.
             remove_all("/.qv/sys");
             put("/.qv/sys", "");
         },
         3, kDirectories + problem("/.qv/sys/: not a directory") + summary(1, 0, false)},
        {"no /.qv/b/", [&] { remove_all("/.qv/b"); }, 2,
         kDirectories + problem("/.qv/b/: missing") + summary(1, 0)},
        {"/.qv/sys/ open to every user", [&] { chmod(host("/.qv/sys").c_str(), 0777); }, 2,
         kDirectories + problem("/.qv/sys/: writable by every user (mode 0777)") + summary(1, 0)},
        {"/.qv/b/ of a user, open to a group and every user",
         [&] {
             // Three faults in one directory must give three findings: the owner, the group and
             // every user. The sticky bit in 01777 does not silence the last two and is shown as
             // part of the mode.
             ASSERT_EQ(chown(host("/.qv/b").c_str(), 1000, 100), 0);
             ASSERT_EQ(chmod(host("/.qv/b").c_str(), 01777), 0);
         },
         2,
         kDirectories + problem("/.qv/b/: owned by user 1000, not root") +
             problem("/.qv/b/: writable by the members of group 100 (mode 1777)") +
             problem("/.qv/b/: writable by every user (mode 1777)") + summary(3, 0)},
        {"/.qv/b/ a link",
         [&] {
             // The target is made first, so that the link leads to a real directory and gets only
             // a warning. The next row leaves the target out and gets a problem instead.
             ASSERT_TRUE(root().mkdir("/srv/b"));
             symlink_at("/.qv/b", "/srv/b");
         },
         1,
         kDirectories + warning("/.qv/b/: a symbolic link, which every program follows") +
             summary(0, 1)},
        {"/.qv/b/ a link to nothing", [&] { symlink_at("/.qv/b", "/srv/none"); }, 2,
         kDirectories + problem("/.qv/b/: a symbolic link that leads nowhere") + summary(1, 0)},
        {"a database open to every user", [&] { chmod(host(kShimDb).c_str(), 0666); }, 2,
         kDirectories + problem("/.qv/sys/shim_config.spf: writable by every user (mode 0666)") +
             summary(1, 0)},
        {"a script of another user",
         [&] {
             put("/.qv/sys/QV_startup.sh", "#\n", 0755);
             // Only the owner changes; the group stays 0 and the mode 0755, so no finding about
             // who may write the script joins this one.
             ASSERT_EQ(chown(host("/.qv/sys/QV_startup.sh").c_str(), 1000, 0), 0);
         },
         2,
         kDirectories + problem("/.qv/sys/QV_startup.sh: owned by user 1000, not root") +
             summary(1, 0)},
        // Databases.
        {"no APO database", [&] { remove_all(kApoDb); }, 2,
         kDatabases + problem("/.qv/sys/qv_app_perm_orders.spf: missing") + summary(1, 0)},
        {"a directory as the shim configuration",
         [&] {
             // The path must be free before mkdir can use it. The database is then there but is no
             // file, which has to read differently from "missing" and from "does not load".
             remove_all(kShimDb);
             ASSERT_TRUE(root().mkdir(kShimDb));
         },
         2, kDatabases + problem("/.qv/sys/shim_config.spf: not a regular file") + summary(1, 0)},
        {"shim configuration cut short",
         [&] { put(kShimDb, root().read_file(kShimDb).substr(0, 12), 0664); }, 2,
         kDatabases +
             problem("/.qv/sys/shim_config.spf: does not load: damaged: its fields do not form "
                     "the records that its header declares (or nest too deep, are too many, or "
                     "did not fit in memory) (status -206)") +
             summary(1, 0)},
        {"backup configuration of 3 bytes",
         [&] { put(kBackupDb, std::string("\x01\x00\xfe", 3), 0664); }, 2,
         kDatabases +
             problem("/.qv/sys/qv_backup_config.spf: does not load: too short for the 8-byte "
                     "header (status -201)") +
             summary(1, 0)},
        {"APO database of SPF version 2",
         [&] { put(kApoDb, std::string("\x02\x00\xfe\x04\x00\x00\x00\x00", 8), 0664); }, 2,
         kDatabases +
             problem("/.qv/sys/qv_app_perm_orders.spf: does not load: unknown format version "
                     "(only 0 and 1 are read) (status -205)") +
             summary(1, 0)},
        // Monitor state and cache size.
        {"no monitor state", [&] { remove_all(kMonitorState); }, 2,
         kSettings +
             problem("/.qv/sys/qv_monitor_state.bin: missing; the next activation uses DENIAL "
                     "state, the default") +
             summary(1, 0),
         true},
        {"empty monitor state", [&] { put(kMonitorState, ""); }, 2,
         kSettings +
             problem("/.qv/sys/qv_monitor_state.bin: holds no byte; the next activation uses "
                     "DENIAL state, the default") +
             summary(1, 0),
         true},
        {"a directory as the monitor state",
         [&] {
             // Unlike a database, this file is not reported as "not a regular file": a directory
             // can be opened for reading, and it is the read that fails, which gives the system's
             // own words in the message.
             remove_all(kMonitorState);
             ASSERT_TRUE(root().mkdir(kMonitorState));
         },
         2,
         kSettings +
             problem("/.qv/sys/qv_monitor_state.bin: cannot be read (Is a directory); the next "
                     "activation uses DENIAL state, the default") +
             summary(1, 0),
         true},
        {"monitor state 1", [&] { put(kMonitorState, "\x01"); }, 2,
         kSettings +
             problem("/.qv/sys/qv_monitor_state.bin: byte 1 is neither 0 nor 7; the next "
                     "activation uses DENIAL state") +
             summary(1, 0),
         true},
        {"DENIAL state", [&] { put(kMonitorState, std::string(1, '\0')); }, 1,
         kSettings +
             warning("/.qv/sys/qv_monitor_state.bin: byte 0; the next activation uses DENIAL "
                     "state: programs without an APO record will not run") +
             summary(0, 1),
         true},
        {"no cache size", [&] { remove_all(kCacheSize); }, 1,
         kSettings +
             warning("/.qv/sys/qv_cache_size.bin: missing; the next activation uses 25, the "
                     "default") +
             summary(0, 1)},
        {"cache size 9", [&] { put(kCacheSize, "\x09"); }, 1,
         kSettings +
             warning(
                 "/.qv/sys/qv_cache_size.bin: byte 9 is below 10; the next activation uses 25") +
             summary(0, 1)},
        // Shims.
        {"interpreter gone", [&] { remove_all("/srv/bin/python3.11"); }, 2,
         kShims + problem("PYTHON3: interpreter /srv/bin/python3.11 does not exist") +
             summary(1, 0)},
        {"interpreter a directory",
         [&] {
             // The directory made here is reported by its kind and not by its mode, so the check
             // for a regular file has to come before the one for execute permission.
             remove_all("/srv/bin/python3.11");
             ASSERT_TRUE(root().mkdir("/srv/bin/python3.11"));
         },
         2,
         kShims + problem("PYTHON3: interpreter /srv/bin/python3.11 is not a regular file") +
             summary(1, 0)},
        {"interpreter not executable", [&] { chmod(host("/srv/bin/python3.11").c_str(), 0644); }, 2,
         kShims + problem("PYTHON3: interpreter /srv/bin/python3.11 is not executable") +
             summary(1, 0)},
        {"interpreter relative", [&] { put_shims("PYTHON3 srv/bin/python3.11"); }, 2,
         kShims + problem("PYTHON3: interpreter srv/bin/python3.11 is not an absolute path") +
             summary(1, 0)},
        {"interpreter leads to its own shim", [&] { symlink_at("/srv/bin/python3.11", shim); }, 2,
         kShims +
             problem("PYTHON3: interpreter /srv/bin/python3.11 is the qv_python3 shim itself, "
                     "which would start itself again and again") +
             summary(1, 0)},
        {"interpreter another shim", [&] { put_shims(std::string(kSoundShims) + "\nPHP " + shim); },
         2,
         kShims +
             problem("PHP: interpreter " + shim + " is the qv_python3 shim, not an interpreter") +
             summary(1, 0)},
        {"a record without its path", [&] { put_shims(std::string(kSoundShims) + "\nPERL"); }, 2,
         kShims + problem("PERL: the record holds no interpreter path") + summary(1, 0)},
        {"two records of a type",
         [&] { put_shims(std::string(kSoundShims) + "\nPYTHON3 /srv/bin/app"); }, 1,
         kShims + warning("PYTHON3: 2 records; the qv_python3 shim uses the first") +
             summary(0, 1)},
        {"a record of an unknown type",
         [&] { put_shims(std::string(kSoundShims) + "\n#9 /srv/bin/app"); }, 1,
         kShims + warning("record 2 is of the unknown interpreter type 9; no shim reads it") +
             summary(0, 1)},
        // APO records.
        {"no APO records", [&] { put_apo(""); }, 1,
         kApoRecords +
             warning("the APO database holds no records: in DENIAL state no program may run") +
             summary(0, 1)},
        {"program gone", [&] { remove_all("/srv/bin/app"); }, 2,
         kApoRecords + problem("record 1: program /srv/bin/app does not exist") + summary(1, 0)},
        {"program a directory",
         [&] {
             remove_all("/srv/bin/python3");
             ASSERT_TRUE(root().mkdir("/srv/bin/python3"));
         },
         2,
         kApoRecords + problem("record 2: program /srv/bin/python3 is not a regular file") +
             summary(1, 0)},
        // Whoever can write a directory on the way could point a link at
        // any file, so lockdown_QV skips such a path; so should the
        // administrator's record. A link that leads nowhere is a program
        // that does not exist.
        {"program reached through a link",
         [&] {
             // The link is relative, so it leads to the same directory whether followed from the
             // host or from inside the root. Both recorded programs lie under /srv/bin, hence two
             // problems. The shim's interpreter lies there too, yet gets no finding: passing
             // through a link counts against APO programs only.
             ASSERT_EQ(rename(host("/srv/bin").c_str(), host("/srv/real").c_str()), 0);
             ASSERT_EQ(symlink("real", host("/srv/bin").c_str()), 0);
         },
         2,
         kApoRecords +
             problem("record 1: program /srv/bin/app is reached through a symbolic link: "
                     "lockdown_QV skips it") +
             problem("record 2: program /srv/bin/python3 is reached through a symbolic link: "
                     "lockdown_QV skips it") +
             summary(2, 0)},
        {"program a link that leads nowhere",
         [&] {
             // The link itself exists, so the check has to look at what it leads to. The finding
             // must be that of a missing program and not the one about symbolic links from the row
             // above.
             remove_all("/srv/bin/app");
             ASSERT_EQ(symlink("/srv/gone", host("/srv/bin/app").c_str()), 0);
         },
         2, kApoRecords + problem("record 1: program /srv/bin/app does not exist") + summary(1, 0)},
        {"program not executable", [&] { chmod(host("/srv/bin/app").c_str(), 0644); }, 2,
         kApoRecords + problem("record 1: program /srv/bin/app is not executable") + summary(1, 0)},
        {"a record without a program entry",
         [&] { put_apo(std::string(kSoundApo) + "\nfiles d:/srv/www"); }, 2,
         kApoRecords + problem("record 3 has no program entry") + summary(1, 0)},
        {"a program path with a NUL",
         [&] {
             // The zero byte is added as a string of its own, since one inside a literal would end
             // the text there. The path still begins with the name of a program that exists, so a
             // check that stopped at the zero byte would find nothing wrong.
             put_apo(std::string(kSoundApo) + "\nprog /srv/bin/app" + std::string(1, '\0') + "x");
         },
         2,
         kApoRecords +
             problem(
                 "record 3: program /srv/bin/app\\x00x cannot name a file: too long, or holding "
                 "a zero byte") +
             summary(1, 0)},
        {"one program in two records",
         [&] { put_apo(std::string(kSoundApo) + "\nprog /srv/bin/app"); }, 2,
         kApoRecords + problem("records 1 and 3 both name the program /srv/bin/app") +
             summary(1, 0)},
        {"permitted directory gone", [&] { remove_all("/srv/www"); }, 1,
         kApoRecords + warning("record 1: permitted directory /srv/www does not exist") +
             summary(0, 1)},
        {"permitted directory a file",
         [&] {
             // The directory is removed first, as put() can replace only a file. A permitted path
             // of the wrong kind is a warning, whereas the same mistake in a program path is a
             // problem.
             remove_all("/srv/spool");
             put("/srv/spool", "");
         },
         1,
         kApoRecords + warning("record 1: permitted directory /srv/spool is not a directory") +
             summary(0, 1)},
        {"permitted file gone", [&] { remove_all("/srv/etc/app.conf"); }, 1,
         kApoRecords + warning("record 1: permitted file /srv/etc/app.conf does not exist") +
             summary(0, 1)},
        {"an address of 5 bytes", [&] { put_apo("prog /srv/bin/app | net x:0a00000001"); }, 1,
         kApoRecords + warning("record 1: a network address of 5 bytes is neither IPv4 nor IPv6") +
             summary(0, 1)},
        {"problems before warnings",
         [&] {
             // The warning belongs to record 1 and the problem to record 2. A report in the order
             // of the records would show the warning first, so this row proves that severity
             // decides the order within the group.
             remove_all("/srv/www");
             remove_all("/srv/bin/python3");
         },
         2,
         kApoRecords + problem("record 2: program /srv/bin/python3 does not exist") +
             warning("record 1: permitted directory /srv/www does not exist") + summary(1, 1)},
        // Backup roots.
        {"backup root gone", [&] { remove_all("/srv/data"); }, 2,
         kBackupRoots + problem("backup root /srv/data does not exist") + summary(1, 0)},
        {"backup root a file", [&] { put_backup("/srv/etc/app.conf"); }, 2,
         kBackupRoots + problem("backup root /srv/etc/app.conf is not a directory") +
             summary(1, 0)},
        {"a record of another type",
         [&] { put_backup(std::string(kSoundBackup) + "\n#41 /srv/www"); }, 1,
         kBackupRoots + warning("record 2 is not a backup root directory (type 41)") +
             summary(0, 1)},
    };
    // Each row starts from a new root, so no change carries over and the rows can stand in any
    // order. fresh_root() also forgets the baseline of the root before.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        fresh_root();
        // An ASSERT that fails inside a change leaves only that function, not the test. The row
        // then goes on and its comparisons may fail too; the first message under the row's name is
        // the one to read.
        row.change();
        qvtest::RunResult r = status();
        // Must come after the change, because with_startup() runs qv-policy in the root as it is
        // now. With neither denial nor -v it returns the text as it was given.
        EXPECT_EQ(r.out, with_startup(row.out, row.denial, false));
        EXPECT_EQ(r.err, "");
        // The row "DENIAL state" gives 1 for its single warning, but each baseline program without
        // a record adds a problem, so the run ends with 2. If the host has no such programs, the 1
        // stands.
        EXPECT_EQ(r.status, status_with_startup(row.status, row.denial));
    }
}

// Paths are shown as the bytes they are, yet a report stays lines of valid
// UTF-8 that no terminal acts upon, in the form the policy text writes:
// controls, DEL, C1 controls, marks and overrides of direction, a blank at
// the end and bytes that are not UTF-8 (overlong forms and surrogates too)
// as \xhh, a backslash doubled, printable characters of any length as they
// are.
TEST_F(StatusTest, ShownPathsNameTheirBytes)
{
    // The last path strings together a byte that UTF-8 never uses, an overlong form, a surrogate,
    // a value above U+10FFFF (f4 90 80 80) and a sequence cut short (e2 82). In a new case, mind
    // that a \x escape takes in every hex digit that follows: it must be followed by some other
    // character or by the end of the literal.
    const struct {
        std::string path, shown;
    } cases[] = {
        {"/srv/bin/tab\there\r", "/srv/bin/tab\\x09here\\x0d"},
        {"/srv/bin/esc\x1b[31m\x7f", "/srv/bin/esc\\x1b[31m\\x7f"},
        {"/srv/bin/back\\slash", "/srv/bin/back\\\\slash"},
        {"/srv/bin/caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80",
         "/srv/bin/caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80"},
        {"/srv/bin/c1-\xc2\x9b", "/srv/bin/c1-\\xc2\\x9b"},
        {"/srv/bin/rtl-\xe2\x80\xaegpj.exe", "/srv/bin/rtl-\\xe2\\x80\\xaegpj.exe"},
        {"/srv/bin/blank ", "/srv/bin/blank\\x20"},
        {"/srv/bin/bad-\xff-\xc0\xaf-\xed\xa0\x80-\xf4\x90\x80\x80-\xe2\x82",
         "/srv/bin/bad-\\xff-\\xc0\\xaf-\\xed\\xa0\\x80-\\xf4\\x90\\x80\\x80-\\xe2\\x82"},
    };
    std::string db, out;
    int number = 0;
    for (const auto &c : cases) {
        // Records are separated by line breaks, with none before the first. The brackets around
        // the second part are needed: without them two string literals would be added, which does
        // not compile.
        db += (db.empty() ? "" : "\n") + ("prog " + c.path);
        // None of these programs is created, so each record gives exactly one finding, in the
        // order of the records. Counting starts at 1, as in the report.
        out += problem("record " + std::to_string(++number) + ": program " + c.shown +
                       " does not exist");
    }
    put_apo(db);
    nlohmann::json doc;
    qvtest::RunResult r = status({}, &doc);
    EXPECT_EQ(r.out, kApoRecords + out + summary(std::size(cases), 0));
    EXPECT_EQ(r.status, 2);
    // Without a parsed document the lookups below would throw instead of failing with a message.
    ASSERT_FALSE(doc.is_discarded());
    // The document holds the shown form as well, not the raw bytes: JSON text has to be valid
    // UTF-8, which some of these paths are not.
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(doc["groups"]["apo_records"][i]["path"], cases[i].shown);
}

// What the report says the next activation uses is what activate_QV then
// passes to the kernel component (the stand-in logs the call).
TEST_F(StatusTest, SettingsAsTheActivationUsesThem)
{
    // Marks a file that is to be absent. The empty string is taken: it is a case of its own, a
    // file that exists but holds no byte.
    const std::string none = "<none>";
    // The cache values lie on both sides of the limit: 10 (0x0a) and 255 are used, while 9 and 0
    // are too low. The pair with two bytes in each file checks that both programs deal alike with
    // what follows the first byte; its state needs a length because it holds a zero.
    const struct {
        std::string state, cache;
    } cases[] = {
        {"\x07", "\x0a"},
        {std::string(1, '\0'), "\xff"},
        {"\x01", "\x09"},
        {"\xff", std::string(1, '\0')},
        {std::string("\x07\x00", 2), "\x0a\x01"},
        {"", ""},
        {none, none},
    };
    for (const auto &c : cases) {
        // PrintToString writes control and zero bytes as escapes, so that the failing case can be
        // read from the message.
        SCOPED_TRACE(testing::PrintToString(c.state) + " " + testing::PrintToString(c.cache));
        if (c.state == none)
            remove_all(kMonitorState);
        else
            put(kMonitorState, c.state);
        if (c.cache == none)
            remove_all(kCacheSize);
        else
            put(kCacheSize, c.cache);
        // The log is read from its beginning below, so the call of the case before must be gone,
        // or its values would be compared with this case's report.
        root().kstub_clear_log();
        run("activate_QV");
        unsigned state = 99, cache = 99;
        // Both numbers must be there. This also covers an activation that never made the call,
        // since the exit status of activate_QV is not looked at.
        ASSERT_EQ(std::sscanf(root().kstub_log().c_str(), "451 %u %u", &state, &cache), 2);
        nlohmann::json doc;
        // Settings in order are listed only with -v, in the document as in the report. Without it
        // the cases with good values would have no text to search.
        status({"-v"}, &doc);
        ASSERT_FALSE(doc.is_discarded());
        const nlohmann::json &settings = doc["groups"]["settings"];
        std::string said;
        for (const nlohmann::json &f : settings)
            said += f["text"].get<std::string>() + "\n";
        // Only 7 stands for monitor state; any other value passed on has to be announced as DENIAL
        // state. The expectation comes from the logged call and not from the bytes written, so the
        // two programs are held against each other.
        EXPECT_NE(said.find(state == 7 ? "the next activation uses monitor state"
                                       : "the next activation uses DENIAL state"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("the next activation uses " + std::to_string(cache)), std::string::npos)
            << said;
    }
}

// The files that lockdown_QV freezes are the ones counted: after it, all;
// after qv-unlock-progs, none; in between, the ones still open are named.
TEST_F(StatusTest, LockdownAsLockdownQvLeavesIt)
{
    // These ten scripts and one more program, /srv/etc/app.conf, join the 7 files of the sound
    // setup, which makes the 18 expected below. The program that is missing is not counted.
    const char *scripts[] = {"add_start_and_shutdown_programs.py",
                             "batch_record_add.py",
                             "batch_record_add_root.py",
                             "extract_program_names.py",
                             "realpath_generator.py",
                             "empty_QV_log.sh",
                             "QV_lockdown.sh",
                             "QV_unlock.sh",
                             "QV_startup.sh",
                             "init_base_records.sh"};
    for (const char *script : scripts)
        put(std::string("/.qv/sys/") + script, "#\n", 0755);
    // A record whose program is missing, and one whose program is also
    // another's permitted file: lockdown_QV passes over the first and
    // freezes the second like any other.
    put_apo(std::string(kSoundApo) + "\nprog /srv/bin/gone\nprog /srv/etc/app.conf");
    // The file is now a recorded program too and must be executable, or it would add a second
    // problem and upset the summary(1, 3) further down.
    chmod(host("/srv/etc/app.conf").c_str(), 0755);

    // Status 0 although one record names a program that does not exist: passing over it is no
    // failure of the lockdown.
    EXPECT_EQ(run("lockdown_QV").status, 0);
    qvtest::RunResult r = status({"-v"});
    // The heading and the line are searched for as one piece, so the line must come directly under
    // its heading. The whole report is not compared, as it also holds the startup lines and the
    // missing program.
    EXPECT_NE(r.out.find(kLockdown +
                         fine("all 18 files that lockdown_QV covers are immutable: locked down")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 2) << "the missing program";

    // One program and one script are opened again, so that both kinds of file are seen to be
    // named: 18 - 2 leaves 16.
    ASSERT_TRUE(root().set_immutable("/srv/bin/python3", false));
    ASSERT_TRUE(root().set_immutable("/.qv/sys/QV_unlock.sh", false));
    r = status();
    // The three warnings are the count and the two open files; the one problem is still the
    // missing program. With the summary in the searched text, nothing else may stand between the
    // last named file and the end of the group.
    EXPECT_NE(r.out.find(kLockdown +
                         warning("16 of the 18 files that lockdown_QV covers are immutable: half "
                                 "locked down") +
                         warning("/srv/bin/python3: not immutable") +
                         warning("/.qv/sys/QV_unlock.sh: not immutable") + summary(1, 3)),
              std::string::npos)
        << r.out;

    EXPECT_EQ(run("qv-unlock-progs").status, 0);
    // With -v, because a setup that is not locked down at all counts as fine and would not be
    // listed otherwise.
    r = status({"-v"});
    EXPECT_NE(r.out.find(kLockdown + fine("none of the 18 files that lockdown_QV covers is "
                                          "immutable: not locked down")),
              std::string::npos)
        << r.out;
}

// The content, mode, owner and times of everything under a directory.
std::string snapshot(const std::string &dir)
{
    std::string listing;
    FILE *find = popen(("cd '" + dir +
                        "' && find . -printf '%p %y %m %U %G %s %T@ %C@\\n' | sort && "
                        "find . -type f -print0 | sort -z | xargs -0r md5sum")
                           .c_str(),
                       "r");
    char buffer[4096];
    // Reads up to the end before closing; closing early could kill the commands in the middle of
    // writing and make the status checked below a failure.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, find)) > 0;)
        listing.append(buffer, n);
    EXPECT_EQ(pclose(find), 0);
    return listing;
}

// Read-only, and never held up by a manager's update lock: it neither
// takes the lock nor creates its file.
// A file system of 1 MiB under /.qv/b/ (unmounted again whatever the
// test does), filled to about 85% and then to about 95%: only the latter
// is warned of, with the free space.
TEST_F(StatusTest, BackupTreeNearlyFull)
{
    // Being local to the test, this is unmounted before the fixture removes its root. The mount
    // has mode 0755, so the checks of owner and mode find nothing in the directory that now covers
    // /.qv/b/.
    SmallFileSystem small(host("/.qv/b"));
    // Without the mount the fill would go into the root's own file system, and the percentages
    // below would mean nothing.
    ASSERT_TRUE(small.mounted);
    // 870 of 1024 KiB is just under 85%.
    put("/.qv/b/fill", std::string(870 << 10, 'x'));
    qvtest::RunResult r = status();
    EXPECT_EQ(r.out, summary(0, 0));
    EXPECT_EQ(r.status, 0);

    // 975 of 1024 KiB is a little over 95%. put() unlinks the old file before writing; the two
    // together would not fit into 1 MiB.
    put("/.qv/b/fill", std::string(975 << 10, 'x'));
    r = status();
    // A pattern, because the exact free space depends on how the file system rounds and what it
    // needs for itself. regex_match has to cover the whole report, so no other finding can slip
    // in. The summary can be used as it is, since its text has no character special to a pattern.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("Directories and files under /\\.qv/\n"
                          "  warning  /\\.qv/b/: its file system is 9[5-9]% full, [0-9.]+ KiB "
                          "free: prune old versions \\(qv-version-manager prune --all\\)\n" +
                          summary(0, 1))))
        << r.out;
    EXPECT_EQ(r.status, 1);
}

TEST_F(StatusTest, ChangesAndLocksNothing)
{
    // Taken after the setup is complete and compared before the lock file is put in place below,
    // which would itself change the directory.
    const std::string before = snapshot(host("/.qv"));
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"-v"}, {"--json"}, {"-v", "--json"}}) {
        // run() and not status(), which would add --json to every call and so never leave a plain
        // one by itself.
        EXPECT_EQ(run("qv-status", args).status, 0);
    }
    EXPECT_FALSE(root().exists("/.qv/sys/.qv_update.lock"));
    // A file created and removed again would show here too, by the changed times of its directory.
    EXPECT_EQ(snapshot(host("/.qv")), before);

    put("/.qv/sys/.qv_update.lock", "", 0600);
    // A flock belongs to the open file, so another process that asks for the same lock has to wait
    // even though both run as root. Close-on-exec keeps the descriptor, and the lock with it, from
    // passing to the program under test.
    int lock = open(host("/.qv/sys/.qv_update.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    // If qv-status waited for the lock, it would run into the time limit of run(), which fails the
    // test instead of hanging it.
    qvtest::RunResult r = run("qv-status");
    EXPECT_EQ(r.out, summary(0, 0));
    EXPECT_EQ(r.status, 0);
    close(lock);
}

TEST_F(StatusTest, CommandLine)
{
    const std::string name = qvtest::program_path("qv-status");
    const std::string usage =
        "Usage: \n--Generally\n   " + name + " [-v] [--json] [--textfile <file>]\n" +
        "       -v: also list what is fine\n" +
        "       --json: the same findings as one JSON document\n" +
        "       --textfile: also write the metrics for Prometheus into <file>\n" +
        "--Exit status\n" + "   0 nothing wrong, 1 warnings only, 2 problems, 3 could not check\n" +
        "--Additional usages\n   " + name + " --help\n   " + name + " --version\n";
    const std::string banner =
        "Quorvane Status Checker -- server edition; ver. 1.0\n"
        "Copyright (c) the Quorvane developers. Provided as is, without warranty.\n";
    // The table pins how arguments are read: --h already gives the usage text, whatever follows,
    // and --verbose the banner, but --help after -v is an error. A --textfile without a name or
    // given twice is refused, while -v may be repeated. Errors print the usage text on standard
    // output, the message on standard error, and end with 3, so that a wrong call is never taken
    // for a finding.
    const struct {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {{"--help"}, usage, "", 0},
        {{"--h", "-x"}, usage, "", 0},
        {{"--version"}, banner, "", 0},
        {{"--verbose"}, banner, "", 0},
        {{"-x"}, usage, "Invalid command line argument\n", 3},
        {{"-v", "json"}, usage, "Invalid command line argument\n", 3},
        {{"-v", "--help"}, usage, "Invalid command line argument\n", 3},
        {{"-v", "--textfile"}, usage, "Invalid command line argument\n", 3},
        {{"--textfile", "/srv/a.prom", "--textfile", "/srv/b.prom"},
         usage,
         "Invalid command line argument\n",
         3},
        {{"-v", "-v"}, with_startup(kSoundVerbose, false, true), "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // status() cannot be used here: it would run each case again with --json and expect a JSON
        // document, which the usage text and the banner are not.
        qvtest::RunResult r = run("qv-status", c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

}  // namespace
