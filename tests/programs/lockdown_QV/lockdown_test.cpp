// lockdown_QV and qv-unlock-progs: which files get and lose the immutable
// attribute (the APO database's programs, then the fixed list), what they
// leave alone, how a database that cannot be read or a file that cannot be
// handled is passed over, and the answers of call 453.
#include <sys/stat.h>

#include <cstdio>

#include "fault_loop.h"
#include "protection_fixture.h"

using namespace prottest;

namespace {

const std::string kLockedDown = "Quorvane is now locked down!\n";
const std::string kNotActive =
    "ERROR! Quorvane is not active; therefore, it cannot be locked down; please activate "
    "Quorvane\n";
const std::string kNotAccessible =
    "APO database could not be accessed! Please contact the Quorvane administrator.\n";
const std::string kNoBuffer = "Could not allocate memory for program name buffer\n";

constexpr int kImmutable = FS_IMMUTABLE_FL;
constexpr int kAppendOnly = FS_APPEND_FL;

class Lockdown : public ProtectionTest {
protected:
    // Every file of the fixed list but the APO database, which the test
    // writes itself.
    void put_fixed_list()
    {
        for (const std::string &f : kFixedList) {
            if (f != kApoDb)
                put(f, "#\n");
        }
    }

    // The regular files of the set that are immutable, in the order given.
    std::vector<std::string> immutable(const std::vector<std::string> &paths)
    {
        std::vector<std::string> out;
        for (const std::string &p : paths) {
            struct stat st;
            if (lstat(root().host_path(p).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                (attributes(p) & kImmutable) != 0)
                out.push_back(p);
        }
        return out;
    }

    std::vector<std::string> fixed_list_but(const std::string &left_out)
    {
        std::vector<std::string> out;
        for (const std::string &f : kFixedList) {
            if (f != left_out)
                out.push_back(f);
        }
        return out;
    }
};

TEST_F(Lockdown, FreezesProgramsAndTheFixedListAndUnlockThawsThem)
{
    for (const char *p : {"/srv/bin/app", "/srv/bin/python", "/srv/bin/tool", "/srv/etc/tool.conf",
                          "/srv/bin/other"})
        put(p, "#\n", 0755);
    set_attributes("/srv/bin/app", kAppendOnly);
    put_apo_db({
        {QV_REG_PROG_PATH, "/srv/bin/app"},
        {QV_INTERPRETER_PATH, "/srv/bin/python"},
        {QV_REG_PROG_PATH, "/srv/bin/missing"},
        {0, ""},  // a record without a program entry
        {QV_REG_PROG_PATH, "/srv/bin/tool", {"/srv/etc/tool.conf"}},
    });
    put_fixed_list();
    // A missing file and a FIFO in the list hold up neither program.
    unlink(root().host_path("/.qv/sys/batch_record_add.py").c_str());
    unlink(root().host_path("/.qv/sys/QV_lockdown.sh").c_str());
    ASSERT_EQ(mkfifo(root().host_path("/.qv/sys/QV_lockdown.sh").c_str(), 0644), 0);

    std::vector<std::string> all = {"/srv/bin/app", "/srv/bin/python", "/srv/bin/tool",
                                    "/srv/etc/tool.conf", "/srv/bin/other"};
    all.insert(all.end(), kFixedList.begin(), kFixedList.end());
    std::vector<std::string> frozen = {"/srv/bin/app", "/srv/bin/python", "/srv/bin/tool"};
    for (const std::string &f : kFixedList) {
        if (f != "/.qv/sys/batch_record_add.py" && f != "/.qv/sys/QV_lockdown.sh")
            frozen.push_back(f);
    }

    qvtest::RunResult r = run("lockdown_QV", {"ignored"});
    EXPECT_EQ(r.out, kLockedDown);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(root().kstub_log(), "453\n");
    EXPECT_EQ(immutable(all), frozen);
    EXPECT_EQ(attributes("/srv/bin/app") & (kImmutable | kAppendOnly), kImmutable | kAppendOnly);

    r = run("lockdown_QV");  // already immutable: stays so
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(immutable(all), frozen);

    r = run("qv-unlock-progs", {"ignored"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(root().kstub_log(), "453\n453\n") << "unlock makes no kernel call";
    EXPECT_EQ(immutable(all), std::vector<std::string>{});
    EXPECT_EQ(attributes("/srv/bin/app") & (kImmutable | kAppendOnly), kAppendOnly);

    r = run("qv-unlock-progs");  // nothing immutable: nothing changes
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(attributes("/srv/bin/app") & (kImmutable | kAppendOnly), kAppendOnly);
}

TEST_F(Lockdown, AnswersOfTheLockdownCall)
{
    put("/srv/bin/app", "#\n", 0755);
    put_apo_db({{QV_REG_PROG_PATH, "/srv/bin/app"}});
    put_fixed_list();
    const struct {
        long result;
        std::string out, err;
        int status;
    } cases[] = {
        {0, kLockedDown, "", 0},
        {-247, "", kNotActive, 255},
        {-1, "", "Could not lock down Quorvane; unknown error code: -1\n", 255},
        {-246, "", "Could not lock down Quorvane; unknown error code: -246\n", 255},
        {5, "", "Could not lock down Quorvane; unknown error code: 5\n", 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        root().kstub_result(453, c.result);
        qvtest::RunResult r = run("lockdown_QV");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        // The files are frozen before the call, whatever it answers.
        std::vector<std::string> expected = {"/srv/bin/app"};
        expected.insert(expected.end(), kFixedList.begin(), kFixedList.end());
        EXPECT_EQ(immutable(expected), expected);
        EXPECT_EQ(run("qv-unlock-progs").status, 0);
        EXPECT_EQ(immutable(expected), std::vector<std::string>{});
    }
}

TEST_F(Lockdown, DatabaseThatCannotBeReadSkipsOnlyThePrograms)
{
    put("/srv/bin/app", "#\n", 0755);
    put_apo_db({{QV_REG_PROG_PATH, "/srv/bin/app"}});
    const std::string good = content(kApoDb);
    put_apo_db({});
    const std::string empty_db = content(kApoDb);  // only the header
    const std::vector<std::string> no_memory = {"LD_PRELOAD=" QV_FAULTS_PATH, "QV_FAIL_CALLOC=1"};
    const struct {
        const char *what;
        std::string db;  // bytes, or kNoFile
        std::vector<std::string> env;
        std::string err;
    } cases[] = {
        {"missing", kNoFile, {}, kNotAccessible},
        {"empty file", "", {}, kNotAccessible},
        {"not an SPF file", "not an SPF file at all", {}, kNotAccessible},
        {"cut short", good.substr(0, good.size() - 3), {}, kNotAccessible},
        {"no records", empty_db, {}, ""},
        {"no memory for the name buffer", empty_db, no_memory, kNoBuffer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_fixed_list();
        put(kApoDb, c.db);
        const std::vector<std::string> list = c.db == kNoFile ? fixed_list_but(kApoDb) : kFixedList;
        root().kstub_clear_log();

        qvtest::RunResult r = run("lockdown_QV", {}, "", 022, c.env);
        EXPECT_EQ(r.out, kLockedDown);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(root().kstub_log(), "453\n");
        EXPECT_EQ(immutable(list), list);
        EXPECT_FALSE(root().is_immutable("/srv/bin/app"));

        // The program was not locked, so the fixture freezes it to show that
        // unlock passes it over too.
        ASSERT_TRUE(root().set_immutable("/srv/bin/app", true));
        r = run("qv-unlock-progs", {}, "", 022, c.env);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(immutable(list), std::vector<std::string>{});
        EXPECT_TRUE(root().is_immutable("/srv/bin/app"));
        ASSERT_TRUE(root().set_immutable("/srv/bin/app", false));
        EXPECT_EQ(content(kApoDb), c.db) << "never written";
    }
}

// Both programs read the APO database on the way: a FIFO in its place must
// not hold them up, and no allocation that fails may end them abnormally,
// keep the fixed list from being handled or the call from being made.
TEST_F(Lockdown, FaultsOnTheWayEndInAMessage)
{
    put_fixed_list();
    std::vector<Record> records;
    for (int i = 0; i < 200; i++) {
        std::string program = "/srv/bin/p" + std::to_string(i);
        put(program, "#\n", 0755);
        records.push_back({QV_REG_PROG_PATH, program});
    }
    put_apo_db(records);
    for (const char *program : {"lockdown_QV", "qv-unlock-progs"}) {
        SCOPED_TRACE(program);
        const bool locks = std::string(program) == "lockdown_QV";
        qvtest::Invocation inv;
        inv.argv = {qvtest::program_path(program)};
        qvtest::RunResult clean;
        int faults = qvtest::run_with_each_fault(
            root(), inv, qvtest::Fault::Alloc,
            [&] {
                root().kstub_clear_log();
                for (const std::string &f : kFixedList)
                    ASSERT_TRUE(root().set_immutable(f, !locks));
            },
            [&](const qvtest::RunResult &r) {
                EXPECT_EQ(r.status, 0);
                EXPECT_TRUE(qvtest::made_of(r.err, {kNotAccessible, kNoBuffer})) << r.err;
                EXPECT_EQ(r.out, locks ? kLockedDown : "");
                EXPECT_EQ(root().kstub_log(), locks ? "453\n" : "");
                EXPECT_EQ(immutable(kFixedList), locks ? kFixedList : std::vector<std::string>{});
            },
            &clean);
        std::printf("%s: %s: %d faults survived\n", program,
                    qvtest::fault_name(qvtest::Fault::Alloc), faults);
        EXPECT_EQ(clean.err, "");
    }

    const std::string db = content(kApoDb);
    unlink(root().host_path(kApoDb).c_str());
    ASSERT_EQ(mkfifo(root().host_path(kApoDb).c_str(), 0664), 0);
    for (const char *program : {"lockdown_QV", "qv-unlock-progs"}) {
        SCOPED_TRACE(program);
        qvtest::Invocation inv;
        inv.argv = {qvtest::program_path(program)};
        inv.timeout_s = 10;
        qvtest::RunResult r = root().run(inv);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, kNotAccessible);
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(immutable(fixed_list_but(kApoDb)), std::vector<std::string>{});
}

TEST_F(Lockdown, DatabaseProblemAndInactiveProtection)
{
    put_fixed_list();
    put(kApoDb, "damaged");
    root().kstub_result(453, -247);
    qvtest::RunResult r = run("lockdown_QV");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotAccessible + kNotActive);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(immutable(kFixedList), kFixedList);
}

TEST_F(Lockdown, ProgramPathsThatCannotNameAFile)
{
    // A path of 4095 bytes is the longest the name buffer holds; here the
    // slashes make it name /srv/bin/prog. One byte more, or a NUL inside,
    // must not be cut down to that same file.
    std::string longest = "/srv/bin/";
    longest += std::string(4095 - longest.size() - 4, '/') + "prog";
    ASSERT_EQ(longest.size(), 4095u);
    put("/srv/bin/prog", "#\n", 0755);
    put("/srv/bin/next", "#\n", 0755);
    const struct {
        const char *what;
        std::string path;
        bool frozen;
    } cases[] = {
        {"4095 bytes", longest, true},
        {"4096 bytes", longest + "x", false},
        {"a NUL inside", std::string("/srv/bin/prog\0/x", 16), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_apo_db({{QV_REG_PROG_PATH, c.path}, {QV_REG_PROG_PATH, "/srv/bin/next"}});
        qvtest::RunResult r = run("lockdown_QV");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(root().is_immutable("/srv/bin/prog"), c.frozen);
        EXPECT_TRUE(root().is_immutable("/srv/bin/next")) << "the walk goes on";
        r = run("qv-unlock-progs");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(root().is_immutable("/srv/bin/prog"));
        EXPECT_FALSE(root().is_immutable("/srv/bin/next"));
    }
}

TEST_F(Lockdown, ChangesAreRefusedUntilUnlock)
{
    const std::string not_stored =
        "Record could not be stored in APO database; please contact the Quorvane "
        "administrator\n";
    put("/srv/bin/app", "#\n", 0755);
    put("/srv/bin/tool", "#\n", 0755);
    put_apo_db({{QV_REG_PROG_PATH, "/srv/bin/app"}});
    put_fixed_list();
    put(kMonitorState, "\x07");
    const std::string db_before = content(kApoDb);

    EXPECT_EQ(run("lockdown_QV").status, 0);
    qvtest::RunResult r = run("qv-app-perm-orders-manager", {"add", "-x", "/srv/bin/tool"});
    EXPECT_EQ(r.err, not_stored);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(content(kApoDb), db_before);
    r = run("qv-monitor-state", {"off"}, "YES\n");
    EXPECT_NE(r.err.find("Could not open qv_monitor_state.bin file; errno: 1\n"),
              std::string::npos);
    EXPECT_EQ(content(kMonitorState), "\x07");

    EXPECT_EQ(run("qv-unlock-progs").status, 0);
    r = run("qv-app-perm-orders-manager", {"add", "-x", "/srv/bin/tool"});
    EXPECT_EQ(r.err, "");
    int status;
    SPFChain chain = load_chain(root().host_path(kApoDb).c_str(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(SPFNode_siblingCount(chain.first), 2u);
    r = run("qv-monitor-state", {"off"}, "YES\n");
    EXPECT_EQ(content(kMonitorState), std::string(1, '\0'));
}

}  // namespace
