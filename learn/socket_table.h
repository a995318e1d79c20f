// The learner's view of the kernel's socket tables: the addresses of
// processes it does not trace call by call (attached ones, a whole
// server), read from what the kernel keeps rather than from their calls.
//
// One look dumps the TCP and UDP tables of IPv4 and IPv6 of the learner's
// network namespace through sock_diag netlink (the tables of other
// namespaces are not seen at all), and charges each socket alive then that
// no look has seen before:
// - a TCP socket that is not listening: LearnAccess::accept when its local
//   port is a listening socket's (it came from a listener's queue), else
//   LearnAccess::connect, to the peer's address and port;
// - a connected UDP socket: LearnAccess::connect, as the call that
//   connected it is recorded when the learner sees the call itself, so
//   that a program learned either way gets the same entry;
// - an IPv4-mapped IPv6 address as IPv4.
// It goes to the one process that holds it (its inode among the links
// socket:[INODE] of /proc/PID/fd), when `wanted` accepts that process. A
// socket held by several processes of which one is wanted is counted,
// never charged. One held by no process that can be found is looked for
// again at the next look, and counted if it is still there unfound (a
// descriptor in flight between processes, a holder this PID namespace does
// not show); one gone by then was a connection that ended before a look
// could charge it, as one that opened and closed between two looks. A
// socket held by one process that is not wanted is someone else's:
// neither charged nor counted.
//
// What a look cannot see: a connection that opened and closed between two
// looks, a datagram sent without connecting, and which program a process
// ran when it opened a socket (it is charged to what the process runs at
// the look).
//
// Cost: only a socket not seen before needs its holder, and only a process
// that has run since the look before the last can have come to hold it
// (connect, accept and receiving a descriptor all run in the process; a
// new process is looked at whole). That is told by each process's CPU
// clock, one call a process, so a look reads the descriptors of the
// processes that ran only, and a look that finds no new socket reads
// nothing but the tables.
#pragma once

#include "qv_unix.h"
#include "trace_event.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The promise: a look at least this often. A look that comes later than
// this after the one before is counted as late. Callers' timers fire at
// kSocketTimerNs, more often, so that the ordinary delays of a busy loop
// do not make every other look late.
constexpr int64_t kSocketLookNs = 100'000'000;
constexpr int64_t kSocketTimerNs = 90'000'000;

// A process's CPU clock at the two latest looks that read it; which look
// it was read at decides whether it can stand for "before the look before
// this one".
struct SocketClock {
    uint64_t older_look = 0, newer_look = 0;  // 0: not read
    int64_t older = 0, newer = 0;
    uint64_t listing = 0;  // the last look whose process list held it
};

struct SocketWatch {
    // What could not be charged, for the caller's "coverage incomplete".
    uint64_t late = 0;                     // looks that came late
    uint64_t failed = 0;                   // looks whose dump failed
    uint64_t shared = 0;                   // sockets held by several processes
    uint64_t unowned = 0;                  // sockets whose holder could not be found
    uint64_t looks = 0;                    // looks done
    uint64_t scanned = 0;                  // processes whose descriptors were read
    Fd diag;                               // NETLINK_SOCK_DIAG
    uint32_t sequence = 0;                 // of the last dump asked for
    int64_t last = 0;                      // CLOCK_MONOTONIC of the last look's start, 0 before
    std::unordered_set<uint32_t> known;    // inodes alive at the last look
    std::unordered_set<uint32_t> pending;  // of those, the ones no process held
    std::unordered_map<pid_t, SocketClock> clocks;
    std::vector<char> buffer;
};

// 0, or the errno that kept the netlink socket from opening.
int socket_watch_open(SocketWatch *w);

// Whom a look charges: wanted(context, pid) says whether a process is
// observed; charge(context, pid, event) takes a socket's event (access,
// address, port; result 0), to fill in the rest and keep.
struct SocketCharge {
    void *context = nullptr;
    bool (*wanted)(void *context, pid_t pid) = nullptr;
    void (*charge)(void *context, pid_t pid, LearnEvent &event) = nullptr;
};

// One look; 0, or the errno of a dump that failed (counted in w->failed:
// nothing was charged by that look).
int socket_watch_look(SocketWatch *w, const SocketCharge &c);

// The counts above as the fragment's head says them, e.g. "2 looks at the
// sockets that came late"; nothing for a count of 0.
void socket_watch_incomplete(const SocketWatch &w, std::vector<std::string> *reasons);
