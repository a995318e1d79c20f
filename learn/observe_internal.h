// What the observer's parts share: the tracer (observe.cpp), the file
// events (observe_files.cpp), the addresses (observe_net.cpp), the looks at
// the socket tables (observe_sockets.cpp) and the filter
// (observe_filter.cpp). Not for the program: observe.h is its view.
#pragma once

#include "file_marks.h"
#include "observe.h"
#include "qv_unix.h"
#include "socket_table.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace learn_observe {

// A file event of a thread that may be inside an exec: the executable
// opens of an exec and what follows them are kept until the exec stop (or
// the failure of the exec) tells whose they are.
struct HeldEvent {
    LearnAccess access = LearnAccess::read;
    std::string path;
    bool exec_open = false;    // the kernel opened it to execute it
    bool close_write = false;  // only the close of a file opened for writing
};

struct Task {
    pid_t tid = 0;
    pid_t tgid = 0;
    long call = -1;  // the call whose exit stop is awaited, or -1
    uint64_t args[6] = {};
    std::string entry;  // what the call's entry read: an exec's path, a datagram's address
    int64_t entry_time = 0;
    std::vector<HeldEvent> held;
};

struct Process {
    pid_t tgid = 0;
    std::string program;       // "" before the command's first exec
    bool unnamed = false;      // its program could not be read back at its exec
    Fd pidfd;                  // opened when an address is read from one of its sockets
    bool net_checked = false;  // its network namespace was compared with the learner's
    bool other_net = false;    // it was found in another one, whose sockets a look misses
};

struct Observer {
    LearnObserveOptions options;
    LearnSink sink;
    LearnRun *run = nullptr;
    bool attach = false;
    bool by_calls = false;      // file calls stopped: fanotify is not used
    bool foreign_proc = false;  // /proc is another PID namespace's: no program is named
    Fd fan;                     // the fanotify group (FAN_REPORT_DFID_NAME)
    MarkedFiles files;          // its marks, and the directories it read back
    std::unordered_map<pid_t, Task> tasks;
    std::unordered_map<pid_t, Process> processes;
    // What each program was charged with already: the access's byte, then the path.
    std::unordered_map<std::string, std::unordered_set<std::string>> charged;
    // How many processes run each program now; a file that all of these were
    // charged with the read of carries an ignore mark for FAN_OPEN, so that
    // its next opens cost nothing, until a program not running yet starts.
    std::unordered_map<std::string, unsigned> running;
    std::unordered_set<std::string> ignored;  // the paths that carry an ignore mark
    pid_t root = 0;
    bool root_ended = false;
    int root_status = 0;
    uint64_t overflows = 0;
    uint64_t refused_uring = 0;
    uint64_t unsure_addresses = 0;
    uint64_t lost_names = 0;
    uint64_t unnamed_programs = 0;
    uint64_t unseen_handles = 0;
    std::vector<char> buffer;
    // Attached processes' addresses: the socket tables, looked at whenever
    // look_timer fires.
    SocketWatch sockets;
    Fd look_timer;
    uint64_t own_net = 0;     // the inode of the learner's network namespace
    uint64_t other_nets = 0;  // processes found in another one
};

// observe.cpp
int64_t now_ns();        // CLOCK_REALTIME, as traces keep time
int64_t monotonic_ns();  // CLOCK_MONOTONIC, for spans and schedules
// The key of what a program was charged with: the access's byte, the
// result, then the path.
std::string charge_key(LearnAccess access, int result, const std::string &path);
void set_program(Observer &o, Process &p, const std::string &program);
// The ignore marks go: a name they were checked against changed.
void drop_ignore_marks(Observer &o);
void charge(Observer &o, pid_t tid, LearnEvent &event);
void charge_file(Observer &o, pid_t tid, LearnAccess access, const std::string &path,
                 int result = 0);
std::string read_link(const char *path);
// Whether /proc is of the learner's own PID namespace: in another one's (a
// learner started in a namespace of its own, the old /proc kept), a number
// names whatever process has it there.
bool own_proc();
void read_cmdline_args(pid_t pid, std::vector<std::string> *args);  // /proc/PID/cmdline
bool read_tracee(pid_t tid, uint64_t address, void *buffer, size_t length);
std::string read_tracee_string(pid_t tid, uint64_t address);
int process_pidfd(Observer &o, pid_t tgid);
size_t thread_count(const Observer &o, pid_t tgid);
void say(const Observer &o, const char *format, ...) __attribute__((format(printf, 2, 3)));

// observe_files.cpp
int files_open(Observer &o);  // 0, or -1 with errno where fanotify is not allowed
void files_drain(Observer &o);
void files_release(Observer &o, Task &t);  // an exec failed: held events are its program's
void files_exec_done(Observer &o, Task &t, const std::string &program);
bool files_call_entry(Observer &o, Task &t);  // by_calls: true when the exit must be seen
void files_call_exit(Observer &o, Task &t, long result);
std::string file_at(pid_t tid, int dirfd, const std::string &name);

// observe_net.cpp
bool is_net_call(long nr);  // a call whose entry and exit net_call_* look at
void net_call_entry(Observer &o, Task &t);
void net_call_exit(Observer &o, Task &t, long result);

// observe_sockets.cpp
void sockets_start(Observer &o);  // the watch, its timer and a first look; or why not
void sockets_look(Observer &o);   // look_timer fired
void sockets_exec(Observer &o);   // a process is about to run another program
void sockets_end(Observer &o);    // a last look, and what could not be charged

// observe_filter.cpp
int filter_install(bool by_calls);  // 0, or a negative errno
// The data of the learner's own stops, told apart from those of a filter
// that a program installs for a tracer of its own.
constexpr uint16_t kFilterMark = 0x716c;

}  // namespace learn_observe
