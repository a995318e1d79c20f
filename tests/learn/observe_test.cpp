// The observer on real programs (sh, cat, python3 and the tests' own
// learn_helper), run directly as root: it marks the host's file systems
// and traces its own children, which is all it needs; what the tracees
// touch is inside the test's temporary directory. The command's runs are
// in this process; killing the learner and attaching from outside use
// learn_observe_driver.
#include "observe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string real(const std::string &path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

const std::string kHelper = real(LEARN_HELPER);

struct Observed {
    int result = -1;
    LearnRun run;
    std::vector<LearnEvent> events;
    std::string messages;

    size_t count(LearnAccess access, const std::string &program, const std::string &path,
                 const std::string &to = "") const
    {
        size_t n = 0;
        for (const LearnEvent &e : events)
            n += e.access == access && e.program == program && e.path == path && e.to == to &&
                 e.result == 0;
        return n;
    }
    // For a failure's message: the events, one a line.
    std::string listing() const
    {
        std::string out;
        for (const LearnEvent &e : events)
            out += std::to_string(int(e.access)) + " " + e.program + " " + e.path + " " + e.to +
                   " " + e.address + " " + std::to_string(e.result) + "\n";
        for (const std::string &why : run.incomplete)
            out += "incomplete: " + why + "\n";
        return out;
    }
    size_t charged_anywhere(LearnAccess access, const std::string &path) const
    {
        size_t n = 0;
        for (const LearnEvent &e : events)
            n += e.access == access && e.path == path;
        return n;
    }
    size_t addresses(LearnAccess access, const std::string &address, uint16_t port) const
    {
        size_t n = 0;
        for (const LearnEvent &e : events)
            n += e.access == access && e.address == address && (port == 0 || e.port == port) &&
                 e.result == 0 && e.program == kHelper;
        return n;
    }
};

void keep(void *context, const LearnEvent &e)
{
    static_cast<std::vector<LearnEvent> *>(context)->push_back(e);
}

Observed observe(std::vector<std::string> args, bool by_calls = false)
{
    Observed o;
    char *text = nullptr;
    size_t size = 0;
    LearnObserveOptions options;
    options.messages = open_memstream(&text, &size);
    options.stop_file_calls = by_calls;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    o.result = learn_run_command(options, argv.data(), LearnSink{&o.events, keep}, &o.run);
    std::fclose(options.messages);
    o.messages.assign(text, size);
    std::free(text);
    return o;
}

class ObserveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: fanotify marks and a seccomp filter without "
                            "no_new_privs";
        char name[] = "/tmp/learn-observe-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = real(name);
        write("a", "alpha\n");
        write("b", "beta\n");
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    void write(const std::string &name, const std::string &content, mode_t mode = 0644)
    {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
        chmod(path.c_str(), mode);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }

    std::string dir;
};

// One row a file access, seen the same way by fanotify and by the stopped
// file calls.
TEST_F(ObserveTest, FileAccessesAreChargedToTheProgramThatMadeThem)
{
    struct Expect {
        LearnAccess access;
        std::string path, to = "";
    };
    struct Row {
        std::vector<std::string> args;
        std::vector<Expect> expected;
        std::vector<Expect> absent;  // charged to nobody
    };
    write("n\nl\x1b", "odd name\n");
    const std::vector<Row> rows = {
        {{"read", at("a"), at("n\nl\x1b")},
         {{LearnAccess::read, at("a")}, {LearnAccess::read, at("n\nl\x1b")}},
         {{LearnAccess::write, at("a")}}},
        {{"write", at("new")},
         {{LearnAccess::create, at("new")}, {LearnAccess::write, at("new")}},
         {{LearnAccess::read, at("new")}}},
        // Opened for writing and never written: still a write, of a file
        // that existed, so no creation.
        {{"append", at("b")}, {{LearnAccess::write, at("b")}}, {{LearnAccess::create, at("b")}}},
        {{"list", dir}, {{LearnAccess::list, dir}}, {{LearnAccess::read, dir}}},
        {{"make", dir},
         {{LearnAccess::create, at("made")},
          {LearnAccess::create, at("sub")},
          {LearnAccess::rename, at("made"), at("moved")},
          {LearnAccess::remove, at("moved")},
          {LearnAccess::remove, at("sub")}},
         {}},
    };
    for (bool by_calls : {false, true}) {
        for (const Row &row : rows) {
            std::vector<std::string> args = row.args;
            args.insert(args.begin(), kHelper);
            Observed o = observe(args, by_calls);
            SCOPED_TRACE((by_calls ? "by calls: " : "fanotify: ") + row.args[0]);
            ASSERT_EQ(o.result, learn_observed) << o.messages;
            EXPECT_EQ(o.run.exit_status, 0);
            for (const Expect &e : row.expected)
                EXPECT_EQ(o.count(e.access, kHelper, e.path, e.to), 1u) << e.path << "\n"
                                                                        << o.listing();
            for (const Expect &e : row.absent)
                EXPECT_EQ(o.charged_anywhere(e.access, e.path), 0u) << e.path;
            unlink(at("new").c_str());
        }
    }
}

TEST_F(ObserveTest, EachProgramOfAShellGetsWhatItDidItself)
{
    const std::string sh = real("/bin/sh"), cat = real("/bin/cat");
    const std::string script =
        "cat " + at("a") + " > " + at("out") + "; " + kHelper + " read " + at("b");
    Observed o = observe({"/bin/sh", "-c", script});
    ASSERT_EQ(o.result, learn_observed) << o.messages;
    EXPECT_EQ(o.count(LearnAccess::exec, "", sh), 1u);
    EXPECT_EQ(o.count(LearnAccess::exec, sh, cat), 1u);
    EXPECT_EQ(o.count(LearnAccess::exec, sh, kHelper), 1u);
    // The shell opened the output for the command it then executed.
    EXPECT_EQ(o.count(LearnAccess::write, sh, at("out")), 1u);
    EXPECT_EQ(o.count(LearnAccess::read, cat, at("a")), 1u);
    EXPECT_EQ(o.count(LearnAccess::read, kHelper, at("b")), 1u);
    EXPECT_EQ(o.charged_anywhere(LearnAccess::read, at("a")), 1u);
    EXPECT_EQ(o.charged_anywhere(LearnAccess::read, at("b")), 1u);
    // An executable is its record's program line, its ELF interpreter a read of it.
    EXPECT_EQ(o.charged_anywhere(LearnAccess::read, kHelper), 0u);
    EXPECT_EQ(o.charged_anywhere(LearnAccess::read, cat), 0u);
    EXPECT_EQ(o.count(LearnAccess::read, kHelper, real("/lib64/ld-linux-x86-64.so.2")), 1u);
    for (const LearnEvent &e : o.events)
        if (e.access == LearnAccess::exec && e.program == sh && e.path == kHelper) {
            EXPECT_EQ(e.args, (std::vector<std::string>{kHelper, "read", at("b")}));
        }
}

// Opens of a file that every running program has read are ignored by the
// kernel from then on; a program that starts later still gets its own.
TEST_F(ObserveTest, AFileKnownToTheRunningProgramsIsStillToldToANewOne)
{
    const std::string sh = real("/bin/sh"), cat = real("/bin/cat");
    const std::string script = "read x < " + at("a") + "; read x < " + at("a") + "; " + kHelper +
                               " read " + at("a") + " " + at("a") + "; cat " + at("a");
    Observed o = observe({"/bin/sh", "-c", script});
    ASSERT_EQ(o.result, learn_observed) << o.messages;
    EXPECT_EQ(o.count(LearnAccess::read, sh, at("a")), 1u);
    EXPECT_EQ(o.count(LearnAccess::read, kHelper, at("a")), 1u);
    EXPECT_EQ(o.count(LearnAccess::read, cat, at("a")), 1u) << o.listing();
}

// An ignore mark is the inode's, a charge the path's: the same file reached
// by another name (a link made before, a rename of it or of its directory
// since) is a read of that name, even by a program started again whose
// earlier process read the first name.
TEST_F(ObserveTest, AnIgnoredFileReachedByAnotherNameIsTold)
{
    ASSERT_EQ(link(at("a").c_str(), at("linked").c_str()), 0);
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    write("d/f", "in d\n");
    struct Row {
        std::string name, first, between, then;
    };
    const std::vector<Row> rows = {
        {"a link made before", at("a"), "", at("linked")},
        {"the file renamed", at("b"), kHelper + " rename " + at("b") + " " + at("b2"), at("b2")},
        {"its directory renamed", at("d/f"), kHelper + " rename " + at("d") + " " + at("e"),
         at("e/f")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string script = "read x < " + row.first + "; " + kHelper + " read " + row.first +
                                   "; " + (row.between.empty() ? ":" : row.between) + "; " +
                                   kHelper + " read " + row.then;
        Observed o = observe({"/bin/sh", "-c", script});
        ASSERT_EQ(o.result, learn_observed) << o.messages;
        EXPECT_EQ(o.run.exit_status, 0);
        EXPECT_EQ(o.count(LearnAccess::read, kHelper, row.first), 1u);
        EXPECT_EQ(o.count(LearnAccess::read, kHelper, row.then), 1u) << o.listing();
    }
}

TEST_F(ObserveTest, InterpretersReadTheirScripts)
{
    write("script", "#!/bin/sh\ncat " + at("a") + "\n", 0755);
    const std::string sh = real("/bin/sh"), python = real("/usr/bin/python3");
    for (bool by_calls : {false, true}) {
        Observed o = observe({at("script")}, by_calls);
        ASSERT_EQ(o.result, learn_observed) << o.messages;
        EXPECT_EQ(o.count(LearnAccess::exec, "", sh), 1u);
        EXPECT_EQ(o.count(LearnAccess::read, sh, at("script")), 1u) << by_calls;
        EXPECT_EQ(o.count(LearnAccess::read, real("/bin/cat"), at("a")), 1u);
    }
    Observed p = observe({"/usr/bin/python3", "-c", "open('" + at("b") + "').read()"});
    ASSERT_EQ(p.result, learn_observed) << p.messages;
    EXPECT_EQ(p.count(LearnAccess::exec, "", python), 1u);
    EXPECT_EQ(p.count(LearnAccess::read, python, at("b")), 1u);
}

TEST_F(ObserveTest, ThreadsExecFromAThreadAndVfork)
{
    write("t.0", "0"), write("t.1", "1"), write("t.2", "2");
    const std::string cat = real("/bin/cat");
    Observed threads = observe({kHelper, "threads", "3", at("t")});
    for (const char *n : {"t.0", "t.1", "t.2"})
        EXPECT_EQ(threads.count(LearnAccess::read, kHelper, at(n)), 1u) << n;
    for (const char *how : {"thread-exec", "vfork"}) {
        Observed o = observe({kHelper, how, "/bin/cat", at("a")});
        SCOPED_TRACE(how);
        ASSERT_EQ(o.result, learn_observed) << o.messages;
        EXPECT_EQ(o.run.exit_status, 0);
        EXPECT_EQ(o.count(LearnAccess::exec, kHelper, cat), 1u);
        EXPECT_EQ(o.count(LearnAccess::read, cat, at("a")), 1u);
        EXPECT_EQ(o.charged_anywhere(LearnAccess::read, at("a")), 1u);
        EXPECT_EQ(o.run.unattributed, 0u);
    }
}

TEST_F(ObserveTest, TheCommandsExitStatusAsEnvSaysIt)
{
    struct Row {
        std::vector<std::string> args;
        int status;
        const char *message;  // in the learner's messages
    };
    const std::vector<Row> rows = {
        {{"/bin/sh", "-c", "exit 3"}, 3, nullptr},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, nullptr},
        {{at("missing")}, 127, "No such file or directory"},
        {{"no-such-command-anywhere"}, 127, "No such file or directory"},
        {{at("a")}, 126, "Permission denied"},
        {{kHelper, "die-mid-call", "9"}, 128 + SIGKILL, nullptr},
        {{kHelper, "forkbomb", "6"}, 0, nullptr},
        {{LEARN_I386}, 7, nullptr},  // another ABI runs, its calls unfiltered
    };
    for (const Row &row : rows) {
        Observed o = observe(row.args);
        SCOPED_TRACE(row.args.back());
        ASSERT_EQ(o.result, learn_observed) << o.messages;
        EXPECT_EQ(o.run.exit_status, row.status);
        EXPECT_TRUE(o.run.ended);
        if (row.message)
            EXPECT_NE(o.messages.find(row.message), std::string::npos) << o.messages;
        else
            EXPECT_EQ(o.messages, "");
    }
}

// A loopback listener and a datagram socket for the addresses.
struct Listeners {
    int tcp = -1, udp = -1;
    uint16_t tcp_port = 0, udp_port = 0;
    Listeners()
    {
        tcp = open_socket(SOCK_STREAM, &tcp_port);
        udp = open_socket(SOCK_DGRAM, &udp_port);
        listen(tcp, 64);
    }
    ~Listeners() { close(tcp), close(udp); }
    static int open_socket(int type, uint16_t *port)
    {
        int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
        *port = ntohs(a.sin_port);
        return s;
    }
};

TEST_F(ObserveTest, AddressesAreReadFromTheSocketOrAfterTheCall)
{
    Listeners l;
    struct Row {
        const char *how;
        uint16_t port;
        LearnAccess access;
        size_t times;
    };
    const Row rows[] = {
        {"connect", l.tcp_port, LearnAccess::connect, 1},
        {"connect-nb", l.tcp_port, LearnAccess::connect, 1},
        {"connect6", l.tcp_port, LearnAccess::connect, 1},  // IPv4-mapped: as IPv4
        {"sendto", l.udp_port, LearnAccess::send, 1},
        {"sendmsg", l.udp_port, LearnAccess::send, 1},
        {"sendmmsg", l.udp_port, LearnAccess::send, 2},
        {"bind", 0, LearnAccess::bind, 1},
        {"accept", 0, LearnAccess::accept, 1},  // from its own connection
    };
    for (const Row &row : rows) {
        Observed o = observe({kHelper, row.how, std::to_string(row.port)});
        SCOPED_TRACE(row.how);
        ASSERT_EQ(o.result, learn_observed) << o.messages;
        EXPECT_EQ(o.run.exit_status, 0);
        EXPECT_EQ(o.addresses(row.access, "127.0.0.1", row.port), row.times);
    }
    // Refused: named as what failed, granting nothing.
    Observed refused = observe({kHelper, "connect", std::to_string(l.udp_port)});
    EXPECT_EQ(refused.addresses(LearnAccess::connect, "127.0.0.1", 0), 0u);
    size_t told = 0;
    for (const LearnEvent &e : refused.events)
        told += e.access == LearnAccess::connect && e.result == ECONNREFUSED &&
                e.address == "127.0.0.1" && e.port == l.udp_port;
    EXPECT_EQ(told, 1u);
}

// The filter is installed without no_new_privs: a set-user-ID program
// started by an ordinary user keeps its rights.
TEST_F(ObserveTest, SetUserIdProgramsKeepTheirRights)
{
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(std::filesystem::copy_file(kHelper, at("suid")));
    ASSERT_EQ(chmod(at("suid").c_str(), 04755), 0);
    Observed o = observe({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "--", at("suid"), "euid"});
    ASSERT_EQ(o.result, learn_observed) << o.messages;
    EXPECT_EQ(o.run.exit_status, 0) << "the set-user-ID program lost root's rights";
    EXPECT_EQ(o.count(LearnAccess::exec, real("/usr/bin/setpriv"), at("suid")), 1u);
}

TEST_F(ObserveTest, IoUringIsRefusedAndAProgramsOwnFilterKeepsItsMeaning)
{
    Observed o = observe({kHelper, "uring"});
    ASSERT_EQ(o.result, learn_observed);
    EXPECT_EQ(o.run.exit_status, 0) << "io_uring_setup was not refused with ENOSYS";
    EXPECT_NE(o.messages.find("io_uring is refused"), std::string::npos) << o.messages;
    // A stop that the program's own filter asks for is not the learner's.
    Observed own = observe({kHelper, "own-filter"});
    EXPECT_EQ(own.run.exit_status, 0) << "the program's own stop was answered as the learner's";
}

pid_t spawn(const std::vector<std::string> &args)
{
    pid_t p = fork();
    if (p == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return p;
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The state letter of /proc/PID/stat, and a field of /proc/PID/status.
char state_of(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos ? '?' : stat[close_paren + 2];
}

std::string status_field(pid_t pid, const std::string &name)
{
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

bool wait_for(const std::function<bool()> &done, int ms = 5000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST_F(ObserveTest, ALearnerKilledTakesItsCommandAlong)
{
    pid_t learner = spawn({LEARN_DRIVER, "-o", at("events"), "--", kHelper, "pidfile", at("pid")});
    ASSERT_TRUE(wait_for([&] { return !read_text(at("pid")).empty(); }));
    pid_t command = pid_t(std::atoi(read_text(at("pid")).c_str()));
    ASSERT_GT(command, 0);
    kill(learner, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(learner, &status, 0), learner);
    EXPECT_TRUE(wait_for([&] { return kill(command, 0) != 0 && errno == ESRCH; }))
        << "the command outlived its learner, state " << state_of(command);
}

// What a command leaves running keeps the learner observing; a SIGTERM to
// the learner then goes to what is left, so that the run ends.
TEST_F(ObserveTest, ASignalToTheLearnerReachesWhatTheCommandLeftRunning)
{
    pid_t learner = spawn({LEARN_DRIVER, "-o", at("events"), "--", "/bin/sh", "-c",
                           kHelper + " pidfile " + at("pid") + " & exit 3"});
    ASSERT_TRUE(wait_for([&] { return !read_text(at("pid")).empty(); }));
    kill(learner, SIGTERM);
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(learner, &status, WNOHANG) == learner; }))
        << "the learner went on after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

// A learner whose /proc is not that of its PID namespace (started there
// without a /proc of its own) cannot name what its processes run: that is
// said, and their accesses counted, never dropped unseen.
// A learner whose /proc is another PID namespace's: a number there may be
// some other process, whose program is not the one that ran. Here the
// command's program runs as the number that this test has outside.
TEST_F(ObserveTest, ProgramsThatCannotBeNamedAreSaid)
{
    const std::string self = real("/proc/self/exe");
    const std::vector<std::vector<std::string>> commands = {
        {"/bin/cat", "/etc/hostname"},
        {kHelper, "exec-at-pid", std::to_string(getpid()), "/bin/cat", "/etc/hostname"},
    };
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[1]);
        std::vector<std::string> args = {"/usr/bin/unshare", "--pid", "--fork", LEARN_DRIVER, "-o",
                                         at("events"),       "--"};
        args.insert(args.end(), command.begin(), command.end());
        pid_t learner = spawn(args);
        int status;
        ASSERT_EQ(waitpid(learner, &status, 0), learner);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string events = read_text(at("events"));
        EXPECT_NE(events.find(" that could not be named"), std::string::npos) << events;
        EXPECT_EQ(events.find("\t/etc/hostname\t"), std::string::npos) << events;
        EXPECT_EQ(events.find(self), std::string::npos) << events;
    }
}

TEST_F(ObserveTest, AttachedProcessesGoOnUnharmed)
{
    pid_t server = spawn({kHelper, "serve", at("a"), "/bin/cat"});
    ASSERT_TRUE(wait_for([&] { return status_field(server, "State").rfind("S", 0) == 0; }));
    pid_t learner = spawn(
        {LEARN_DRIVER, "-o", at("events"), "--for-ms", "800", "--pid", std::to_string(server)});
    ASSERT_TRUE(wait_for([&] { return status_field(server, "TracerPid") != "0"; }));
    kill(server, SIGUSR2);  // must reach it while it is traced
    int status;
    ASSERT_EQ(waitpid(learner, &status, 0), learner);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(status_field(server, "TracerPid"), "0");
    EXPECT_EQ(status_field(server, "Seccomp"), "0");
    EXPECT_TRUE(wait_for([&] {
        char s = state_of(server);
        return s != 't' && s != 'T';
    }));
    kill(server, SIGUSR1);
    ASSERT_EQ(waitpid(server, &status, 0), server);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 11) << "exits 10 + the SIGUSR2 it got";
    const std::string events = read_text(at("events"));
    const std::string cat = real("/bin/cat");
    EXPECT_NE(events.find("exec\t" + kHelper + "\t" + cat + "\t"), std::string::npos) << events;
    EXPECT_NE(events.find("read\t" + cat + "\t" + at("a") + "\t"), std::string::npos);
    EXPECT_NE(events.find("read\t" + kHelper + "\t" + at("a") + "\t"), std::string::npos);
    EXPECT_NE(events.find("end\t0\t"), std::string::npos);
}

// In a user namespace of its own the learner is root there only: no
// fanotify group, so it stops the file calls instead, and says so.
TEST_F(ObserveTest, WhereFanotifyIsRefusedTheFileCallsAreStopped)
{
    const std::string line = "exec /usr/bin/unshare --user --map-root-user " +
                             std::string(LEARN_DRIVER) + " -o " + at("events") + " -- " + kHelper +
                             " read " + at("a") + " 2>" + at("said");
    pid_t learner = spawn({"/bin/sh", "-c", line});
    int status;
    ASSERT_EQ(waitpid(learner, &status, 0), learner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(at("said"));
    EXPECT_NE(read_text(at("said")).find("the file calls are stopped instead, which is slower"),
              std::string::npos)
        << read_text(at("said"));
    EXPECT_NE(read_text(at("events")).find("read\t" + kHelper + "\t" + at("a") + "\t"),
              std::string::npos)
        << read_text(at("events"));
}

// Attached, there is no stop before an exec: the kernel's opens for the
// exec are told apart from the old program's by the exec stop.
TEST_F(ObserveTest, AnAttachedThreadThatExecutesIsItsNewProgram)
{
    pid_t target = spawn({kHelper, "thread-exec-at", at("go"), "/bin/cat", at("a")});
    ASSERT_TRUE(wait_for([&] { return status_field(target, "Threads") == "2"; }));
    pid_t learner = spawn(
        {LEARN_DRIVER, "-o", at("events"), "--for-ms", "1500", "--pid", std::to_string(target)});
    ASSERT_TRUE(wait_for([&] { return status_field(target, "TracerPid") != "0"; }));
    write("go", "");
    int status;
    ASSERT_EQ(waitpid(target, &status, 0), target);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(waitpid(learner, &status, 0), learner);
    const std::string events = read_text(at("events")), cat = real("/bin/cat");
    EXPECT_NE(events.find("exec\t" + kHelper + "\t" + cat + "\t"), std::string::npos) << events;
    EXPECT_NE(events.find("read\t" + cat + "\t" + at("a") + "\t"), std::string::npos) << events;
    EXPECT_NE(events.find("read\t" + cat + "\t" + real("/lib64/ld-linux-x86-64.so.2") + "\t"),
              std::string::npos)
        << events;
    EXPECT_EQ(events.find("read\t" + kHelper + "\t" + cat + "\t"), std::string::npos) << events;
    EXPECT_EQ(events.find("read\t" + kHelper + "\t" + at("a")), std::string::npos) << events;
}

// An attached process's connection is seen by a look at the socket tables
// while it is open: it opens after the attach and closes long before the
// end, so only the looks on the timer can have seen it.
TEST_F(ObserveTest, AnAttachedProcessesConnectionIsSeenByALook)
{
    Listeners l;
    pid_t client =
        spawn({kHelper, "hold", "tcp4", std::to_string(l.tcp_port), at("ready"), at("go"), "300"});
    pid_t learner = spawn(
        {LEARN_DRIVER, "-o", at("events"), "--for-ms", "1500", "--pid", std::to_string(client)});
    ASSERT_TRUE(wait_for([&] { return status_field(client, "TracerPid") != "0"; }));
    write("go", "");
    int status;
    ASSERT_EQ(waitpid(learner, &status, 0), learner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    kill(client, SIGKILL);
    waitpid(client, &status, 0);
    const std::string events = read_text(at("events"));
    EXPECT_NE(events.find("connect\t" + kHelper + "\t127.0.0.1:" + std::to_string(l.tcp_port) +
                          "\t\t0\t" + std::to_string(client) + "\n"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("end\t0\t0"), std::string::npos) << events;
}

// A process in a network namespace of its own: the learner's tables do not
// hold its sockets, which is said, not missed unsaid.
TEST_F(ObserveTest, AnAttachedProcessInAnotherNetworkNamespaceIsSaid)
{
    pid_t paired = spawn({"/usr/bin/unshare", "--net", kHelper, "pair", at("ready")});
    ASSERT_TRUE(wait_for([&] { return access(at("ready").c_str(), F_OK) == 0; }));
    pid_t learner = spawn(
        {LEARN_DRIVER, "-o", at("events"), "--for-ms", "300", "--pid", std::to_string(paired)});
    int status;
    ASSERT_EQ(waitpid(learner, &status, 0), learner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    kill(paired, SIGKILL);
    waitpid(paired, &status, 0);
    const std::string events = read_text(at("events"));
    EXPECT_NE(events.find("\t1 process in another network namespace, whose addresses were not "
                          "observed"),
              std::string::npos)
        << events;
}

// A socket made before an exec is the old program's, though no timed look
// came between the two: the exec stop looks before the program changes.
TEST_F(ObserveTest, AnAttachedProcessesSocketIsTheProgramsThatMadeIt)
{
    Listeners l;
    pid_t client =
        spawn({kHelper, "connect-exec", std::to_string(l.tcp_port), at("go"), "/bin/sleep", "0.5"});
    pid_t learner = spawn(
        {LEARN_DRIVER, "-o", at("events"), "--for-ms", "1500", "--pid", std::to_string(client)});
    ASSERT_TRUE(wait_for([&] { return status_field(client, "TracerPid") != "0"; }));
    write("go", "");
    int status;
    ASSERT_EQ(waitpid(learner, &status, 0), learner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    waitpid(client, &status, 0);
    const std::string events = read_text(at("events"));
    const std::string to = "\t127.0.0.1:" + std::to_string(l.tcp_port) + "\t";
    EXPECT_NE(events.find("connect\t" + kHelper + to), std::string::npos) << events;
    EXPECT_EQ(events.find("connect\t/usr/bin/sleep" + to), std::string::npos) << events;
}

TEST_F(ObserveTest, ALearnerKilledLetsGoOfWhatItAttachedTo)
{
    pid_t server = spawn({kHelper, "serve", at("a"), "/bin/cat"});
    ASSERT_TRUE(wait_for([&] { return status_field(server, "State").rfind("S", 0) == 0; }));
    pid_t learner = spawn({LEARN_DRIVER, "-o", at("events"), "--pid", std::to_string(server)});
    ASSERT_TRUE(wait_for([&] { return status_field(server, "TracerPid") != "0"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(learner, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(learner, &status, 0), learner);
    EXPECT_TRUE(wait_for([&] { return status_field(server, "TracerPid") == "0"; }));
    EXPECT_TRUE(wait_for([&] {
        char s = state_of(server);
        return s != 't' && s != 'T';
    }));
    kill(server, SIGUSR1);
    ASSERT_EQ(waitpid(server, &status, 0), server);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 10);
}

TEST_F(ObserveTest, AttachRefusesWhatItCannotAttachTo)
{
    for (pid_t pid : {getpid(), pid_t(4194303), pid_t(0)}) {
        LearnObserveOptions options;
        options.messages = nullptr;
        LearnRun run;
        std::vector<LearnEvent> events;
        EXPECT_EQ(learn_attach(options, &pid, 1, LearnSink{&events, keep}, &run), learn_bad_target)
            << pid;
    }
}

}  // namespace
