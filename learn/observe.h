// The observer of qv-learn: runs a command, or attaches to running
// processes, and hands every access it sees to a sink as a LearnEvent
// (trace_event.h).
//
// How it sees:
// - Programs and processes through ptrace: every process and thread of the
//   tree is seized with its forks, clones and execs. The program a process
//   runs is /proc/PID/exe at the exec stop, its argv /proc/PID/cmdline, both
//   set up by the kernel before the new program runs a single instruction.
// - Files through a fanotify group marking every file system the learner
//   can see (not proc, sysfs, devpts, devtmpfs): opens, executable opens,
//   modifications, creation, removal and renaming, each naming the
//   directory by handle and the name in it (FAN_REPORT_DFID_NAME). The
//   directory is read back from a descriptor that the handle opens, as the
//   kernel resolves it; no file of any process is opened to name it. The
//   group is drained at every exec and exit stop, so an access is charged
//   to the program that the process ran when it made it. A file of one
//   name that every program now running has read gets an ignore mark for
//   its opens, which the start of a program that has not read them all
//   clears, and so does a new name for it (a rename of it or of a
//   directory above it, a link to it), once that event is read.
// - A command's tree also gets a seccomp filter, installed before its first
//   exec (as root, without no_new_privs, so that set-user-ID programs keep
//   their rights), that stops only the exec family, the calls that name a
//   network address, accepts (counted), io_uring_setup, and opens for
//   writing (fanotify does not tell how a file was opened). Addresses are read from the socket
//   after the call (SO_PEERNAME also answers for a connect in progress), or
//   for a datagram from memory the tracee can no longer change: after the
//   call, and in a process of several threads only where entry and exit
//   agree. io_uring_setup is refused with ENOSYS, so that the program falls
//   back to calls that can be seen.
// - Where fanotify is not allowed (an unprivileged user, a container), or
//   when asked, the filter stops the file calls as well: slower, said once.
// - Attached processes get no filter: their addresses are those of the
//   TCP and connected UDP sockets alive at a look at the kernel's socket
//   tables (socket_table.h), at least every 100 ms, each charged to the
//   one traced process holding it as the program it runs at the look
//   (an exec stop looks first, so what it holds then is the old one's). A
//   connection opened and closed between two looks, or a datagram sent
//   without connecting, is not seen; a socket of several processes or of
//   none found, a look that came late, and a process in another network
//   namespace (whose sockets the learner's tables do not hold), are
//   counted in LearnRun::incomplete.
//
// An event whose order against an exec cannot be known (a file opened for
// writing that is closed while its process executes another program: the
// opener is not known) is counted in LearnRun::unattributed, never charged.
// Accesses of processes outside the learner's PID namespace are not
// observed. A file's read, list or write is handed over once per program,
// the rest (execs, creations, removals, renames, addresses) every time.
//
// The command's processes are traced with PTRACE_O_EXITKILL: a learner
// killed with SIGKILL takes them with it, none is left stopped. Processes
// it attached to are let go of unharmed, and get no filter.
#pragma once

#include "trace_event.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct LearnObserveOptions {
    FILE *messages = stderr;        // notes and refusals, "NAME: reason" each
    const char *name = "qv-learn";  // the NAME above
    bool stop_file_calls = false;   // see files by stopping their calls, even where
                                    // fanotify is allowed
    int64_t span_ns = 0;            // learn_attach: let go after this long; 0: at
                                    // SIGINT or SIGTERM only
};

// The results of both calls.
enum LearnObserveResult : int {
    learn_observed = 0,        // observed to the end; run says how it ended
    learn_cannot_observe = 1,  // refused before the command ran, or part way
                               // (the reason written to messages)
    learn_bad_target = 2,      // learn_attach: a PID that is not there or is the
                               // learner itself (written to messages)
};

// Runs argv (searched on PATH as execvp does) and everything it starts,
// until the last of them has ended. run->exit_status is the command's own
// status, 128+N when signal N killed it, 127 when it could not be found and
// 126 when it could not be run (said to messages, as env says it);
// run->command, started, end, ended, unattributed and incomplete are filled
// in. SIGINT and SIGTERM sent to the learner alone (not by a terminal to
// its group) are passed on to the command.
//
// The command's first exec is handed over with program "" (nothing ran
// before it in that process).
int learn_run_command(const LearnObserveOptions &options, char **argv, LearnSink sink,
                      LearnRun *run);

// Attaches to every thread of each of pids and to all they start from now
// on, until options.span_ns has passed, SIGINT or SIGTERM arrives, or all
// have ended; then lets go of them: none is left stopped (unless a stop
// signal stopped it), no signal is lost, no status changed. The programs
// they run, their files and the addresses of their connections alive at a
// look are observed.
int learn_attach(const LearnObserveOptions &options, const pid_t *pids, size_t count,
                 LearnSink sink, LearnRun *run);
