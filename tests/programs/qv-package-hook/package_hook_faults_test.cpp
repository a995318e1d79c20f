// qv-package-hook pre and post run directly on the recorded hook input of
// an upgrade of acme-demo from 1 to 2, with both of its programs recorded
// and locked down, while an allocation or a write fails or the process is
// killed there. Whatever a run managed to do, a file of the lockdown set
// that it left unfrozen must be named by the pending list (so that post or
// lockdown_QV will freeze it again), and pre may only let dpkg go on (exit
// 0) when the files of the transaction are no longer frozen.
#include <sstream>

#include "demo_packages.h"
#include "fault_loop.h"

using namespace hooktest;

namespace {

const std::vector<std::string> kFixedListMade = {
    "/.qv/sys/qv_backup_config.spf", "/.qv/sys/qv_cache_size.bin",
    "/.qv/sys/qv_monitor_state.bin", "/.qv/sys/qv_app_perm_orders.spf",
    "/.qv/sys/shim_config.spf",
};

const qvtest::Fault kFaults[] = {qvtest::Fault::Alloc, qvtest::Fault::NoSpace,
                                 qvtest::Fault::IoError, qvtest::Fault::Kill};

// Whether the pending list names the path: its entries are paths, each
// ended by a NUL byte (a path may hold any other byte).
bool names(const std::string &pending, const std::string &path)
{
    const std::string nul(1, '\0');
    return (nul + pending).find(nul + path + nul) != std::string::npos;
}

class PackageHookFaults : public AptRoot {
protected:
    void SetUp() override
    {
        AptRoot::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        build(demo_2());
        install_locked_down(demo_1(), {kDemo, kDemoOld});
        if (HasFatalFailure())
            return;
        ASSERT_EQ(lockdown_set(), frozen()) << "the set-up locked everything down";
        input_ = source_file(kUpgradeInput);
        ASSERT_NE(input_, "");
    }

    std::vector<std::string> lockdown_set()
    {
        std::vector<std::string> all = {kDemo, kDemoOld};
        all.insert(all.end(), kFixedListMade.begin(), kFixedListMade.end());
        return all;
    }

    // Those of the lockdown set that are frozen.
    std::vector<std::string> frozen()
    {
        std::vector<std::string> out;
        for (const std::string &p : lockdown_set())
            if (root().is_immutable(p))
                out.push_back(p);
        return out;
    }

    // Every file of the set that is not frozen is named by the pending list.
    void expect_pending_names_every_thawed_file(const qvtest::RunResult &r)
    {
        const std::string pending =
            root().exists(kPending) ? root().read_file(kPending) : std::string();
        for (const std::string &p : lockdown_set()) {
            if (!root().is_immutable(p)) {
                EXPECT_TRUE(names(pending, p))
                    << p << " is left unfrozen and the pending list does not name it:\n"
                    << pending << "\nexit " << r.status << ", " << r.err;
            }
        }
    }

    void put_state(bool locked, const std::string &pending)
    {
        for (const std::string &p : lockdown_set())
            ASSERT_TRUE(root().set_immutable(p, locked));
        unlink(root().host_path(kPending).c_str());
        if (!pending.empty()) {
            ASSERT_TRUE(root().write_file(kPending, pending));
        }
    }

    qvtest::Invocation hook(const char *step)
    {
        qvtest::Invocation inv;
        inv.argv = {qvtest::program_path("qv-package-hook"), step};
        inv.stdin_data = input_;
        inv.timeout_s = 30;
        return inv;
    }

    std::string input_;
};

TEST_F(PackageHookFaults, PreNeverLeavesAFileThawedThatNoPendingListNames)
{
    for (qvtest::Fault fault : kFaults) {
        SCOPED_TRACE(qvtest::fault_name(fault));
        qvtest::RunResult clean;
        int faults = qvtest::run_with_each_fault(
            root(), hook("pre"), fault, [&] { put_state(true, ""); },
            [&](const qvtest::RunResult &r) {
                expect_pending_names_every_thawed_file(r);
                if (r.status == 0) {
                    EXPECT_TRUE(!root().is_immutable(kDemo) && !root().is_immutable(kDemoOld))
                        << "pre let dpkg go on with a file of the transaction frozen: " << r.err;
                }
            },
            &clean);
        std::printf("pre: %s: %d faults survived\n", qvtest::fault_name(fault), faults);
        EXPECT_EQ(clean.status, 0) << clean.err;
        EXPECT_EQ(frozen(), kFixedListMade)
            << "the transaction's two programs thawed, the rest not";
        expect_pending_names_every_thawed_file(clean);
    }
}

TEST_F(PackageHookFaults, PostKeepsThePendingListUntilEverythingIsFrozen)
{
    put_state(true, "");
    qvtest::RunResult pre = root().run(hook("pre"));
    ASSERT_EQ(pre.status, 0) << pre.err;
    ASSERT_TRUE(root().exists(kPending));
    const std::string pending = root().read_file(kPending);

    for (qvtest::Fault fault : kFaults) {
        SCOPED_TRACE(qvtest::fault_name(fault));
        qvtest::RunResult clean;
        int faults = qvtest::run_with_each_fault(
            root(), hook("post"), fault,
            [&] {
                put_state(true, "");
                for (const char *program : {kDemo, kDemoOld})
                    ASSERT_TRUE(root().set_immutable(program, false));
                ASSERT_TRUE(root().write_file(kPending, pending));
            },
            [&](const qvtest::RunResult &r) { expect_pending_names_every_thawed_file(r); }, &clean);
        std::printf("post: %s: %d faults survived\n", qvtest::fault_name(fault), faults);
        EXPECT_EQ(clean.status, 0) << clean.err;
        EXPECT_EQ(frozen(), lockdown_set());
        EXPECT_FALSE(root().exists(kPending));
    }
}

// A recorded program that is gone and that the upgrade brings back is
// frozen by post only if pre's list names it: pre may only let dpkg go on
// when it does.
TEST_F(PackageHookFaults, PreNamesWhatTheUpgradeBringsBack)
{
    const auto prepare = [&] {
        if (!root().exists(kDemo)) {
            ASSERT_TRUE(root().write_file(kDemo, "#!/bin/sh\n", 0755));
        }
        put_state(true, "");
        for (const char *program : {kDemo, kDemoOld})
            ASSERT_TRUE(root().set_immutable(program, false));
        ASSERT_EQ(unlink(root().host_path(kDemo).c_str()), 0);
    };
    const auto named = [&] {
        return root().exists(kPending) && names(root().read_file(kPending), kDemo);
    };
    for (qvtest::Fault fault : kFaults) {
        SCOPED_TRACE(qvtest::fault_name(fault));
        qvtest::RunResult clean;
        int faults = qvtest::run_with_each_fault(
            root(), hook("pre"), fault, prepare,
            [&](const qvtest::RunResult &r) {
                if (r.status == 0) {
                    EXPECT_TRUE(named()) << "pre let dpkg go on, and post would not freeze "
                                         << kDemo << ": " << r.err;
                }
            },
            &clean);
        std::printf("pre, a program coming back: %s: %d faults survived\n",
                    qvtest::fault_name(fault), faults);
        EXPECT_EQ(clean.status, 0) << clean.err;
        EXPECT_EQ(clean.err, "") << "nothing was frozen, nothing is said";
        EXPECT_TRUE(named());
    }
}

// qv-unlock-progs on a server where an upgrade ended after pre: the list
// that pre left would have the next post freeze its files again, so a run
// that ends with 0 has removed it, and a run that says it removed it has.
TEST_F(PackageHookFaults, UnlockEndsTheListOfAnUpgradeThatDidNotEnd)
{
    const std::string pending = std::string(kDemo) + '\0' + kDemoOld + '\0';
    const auto prepare = [&] {
        put_state(true, pending);
        for (const char *program : {kDemo, kDemoOld})
            ASSERT_TRUE(root().set_immutable(program, false));
    };
    const std::string said = "qv-unlock-progs: removed /.qv/sys/qv_package_pending, left by a "
                             "package upgrade that did not end: its 2 files are unlocked with "
                             "the rest\n";
    qvtest::Invocation unlock;
    unlock.argv = {qvtest::program_path("qv-unlock-progs")};
    for (qvtest::Fault fault : kFaults) {
        SCOPED_TRACE(qvtest::fault_name(fault));
        qvtest::RunResult clean;
        int faults = qvtest::run_with_each_fault(
            root(), unlock, fault, prepare,
            [&](const qvtest::RunResult &r) {
                if (r.status == 0 || r.err.find(said) != std::string::npos) {
                    EXPECT_FALSE(root().exists(kPending)) << r.status << " " << r.err;
                }
            },
            &clean);
        std::printf("qv-unlock-progs: %s: %d faults survived\n", qvtest::fault_name(fault), faults);
        EXPECT_EQ(clean.status, 0);
        EXPECT_EQ(clean.err, said);
        EXPECT_FALSE(root().exists(kPending));
        EXPECT_EQ(frozen(), std::vector<std::string>{});
    }
}

// The installed files come from dpkg-query: when it cannot give them, pre
// cannot know what the upgrade removes (demo-old), so it must not let dpkg
// go on, which would fail on a frozen file half-way through the upgrade.
TEST_F(PackageHookFaults, PreStopsWhenTheInstalledFilesCannotBeListed)
{
    ASSERT_TRUE(root().write_file("/var/lib/dpkg/status", "not a status file\n"));
    qvtest::RunResult r = root().run(hook("pre"));
    EXPECT_NE(r.status, 0) << r.err;
    if (r.status == 0) {
        EXPECT_FALSE(root().is_immutable(kDemoOld)) << "exit 0, and demo-old is still frozen";
    }
    expect_pending_names_every_thawed_file(r);
}

}  // namespace
