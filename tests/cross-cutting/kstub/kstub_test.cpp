/*
 * Runs the probe program inside a PrivateRoot to check the library that answers calls 451-454 and
 * takes over sleep(). Settings go on the root before run(), the probe makes one call and prints
 * the result as the C library returns it, and kstub_log() then shows the arguments that the
 * library received. Comparing both ends covers the way in and the way back. The log grows over the
 * runs of a root, so a test that expects an exact log starts with a new root or clears it first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "private_root.h"

namespace {

using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

// The probe's path becomes argv[0], so args[0] is the command word it acts on, such as "451" or
// "sleep".
Invocation probe(const std::vector<std::string> &args)
{
    Invocation inv;
    inv.argv = {QV_KSTUB_PROBE};
    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
    return inv;
}

// The probe exits with 0 even when its call failed; the failure appears only in the printed result
// and errno. The empty error stream also rules out complaints from the library itself.
RunResult ok(const std::string &out)
{
    return RunResult{out, "", 0, ""};
}

TEST(KernelStandIn, LogsAndAnswersCalls451To454)
{
    QV_REQUIRE_ROOT();
    // Without a configured value the answer is 0. A value from -4095 to -1 becomes -1 with errno
    // set, so -22 prints as result=-1 errno=22. 4294967295 is the largest 32-bit value and must be
    // logged unsigned, not as -1.
    const struct {
        std::vector<std::string> args;
        std::optional<long> configured;
        std::string out, log;
    } cases[] = {
        {{"451", "1", "64"}, std::nullopt, "result=0 errno=0\n", "451 1 64\n"},
        {{"451", "4294967295", "255"}, 3, "result=3 errno=0\n", "451 4294967295 255\n"},
        {{"451", "0", "0"}, -22, "result=-1 errno=22\n", "451 0 0\n"},
        {{"453"}, std::nullopt, "result=0 errno=0\n", "453\n"},
        {{"453"}, -247, "result=-1 errno=247\n", "453\n"},
        {{"454"}, -4095, "result=-1 errno=4095\n", "454\n"},
        // Outside the error range the C library passes a value through as it is.
        {{"454"}, -4096, "result=-4096 errno=0\n", "454\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " configured " +
                     (c.configured ? std::to_string(*c.configured) : "-"));
        // A new root for each case keeps earlier log lines and configured answers out; 453 occurs
        // both with and without one.
        PrivateRoot root;
        if (c.configured)
            root.kstub_result(std::stoi(c.args[0]), *c.configured);
        EXPECT_EQ(root.run(probe(c.args)), ok(c.out));
        EXPECT_EQ(root.kstub_log(), c.log);
    }
}

// For a person trying the suite: each call and its answer in words on
// standard error, beside what the program prints itself.
TEST(KernelStandIn, SaysEachCallInPlainWords)
{
    QV_REQUIRE_ROOT();
    // The spoken line carries the configured answer itself, -22, and not the -1 that the program
    // gets. The interpreters named here are not started, because executing 452 is off by default.
    const struct {
        std::vector<std::string> args;
        std::optional<long> configured;
        std::string err;
    } cases[] = {
        {{"451", "7", "25"},
         std::nullopt,
         "kernel: activate(monitor state 7, cache size 25) -> 0\n"},
        {{"451", "0", "10"}, -22, "kernel: activate(monitor state 0, cache size 10) -> -22\n"},
        {{"452", "app.py", "/usr/bin/python3", "py", "--"},
         std::nullopt,
         "kernel: shim execve(script app.py, interpreter /usr/bin/python3) -> 0\n"},
        {{"452", "NULL", "/usr/bin/php", "php", "--"},
         -2,
         "kernel: shim execve(script none, interpreter /usr/bin/php) -> -2\n"},
        {{"453"}, -247, "kernel: lockdown() -> -247\n"},
        {{"454"}, std::nullopt, "kernel: stop backup() -> 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        PrivateRoot root;
        if (c.configured)
            root.kstub_result(std::stoi(c.args[0]), *c.configured);
        Invocation inv = probe(c.args);
        inv.env = {"QV_KSTUB_SAY=1"};
        RunResult r = root.run(inv);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
    }
    // Without it, nothing is said.
    PrivateRoot root;
    EXPECT_EQ(root.run(probe({"453"})).err, "");
    // A 452 that executes is told before the interpreter takes over, and a
    // start that fails, with the reason.
    root.kstub_exec_452(true);
    // Standard output stays empty because a successful execve replaces the probe before it can
    // print its result line.
    Invocation inv = probe({"452", "/srv/app.sh", "/bin/true", "true", "--"});
    inv.env = {"QV_KSTUB_SAY=1"};
    EXPECT_EQ(root.run(inv), (RunResult{"",
                                        "kernel: shim execve(script /srv/app.sh, interpreter "
                                        "/bin/true) -> starts the interpreter\n",
                                        0, ""}));
    // Here execve returns, so the announcement made before it is followed by a second line with
    // the reason. probe() builds a new Invocation, which is why the environment has to be set
    // again.
    inv = probe({"452", "/srv/app.sh", "/no/such/interp", "interp", "--"});
    inv.env = {"QV_KSTUB_SAY=1"};
    EXPECT_EQ(root.run(inv).err, "kernel: shim execve(script /srv/app.sh, interpreter "
                                 "/no/such/interp) -> starts the interpreter\n"
                                 "kernel: shim execve(script /srv/app.sh, interpreter "
                                 "/no/such/interp) -> No such file or directory\n");
}

TEST(KernelStandIn, Logs452WithEscapedStringsAndVectors)
{
    QV_REQUIRE_ROOT();
    // Quotes and backslashes get a backslash, and bytes outside 0x20 to 0x7e become \x and two
    // digits: tab is \x09, newline \x0a. The space and "~" are the two ends of that range and stay
    // as they are. In the second case nothing stands on either side of "--", which gives two empty
    // vectors and not NULL. The closing newline is a separate literal because a raw string would
    // take \n as two characters.
    const struct {
        std::vector<std::string> args;
        std::optional<long> configured;
        std::string out, log;
    } cases[] = {
        {{"452", "NULL", "/usr/bin/py", "py", "a\"b\\c", "tab\there\n", "\xff\x01~ ", "--", "K=v"},
         std::nullopt,
         "result=0 errno=0\n",
         R"(452 NULL "/usr/bin/py" ["py","a\"b\\c","tab\x09here\x0a","\xff\x01~ "] ["K=v"])"
         "\n"},
        {{"452", "/srv/app.py", "/bin/interp", "--"},
         -13,
         "result=-1 errno=13\n",
         R"(452 "/srv/app.py" "/bin/interp" [] [])"
         "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        PrivateRoot root;
        if (c.configured)
            root.kstub_result(452, *c.configured);
        EXPECT_EQ(root.run(probe(c.args)), ok(c.out));
        EXPECT_EQ(root.kstub_log(), c.log);
    }
}

// The shims hand their own environment to the interpreter, stand-in
// included, so the interpreter's calls land in the same log.
TEST(KernelStandIn, Exec452StartsTheInterpreterWithItsArgumentsAndEnvironment)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    root.kstub_exec_452(true);
    // The interpreter gets only the variables listed after "--". Without the preload among them,
    // the second probe would not find the library and would exit with 99 instead of calling 454.
    const std::string preload = "LD_PRELOAD=" + qvtest::kstub_path();
    const std::string log = std::string("QV_KSTUB_LOG=") + PrivateRoot::kKstubLog;
    // A sanitized probe behind the preload refuses to start without this.
    const std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    // With sh -c, the word after the script becomes $0, hence "zero", and $QV_X comes from the
    // vector passed to 452, which gives "hi zero 42". The exec then turns the shell into a second
    // probe, whose result line follows.
    const std::string script = std::string("echo hi $0 $QV_X; exec ") + QV_KSTUB_PROBE + " 454";
    EXPECT_EQ(root.run(probe({"452", "/srv/app.sh", "/bin/sh", "sh", "-c", script, "zero", "--",
                              "QV_X=42", preload, log, asan})),
              ok("hi zero 42\nresult=0 errno=0\n"));
    // 452 is logged before the execve, so its line comes first. The strings are inserted
    // unescaped, which matches only while they hold no quote, backslash or unprintable byte.
    EXPECT_EQ(root.kstub_log(), "452 \"/srv/app.sh\" \"/bin/sh\" [\"sh\",\"-c\",\"" + script +
                                    "\",\"zero\"] [\"QV_X=42\",\"" + preload + "\",\"" + log +
                                    "\",\"" + asan + "\"]\n454\n");

    // Execution of 452 is still switched on, so errno 2 comes from the real execve. The call is
    // logged although no interpreter started.
    root.kstub_clear_log();
    EXPECT_EQ(root.run(probe({"452", "/srv/app.sh", "/no/such/interp", "interp", "--"})),
              ok("result=-1 errno=2\n"));
    EXPECT_EQ(root.kstub_log(), "452 \"/srv/app.sh\" \"/no/such/interp\" [\"interp\"] []\n");
}

TEST(KernelStandIn, OtherSystemCallsPassThroughUntouched)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    // Errno 9 is EBADF, the kernel's own answer to closing -1. The empty log shows that forwarded
    // calls leave no line.
    EXPECT_EQ(root.run(probe({"passthrough"})),
              ok("getpid same\nmmap offset arrived\nclose(-1) result=-1 errno=9\n"));
    EXPECT_EQ(root.kstub_log(), "");
}

TEST(KernelStandIn, SleepIsLoggedAndFastWhenAsked)
{
    QV_REQUIRE_ROOT();
    using Clock = std::chrono::steady_clock;
    // result=0 is sleep()'s return value, the seconds left to sleep. The fast case asks for an
    // hour, so a lost setting would be plain to see.
    const struct {
        bool fast;
        std::string seconds;
        bool at_least_a_second;
    } cases[] = {{true, "3600", false}, {false, "1", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        PrivateRoot root;
        root.kstub_fast_sleep(c.fast);
        const auto start = Clock::now();
        EXPECT_EQ(root.run(probe({"sleep", c.seconds})), ok("result=0 errno=0\n"));
        // The comparison works in both directions: the real sleep must take at least a second, and
        // the fast case must finish its whole run in less. The root is built before the clock
        // starts.
        EXPECT_EQ(Clock::now() - start >= std::chrono::seconds(1), c.at_least_a_second);
        EXPECT_EQ(root.kstub_log(), "sleep " + c.seconds + "\n");
    }
}

// Without the stand-in, a program's 451-454 would be real, unrelated calls
// on this kernel; a test's own LD_PRELOAD must not be able to displace it.
TEST(KernelStandIn, HarnessAlwaysPreloadsIt)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    // The three environments set no preload, an empty one and one naming a library elsewhere. If
    // the test's value won, the last two would leave the library out.
    for (const std::vector<std::string> &env :
         {std::vector<std::string>{}, {"LD_PRELOAD="}, {"LD_PRELOAD=/nowhere.so"}}) {
        SCOPED_TRACE(env.empty() ? "no extra environment" : env[0]);
        Invocation inv;
        // grep searches its own memory map, so the process examined is the very one the harness
        // started. -F takes the path literally, dots included.
        inv.argv = {"/bin/grep", "-cF", qvtest::kstub_path(), "/proc/self/maps"};
        inv.env = env;
        RunResult r = root.run(inv);
        // grep exits with 1 when it finds no line, so a missing library fails here as well as in
        // the count.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out, "0\n");
    }
}

}  // namespace
