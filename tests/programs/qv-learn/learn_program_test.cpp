// qv-learn in a private root, as installed: the fragment of saved traces on
// standard output, in -o and as JSON, checked and applied by qv-policy, then
// compared with the configuration; its refusals and statuses; -o under
// every fault.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fault_loop.h"
#include "learn_test_support.h"
#include "private_root.h"

namespace {

using learntest::event;
using learntest::exec;
using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

std::string resolved(const char *path)
{
    char buffer[PATH_MAX];
    return realpath(path, buffer) != nullptr ? buffer : path;
}

class Learn : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        root_ = std::make_unique<PrivateRoot>();
        for (const char *units :
             {"/usr/lib/systemd/system", "/lib/systemd/system", "/etc/systemd/system"})
            ASSERT_TRUE(root_->hide(units));
        ASSERT_EQ(run("qv-init", {}).status, 0);
        for (const char *dir : {"/srv/app", "/srv/app/lib", "/srv/app/spool", "/srv/out"})
            ASSERT_TRUE(root_->mkdir(dir));
        for (const char *file : {"/srv/app/a.conf", "/srv/app/run.py", "/srv/app/odd\nname"})
            ASSERT_TRUE(root_->write_file(file, ""));
    }

    RunResult run(const std::string &program, const std::vector<std::string> &args)
    {
        Invocation inv;
        inv.argv = {qvtest::program_path(program)};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.timeout_s = 30;
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }
    RunResult learn(const std::vector<std::string> &args) { return run("qv-learn", args); }

    // A service's start: a shell that runs cat and a python script, which
    // reads its libraries, makes a spool file and a lock, and connects.
    std::string service_trace(bool ended = true) const
    {
        const std::string sh = resolved("/bin/sh"), py = resolved("/usr/bin/python3");
        std::string t = learntest::head("web 2027-01-05", 1) +
                        exec(sh, "/usr/bin/cat", {"cat", "/srv/app/a.conf"}) +
                        event("read", "/usr/bin/cat", "/srv/app/a.conf") +
                        event("read", sh, "/srv/app/odd\nname") +
                        exec(sh, py, {"python3", "/srv/app/run.py"}, 101) +
                        event("read", py, "/srv/app/run.py", 0, 101);
        for (const char *lib : {"a", "b", "c", "d", "e", "f", "g", "h"})
            t += event("read", py, std::string("/srv/app/lib/") + lib + ".py", 0, 101);
        return t + event("create", py, "/srv/app/spool/job", 0, 101) +
               event("write", py, "/tmp/app.lock", 0, 101) +
               event("connect", py, "127.0.0.1:5432", 0, 101) +
               event("read", py, "/proc/101/status", 0, 101) +
               event("read", py, "/srv/app/missing", 2, 101) + (ended ? learntest::end_line() : "");
    }

    std::unique_ptr<PrivateRoot> root_;
};

// Learn, review, apply, and check that nothing is left uncovered; then the
// entry that nothing used is named.
TEST_F(Learn, FromTracesToAnAppliedPolicy)
{
    ASSERT_TRUE(root_->write_file("/srv/web.trace", service_trace()));
    RunResult fragment = learn({"--from", "/srv/web.trace"});
    ASSERT_EQ(fragment.status, 0) << fragment.err;
    EXPECT_EQ(fragment.err, "");
    const std::string py = resolved("/usr/bin/python3");
    for (const std::string &line : std::vector<std::string>{
             "# run 1: web 2027-01-05 on web1: /srv/app/start, ended with status 0\n",
             "program /usr/bin/cat\n    # read\n    read-file /srv/app/a.conf\n",
             "    read-file /srv/app/odd\\x0aname\n", "interpreter " + py + "\n",
             "    # 8 files read below it, e.g. /srv/app/lib/a.py\n    read-dir /srv/app/lib\n",
             "    write-dir /srv/app/spool\n", "    write-file /tmp/app.lock\n",
             "    # connect to port 5432, once\n    address 127.0.0.1\n",
             "    # not found: /srv/app/missing\n"})
        EXPECT_NE(fragment.out.find(line), std::string::npos) << line << fragment.out;

    // -o writes the same; qv-policy takes it as it is.
    ASSERT_EQ(learn({"-o", "/srv/out/web.policy", "--from", "/srv/web.trace"}).status, 0);
    EXPECT_EQ(root_->read_file("/srv/out/web.policy"), fragment.out);
    RunResult check = run("qv-policy", {"check", "/srv/out/web.policy"});
    EXPECT_EQ(check.status, 0) << check.err;

    RunResult uncovered = learn({"--uncovered", "--from", "/srv/web.trace"});
    EXPECT_EQ(uncovered.status, 1) << uncovered.err;
    EXPECT_NE(uncovered.out.find("# no record in the configuration\nprogram /usr/bin/cat\n"),
              std::string::npos)
        << uncovered.out;

    RunResult apply = run("qv-policy", {"apply", "/srv/out/web.policy"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    uncovered = learn({"--uncovered", "--from", "/srv/web.trace"});
    EXPECT_EQ(uncovered.status, 0) << uncovered.out;
    EXPECT_NE(uncovered.out.find("# nothing is uncovered\n"), std::string::npos) << uncovered.out;

    ASSERT_EQ(run("qv-app-perm-orders-manager",
                  {"add", "-x", "/usr/bin/cat", "-f", "/srv/app/run.py", "-n", "10.0.0.9"})
                  .status,
              0);
    RunResult unused = learn({"--unused", "--from", "/srv/web.trace"});
    EXPECT_EQ(unused.status, 0);
    EXPECT_NE(unused.out.find("\nprogram /usr/bin/cat\n"
                              "    # unused: nothing used it\n"
                              "    read-file /srv/app/run.py\n"
                              "    # unused: nothing used it\n"
                              "    address 10.0.0.9\n"),
              std::string::npos)
        << unused.out;
}

TEST_F(Learn, JsonSaysTheSame)
{
    ASSERT_TRUE(root_->write_file("/srv/web.trace", service_trace()));
    RunResult r = learn({"--json", "--from", "/srv/web.trace", "/srv/web.trace"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["kind"], "learned");
    EXPECT_EQ(doc["runs"].size(), 2u);
    const nlohmann::json &cat = doc["records"][0];
    EXPECT_EQ(cat["program"], "/usr/bin/cat");
    EXPECT_EQ(cat["entries"][0]["read-file"], "/srv/app/a.conf");
    EXPECT_EQ(cat["entries"][0]["why"], "read, 2 times");
    EXPECT_EQ(cat["entries"][0]["runs"], nlohmann::json::parse("[1, 2]"));
    EXPECT_NE(r.out.find("\"read-file\": \"/srv/app/odd\\\\x0aname\""), std::string::npos);

    // --uncovered marks what the configuration lacks.
    RunResult uncovered = learn({"--json", "--uncovered", "--from", "/srv/web.trace"});
    EXPECT_EQ(uncovered.status, 1);
    doc = nlohmann::json::parse(uncovered.out);
    EXPECT_EQ(doc["kind"], "uncovered");
    EXPECT_EQ(doc["records"][0]["entries"][0]["new"], true);
}

struct RefusalCase {
    std::vector<std::string> args;
    int status;
    std::string err;
};

TEST_F(Learn, RefusalsAndTheirStatuses)
{
    ASSERT_TRUE(root_->write_file("/srv/web.trace", service_trace()));
    ASSERT_TRUE(root_->write_file("/srv/passwd", "root:x:0:0:root:/root:/bin/bash\n"));
    ASSERT_TRUE(root_->write_file("/srv/cut.trace", service_trace(false) + "{\"time\":"));
    ASSERT_TRUE(root_->write_file("/srv/users.trace", service_trace()));
    ASSERT_EQ(chown(root_->host_path("/srv/users.trace").c_str(), 1000, 1000), 0);
    // A user's link where root is to write: root's file would become theirs.
    ASSERT_EQ(symlink("/etc/shadow", root_->host_path("/srv/out/link").c_str()), 0);
    ASSERT_EQ(lchown(root_->host_path("/srv/out/link").c_str(), 1000, 1000), 0);
    const std::vector<RefusalCase> cases = {
        {{"--from"}, 255, "qv-learn: --from takes one trace or more\n"},
        {{"--unused", "--uncovered", "--from", "/srv/web.trace"},
         255,
         "qv-learn: --uncovered and --unused are one at a time\n"},
        {{"--json"},
         255,
         "qv-learn: one of -- COMMAND, --pid, --system and --from is needed, and only one\n"},
        {{"--from", "/srv/web.trace", "--", "/bin/true"},
         255,
         "qv-learn: one of -- COMMAND, --pid, --system and --from is needed, and only one\n"},
        {{"--for", "10x", "--pid", "1"},
         255,
         "qv-learn: --for takes a span such as 90s, 30m or 8h: 10x\n"},
        {{"--for", "10s", "--from", "/srv/web.trace"},
         255,
         "qv-learn: --for goes with --pid or --system\n"},
        {{"--until-quiet", "1h", "--pid", "1"},
         255,
         "qv-learn: --until-quiet goes with --system\n"},
        {{"--unit", "a/b", "--system"}, 255, "qv-learn: --unit takes unit names: a/b\n"},
        {{"--unit", "nginx", "--from", "/srv/web.trace"},
         255,
         "qv-learn: --unit goes with --system\n"},
        {{"--since", "2027-13-01", "--from", "/srv/web.trace"},
         255,
         "qv-learn: --since takes a date such as 2027-01-05 or 2027-01-05T08:00:00Z: 2027-13-01\n"},
        {{"--since", "2027-01-01", "--system"}, 255, "qv-learn: --since goes with --from\n"},
        {{"--trace", "/srv/t", "--from", "/srv/web.trace"},
         255,
         "qv-learn: --trace goes with what is observed, not with --from\n"},
        {{"--min-files", "0", "--from", "/srv/web.trace"},
         255,
         "qv-learn: --min-files takes a count from 1: 0\n"},
        {{"--pid", "12x"}, 255, "qv-learn: --pid takes process numbers: 12x\n"},
        {{"-o"}, 255, "qv-learn: a value is missing after -o\n"},
        {{"--bogus\x1b"}, 255, "qv-learn: unknown argument --bogus\\x1b\n"},
        {{"--"}, 255, "qv-learn: -- takes the command to run\n"},
        {{"--trace", "/srv/out/f", "--pid", "999999999"},
         255,
         "qv-learn: 999999999: no such process\n"},
        {{"--from", "/srv/web.trace", "/srv/passwd", "-o", "/srv/out/f"},
         125,
         "qv-learn: /srv/passwd:1: not a JSON object\n"},
        {{"--from", "/srv/gone"}, 125, "qv-learn: /srv/gone: No such file or directory\n"},
        {{"--from", "/srv/users.trace"},
         125,
         "qv-learn: /srv/users.trace: refused: owned by uid 1000\n"},
        {{"-o", "/srv/out/link", "--from", "/srv/web.trace"},
         125,
         "qv-learn: /srv/out/link: refused: a symbolic link on the way is owned by uid 1000\n"},
        {{"-o", "/dev/full", "--from", "/srv/web.trace"},
         125,
         "qv-learn: /dev/full: No space left on device\n"},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.err);
        RunResult r = learn(c.args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(root_->exists("/srv/out/f"));
    // A trace cut short by a stopped learner is a run that did not end.
    RunResult cut = learn({"--from", "/srv/cut.trace"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.out.find("its trace ends before the run did"), std::string::npos);
    RunResult help = learn({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--from <trace>..."), std::string::npos);
}

// A command observed to its end, as installed: its status passes through,
// and -o and --trace are written whatever it ended with; the trace read
// back gives the fragment the run wrote, which qv-policy checks.
TEST_F(Learn, ACommandIsObservedToItsEnd)
{
    const struct {
        std::vector<std::string> command;
        int status;
        const char *err;  // what the learner says, less its notes on how it observes
    } cases[] = {
        {{"/bin/sh", "-c", "cat /srv/app/a.conf >/srv/out/copy; exit 3"}, 3, ""},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
        {{"/srv/app/none"}, 127, "qv-learn: /srv/app/none: No such file or directory\n"},
        {{"/srv/app"}, 126, "qv-learn: /srv/app: Permission denied\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command[0] + " " + std::to_string(c.status));
        std::vector<std::string> args = {"-o", "/srv/out/f.policy", "--trace", "/srv/out/f.trace",
                                         "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        RunResult r = learn(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string said;
        for (size_t at = 0, next; at < r.err.size(); at = next) {
            next = r.err.find('\n', at) + 1;
            if (r.err.compare(at, 23, "qv-learn: fanotify can") != 0)
                said += r.err.substr(at, next - at);
        }
        EXPECT_EQ(said, c.err);
        EXPECT_EQ(r.out, "");
        const std::string written = root_->read_file("/srv/out/f.policy");
        EXPECT_EQ(run("qv-policy", {"check", "/srv/out/f.policy"}).status, 0) << written;
        const RunResult again = learn({"--from", "/srv/out/f.trace"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, written);
        // The processes' arguments are root's to read alone.
        struct stat st {};
        ASSERT_EQ(stat(root_->host_path("/srv/out/f.trace").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (c.status == 3) {
            // What cat read is cat's; the file the shell's redirection made
            // is the shell's.
            const size_t cat = written.find("program " + resolved("/usr/bin/cat") + "\n");
            const size_t shell = written.find("program " + resolved("/bin/sh") + "\n");
            ASSERT_NE(cat, std::string::npos) << written;
            ASSERT_NE(shell, std::string::npos) << written;
            EXPECT_NE(written.find("    read-file /srv/app/a.conf\n", cat), std::string::npos);
            EXPECT_EQ(written.find("    read-file /srv/app/a.conf\n", shell), std::string::npos);
            EXPECT_NE(
                written.find("    # created 1 file, e.g. /srv/out/copy\n    write-dir /srv/out\n",
                             shell),
                std::string::npos)
                << written;
        }
    }
}

// The whole server, as --system sees it: a root whose processes have PID
// and network namespaces of their own, so that the machine's other work
// (pid 0 to the learner) is neither observed nor counted. SCRIPT runs as
// the namespace's first process; $L is the learner.
class LearnSystem : public Learn {
protected:
    void SetUp() override
    {
        Learn::SetUp();
        if (HasFatalFailure())
            return;
        // A service: a script that reads its configuration, writes its
        // spool, runs cat and a process that ends right after its read.
        ASSERT_TRUE(root_->write_file("/srv/app/service",
                                      "#!/bin/sh\n"
                                      "i=0\n"
                                      "while [ $i -lt 4 ]; do\n"
                                      "  cat /srv/app/a.conf >/dev/null\n"
                                      "  echo $i >/srv/app/spool/job\n"
                                      "  head -c1 /srv/app/run.py >/dev/null\n"
                                      "  (read x </srv/app/once)\n"
                                      "  /srv/app/plain\n"
                                      "  python3 /srv/app/connect.py\n"
                                      "  i=$((i + 1)); sleep 0.2\n"
                                      "done\n",
                                      0755));
        // A connection to a listener on loopback, held longer than the
        // time between two looks at the socket tables.
        ASSERT_TRUE(root_->write_file("/srv/app/connect.py",
                                      "import socket, time\n"
                                      "s = socket.create_connection(('127.0.0.1', 5432))\n"
                                      "time.sleep(0.3)\n"));
        ASSERT_TRUE(root_->write_file("/srv/app/listen.py",
                                      "import socket\n"
                                      "s = socket.socket()\n"
                                      "s.bind(('127.0.0.1', 5432))\n"
                                      "s.listen(16)\n"
                                      "open('/srv/out/listening', 'w').close()\n"
                                      "while True:\n"
                                      "    s.accept()\n"));
        ASSERT_TRUE(root_->write_file("/srv/app/once", "x\n"));
        // No "#!": its execution fails, and the shell reads it itself.
        ASSERT_TRUE(root_->write_file("/srv/app/plain", ": plain\n", 0755));
    }

    RunResult in_namespaces(const std::string &script, int timeout_s = 40)
    {
        Invocation inv;
        // The root is no mount of its own: its propagation stays as it is.
        inv.argv = {"/usr/bin/unshare", "--pid",     "--net",   "--fork", "--mount-proc",
                    "--propagation",    "unchanged", "/bin/sh", "-c",     script};
        inv.env = {"L=" + qvtest::program_path("qv-learn")};
        inv.timeout_s = timeout_s;
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    // Starts the learner with ARGS in the background, its standard error in
    // /srv/out/err, and waits for it to say that it observes: by the
    // shell's own read, as a program started for it before the learner's
    // marks would end before it could be named.
    static std::string learner(const std::string &args)
    {
        return "$L " + args +
               " 2>/srv/out/err & learner=$!\n"
               "while :; do\n"
               "  line=; read line </srv/out/err; case $line in observing*) break;; esac\n"
               "  kill -0 $learner 2>/dev/null || break; sleep 0.05\n"
               "done\n";
    }

    // The programs that have a record in FRAGMENT.
    static std::vector<std::string> programs(const std::string &fragment)
    {
        std::vector<std::string> out;
        for (size_t at = 0; (at = fragment.find('\n', at)) != std::string::npos;) {
            at++;
            for (const char *word : {"program ", "interpreter "})
                if (fragment.compare(at, strlen(word), word) == 0)
                    out.push_back(fragment.substr(at + strlen(word),
                                                  fragment.find('\n', at) - at - strlen(word)));
        }
        return out;
    }
};

// A service observed for a span: each access charged to the program that
// made it, the fragment checked by qv-policy, nothing of the machine
// outside the namespaces in it, and the run said on standard error.
TEST_F(LearnSystem, AServiceIsLearnedAsItRuns)
{
    RunResult r = in_namespaces("ip link set lo up\n"
                                "python3 /srv/app/listen.py & listener=$!\n"
                                "while [ ! -e /srv/out/listening ]; do sleep 0.05; done\n" +
                                learner("--system --for 4s -o /srv/out/s.policy --trace "
                                        "/srv/out/s.trace") +
                                "/srv/app/service\n"
                                "kill $listener\n"
                                "wait $learner; echo $? >/srv/out/status\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string err = root_->read_file("/srv/out/err");
    const std::string written = root_->read_file("/srv/out/s.policy");
    // Each subshell that reads and ends at once is the shell's, or counted;
    // on a busy machine a look at the sockets can come late, and is counted.
    const bool counted = err.find("ended before they could be named") != std::string::npos ||
                         err.find("ended before it could be named") != std::string::npos ||
                         err.find("came late") != std::string::npos;
    EXPECT_EQ(root_->read_file("/srv/out/status"), counted ? "2\n" : "0\n") << err;
    EXPECT_TRUE(counted || written.find("read-file /srv/app/once\n",
                                        written.find("interpreter ")) != std::string::npos)
        << written;
    EXPECT_EQ(written.find("coverage incomplete:") != std::string::npos, counted) << written;
    EXPECT_EQ(err.find("observing every process of this server"), 0u) << err;
    const std::string sh = resolved("/bin/sh"), cat = resolved("/usr/bin/cat"),
                      head = resolved("/usr/bin/head");
    EXPECT_NE(err.find(cat + ": "), std::string::npos) << err;
    EXPECT_EQ(run("qv-policy", {"check", "/srv/out/s.policy"}).status, 0) << written;

    // What cat and head read is theirs; the spool file the service's
    // redirection wrote is the shell's, which ran the script.
    for (const std::string &program : {cat, head}) {
        const size_t at = written.find("program " + program + "\n");
        ASSERT_NE(at, std::string::npos) << written;
        const size_t end = written.find("\n\n", at);
        const std::string record = written.substr(at, end - at);
        EXPECT_NE(record.find(program == cat ? "    read-file /srv/app/a.conf\n"
                                             : "    read-file /srv/app/run.py\n"),
                  std::string::npos)
            << record;
        EXPECT_EQ(record.find("/srv/app/spool"), std::string::npos) << record;
    }
    // The held connection is python's, from the socket tables.
    const std::string python = resolved("/usr/bin/python3");
    // (An interpreter record when its arguments were read in time, else a
    // program record: the test needs only its address.)
    size_t py = written.find("interpreter " + python + "\n");
    if (py == std::string::npos)
        py = written.find("program " + python + "\n");
    ASSERT_NE(py, std::string::npos) << written;
    const std::string record = written.substr(py, written.find("\n\n", py) - py);
    EXPECT_NE(record.find("    # connect to port 5432, "), std::string::npos) << record;
    EXPECT_NE(record.find("\n    address 127.0.0.1\n"), std::string::npos) << record;
    const size_t shell = written.find("interpreter " + sh + "\n");
    ASSERT_NE(shell, std::string::npos) << written;
    EXPECT_NE(written.find("/srv/app/spool/job\n", shell), std::string::npos) << written;
    EXPECT_NE(written.find("/srv/app/service", shell), std::string::npos) << written;
    // Only the namespace's programs: the machine's other work is pid 0.
    for (const std::string &program : programs(written))
        EXPECT_TRUE(program == sh || program == cat || program == head || program == python ||
                    program == resolved("/usr/bin/sleep") || program == resolved("/usr/bin/grep"))
            << program << "\n"
            << written;

    // The trace says the run's id, and gives the same fragment again.
    const std::string trace = root_->read_file("/srv/out/s.trace");
    EXPECT_NE(trace.find("\"command\":[\"--system\"],\"id\":\""), std::string::npos) << trace;
    RunResult again = learn({"--from", "/srv/out/s.trace"});
    EXPECT_EQ(again.out, written);

    // Two runs merged: each entry says in how many and on how many days;
    // --since leaves the older out.
    ASSERT_TRUE(root_->write_file(
        "/srv/old.trace", learntest::head("last month", 1796083200LL * 1000000000) +
                              event("read", cat, "/srv/app/a.conf") +
                              event("read", cat, "/srv/app/old.conf") + learntest::end_line()));
    RunResult both = learn({"--from", "/srv/old.trace", "/srv/out/s.trace"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find(", on 2 days)\n    read-file /srv/app/a.conf\n"), std::string::npos)
        << both.out;
    EXPECT_NE(both.out.find("(in run 1 of 2, on 1 day)\n    read-file /srv/app/old.conf\n"),
              std::string::npos)
        << both.out;
    RunResult since =
        learn({"--since", "2027-01-01", "--from", "/srv/old.trace", "/srv/out/s.trace"});
    EXPECT_EQ(since.err, "qv-learn: 1 run before --since left out\n");
    EXPECT_EQ(since.out, written);
}

// What could not be seen is never silent: a queue that overflowed while
// the learner was stopped is counted, said, and in the status; a learner
// without the right to fanotify refuses with its own status and points to
// the way that needs none; --until-quiet ends a run that finds nothing new.
TEST_F(LearnSystem, OverflowsRefusalsAndQuiet)
{
    ASSERT_TRUE(root_->mkdir("/srv/flood"));
    RunResult r = in_namespaces(
        "cd /srv/flood && python3 -c 'for i in range(20000): open(str(i), \"w\")'\n" +
        learner("--system -o /srv/out/f.policy") +
        "kill -STOP $learner\n"
        "python3 -c 'for i in range(20000): open(str(i)).close()'\n"
        "kill -CONT $learner; kill -TERM $learner; wait $learner; echo $? >/srv/out/status\n"
        "mv /srv/out/err /srv/out/flood.err\n"
        "setpriv --bounding-set -sys_admin $L --system 2>/srv/out/refused.err\n"
        "echo $? >>/srv/out/status\n"
        "setpriv --reuid 65534 --regid 65534 --clear-groups $L --system 2>>/srv/out/refused.err\n"
        "echo $? >>/srv/out/status\n"
        "unshare --pid --fork $L --system 2>/srv/out/proc.err; echo $? >>/srv/out/status\n"
        "start=$(date +%s)\n" +
        learner("--system --until-quiet 2s -o /srv/out/q.policy") +
        "cat /srv/app/a.conf >/dev/null; wait $learner; echo $? $(($(date +%s) - start)) "
        ">>/srv/out/status\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string status = root_->read_file("/srv/out/status");
    const std::string flood = root_->read_file("/srv/out/flood.err");
    // A PID namespace whose /proc is another's: its numbers would name others.
    ASSERT_EQ(status.substr(0, 10), "2\n4\n4\n125\n") << status << flood;
    EXPECT_EQ(root_->read_file("/srv/out/proc.err"),
              "qv-learn: cannot observe: /proc is not of the learner's PID namespace\n");
    EXPECT_NE(flood.find("qv-learn: coverage incomplete: 1 queue overflow"), std::string::npos)
        << flood;
    EXPECT_NE(root_->read_file("/srv/out/f.policy").find("# run 1: coverage incomplete: "),
              std::string::npos);
    const std::string refused =
        "qv-learn: fanotify is not allowed here: Operation not permitted\n"
        "qv-learn: --system needs root and fanotify; qv-learn -- COMMAND learns one "
        "command without them\n";
    EXPECT_EQ(root_->read_file("/srv/out/refused.err"), refused + refused);
    // Quiet for 2 s once what cat did was charged: well before the
    // harness's limit.
    // (2 only where a look at the sockets came late on a busy machine.)
    const bool late = root_->read_file("/srv/out/err").find("came late") != std::string::npos;
    EXPECT_EQ(status.substr(10, 2), late ? "2 " : "0 ") << status;
    EXPECT_LT(std::stoi(status.substr(12)), 10) << status;
    EXPECT_NE(root_->read_file("/srv/out/err").find(resolved("/usr/bin/cat") + ": 6 new entries"),
              std::string::npos)
        << root_->read_file("/srv/out/err");
}

// --unit: only the processes of the unit's control group, found by cgroup
// v2 membership, are observed; the window lines are the unit's.
TEST_F(LearnSystem, AUnitIsItsControlGroup)
{
    const std::string unit = "qvtest-learn-" + std::to_string(getpid());
    const std::string group = "/srv/cg/" + unit + ".service";
    RunResult r =
        in_namespaces("mkdir -p /srv/cg && mount -t cgroup2 none /srv/cg && mkdir " + group +
                      " || { echo no >/srv/out/cgroup; exit 0; }\n" +
                      learner("--system --for 3s --unit " + unit + " -o /srv/out/u.policy") +
                      "sh -c 'sleep 0.3; echo $$ >" + group +
                      "/cgroup.procs && exec /srv/app/service' &\n"
                      "cat /srv/app/run.py >/dev/null\n"
                      "wait $learner; echo $? >/srv/out/status; wait; rmdir " +
                      group + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    if (root_->exists("/srv/out/cgroup"))
        GTEST_SKIP() << "this machine lets no test make a cgroup v2 group";
    const std::string err = root_->read_file("/srv/out/err");
    const std::string written = root_->read_file("/srv/out/u.policy");
    EXPECT_EQ(err.find("observing the processes of unit " + unit + ","), 0u) << err;
    EXPECT_NE(err.find("\n" + unit + ": "), std::string::npos) << err;
    EXPECT_NE(written.find("read-file /srv/app/a.conf\n"), std::string::npos) << written;
    // The shell that moved itself into the group and then executed the
    // service is the unit's from that execution on.
    EXPECT_NE(written.find("# its script: /srv/app/service\n"), std::string::npos) << written;
    // The cat outside the unit read run.py; the one inside it did not.
    const size_t cat = written.find("program " + resolved("/usr/bin/cat") + "\n");
    ASSERT_NE(cat, std::string::npos) << written;
    EXPECT_EQ(written.substr(cat, written.find("\n\n", cat) - cat).find("/srv/app/run.py"),
              std::string::npos)
        << written;
    for (const std::string &program : programs(written))
        EXPECT_NE(program, resolved("/usr/bin/grep")) << written;
}

// A program that reads a file and executes another that reads it again,
// while the learner is behind: the kernel may merge the second read into
// the first, still queued, so the learner cannot know whether the new
// program read it. The first read is the old program's; the rest is
// counted, never guessed.
TEST_F(LearnSystem, AnExecutionWhileTheLearnerIsBehindIsCounted)
{
    RunResult r =
        in_namespaces(learner("--system -o /srv/out/x.policy") +
                      "kill -STOP $learner\n"
                      "python3 -c \"open('/srv/app/once').read(); import os; "
                      "os.execv('/usr/bin/cat', ['cat', '/srv/app/once'])\" >/dev/null\n"
                      "kill -CONT $learner; sleep 0.3; kill -TERM $learner; wait $learner; echo $? "
                      ">/srv/out/status\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string err = root_->read_file("/srv/out/err");
    const std::string written = root_->read_file("/srv/out/x.policy");
    EXPECT_EQ(root_->read_file("/srv/out/status"), "2\n") << err;
    EXPECT_NE(err.find(" accesses before an execution that the new program may have repeated "
                       "unseen (the queue was behind)\n"),
              std::string::npos)
        << err;
    const size_t python = written.find("program " + resolved("/usr/bin/python3") + "\n");
    ASSERT_NE(python, std::string::npos) << written;
    EXPECT_NE(written.find("    read-file /srv/app/once\n", python), std::string::npos) << written;
}

// -o is replaced whole or not at all: whatever stops the learner, the file
// is the old one or the whole new one, and nothing is left beside it.
TEST_F(Learn, OutputFaultsLeaveTheOldFileOrTheWholeNew)
{
    // Longer than a stream's buffer, from few events: each allocation of
    // the run is failed in turn.
    std::string trace = learntest::head();
    for (int i = 0; i < 100; i++)
        trace += event("read", "/usr/bin/cat", "/etc/" + std::string(200, 'a') + std::to_string(i));
    ASSERT_TRUE(root_->write_file("/srv/big.trace", trace + learntest::end_line()));
    const std::string whole = learn({"--from", "/srv/big.trace"}).out;
    ASSERT_GT(whole.size(), size_t{16} << 10);
    Invocation inv;
    inv.argv = {qvtest::program_path("qv-learn"), "-o", "/srv/out/f.policy", "--from",
                "/srv/big.trace"};
    inv.timeout_s = 30;
    qvtest::expect_output_whole_under_faults(*root_, inv, "/srv/out/f.policy", whole, 125);
}

// --trace is streamed as the run goes and put in place at its end: whatever
// write fails or kills the learner, the file is the old one or a whole
// trace, and nothing is left beside it. The trace outgrows a stream's
// buffer, so that it is written in several pieces.
TEST_F(Learn, TraceFaultsLeaveTheOldFileOrAWholeTrace)
{
    std::string files;
    for (int i = 0; i < 40; i++) {
        const std::string file = "/srv/app/lib/" + std::string(200, 'a') + std::to_string(i);
        ASSERT_TRUE(root_->write_file(file, "x\n"));
        files += " " + file;
    }
    // The faults are the learner's: the command runs without them.
    Invocation inv;
    inv.argv = {qvtest::program_path("qv-learn"),
                "-o",
                "/srv/app/f.policy",
                "--trace",
                "/srv/out/f.trace",
                "--",
                "/usr/bin/env",
                "-u",
                "LD_PRELOAD",
                "/bin/sh",
                "-c",
                "cat" + files};
    inv.timeout_s = 30;
    for (qvtest::Fault fault : {qvtest::Fault::NoSpace, qvtest::Fault::Kill}) {
        SCOPED_TRACE(qvtest::fault_name(fault));
        auto restore = [&] {
            ASSERT_EQ(system(("rm -rf " + root_->host_path("/srv/out") + "/.[!.]*").c_str()), 0);
            ASSERT_TRUE(root_->write_file("/srv/out/f.trace", "old\n"));
        };
        auto check = [&](const RunResult &r) {
            const std::string now = root_->read_file("/srv/out/f.trace");
            if (now != "old\n") {
                const RunResult back = learn({"--from", "/srv/out/f.trace"});
                EXPECT_EQ(back.status, 0) << back.err;
                EXPECT_EQ(back.out.find("ends before the run did"), std::string::npos)
                    << now.size() << " bytes";
                EXPECT_NE(back.out.find(files.substr(1, files.find(' ', 1) - 1)),
                          std::string::npos);
            }
            // A learner killed leaves its new file beside the old one.
            if (fault == qvtest::Fault::Kill)
                return;
            if (r.status != 0) {
                // The write that failed is named by its error, also one
                // into the trace as it went; a trace of a run that could
                // not be observed to its end says so.
                EXPECT_EQ(r.status, 125) << r.err;
                if (r.err.find("cannot observe") != std::string::npos && now != "old\n") {
                    EXPECT_NE(now.find("could not observe the run to its end"), std::string::npos)
                        << r.err;
                }
                EXPECT_NE(r.err.find(strerror(ENOSPC)), std::string::npos) << r.err;
            }
            EXPECT_EQ(root_->entries("/srv/out"), std::vector<std::string>{"f.trace"});
        };
        RunResult clean;
        EXPECT_GT(qvtest::run_with_each_fault(*root_, inv, fault, restore, check, &clean), 0);
        EXPECT_EQ(clean.status, 0) << clean.err;
    }
    // A disk that fills as the trace goes (the learner's /tmp): the trace
    // is not put in place, and the full disk is what is said.
    ASSERT_TRUE(root_->write_file("/srv/out/f.trace", "old\n"));
    const std::string tmp = root_->host_path("/tmp");
    ASSERT_EQ(mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=8k,mode=1777"), 0);
    inv.env.push_back("TMPDIR=/tmp");
    const RunResult full = root_->run(inv);
    EXPECT_EQ(umount2(tmp.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(full.status, 125);
    EXPECT_NE(full.err.find("/srv/out/f.trace: " + std::string(strerror(ENOSPC))),
              std::string::npos)
        << full.err;
    EXPECT_EQ(root_->read_file("/srv/out/f.trace"), "old\n");
}

}  // namespace
