// The looks at the socket tables, on real processes: the tests' helper
// listens on loopback and holds what it accepts, and clients of each kind
// hold their connections open while the test looks. Run as root, directly:
// a look reads every process's descriptors, which only root may. Each test
// has a network namespace of its own, so that the sockets of whatever else
// runs meanwhile are not in its tables.
#include "socket_table.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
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

struct Charged {
    pid_t pid;
    LearnAccess access;
    std::string address;
    uint16_t port;
};

// A watch whose wanted processes are a set, keeping what it charges.
struct Looker {
    std::set<pid_t> wanted;
    std::vector<Charged> charged;
    SocketWatch w;

    int look()
    {
        if (w.diag.get() < 0) {
            if (int e = socket_watch_open(&w); e != 0)
                return e;
        }
        SocketCharge c;
        c.context = this;
        c.wanted = [](void *l, pid_t pid) {
            return static_cast<Looker *>(l)->wanted.count(pid) > 0;
        };
        c.charge = [](void *l, pid_t pid, LearnEvent &e) {
            static_cast<Looker *>(l)->charged.push_back({pid, e.access, e.address, e.port});
        };
        return socket_watch_look(&w, c);
    }
    size_t count(pid_t pid, LearnAccess access, const std::string &address, uint16_t port = 0) const
    {
        size_t n = 0;
        for (const Charged &c : charged)
            n += c.pid == pid && c.access == access && c.address == address &&
                 (port == 0 || c.port == port);
        return n;
    }
};

class SocketTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: a look reads every process's descriptors";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_TRUE(loopback_up());
        char name[] = "/tmp/learn-sockets-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = real(name);
        server = spawn({LEARN_HELPER, "listen-hold", at("ports")});
        ASSERT_TRUE(wait_for(at("ports")));
        std::ifstream(at("ports")) >> port4 >> port6;
        ASSERT_GT(port4, 0);
    }
    void TearDown() override
    {
        for (pid_t pid : spawned) {
            kill(-pid, SIGKILL);  // the process and what it forked
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    pid_t spawn(std::vector<std::string> args)
    {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            setpgid(0, 0);
            execv(argv[0], argv.data());
            _exit(127);
        }
        spawned.push_back(pid);
        return pid;
    }
    // A client of KIND holding its connection; READY made once it is.
    pid_t client(const std::string &kind, const std::string &ready)
    {
        const int port = kind == "tcp6" ? port6 : port4;
        pid_t pid = spawn({LEARN_HELPER, "hold", kind, std::to_string(port), at(ready)});
        EXPECT_TRUE(wait_for(at(ready))) << kind;
        return pid;
    }
    static bool loopback_up()
    {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags |= IFF_UP;
        up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
        close(s);
        return up;
    }
    static bool wait_for(const std::string &path)
    {
        for (int i = 0; i < 500; i++) {
            if (access(path.c_str(), F_OK) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }

    std::string dir;
    std::vector<pid_t> spawned;
    pid_t server = 0;
    int port4 = 0, port6 = 0;
};

// Each kind of socket is charged once, to its holder, with the peer's
// address: outgoing as connect, accepted ones as accept; a connection of
// a process not wanted is neither charged nor counted.
TEST_F(SocketTableTest, EachSocketIsChargedOnceToItsHolder)
{
    struct Row {
        const char *kind;
        const char *address;  // the peer as the client sees it
        int accepted;         // connections the listener holds for it
    };
    const Row rows[] = {
        {"tcp4", "127.0.0.1", 1},
        {"tcp6", "::1", 1},
        {"mapped", "127.0.0.1", 1},  // an IPv4-mapped IPv6 address, as IPv4
        {"udp4", "127.0.0.1", 0},    // connected UDP: no listener, no accept
    };
    Looker l;
    l.wanted.insert(server);
    std::vector<pid_t> clients;
    for (const Row &row : rows) {
        clients.push_back(client(row.kind, row.kind));
        l.wanted.insert(clients.back());
    }
    pid_t stranger = client("tcp4", "stranger");
    // Bound and no more: it reaches nobody, whatever the tables show of it.
    pid_t bound = spawn({LEARN_HELPER, "hold", "bound", "0", at("bound")});
    ASSERT_TRUE(wait_for(at("bound")));
    l.wanted.insert(bound);
    ASSERT_EQ(l.look(), 0);
    ASSERT_EQ(l.look(), 0);  // seen before: charged no second time
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].kind);
        const uint16_t port = uint16_t(std::string(rows[i].kind) == "tcp6" ? port6 : port4);
        EXPECT_EQ(l.count(clients[i], LearnAccess::connect, rows[i].address, port), 1u);
    }
    EXPECT_EQ(l.count(server, LearnAccess::accept, "127.0.0.1"), 3u) << "tcp4, mapped, stranger";
    EXPECT_EQ(l.count(server, LearnAccess::accept, "::1"), 1u);
    EXPECT_EQ(l.charged.size(), 8u);
    for (const Charged &c : l.charged) {
        EXPECT_NE(c.pid, stranger);
        EXPECT_NE(c.pid, bound) << c.address << ":" << c.port;
    }
    EXPECT_EQ(l.w.shared + l.w.unowned + l.w.failed, 0u);
}

// A socket that two processes hold is counted, charged to neither.
TEST_F(SocketTableTest, ASocketHeldByTwoProcessesIsCountedNotCharged)
{
    pid_t parent = spawn({LEARN_HELPER, "hold-shared", std::to_string(port4), at("ready")});
    ASSERT_TRUE(wait_for(at("ready")));
    Looker l;
    l.wanted.insert(parent);
    ASSERT_EQ(l.look(), 0);
    EXPECT_EQ(l.charged.size(), 0u);
    EXPECT_EQ(l.w.shared, 1u);
    std::vector<std::string> said;
    socket_watch_incomplete(l.w, &said);
    EXPECT_EQ(said, std::vector<std::string>{"1 socket held by several processes"});
}

// A socket that no process holds is counted once it is still there,
// unheld, at the next look: before, it may have been closed meanwhile.
TEST_F(SocketTableTest, ASocketNoProcessHoldsIsCountedAtTheNextLook)
{
    pid_t sender = spawn({LEARN_HELPER, "in-flight", std::to_string(port4), at("ready")});
    ASSERT_TRUE(wait_for(at("ready")));
    Looker l;
    l.wanted.insert(sender);
    ASSERT_EQ(l.look(), 0);
    EXPECT_EQ(l.w.unowned, 0u);
    ASSERT_EQ(l.look(), 0);
    ASSERT_EQ(l.look(), 0);
    EXPECT_EQ(l.w.unowned, 1u) << "counted once";
    EXPECT_EQ(l.charged.size(), 0u);
    std::vector<std::string> said;
    socket_watch_incomplete(l.w, &said);
    EXPECT_EQ(said, std::vector<std::string>{"1 socket whose process could not be found"});
}

// A process that was idle through the looks before, then connects, is
// found: its clock moved, so its descriptors are read.
TEST_F(SocketTableTest, AProcessIdleAcrossLooksIsFoundWhenItConnects)
{
    ASSERT_EQ(mkfifo(at("go").c_str(), 0600), 0);
    pid_t late = spawn({LEARN_HELPER, "hold-after", at("go"), std::to_string(port4), at("ready")});
    Looker l;
    l.wanted.insert(late);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(l.look(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int fd = open(at("go").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "g", 1), 1);
    close(fd);
    ASSERT_TRUE(wait_for(at("ready")));
    ASSERT_EQ(l.look(), 0);
    EXPECT_EQ(l.count(late, LearnAccess::connect, "127.0.0.1", uint16_t(port4)), 1u);
}

// The tables are the learner's network namespace's: a pair of sockets of
// another namespace is not seen, the same pair in this one is.
TEST_F(SocketTableTest, SocketsOfAnotherNetworkNamespaceAreNotSeen)
{
    struct Row {
        bool own_namespace;
        size_t charged;
    };
    for (const Row row : {Row{false, 2}, Row{true, 0}}) {
        SCOPED_TRACE(row.own_namespace ? "unshare -n" : "this namespace");
        const std::string ready = at(row.own_namespace ? "ready-own" : "ready");
        std::vector<std::string> args = {LEARN_HELPER, "pair", ready};
        if (row.own_namespace)
            args.insert(args.begin(), {"/usr/bin/unshare", "-n"});
        pid_t pair = spawn(args);
        ASSERT_TRUE(wait_for(ready));
        Looker l;
        l.wanted.insert(pair);
        ASSERT_EQ(l.look(), 0);
        EXPECT_EQ(l.charged.size(), row.charged);
        EXPECT_EQ(l.w.shared + l.w.unowned, 0u);
    }
}

// A look more than 100 ms after the last is counted, and said.
TEST_F(SocketTableTest, ALateLookIsCounted)
{
    Looker l;
    ASSERT_EQ(l.look(), 0);
    ASSERT_EQ(l.look(), 0);
    EXPECT_EQ(l.w.late, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(l.look(), 0);
    std::vector<std::string> said;
    socket_watch_incomplete(l.w, &said);
    EXPECT_EQ(said, std::vector<std::string>{"1 look at the sockets that came late"});
}

}  // namespace
