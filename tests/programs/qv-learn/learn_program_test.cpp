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
         "qv-learn: one of -- COMMAND, --pid and --from is needed, and only one\n"},
        {{"--from", "/srv/web.trace", "--", "/bin/true"},
         255,
         "qv-learn: one of -- COMMAND, --pid and --from is needed, and only one\n"},
        {{"--for", "10x", "--pid", "1"},
         255,
         "qv-learn: --for takes a span such as 90s, 30m or 8h: 10x\n"},
        {{"--for", "10s", "--from", "/srv/web.trace"}, 255, "qv-learn: --for goes with --pid\n"},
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
                // into the trace as it went.
                EXPECT_EQ(r.status, 125) << r.err;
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
    const RunResult full = root_->run(inv);
    EXPECT_EQ(umount2(tmp.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(full.status, 125);
    EXPECT_NE(full.err.find("/srv/out/f.trace: " + std::string(strerror(ENOSPC))),
              std::string::npos)
        << full.err;
    EXPECT_EQ(root_->read_file("/srv/out/f.trace"), "old\n");
}

}  // namespace
