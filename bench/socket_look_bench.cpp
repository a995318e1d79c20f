// What a look at the socket tables costs, on the server as it is while a
// workload runs (bench/learn_sockets_bench.sh starts one):
//
//   socket_look_bench PID SECONDS
//
// Every 90 ms for SECONDS, a look of a watch of the bench's own first,
// which pays for the caches that the pause let go cold (its mean is
// printed as the cold look), then three looks one after the other:
// - the look: the watch that the learner keeps, charging what is new to
//   PID (and counting what it charged);
// - the floor: the same watch again at once, which finds nothing new, so
//   reads the tables and no descriptor: what any look must pay;
// - a full rescan: a watch of its own each time, which knows no socket
//   and no process, so reads every process's descriptors, as a look would
//   that kept nothing from the last.
// Prints the mean of each in microseconds, the look's and the rescan's as
// a ratio to the floor, how many sockets the look charged to PID, how many
// processes' descriptors it read and what it counted.
#include "socket_table.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Target {
    pid_t pid = 0;
    unsigned long charged = 0;
};

// The time of one look, in ns, or -1 when it failed.
int64_t timed_look(SocketWatch *w, const SocketCharge &c)
{
    const int64_t start = now_ns();
    if (socket_watch_look(w, c) != 0)
        return -1;
    return now_ns() - start;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    Target target;
    target.pid = pid_t(std::atoi(argv[1]));
    const int64_t end = now_ns() + int64_t(std::atol(argv[2])) * 1000000000;
    SocketCharge c;
    c.context = &target;
    c.wanted = [](void *t, pid_t pid) { return pid == static_cast<Target *>(t)->pid; };
    c.charge = [](void *t, pid_t, LearnEvent &) { static_cast<Target *>(t)->charged++; };
    SocketWatch kept;
    if (int e = socket_watch_open(&kept); e != 0) {
        std::fprintf(stderr, "socket_look_bench: %s\n", strerror(e));
        return 1;
    }
    SocketCharge none;
    none.wanted = [](void *, pid_t) { return false; };
    SocketWatch warm;
    socket_watch_open(&warm);
    int64_t cold = 0, look = 0, floor = 0, rescan = 0;
    long looks = 0;
    while (now_ns() < end) {
        SocketWatch fresh;
        socket_watch_open(&fresh);
        const int64_t w = timed_look(&warm, none);
        const int64_t a = timed_look(&kept, c), b = timed_look(&kept, c),
                      r = timed_look(&fresh, none);
        if (w < 0 || a < 0 || b < 0 || r < 0) {
            std::fprintf(stderr, "socket_look_bench: a look failed\n");
            return 1;
        }
        cold += w, look += a, floor += b, rescan += r, looks++;
        timespec nap{0, long(kSocketTimerNs)};
        nanosleep(&nap, nullptr);
    }
    if (looks == 0)
        return 1;
    const double f = double(floor) / double(looks) / 1000;
    const double l = double(look) / double(looks) / 1000, r = double(rescan) / double(looks) / 1000;
    const double w = double(cold) / double(looks) / 1000;
    std::printf("looks %ld: look %.1f us (%.2fx the floor), floor %.1f us, full rescan %.1f us "
                "(%.2fx the floor), cold look %.1f us; charged to %d: %lu; processes read "
                "%llu; %llu shared, %llu unowned\n",
                looks, l, l / f, f, r, r / f, w, int(target.pid), target.charged,
                static_cast<unsigned long long>(kept.scanned),
                static_cast<unsigned long long>(kept.shared),
                static_cast<unsigned long long>(kept.unowned));
    return 0;
}
