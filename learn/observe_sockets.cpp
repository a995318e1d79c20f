// The addresses of attached processes: they get no filter, so their calls
// are not stopped; the socket tables are looked at instead, on a timer in
// the tracer's wait, and a socket is charged to the traced process that
// holds it, as the program it runs at the look. A look at each exec stop,
// before the process's program changes, gives the old program what it
// holds then: a socket first seen at a later look was made by the new one.
#include "observe_internal.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstring>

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

void look(Observer &o)
{
    if (o.sockets.diag.get() < 0)
        return;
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
}

}  // namespace learn_observe
