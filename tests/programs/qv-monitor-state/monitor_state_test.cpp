// qv-monitor-state: the spellings of on and off, the typed confirmation,
// the state file's byte, mode and owner, and the failed writes that must
// leave the old state in place and no stray file beside it.
#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "fault_loop.h"
#include "protection_fixture.h"

using namespace prottest;

namespace {

const std::string kOn = "\x07";
const std::string kOff = std::string(1, '\0');
const std::string kWarning =
    "WARNING! By turning off monitor state, you will enter DENIAL state.\n"
    "If an essential startup or shutdown program does *not* have an APO record,\n"
    "DENIAL mode will prevent this server from starting up or shutting down!\n"
    "Are you certain that you wish to enter DENIAL mode?\n"
    "If so, please type YES in capital letters: ";
const std::string kInvalid =
    "The monitor state must be either 'on' or 'off' (without the quote marks)\n";

std::string not_written(int error)
{
    return "Could not open qv_monitor_state.bin file; errno: " + std::to_string(error) + "\n";
}

struct StateCase {
    const char *what;
    std::string before;  // the state file's bytes, or kNoFile
    std::vector<std::string> args;
    std::string input;
    std::string err;
    std::string after;
};

class MonitorState : public ProtectionTest {
protected:
    void table(const std::vector<StateCase> &cases)
    {
        for (const StateCase &c : cases) {
            SCOPED_TRACE(c.what);
            put(kMonitorState, c.before);
            qvtest::RunResult r = run("qv-monitor-state", c.args, c.input);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(content(kMonitorState), c.after);
            EXPECT_EQ(entries("/.qv/sys").size(), c.after == kNoFile ? 0u : 1u);
        }
    }
};

TEST_F(MonitorState, Spellings)
{
    table({
        {"on", kOff, {"on"}, "", "", kOn},
        {"ON", kOff, {"ON"}, "", "", kOn},
        {"On", kOff, {"On"}, "", "", kOn},
        {"o is on, though it also starts off", kOff, {"o"}, "", "", kOn},
        {"an empty argument is on", kOff, {""}, "", "", kOn},
        {"further arguments are ignored", kOff, {"on", "off"}, "", "", kOn},
        {"on creates a missing file", kNoFile, {"on"}, "", "", kOn},
        {"off", kOn, {"off"}, "YES\n", kWarning, kOff},
        {"OFF", kOn, {"OFF"}, "YES\n", kWarning, kOff},
        {"oF", kOn, {"oF"}, "YES\n", kWarning, kOff},
        {"onx", kOff, {"onx"}, "", kInvalid, kOff},
        {"f", kOn, {"f"}, "", kInvalid, kOn},
        {"offf", kOn, {"offf"}, "YES\n", kInvalid, kOn},
        {"x with no file", kNoFile, {"x"}, "", kInvalid, kNoFile},
    });
}

TEST_F(MonitorState, ConfirmationOfOff)
{
    table({
        {"YES", kOn, {"off"}, "YES\n", kWarning, kOff},
        {"YES at the end of input", kOn, {"off"}, "YES", kWarning, kOff},
        {"YESTERDAY: only 3 characters are read", kOn, {"off"}, "YESTERDAY\n", kWarning, kOff},
        {"off creates a missing file", kNoFile, {"off"}, "YES\n", kWarning, kOff},
        {"yes", kOn, {"off"}, "yes\n", kWarning, kOn},
        {"Y", kOn, {"off"}, "Y\n", kWarning, kOn},
        {"YE", kOn, {"off"}, "YE\nS\n", kWarning, kOn},
        {"a space first", kOn, {"off"}, " YES\n", kWarning, kOn},
        {"an empty line", kOn, {"off"}, "\n", kWarning, kOn},
        {"end of input", kOn, {"off"}, "", kWarning, kOn},
        {"refused with no file", kNoFile, {"off"}, "no\n", kWarning, kNoFile},
    });
}

TEST_F(MonitorState, UsageNamesTheProgramAsInvoked)
{
    put(kMonitorState, kOn);
    qvtest::RunResult r = run("qv-monitor-state");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Usage:   " + qvtest::program_path("qv-monitor-state") + " (on|off)\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(content(kMonitorState), kOn);
}

TEST_F(MonitorState, NewFileTakesTheUmaskAndAReplacedFileKeepsModeAndOwner)
{
    struct stat st;
    qvtest::RunResult r = run("qv-monitor-state", {"on"}, "", 027);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(stat(root().host_path(kMonitorState).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    put(kMonitorState, kOn, 0604);
    ASSERT_EQ(chown(root().host_path(kMonitorState).c_str(), 1234, 5678), 0);
    r = run("qv-monitor-state", {"off"}, "YES\n", 077);
    EXPECT_EQ(r.err, kWarning);
    ASSERT_EQ(stat(root().host_path(kMonitorState).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(content(kMonitorState), kOff);
    EXPECT_EQ(entries("/.qv/sys"), std::vector<std::string>{"qv_monitor_state.bin"});
}

TEST_F(MonitorState, ALinkStaysAndItsTargetIsWritten)
{
    ASSERT_TRUE(root().mkdir("/.qv/state"));
    put("/.qv/state/real.bin", kOff);
    ASSERT_EQ(symlink("../state/real.bin", root().host_path(kMonitorState).c_str()), 0);
    qvtest::RunResult r = run("qv-monitor-state", {"on"});
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(lstat(root().host_path(kMonitorState).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(content("/.qv/state/real.bin"), kOn);
    EXPECT_EQ(entries("/.qv/state"), std::vector<std::string>{"real.bin"});
}

TEST_F(MonitorState, ImmutableFileKeepsItsState)
{
    put(kMonitorState, kOn);
    ASSERT_TRUE(root().set_immutable(kMonitorState, true));
    qvtest::RunResult r = run("qv-monitor-state", {"off"}, "YES\n");
    EXPECT_EQ(r.err, kWarning + not_written(EPERM));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries("/.qv/sys"), std::vector<std::string>{"qv_monitor_state.bin"});
    ASSERT_TRUE(root().set_immutable(kMonitorState, false));
    EXPECT_EQ(content(kMonitorState), kOn);
}

TEST_F(MonitorState, FailedWriteOrFlushKeepsTheOldState)
{
    // Truncating the old file before writing would leave it empty here,
    // which the next activation takes for DENIAL state. Every write-side
    // step fails in turn: the state is the old or the new one, with its
    // mode, and a failure leaves no stray file and names its error.
    qvtest::Invocation inv;
    inv.argv = {qvtest::program_path("qv-monitor-state"), "off"};
    inv.stdin_data = "YES\n";
    for (auto [fault, error] :
         {std::pair{qvtest::Fault::NoSpace, ENOSPC}, std::pair{qvtest::Fault::IoError, EIO},
          std::pair{qvtest::Fault::Kill, 0}}) {
        SCOPED_TRACE(qvtest::fault_name(fault));
        qvtest::RunResult clean;
        int faults = qvtest::run_with_each_fault(
            root(), inv, fault, [&] { put(kMonitorState, kOn, 0640); },
            [&](const qvtest::RunResult &r) {
                std::string state = content(kMonitorState);
                EXPECT_TRUE(state == kOn || state == kOff);
                struct stat st;
                ASSERT_EQ(stat(root().host_path(kMonitorState).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0640u);
                if (fault != qvtest::Fault::Kill) {
                    EXPECT_EQ(r.err, kWarning + not_written(error));
                    EXPECT_EQ(r.status, 0);
                    EXPECT_EQ(entries("/.qv/sys"),
                              std::vector<std::string>{"qv_monitor_state.bin"});
                }
            },
            &clean);
        std::printf("qv-monitor-state off: %s: %d faults survived\n", qvtest::fault_name(fault),
                    faults);
        EXPECT_GE(faults, 5) << "create, owner and mode, write, flush, rename, directory flush";
        EXPECT_EQ(clean.err, kWarning);
        EXPECT_EQ(content(kMonitorState), kOff);
    }
}

TEST_F(MonitorState, MissingDirectory)
{
    ASSERT_EQ(rmdir(root().host_path("/.qv/sys").c_str()), 0);
    qvtest::RunResult r = run("qv-monitor-state", {"on"});
    EXPECT_EQ(r.err, not_written(ENOENT));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries("/.qv"), std::vector<std::string>{"b"});
}

TEST_F(MonitorState, FullFileSystemKeepsTheOldState)
{
    // A one-page file system, in the run's own mount namespace: the old
    // state takes the page, so the new file's byte finds no room.
    qvtest::RunResult r = shell("set -e; mount -t tmpfs -o size=4k qvfull /.qv/sys\n"
                                "printf '\\000' > /.qv/sys/qv_monitor_state.bin\n"
                                "cat /dev/zero > /.qv/sys/fill 2>/dev/null || true\n" +
                                qvtest::program_path("qv-monitor-state") +
                                " on\n"
                                "cat /.qv/sys/qv_monitor_state.bin; echo; ls -A /.qv/sys\n");
    EXPECT_EQ(r.err, not_written(ENOSPC));
    EXPECT_EQ(r.out, kOff + "\nfill\nqv_monitor_state.bin\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
