// The whole server, through one fanotify group: see observe_system.h.
#include "observe_system.h"

#include "file_marks.h"
#include "observe_internal.h"
#include "socket_table.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace learn_observe {

// The socket look's questions to this observer (below).
bool system_wanted(void *context, pid_t pid);
void system_charge(void *context, pid_t pid, LearnEvent &event);

namespace {

constexpr uint64_t kNameMask = FAN_CREATE | FAN_DELETE | FAN_RENAME;
constexpr uint64_t kMask =
    FAN_OPEN | FAN_OPEN_EXEC | FAN_MODIFY | FAN_CLOSE_WRITE | kNameMask | FAN_ONDIR;
// Bounds of what the learner holds whatever the server does: the processes
// known, those whose first accesses wait for their name (each holds a
// pidfd), each one's waiting accesses, the paths charged to all programs,
// the repeats kept of each process and of all, the ignore marks (each pins
// an inode in the kernel).
constexpr size_t kProcessesBound = size_t{1} << 16;
constexpr size_t kWaitingBound = 4096;
constexpr size_t kHeldBound = 256;
constexpr size_t kChargedBound = size_t{1} << 20;
constexpr size_t kMarksBound = size_t{1} << 15;
constexpr size_t kAgainBound = 4096;
constexpr size_t kAgainTotal = size_t{1} << 19;
// As often as the socket tables are looked at, so that no look is late.
constexpr int64_t kWakeNs = kSocketTimerNs;
constexpr int64_t kListenNs = 200 * 1000000;
// More than one event takes: its metadata, a directory's handle and a name,
// and a pidfd.
constexpr size_t kEventRoom = 1024;
// How long a marker may take to come back through the queue before the
// looks it closes are given up (the queue lost it, say).
constexpr int64_t kMarkerWaitNs = int64_t{1000} * 1000000;

struct SysProcess {
    uint64_t id = 0;      // its pidfd's inode: the process itself, not its number
    std::string program;  // "" until known
    int unit = -1;
    bool wanted = true;
    bool unit_unknown = false;  // --unit: it ended before its group could be read
    // The hashes of what it was charged with again, of files that its
    // program had already: a second time makes an ignore mark.
    std::unordered_set<uint64_t> again;
    bool in_exec = false;     // its last event was an executable open
    bool for_script = false;  // that open was not of a program: its interpreter comes next
    // The read of the queue that its last accesses came in, and how many:
    // see Sys::read_tag.
    uint64_t tag = 0;
    uint64_t in_tag = 0;
    std::string script;
    // Before it is named: its accesses in order, its pidfd, and the look.
    std::vector<LearnEvent> held;
    Fd pidfd;
    bool looked = false;
    std::string seen_program;  // what the look read; "" when it had ended
};

struct Sys {
    LearnSystemOptions options;
    LearnSystemHooks hooks;
    LearnRun *run = nullptr;
    Fd fan;
    MarkedFiles files;
    SocketWatch sockets;  // its diag closed: the socket tables cannot be read
    pid_t self = 0;
    std::unordered_map<pid_t, SysProcess> processes;
    size_t waiting = 0;  // processes holding accesses until they are named
    // What each program was charged with; true once one of its processes
    // had it again.
    std::unordered_map<std::string, std::unordered_map<std::string, bool>> charged;
    size_t charged_total = 0;
    size_t again_total = 0;
    std::unordered_set<std::string> programs;   // every program seen running
    std::unordered_map<std::string, bool> elf;  // executables read, by path
    size_t marks = 0;
    int64_t listen_until = 0;  // CLOCK_MONOTONIC: no mark is set before
    // The markers sent and come back; the last one's time (CLOCK_MONOTONIC).
    uint64_t markers_sent = 0;
    uint64_t markers_back = 0;
    int64_t marker_time = 0;
    // The kernel merges an event into an earlier one of the same process
    // and file that is still queued, so that after an execution the new
    // program's open of a file the old one opened just before can vanish
    // into the old one's event. Reads are tagged: the tag changes after a
    // read that emptied the queue, and an execution read with the same tag
    // as its process's earlier accesses may have had those merged into.
    uint64_t read_tag = 0;
    uint64_t unsure_exec = 0;
    uint64_t overflows = 0;
    uint64_t ended_unnamed = 0;
    uint64_t lost_names = 0;
    std::vector<char> buffer;
};

void say_to(const Sys &s, const char *what, const char *detail)
{
    if (s.options.messages)
        std::fprintf(s.options.messages, "%s: %s%s\n", s.options.name, what, detail);
}

uint64_t pidfd_id(int pidfd)
{
    struct stat st {};
    return pidfd >= 0 && fstat(pidfd, &st) == 0 ? uint64_t(st.st_ino) : 0;
}

bool still_running(int pidfd)
{
    return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// After the clear of the schedule, no mark is set for kListenNs: every
// program that reaches a file at least that often is seen before the file
// is spared again. A program that starts needs none: its own accesses are
// seen once the marks are gone.
void clear_marks(Sys &s, bool listen = false)
{
    if (listen)
        s.listen_until = monotonic_ns() + kListenNs;
    if (s.marks == 0)
        return;
    fanotify_mark(s.fan.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    s.marks = 0;
}

void emit(Sys &s, const SysProcess &p, pid_t pid, LearnEvent &e)
{
    if (e.time == 0)
        e.time = now_ns();
    e.process = pid;
    if (e.access != LearnAccess::exec)
        e.program = p.program;
    if (s.hooks.event)
        s.hooks.event(s.hooks.context, e, p.unit);
}

// The repeats kept of every process are dropped together, past their bound.
void forget_again(Sys &s)
{
    for (auto &[pid, p] : s.processes)
        p.again.clear();
    s.again_total = 0;
}

// A read, list or write of a file is handed on once per program. Its
// repeat by the same process is what makes an ignore mark: a file that a
// process opens again and again is worth sparing, while one that every
// process opens once as it starts (a library, the loader's cache) is not,
// as its mark would hide it from a program that starts before the learner
// has seen that program's execution and cleared the marks.
void charge(Sys &s, SysProcess &p, pid_t pid, LearnEvent &e)
{
    if (e.access == LearnAccess::read || e.access == LearnAccess::list ||
        e.access == LearnAccess::write) {
        if (s.charged_total >= kChargedBound) {
            s.charged.clear();
            s.charged_total = 0;
        }
        auto &seen = s.charged[p.program];
        std::string key = charge_key(e.access, e.result, e.path);
        auto [at, first] = seen.try_emplace(key, false);
        s.charged_total += first;
        if (!first) {
            // Whether this process itself has had it before, or another of
            // its program did, before the marks were last cleared.
            if (p.again.size() >= kAgainBound) {
                s.again_total -= p.again.size();
                p.again.clear();
            }
            if (s.again_total >= kAgainTotal)
                forget_again(s);
            uint64_t h = std::hash<std::string>{}(key);
            if (p.again.insert(h).second) {
                s.again_total++;
                if (!at->second)
                    return;
            }
            at->second = true;
            if (monotonic_ns() < s.listen_until)
                return;
            uint64_t mask = e.access == LearnAccess::write  ? FAN_MODIFY
                            : e.access == LearnAccess::list ? FAN_OPEN | FAN_ONDIR
                                                            : FAN_OPEN;
            if (s.marks >= kMarksBound)
                clear_marks(s);
            if (fanotify_mark(s.fan.get(),
                              FAN_MARK_ADD | FAN_MARK_IGNORE_SURV | FAN_MARK_DONT_FOLLOW, mask,
                              AT_FDCWD, e.path.c_str()) == 0)
                s.marks++;
            return;
        }
        // A file written was read as far as any record can tell.
        if (e.access == LearnAccess::read &&
            seen.count(charge_key(LearnAccess::write, e.result, e.path)))
            return;
    }
    emit(s, p, pid, e);
}

void held_or_charged(Sys &s, SysProcess &p, pid_t pid, LearnEvent &e)
{
    if (!p.program.empty()) {
        charge(s, p, pid, e);
        return;
    }
    if (p.held.size() >= kHeldBound) {
        s.run->unattributed++;
        return;
    }
    e.time = now_ns();
    p.held.push_back(std::move(e));
}

// The accesses a process made before it was named, now that it is.
void release_held(Sys &s, SysProcess &p, pid_t pid)
{
    std::vector<LearnEvent> held;
    held.swap(p.held);
    for (LearnEvent &e : held)
        charge(s, p, pid, e);
}

void drop_held(Sys &s, SysProcess &p, uint64_t *count)
{
    *count += p.held.size();
    p.held.clear();
    if (p.pidfd.get() >= 0 && s.waiting > 0)
        s.waiting--;
    p.pidfd = Fd();
    p.looked = false;
}

void new_program(Sys &s, const std::string &program)
{
    // A program not seen before may touch what the marks spare.
    if (s.programs.insert(program).second)
        clear_marks(s);
}

// Whether the file that the kernel opened to execute is a program of its
// own (ELF): anything else is a script or a binary format's file, whose
// interpreter is the next executable open, or a file whose execution fails
// (a script without "#!", which the shell then reads itself). Opened
// without following a link and only read when it is a regular file, so
// that a path changed meanwhile cannot make the learner open a device.
bool is_elf(Sys &s, const std::string &path)
{
    auto known = s.elf.find(path);
    if (known != s.elf.end())
        return known->second;
    bool elf = false;
    Fd at(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (at.get() >= 0 && fstat(at.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        char self_fd[64];
        std::snprintf(self_fd, sizeof self_fd, "/proc/self/fd/%d", at.get());
        Fd fd(open(self_fd, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        char magic[4] = {};
        elf = fd.get() >= 0 && pread(fd.get(), magic, 4, 0) == 4 &&
              std::memcmp(magic,
                          "\x7f"
                          "ELF",
                          4) == 0;
    }
    if (s.elf.size() >= 4096)
        s.elf.clear();
    s.elf.emplace(path, elf);
    return elf;
}

// The arguments of a process that now runs PROGRAM, while it does.
void read_args(pid_t pid, const std::string &program, int pidfd, std::vector<std::string> *args)
{
    char exe[64];
    std::snprintf(exe, sizeof exe, "/proc/%d/exe", pid);
    if (read_link(exe) != program)
        return;
    read_cmdline_args(pid, args);
    if (!still_running(pidfd))
        args->clear();
}

void begin_program(Sys &s, SysProcess &p, pid_t pid, int pidfd, const std::string &program)
{
    LearnEvent e;
    e.access = LearnAccess::exec;
    e.path = program;
    e.program = p.program;
    e.script = p.script;
    read_args(pid, program, pidfd, &e.args);
    emit(s, p, pid, e);
    p.program = program;
    // Named by its execution: it needs no look.
    if (p.pidfd.get() >= 0) {
        p.pidfd = Fd();
        if (s.waiting > 0)
            s.waiting--;
    }
    new_program(s, program);
    if (!p.script.empty()) {
        LearnEvent read;
        read.path = p.script;
        charge(s, p, pid, read);
    }
}

// An executable open: the first of an exec starts the process's next
// program (or names the script whose interpreter comes next); those that
// follow it are the interpreters the kernel loaded for it.
void on_exec_open(Sys &s, SysProcess &p, pid_t pid, int pidfd, const std::string &path)
{
    if (p.in_exec && p.for_script) {
        p.for_script = false;
        begin_program(s, p, pid, pidfd, path);
        return;
    }
    if (p.in_exec) {
        LearnEvent read;
        read.path = path;
        held_or_charged(s, p, pid, read);
        return;
    }
    // What it did before, if it was not named yet, was another program's,
    // which no look can tell any more.
    if (p.program.empty())
        drop_held(s, p, &s.run->unattributed);
    else
        s.unsure_exec += p.in_tag;  // those read with the same tag as this exec
    p.in_tag = 0;
    p.in_exec = true;
    p.script.clear();
    if (!is_elf(s, path)) {
        // Its interpreter comes next; if anything else of the process
        // comes first, the execution failed and the program is the same.
        p.for_script = true;
        p.script = path;
        return;
    }
    begin_program(s, p, pid, pidfd, path);
}

// The control group's path of a process, from its cgroup v2 line.
std::string cgroup_of(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cgroup", pid);
    FILE *f = std::fopen(path, "re");
    if (!f)
        return {};
    char line[4096];
    std::string out;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "0::", 3) == 0) {
            out = line + 3;
            while (!out.empty() && out.back() == '\n')
                out.pop_back();
            break;
        }
    }
    std::fclose(f);
    return out;
}

// The place in UNITS of the unit whose control group holds GROUP (the
// group itself or one above it), -1 for none. A unit named without a
// suffix is a service.
int unit_of(const std::vector<std::string> &units, std::string_view group)
{
    for (size_t at = 0; at < group.size();) {
        size_t end = group.find('/', at + 1);
        if (end == std::string_view::npos)
            end = group.size();
        std::string_view part = group.substr(at + 1, end - at - 1);
        for (size_t i = 0; i < units.size(); i++) {
            const std::string &u = units[i];
            if (part == u || (u.find('.') == std::string::npos && part.size() == u.size() + 8 &&
                              part.substr(0, u.size()) == u && part.substr(u.size()) == ".service"))
                return int(i);
        }
        at = end;
    }
    return -1;
}

// The unit of a process, read while PIDFD says it is the process that made
// the event.
void read_unit(Sys &s, SysProcess &p, pid_t pid, int pidfd)
{
    std::string group = cgroup_of(pid);
    p.unit_unknown = group.empty() || !still_running(pidfd);
    p.unit = p.unit_unknown ? -1 : unit_of(s.options.units, group);
    p.wanted = p.unit >= 0 || p.unit_unknown;
}

// The process an event of PID comes from, PIDFD naming it (-1 once it ended
// and was reaped). A number seen again with another pidfd is a new process.
SysProcess *process_of(Sys &s, pid_t pid, Fd &pidfd)
{
    uint64_t id = pidfd_id(pidfd.get());
    auto it = s.processes.find(pid);
    if (it != s.processes.end() && id != 0 && it->second.id != 0 && it->second.id != id) {
        drop_held(s, it->second, &s.ended_unnamed);
        s.again_total -= it->second.again.size();
        s.processes.erase(it);
        it = s.processes.end();
    }
    if (it == s.processes.end()) {
        if (s.processes.size() >= kProcessesBound)
            return nullptr;
        SysProcess &p = s.processes[pid];
        p.id = id;
        if (!s.options.units.empty())
            read_unit(s, p, pid, pidfd.get());
        it = s.processes.find(pid);
    }
    SysProcess &p = it->second;
    if (p.id == 0)
        p.id = id;
    // One that is still to be named keeps its latest pidfd for the look.
    if (p.program.empty() && pidfd.get() >= 0 && p.wanted) {
        if (p.pidfd.get() < 0) {
            if (s.waiting >= kWaitingBound)
                return &p;
            s.waiting++;
        }
        p.pidfd = std::move(pidfd);
    }
    return &p;
}

Fd event_pidfd(const fanotify_event_metadata *m, const char *raw)
{
    EventInfoWalk walk = event_info(m, raw);
    fanotify_event_info_header hdr;
    const char *record;
    while (next_event_info(&walk, &hdr, &record)) {
        if (hdr.info_type == FAN_EVENT_INFO_TYPE_PIDFD &&
            hdr.len >= sizeof(fanotify_event_info_pidfd)) {
            fanotify_event_info_pidfd info;
            std::memcpy(&info, record, sizeof info);
            return Fd(info.pidfd >= 0 ? info.pidfd : -1);
        }
    }
    return Fd();
}

void on_event(Sys &s, const fanotify_event_metadata *m, const char *raw)
{
    Fd pidfd = event_pidfd(m, raw);
    forget_moved_directories(s.files, m->mask);
    pid_t pid = pid_t(m->pid);
    // Outside the learner's PID namespace: not the server it observes.
    if (pid == 0)
        return;
    if (pid == s.self) {
        if ((m->mask & FAN_ONDIR) && (m->mask & FAN_OPEN))
            s.markers_back++;
        return;
    }
    SysProcess *found = process_of(s, pid, pidfd);
    if (!found) {
        s.run->unattributed++;
        return;
    }
    SysProcess &p = *found;
    // A unit's process may have been forked by another and moved into the
    // unit's group before it executes the unit's program: read again then.
    if (!p.wanted && (m->mask & FAN_OPEN_EXEC) && !p.in_exec)
        read_unit(s, p, pid, pidfd.get());
    if (!p.wanted)
        return;
    // Whether it was a unit's is not known: nothing of it is charged.
    if (p.unit_unknown) {
        s.ended_unnamed++;
        return;
    }
    EventNames names = event_names(s.files, m, raw);
    if (names.from.empty()) {
        s.lost_names += names.any;
        return;
    }
    int fd = p.pidfd.get() >= 0 ? p.pidfd.get() : pidfd.get();
    if (p.tag != s.read_tag) {
        p.tag = s.read_tag;
        p.in_tag = 0;
    }
    if (m->mask & FAN_OPEN_EXEC) {
        on_exec_open(s, p, pid, fd, names.from);
        return;
    }
    // An exec closes the files marked close-on-exec after it opened the
    // new program: who opened one for writing is not known.
    bool after_exec = p.in_exec;
    p.in_exec = p.for_script = false;
    p.in_tag++;
    if ((m->mask & (FAN_OPEN | FAN_MODIFY | kNameMask)) == 0 && (m->mask & FAN_CLOSE_WRITE)) {
        if (after_exec)
            s.run->unattributed++;
        else {
            LearnEvent e;
            e.access = LearnAccess::write;
            e.path = names.from;
            held_or_charged(s, p, pid, e);
        }
        return;
    }
    if ((m->mask & FAN_RENAME) && names.to.empty()) {
        s.lost_names++;
        return;
    }
    LearnEvent e;
    e.path = names.from;
    // The queue merges events of one name: a name made and removed again
    // comes as one event with both.
    const std::pair<uint64_t, LearnAccess> kinds[] = {
        {FAN_CREATE, LearnAccess::create},
        {FAN_RENAME, LearnAccess::rename},
        {FAN_DELETE, LearnAccess::remove},
        {FAN_OPEN, (m->mask & FAN_ONDIR) ? LearnAccess::list : LearnAccess::read},
        {FAN_MODIFY, LearnAccess::write},
    };
    for (const auto &[bit, access] : kinds) {
        if (!(m->mask & bit))
            continue;
        LearnEvent one = e;
        one.access = access;
        if (access == LearnAccess::rename)
            one.to = names.to;
        held_or_charged(s, p, pid, one);
    }
}

// Reads what the queue holds now, or a bounded part of it, so that a server
// that keeps it full never keeps the loop from its schedule; false when it
// held nothing.
bool read_queue(Sys &s)
{
    if (s.buffer.size() < 65536)
        s.buffer.resize(65536);
    bool any = false;
    for (int reads = 0; reads < 32; reads++) {
        ssize_t n = read(s.fan.get(), s.buffer.data(), s.buffer.size());
        if (n <= 0) {
            s.read_tag++;
            return any;
        }
        any = true;
        size_t at = 0;
        while (size_t(n) - at >= sizeof(fanotify_event_metadata)) {
            fanotify_event_metadata m;
            const char *raw = s.buffer.data() + at;
            std::memcpy(&m, raw, sizeof m);
            if (m.vers != FANOTIFY_METADATA_VERSION || m.event_len < sizeof m ||
                m.event_len > size_t(n) - at)
                break;
            if (m.mask & FAN_Q_OVERFLOW)
                s.overflows++;
            else
                on_event(s, &m, raw);
            at += m.event_len;
        }
        // Room was left for more: the queue was empty at this read.
        if (size_t(n) + kEventRoom <= s.buffer.size())
            s.read_tag++;
    }
    return any;
}

// Looks at each process that waits for its name: its program now, while
// its pidfd says it is the same process. Whether the look holds for its
// accesses is known only once a marker sent after it has come back.
bool look(Sys &s)
{
    bool any = false;
    for (auto &[pid, p] : s.processes) {
        if (!p.program.empty() || p.looked || p.held.empty())
            continue;
        char exe[64];
        std::snprintf(exe, sizeof exe, "/proc/%d/exe", pid);
        p.seen_program = read_link(exe);
        if (!still_running(p.pidfd.get()))
            p.seen_program.clear();
        p.looked = true;
        any = true;
    }
    return any;
}

// A process whose look is not undone by an exec queued before the marker
// runs what the look read, and so did at its held accesses.
void settle_looks(Sys &s)
{
    for (auto &[pid, p] : s.processes) {
        if (!p.program.empty() || !p.looked)
            continue;
        if (p.seen_program.empty()) {
            drop_held(s, p, &s.ended_unnamed);
            continue;
        }
        p.program = p.seen_program;
        if (s.waiting > 0)
            s.waiting--;
        p.pidfd = Fd();
        p.looked = false;
        new_program(s, p.program);
        release_held(s, p, pid);
    }
}

bool marker_out(const Sys &s)
{
    return s.markers_back < s.markers_sent;
}

// The looks whose marker never came back (the root's file system is not
// marked, or the queue lost it): their accesses are counted.
void give_up_looks(Sys &s)
{
    for (auto &[pid, p] : s.processes)
        if (p.program.empty() && p.looked)
            drop_held(s, p, &s.ended_unnamed);
    s.markers_back = s.markers_sent;
}

void send_marker(Sys &s)
{
    // An open of the root directory by the learner itself: its event comes
    // after every event queued before it.
    Fd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    s.markers_sent++;
    s.marker_time = monotonic_ns();
    if (root.get() < 0)
        give_up_looks(s);
}

// Reads the queue; once the marker that followed the last looks is back,
// those looks hold; then the processes still unnamed are looked at, and a
// marker follows. Nothing here waits.
void drain(Sys &s)
{
    read_queue(s);
    if (marker_out(s))
        return;
    settle_looks(s);
    if (look(s))
        send_marker(s);
}

// The end: the last looks, and a short wait for their marker.
void drain_last(Sys &s)
{
    drain(s);
    for (int waited = 0; waited < 200; waited += 10) {
        if (!marker_out(s)) {
            settle_looks(s);
            return;
        }
        pollfd fd{s.fan.get(), POLLIN, 0};
        poll(&fd, 1, 10);
        read_queue(s);
    }
    give_up_looks(s);
}

// The processes that ended are forgotten, so that the table stays the size
// of what runs.
void prune(Sys &s)
{
    for (auto it = s.processes.begin(); it != s.processes.end();) {
        SysProcess &p = it->second;
        if (!p.held.empty()) {
            ++it;
            continue;
        }
        Fd now(int(syscall(SYS_pidfd_open, it->first, 0)));
        if (now.get() >= 0 && pidfd_id(now.get()) == p.id) {
            ++it;
            continue;
        }
        if (p.pidfd.get() >= 0 && s.waiting > 0)
            s.waiting--;
        s.again_total -= p.again.size();
        it = s.processes.erase(it);
    }
}

void fill_end(Sys &s)
{
    for (auto &[pid, p] : s.processes)
        if (p.program.empty())
            drop_held(s, p, &s.ended_unnamed);
    s.run->ended = true;
    s.run->end = now_ns();
    auto add = [&](uint64_t n, const char *one, const char *many) {
        if (n == 0)
            return;
        s.run->incomplete.push_back(std::to_string(n) + " " + (n == 1 ? one : many));
    };
    add(s.overflows, "queue overflow", "queue overflows");
    add(s.ended_unnamed, "access of a process that ended before it could be named",
        "accesses of processes that ended before they could be named");
    add(s.lost_names, "name that could not be read back", "names that could not be read back");
    add(s.unsure_exec,
        "access before an execution that the new program may have repeated unseen (the queue "
        "was behind)",
        "accesses before an execution that the new program may have repeated unseen (the queue "
        "was behind)");
    add(s.files.unmarked, "file system whose files were not observed",
        "file systems whose files were not observed");
}

constexpr unsigned kInitFlags =
    FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME | FAN_REPORT_PIDFD;

void say_not_allowed(const Sys &s)
{
    say_to(s, "fanotify is not allowed here: ", strerror(errno));
    say_to(s,
           "--system needs root and fanotify; qv-learn -- COMMAND learns one command "
           "without them",
           "");
}

bool start(Sys &s)
{
    s.fan = Fd(fanotify_init(kInitFlags, O_RDONLY | O_CLOEXEC));
    if (s.fan.get() < 0)
        return false;
    mark_file_systems(s.fan.get(), kMask, s.files);
    if (s.files.mounts.empty()) {
        s.fan = Fd();
        errno = ENODEV;
        return false;
    }
    if (s.files.unmarked > 0)
        say_to(s, "fanotify cannot mark the file system at ", s.files.first_unmarked.c_str());
    return true;
}

// The pidfds of processes that wait for their name are descriptors of the
// learner's: as many as the hard limit allows.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void say_observing(const Sys &s)
{
    if (!s.options.messages)
        return;
    std::string what = "every process of this server";
    if (!s.options.units.empty()) {
        what = s.options.units.size() == 1 ? "the processes of unit " : "the processes of units ";
        for (size_t i = 0; i < s.options.units.size(); i++)
            what += (i ? ", " : "") + s.options.units[i];
    }
    std::fprintf(s.options.messages, "observing %s, until %s\n", what.c_str(),
                 s.options.span_ns > 0 ? "--for has passed or SIGINT or SIGTERM"
                                       : "SIGINT or SIGTERM");
    std::fflush(s.options.messages);
}

void look_at_sockets(Sys &s)
{
    if (s.sockets.diag.get() >= 0)
        socket_watch_look(&s.sockets, {&s, system_wanted, system_charge});
}

void loop(Sys &s, int signals, int timer)
{
    const int64_t started = monotonic_ns();
    int64_t cleared = started;
    for (;;) {
        pollfd fds[3] = {{signals, POLLIN, 0}, {s.fan.get(), POLLIN, 0}, {timer, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            drain(s);
        if (fds[0].revents) {
            // Taken here, or it would be delivered once the mask is put back.
            signalfd_siginfo got;
            (void)!read(signals, &got, sizeof got);
            return;
        }
        if (!fds[2].revents)
            continue;
        uint64_t expired;
        (void)!read(timer, &expired, sizeof expired);
        const int64_t now = monotonic_ns();
        if (marker_out(s) && now - s.marker_time >= kMarkerWaitNs)
            give_up_looks(s);
        if (now - cleared >= int64_t(kClearSeconds) * 1000000000) {
            clear_marks(s, true);
            prune(s);
            cleared = now;
        }
        look_at_sockets(s);
        if (s.hooks.tick && s.hooks.tick(s.hooks.context, now_ns()))
            return;
        if (s.options.span_ns > 0 && now - started >= s.options.span_ns)
            return;
    }
}

}  // namespace

// What a look at the kernel's socket tables asks of this observer, as a
// SocketCharge's functions take it (CONTEXT is the Sys): whether a process
// is one it observes, and the charge of what a process holds now to the
// program it runs now. A socket is seen at the look, not in the queue's
// order, so its process is named by what it runs at the look.
bool system_wanted(void *context, pid_t pid)
{
    auto &s = *static_cast<Sys *>(context);
    if (s.options.units.empty())
        return true;
    auto it = s.processes.find(pid);
    if (it != s.processes.end() && !it->second.unit_unknown)
        return it->second.wanted;
    return unit_of(s.options.units, cgroup_of(pid)) >= 0;
}

void system_charge(void *context, pid_t pid, LearnEvent &event)
{
    auto &s = *static_cast<Sys *>(context);
    char exe[64];
    std::snprintf(exe, sizeof exe, "/proc/%d/exe", pid);
    SysProcess now;
    now.program = read_link(exe);
    if (now.program.empty()) {
        s.ended_unnamed++;
        return;
    }
    auto it = s.processes.find(pid);
    now.unit = it != s.processes.end()   ? it->second.unit
               : s.options.units.empty() ? -1
                                         : unit_of(s.options.units, cgroup_of(pid));
    event.program = now.program;
    emit(s, now, pid, event);
}

}  // namespace learn_observe

using namespace learn_observe;

int learn_system_allowed(const LearnSystemOptions &options)
{
    Sys s;
    s.options = options;
    Fd probe(fanotify_init(kInitFlags, O_RDONLY | O_CLOEXEC));
    if (probe.get() >= 0)
        return learn_system_observed;
    say_not_allowed(s);
    return learn_system_not_allowed;
}

int learn_system(const LearnSystemOptions &options, const LearnSystemHooks &hooks, LearnRun *run)
{
    Sys s;
    s.options = options;
    s.hooks = hooks;
    s.run = run;
    s.self = getpid();
    run->started = now_ns();
    raise_descriptor_limit();
    if (!own_proc()) {
        say_to(s, "cannot observe: /proc is not of the learner's PID namespace", "");
        return learn_system_cannot;
    }
    if (!start(s)) {
        say_not_allowed(s);
        return learn_system_not_allowed;
    }
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, &old);
    Fd signals(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    Fd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    itimerspec wake{};
    wake.it_value.tv_nsec = wake.it_interval.tv_nsec = kWakeNs;
    if (signals.get() < 0 || timer.get() < 0 ||
        timerfd_settime(timer.get(), 0, &wake, nullptr) != 0) {
        say_to(s, "cannot observe: ", strerror(errno));
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return learn_system_cannot;
    }
    if (int e = socket_watch_open(&s.sockets); e != 0)
        say_to(s, "cannot read the socket tables, addresses are not observed: ", strerror(e));
    look_at_sockets(s);
    say_observing(s);
    loop(s, signals.get(), timer.get());
    drain_last(s);
    look_at_sockets(s);
    fill_end(s);
    if (s.sockets.diag.get() >= 0)
        socket_watch_incomplete(s.sockets, &run->incomplete);
    else
        run->incomplete.push_back("addresses not observed (the socket tables could not be read)");
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return learn_system_observed;
}
