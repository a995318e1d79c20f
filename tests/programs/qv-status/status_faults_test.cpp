// qv-status under the checks that every program loading a database gets:
// every allocation failing in turn, and FIFOs in the files' places. And,
// since it never writes but for a textfile asked for, not one write-side
// call to fail.
#include <sys/stat.h>

#include <cstdio>

#include "fault_loop.h"
#include "status_fixture.h"

using namespace statustest;

namespace {

const std::string kNoMemory = "Out of memory; the status could not be checked\n";

class StatusFaults : public StatusTest {
protected:
    // The sound setup with a few hundred records, as a real server's
    // database holds, and something to report in every group, so that
    // every kind of finding is made on the way.
    void busy_setup()
    {
        std::string db = kSoundApo;
        for (int i = 0; i < 40; i++)
            db += "\nprog /srv/bin/p" + std::to_string(i) + " | files d:/srv/www F:/srv/log/" +
                  std::to_string(i);
        put_apo(db);
        put_shims(std::string(kSoundShims) + "\nPHP /srv/bin/php\n#9 /srv/bin/app");
        put_backup(std::string(kSoundBackup) + "\n/srv/old");
        put(kMonitorState, std::string(1, '\0'));
        chmod(host("/.qv/b").c_str(), 0777);
        ASSERT_TRUE(root().set_immutable("/srv/bin/app", true));
    }

    void TearDown() override
    {
        if (!IsSkipped())
            root().set_immutable("/srv/bin/app", false);
    }
};

// No allocation that fails may end the run abnormally or with a report
// that left something out: either the report is the whole one, or there is
// none and the run says why.
TEST_F(StatusFaults, EveryAllocationFailing)
{
    busy_setup();
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-v"}, {"--json"}}) {
        SCOPED_TRACE(args[0]);
        qvtest::Invocation inv;
        inv.argv = {qvtest::program_path("qv-status")};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.timeout_s = 20;
        const qvtest::RunResult whole = root().run(inv);
        ASSERT_EQ(whole.status, 2);
        ASSERT_EQ(whole.err, "");
        qvtest::RunResult clean;
        int faults = qvtest::run_with_each_fault(
            root(), inv, qvtest::Fault::Alloc, [] {},
            [&](const qvtest::RunResult &r) {
                if (r.status == 3) {
                    EXPECT_EQ(r.out, "");
                    EXPECT_EQ(r.err, kNoMemory);
                } else {
                    EXPECT_EQ(r.out, whole.out);
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(r.status, whole.status);
                }
            },
            &clean);
        std::printf("qv-status %s: %s: %d faults survived\n", args[0].c_str(),
                    qvtest::fault_name(qvtest::Fault::Alloc), faults);
        EXPECT_GT(faults, 100) << "the loads and the findings allocate";
        EXPECT_EQ(clean, whole);
    }
}

// The fault preload counts every call that could change a file: opens
// that may create or write, writes, renames, links, unlinks, mkdir, chmod,
// chown. Not one may come.
TEST_F(StatusFaults, NotOneWriteSideCall)
{
    busy_setup();
    qvtest::Invocation inv;
    inv.argv = {qvtest::program_path("qv-status"), "-v", "--json"};
    qvtest::RunResult clean;
    int faults = qvtest::run_with_each_fault(
        root(), inv, qvtest::Fault::IoError, [] {}, [](const qvtest::RunResult &) {}, &clean);
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(clean.status, 2);
}

// A FIFO where a file belongs is reported at once, never waited on: a
// database as not a regular file, a settings file as holding no byte.
TEST_F(StatusFaults, FifoInAFilesPlace)
{
    const struct {
        const char *path;
        std::string out;
    } cases[] = {
        {kApoDb, kDatabases + problem("/.qv/sys/qv_app_perm_orders.spf: not a regular file")},
        {kShimDb, kDatabases + problem("/.qv/sys/shim_config.spf: not a regular file")},
        {kBackupDb, kDatabases + problem("/.qv/sys/qv_backup_config.spf: not a regular file")},
        {kMonitorState, kSettings + problem("/.qv/sys/qv_monitor_state.bin: holds no byte; the "
                                            "next activation uses DENIAL state, the default")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        fresh_root();
        remove_all(c.path);
        ASSERT_EQ(mkfifo(host(c.path).c_str(), 0664), 0);
        qvtest::RunResult r = status();
        // A monitor state that cannot be read means DENIAL state.
        EXPECT_EQ(r.out, with_startup(c.out + summary(1, 0), c.path == kMonitorState, false));
        EXPECT_EQ(r.status, 2);
    }
}

}  // namespace
