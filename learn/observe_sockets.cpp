// The addresses of attached processes: they get no filter, so their calls
// are not stopped; the socket tables are looked at instead, on a timer in
// the tracer's wait, and a socket is charged to the traced process that
// holds it, as the program it runs at the look. A look at each exec stop,
// before the process's program changes, gives the old program what it
// holds then: a socket first seen at a later look was made by the new one.
#include "observe_internal.h"

#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace learn_observe {

namespace {

bool traced(void *context, pid_t pid)
{
    const auto &o = *static_cast<const Observer *>(context);
    auto p = o.processes.find(pid);
    return p != o.processes.end() && !p->second.program.empty();
}

// charge() names the process by one of its threads: its leader's, unless
// that thread has ended before the others.
void charge_holder(void *context, pid_t pid, LearnEvent &event)
{
    auto &o = *static_cast<Observer *>(context);
    pid_t tid = pid;
    if (!o.tasks.count(pid)) {
        for (const auto &[id, t] : o.tasks)
            if (t.tgid == pid) {
                tid = id;
                break;
            }
    }
    charge(o, tid, event);
}

uint64_t net_of(const char *process)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/ns/net", process);
    struct stat st {};
    return stat(path, &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// The tables are the learner's network namespace's: a process in another
// one (a container's, one it made itself before the attach) has sockets
// that no look sees, which is counted rather than missed unsaid. A process
// is compared once, and again after an exec.
void check_nets(Observer &o)
{
    for (auto &[tgid, p] : o.processes) {
        if (p.net_checked || p.program.empty())
            continue;
        p.net_checked = true;
        const uint64_t net = net_of(std::to_string(tgid).c_str());
        if (net != 0 && net != o.own_net && !p.other_net) {
            p.other_net = true;
            o.other_nets++;
        }
    }
}

void look(Observer &o)
{
    if (o.sockets.diag.get() < 0)
        return;
    check_nets(o);
    SocketCharge c;
    c.context = &o;
    c.wanted = traced;
    c.charge = charge_holder;
    socket_watch_look(&o.sockets, c);
}

}  // namespace

void sockets_start(Observer &o)
{
    if (int e = socket_watch_open(&o.sockets); e != 0) {
        say(o,
            "cannot read the socket tables (%s): the addresses of attached processes are not "
            "observed",
            strerror(e));
        return;
    }
    o.own_net = net_of("self");
    o.look_timer = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    itimerspec every{};
    every.it_interval.tv_nsec = kSocketTimerNs;
    every.it_value.tv_nsec = kSocketTimerNs;
    if (o.look_timer.get() >= 0)
        timerfd_settime(o.look_timer.get(), 0, &every, nullptr);
    look(o);
}

void sockets_look(Observer &o)
{
    uint64_t expired = 0;
    (void)!read(o.look_timer.get(), &expired, sizeof expired);
    look(o);
}

void sockets_exec(Observer &o)
{
    look(o);
}

void sockets_end(Observer &o)
{
    if (o.sockets.diag.get() < 0) {
        o.run->incomplete.push_back("addresses not observed (the socket tables could not be read)");
        return;
    }
    look(o);
    socket_watch_incomplete(o.sockets, &o.run->incomplete);
    if (o.other_nets)
        o.run->incomplete.push_back(
            std::to_string(o.other_nets) +
            (o.other_nets == 1 ? " process in another network namespace, whose addresses were "
                                 "not observed"
                               : " processes in another network namespace, whose addresses "
                                 "were not observed"));
}

}  // namespace learn_observe
