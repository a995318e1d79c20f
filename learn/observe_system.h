// The observer of a whole server: qv-learn --system. Every process that
// the learner's PID namespace sees (or only those of the named systemd
// units) is observed through one fanotify group, and nothing is stopped,
// traced or changed: no ptrace, no filter.
//
// How it sees:
// - One group in FAN_REPORT_DFID_NAME | FAN_REPORT_PIDFD mode marks every
//   file system that holds files (file_marks.h): opens, executable opens,
//   modifications, closes after writing, creation, removal and renaming.
// - An execution is an event too (FAN_OPEN_EXEC, the kernel's open of the
//   program, its script's interpreter and its ELF interpreter): the queue's
//   order tells which program a process ran at each of its accesses. The
//   pidfd that each event carries names the process itself, so a process
//   is never taken for an earlier one of the same number.
// - A process first seen by an access (it was running before the learner
//   started, or a process forked it) is named by its /proc/PID/exe, read
//   while its pidfd says it is still the same process, and only then
//   charged: a marker of the learner's own in the queue tells that no
//   execution of it came between its access and the look. A process that
//   ended before it could be named, or whose program changed before the
//   look, has its accesses counted, never charged to a guess.
// - The kernel merges an event into a still queued one of the same process
//   and file: a new program's open of a file that the program before it
//   opened just before the exec can vanish into the old one's event. When
//   the queue was not emptied between a process's accesses and its
//   execution, those accesses are counted, as the new program may have
//   repeated them unseen.
// - Events of processes outside the learner's PID namespace (pid 0) are
//   neither observed nor counted.
// - What is known stops costing: a file that a process opens again, or
//   writes again, once its program was charged with it, gets an ignore mark
//   for that event, so that its next opens or writes send nothing. A file
//   that processes open once each as they start (a library) gets none, so
//   that a program starting before its execution was read is not hidden
//   from. As a mark spares every process, the marks are all cleared every
//   kClearSeconds, none is set for the 200 ms after that, and they are
//   cleared whenever a program not seen before starts: a program that
//   reaches such a file at least every 200 ms is seen within kClearSeconds,
//   and an access while a mark stands, a one-off access above all, can be
//   missed.
// - The group's queue is bounded: an overflow is counted and said, as are
//   the names that could not be read back.
//
// The loop wakes at least every 100 ms, so that looks that are due on a
// schedule (the sockets, the window lines of the caller) are never late by
// more than that.
#pragma once

#include "trace_event.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct LearnSystemOptions {
    FILE *messages = stderr;
    const char *name = "qv-learn";
    int64_t span_ns = 0;             // end after this long; 0: at SIGINT or SIGTERM
    std::vector<std::string> units;  // only these systemd units' processes; none: all
};

// What the caller gets while the run goes on.
struct LearnSystemHooks {
    void *context = nullptr;
    // An event charged to a program; UNIT is its place in options.units,
    // or -1 when no unit was named.
    void (*event)(void *context, const LearnEvent &event, int unit) = nullptr;
    // Called at every wake with the time (CLOCK_REALTIME ns); true ends the run.
    bool (*tick)(void *context, int64_t now) = nullptr;
};

// The marks are cleared this often.
constexpr int kClearSeconds = 10;

enum LearnSystemResult : int {
    learn_system_observed = 0,     // observed until the span passed or a signal came
    learn_system_not_allowed = 1,  // fanotify is not allowed here (said to messages)
    learn_system_cannot = 2,       // something else stopped it (said to messages)
};

// Whether fanotify is allowed here as --system needs it: learn_system_observed,
// or learn_system_not_allowed after saying so on messages. Asked before
// anything else is read, so that the refusal is the first thing said.
int learn_system_allowed(const LearnSystemOptions &options);

// Observes until options.span_ns has passed, SIGINT or SIGTERM arrives, or
// hooks.tick says to end; says "observing ..." on messages once the marks
// are set. run->started, end, ended, unattributed and incomplete are filled
// in.
int learn_system(const LearnSystemOptions &options, const LearnSystemHooks &hooks, LearnRun *run);
