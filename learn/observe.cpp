// The tracer: seizes the processes, follows their forks, clones and execs,
// and dispatches the stops that the filter asked for.
#include "observe.h"
#include "observe_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace learn_observe {

namespace {

int64_t clock_ns(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t now_ns()
{
    return clock_ns(CLOCK_REALTIME);
}

int64_t monotonic_ns()
{
    return clock_ns(CLOCK_MONOTONIC);
}

std::string charge_key(LearnAccess access, int result, const std::string &path)
{
    return char('0' + int(access)) + std::to_string(result) + '/' + path;
}

void say(const Observer &o, const char *format, ...)
{
    if (!o.options.messages)
        return;
    va_list ap;
    va_start(ap, format);
    std::fprintf(o.options.messages, "%s: ", o.options.name);
    std::vfprintf(o.options.messages, format, ap);
    std::fputc('\n', o.options.messages);
    va_end(ap);
}

std::string read_link(const char *path)
{
    char buffer[PATH_MAX + 1];
    ssize_t n = readlink(path, buffer, sizeof buffer);
    if (n <= 0 || size_t(n) >= sizeof buffer)
        return {};
    return std::string(buffer, size_t(n));
}

bool read_tracee(pid_t tid, uint64_t address, void *buffer, size_t length)
{
    iovec local{buffer, length};
    iovec remote{reinterpret_cast<void *>(address), length};
    return process_vm_readv(tid, &local, 1, &remote, 1, 0) == ssize_t(length);
}

std::string read_tracee_string(pid_t tid, uint64_t address)
{
    std::string out;
    char chunk[256];
    while (out.size() < PATH_MAX) {
        // A string may end just before an unmapped page: read up to the
        // page's end only.
        size_t room = 4096 - (address & 4095);
        size_t want = room < sizeof chunk ? room : sizeof chunk;
        iovec local{chunk, want};
        iovec remote{reinterpret_cast<void *>(address), want};
        ssize_t n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            break;
        const void *nul = memchr(chunk, 0, size_t(n));
        if (nul) {
            out.append(chunk, size_t(static_cast<const char *>(nul) - chunk));
            break;
        }
        out.append(chunk, size_t(n));
        address += uint64_t(n);
    }
    return out;
}

int process_pidfd(Observer &o, pid_t tgid)
{
    auto it = o.processes.find(tgid);
    if (it == o.processes.end())
        return -1;
    if (it->second.pidfd.get() < 0)
        it->second.pidfd = Fd(int(syscall(SYS_pidfd_open, tgid, 0)));
    return it->second.pidfd.get();
}

size_t thread_count(const Observer &o, pid_t tgid)
{
    size_t n = 0;
    for (const auto &[tid, t] : o.tasks)
        n += t.tgid == tgid;
    return n;
}

namespace {

// The process whose program its accesses are charged to, or nullptr:
// before the command's first exec it is the learner's own, and what a
// process whose program could not be named does is counted, not charged.
const Process *named_process(Observer &o, pid_t tgid)
{
    auto p = o.processes.find(tgid);
    if (p == o.processes.end())
        return nullptr;
    if (p->second.program.empty()) {
        if (p->second.unnamed)
            o.run->unattributed++;
        return nullptr;
    }
    return &p->second;
}

}  // namespace

void charge(Observer &o, pid_t tid, LearnEvent &event)
{
    auto t = o.tasks.find(tid);
    if (t == o.tasks.end())
        return;
    const Process *p = named_process(o, t->second.tgid);
    if (p == nullptr)
        return;
    event.time = now_ns();
    event.process = p->tgid;
    event.program = p->program;
    if (o.sink.event)
        o.sink.event(o.sink.context, event);
}

namespace {

// Above this many marks, a new program's start drops them all rather than
// look through them.
constexpr size_t kIgnoredBound = 1024;
// No more marks than this: each holds its inode in the kernel's memory and
// its path in the learner's, and a workload of a million files would have
// them all.
constexpr size_t kIgnoredMost = 16384;

using Charged = std::unordered_set<std::string>;

// Whether what a program was charged with holds the read or the write of path.
bool holds(const Charged &charged, const std::string &path)
{
    return charged.count(charge_key(LearnAccess::read, 0, path)) ||
           charged.count(charge_key(LearnAccess::write, 0, path));
}

// Whether program was charged with the read or the write of every path.
bool charged_with_all(const Observer &o, const std::string &program, const Charged &paths)
{
    auto c = o.charged.find(program);
    if (c == o.charged.end() || paths.size() > kIgnoredBound)
        return false;
    for (const std::string &path : paths)
        if (!holds(c->second, path))
            return false;
    return true;
}

}  // namespace

void set_program(Observer &o, Process &p, const std::string &program)
{
    if (!p.program.empty()) {
        auto r = o.running.find(p.program);
        if (r != o.running.end() && --r->second == 0)
            o.running.erase(r);
    }
    p.program = program;
    if (program.empty() || o.running[program]++ > 0 || o.ignored.empty())
        return;
    // A program that was not running may not have read the files that the
    // ignore marks spare the others; where an earlier process of it has
    // read them all (a program that a shell starts again and again), the
    // marks can stay.
    if (!charged_with_all(o, program, o.ignored))
        drop_ignore_marks(o);
}

void drop_ignore_marks(Observer &o)
{
    if (o.ignored.empty())
        return;
    fanotify_mark(o.fan.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    o.ignored.clear();
}

namespace {

// After a program's first read of path: where every program now running
// has read or written it, its next opens need not be told.
void ignore_when_known(Observer &o, const std::string &path)
{
    if (o.by_calls || o.fan.get() < 0)
        return;
    if (o.ignored.size() >= kIgnoredMost || o.ignored.count(path))
        return;
    for (const auto &[program, count] : o.running) {
        auto c = o.charged.find(program);
        if (c == o.charged.end() || !holds(c->second, path))
            return;
    }
    // The mark is the inode's, a charge the path's: a file of several names
    // would have its other names' opens ignored too. The inode checked is
    // the one marked; a name given it later is seen as it comes
    // (files_drain's renames and links).
    Fd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return;
    // fanotify_mark takes no O_PATH descriptor; its link in /proc leads to it.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
    if (fanotify_mark(o.fan.get(), FAN_MARK_ADD | FAN_MARK_IGNORE_SURV, FAN_OPEN, AT_FDCWD, link) ==
        0)
        o.ignored.insert(path);
}

}  // namespace

constexpr size_t kChargedBound = 1 << 16;

void charge_file(Observer &o, pid_t tid, LearnAccess access, const std::string &path, int result)
{
    auto t = o.tasks.find(tid);
    if (t == o.tasks.end() || path.empty())
        return;
    const Process *p = named_process(o, t->second.tgid);
    if (p == nullptr)
        return;
    if (access == LearnAccess::read || access == LearnAccess::list ||
        access == LearnAccess::write) {
        auto &seen = o.charged[p->program];
        // The table only spares the sink repeats: a program that reads
        // more files than it holds starts it again rather than grow it.
        if (seen.size() >= kChargedBound)
            seen.clear();
        bool first = seen.insert(charge_key(access, result, path)).second;
        // Also on a repeat: the marks may have been cleared since the first.
        if (access == LearnAccess::read && result == 0)
            ignore_when_known(o, path);
        if (!first)
            return;
        // A file written was read as far as any record can tell.
        if (access == LearnAccess::read && seen.count(charge_key(LearnAccess::write, result, path)))
            return;
    }
    LearnEvent e;
    e.access = access;
    e.path = path;
    e.result = result;
    charge(o, tid, e);
}

namespace {

constexpr unsigned kTraceOptions = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                                   PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD;

bool group_stop_signal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// Tgid and PPid of a task, from its status.
bool task_ids(pid_t tid, pid_t *tgid, pid_t *ppid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", tid);
    FILE *f = std::fopen(path, "re");
    if (!f)
        return false;
    char line[256];
    int found = 0;
    while (found < 2 && std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "Tgid: %d", tgid) == 1)
            found++;
        else if (std::sscanf(line, "PPid: %d", ppid) == 1)
            found++;
    }
    std::fclose(f);
    return found == 2;
}

// The task a stop or an event names, made known on first sight: a new
// process runs what its parent ran when it forked (the parent is held in
// its fork stop, so that has not changed). A clone event may come after
// its child's whole life was reported, when the task is gone: then it
// makes none.
Task *ensure_task(Observer &o, pid_t tid, pid_t parent)
{
    auto it = o.tasks.find(tid);
    if (it != o.tasks.end())
        return &it->second;
    pid_t tgid = tid, ppid = parent;
    if (!task_ids(tid, &tgid, &ppid) && parent)
        return nullptr;
    Task &t = o.tasks[tid];
    t.tid = tid;
    t.tgid = tgid;
    if (!o.processes.count(tgid)) {
        Process &p = o.processes[tgid];
        p.tgid = tgid;
        auto pt = o.tasks.find(parent ? parent : ppid);
        if (pt != o.tasks.end() && o.processes.count(pt->second.tgid)) {
            const Process &from = o.processes[pt->second.tgid];
            set_program(o, p, from.program);
            p.unnamed = from.unnamed;
        }
    }
    return &t;
}

// A fork's or vfork's child: a process of its own, whatever /proc says yet.
void new_process(Observer &o, pid_t pid, pid_t parent)
{
    if (o.tasks.count(pid))
        return;
    Task &t = o.tasks[pid];
    t.tid = t.tgid = pid;
    Process &p = o.processes[pid];
    p.tgid = pid;
    auto pp = o.processes.find(parent);
    if (pp != o.processes.end()) {
        set_program(o, p, pp->second.program);
        p.unnamed = pp->second.unnamed;
    }
}

void forget_process(Observer &o, pid_t tgid)
{
    for (auto it = o.tasks.begin(); it != o.tasks.end();)
        if (it->second.tgid == tgid)
            it = o.tasks.erase(it);
        else
            ++it;
    auto p = o.processes.find(tgid);
    if (p != o.processes.end()) {
        set_program(o, p->second, "");
        o.processes.erase(p);
    }
}

}  // namespace

void read_cmdline_args(pid_t pid, std::vector<std::string> *args)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 && all.size() < (1u << 20))
        all.append(chunk, size_t(n));
    close(fd);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args->push_back(all.substr(start, end - start));
        start = end + 1;
    }
}

namespace {

void on_exec(Observer &o, pid_t tgid)
{
    unsigned long former = 0;
    ptrace(PTRACE_GETEVENTMSG, tgid, nullptr, &former);
    files_drain(o);
    // A thread that executes takes the process's ID; the other threads are gone.
    Task moved;
    auto f = o.tasks.find(pid_t(former));
    if (f != o.tasks.end())
        moved = std::move(f->second);
    for (auto it = o.tasks.begin(); it != o.tasks.end();)
        if (it->second.tgid == tgid && it->first != pid_t(former))
            it = o.tasks.erase(it);
        else
            ++it;
    o.tasks.erase(pid_t(former));
    Task &t = o.tasks[tgid];
    t = std::move(moved);
    t.tid = tgid;
    t.tgid = tgid;
    t.call = -1;
    Process &p = o.processes[tgid];
    p.tgid = tgid;
    // What the old program holds is its own: charged before the program
    // changes (a command's calls are seen one by one; it needs no look).
    if (o.attach)
        sockets_exec(o);
    p.net_checked = false;  // compared again: it may have left for another since
    char exe[64];
    std::snprintf(exe, sizeof exe, "/proc/%d/exe", tgid);
    LearnEvent e;
    e.access = LearnAccess::exec;
    e.path = o.foreign_proc ? std::string() : read_link(exe);
    // A process whose program cannot be named is charged nothing: what it
    // does is counted as not charged, and the exec said as unseen.
    p.unnamed = e.path.empty();
    if (p.unnamed) {
        o.unnamed_programs++;
        set_program(o, p, "");
        files_exec_done(o, t, p.program);
        return;
    }
    read_cmdline_args(tgid, &e.args);
    e.time = now_ns();
    e.process = tgid;
    e.program = p.program;
    if (o.sink.event)
        o.sink.event(o.sink.context, e);
    set_program(o, p, e.path);
    files_exec_done(o, t, p.program);
}

void exec_failed(Observer &o, Task &t, int error)
{
    files_drain(o);
    files_release(o, t);
    LearnEvent e;
    e.access = LearnAccess::exec;
    e.path = t.entry;
    e.result = error;
    charge(o, t.tid, e);
}

void resume(pid_t tid, int request, int sig = 0)
{
    ptrace(__ptrace_request(request), tid, nullptr, reinterpret_cast<void *>(long(sig)));
}

// A seccomp stop: what the filter asked about, on entry.
void on_seccomp(Observer &o, Task &t)
{
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, t.tid, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
        resume(t.tid, PTRACE_CONT);
        return;
    }
    long nr = long(info.seccomp.nr);
    for (int i = 0; i < 6; i++)
        t.args[i] = info.seccomp.args[i];
    t.entry.clear();
    t.entry_time = now_ns();
    // A stop that the program's own filter asked for is answered as it would
    // be with no tracer there; io_uring's submissions would reach files and
    // addresses unseen, so it is refused and the program falls back to the
    // plain calls.
    bool ours = info.seccomp.ret_data == kFilterMark;
    if (!ours || nr == SYS_io_uring_setup) {
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, t.tid, nullptr, &regs) == 0) {
            regs.orig_rax = uint64_t(-1);
            regs.rax = uint64_t(-ENOSYS);
            ptrace(PTRACE_SETREGS, t.tid, nullptr, &regs);
        }
        if (ours && o.refused_uring++ == 0)
            say(o, "io_uring is refused to the command (ENOSYS), so that its programs use the "
                   "calls that can be seen");
        resume(t.tid, PTRACE_CONT);
        return;
    }
    bool see_exit = true;
    t.call = nr;
    if (nr == SYS_execve || nr == SYS_execveat) {
        // What the old program did before it asked for the new one is its own.
        files_drain(o);
        t.entry = read_tracee_string(t.tid, nr == SYS_execve ? t.args[0] : t.args[1]);
    } else if (is_net_call(nr)) {
        net_call_entry(o, t);
    } else {
        see_exit = files_call_entry(o, t);
    }
    t.call = see_exit ? nr : -1;
    resume(t.tid, see_exit ? PTRACE_SYSCALL : PTRACE_CONT);
}

void on_syscall_exit(Observer &o, Task &t)
{
    __ptrace_syscall_info info{};
    long call = t.call;
    t.call = -1;
    if (call < 0 || ptrace(PTRACE_GET_SYSCALL_INFO, t.tid, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_EXIT) {
        resume(t.tid, PTRACE_CONT);
        return;
    }
    long result = long(info.exit.rval);
    t.call = call;  // the handlers below read it
    if (call == SYS_execve || call == SYS_execveat)
        exec_failed(o, t, result < 0 ? int(-result) : ENOEXEC);
    else if (is_net_call(call))
        net_call_exit(o, t, result);
    else
        files_call_exit(o, t, result);
    t.call = -1;
    resume(t.tid, PTRACE_CONT);
}

void on_ended(Observer &o, pid_t tid, int status)
{
    auto it = o.tasks.find(tid);
    if (it == o.tasks.end())
        return;
    files_drain(o);
    files_release(o, it->second);
    pid_t tgid = it->second.tgid;
    if (tid != tgid) {
        o.tasks.erase(it);
        return;
    }
    if (tgid == o.root) {
        o.root_ended = true;
        o.root_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    forget_process(o, tgid);
}

// One wait status of a traced task.
void on_status(Observer &o, pid_t tid, int status)
{
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        on_ended(o, tid, status);
        return;
    }
    if (!WIFSTOPPED(status))
        return;
    Task &t = *ensure_task(o, tid, 0);
    int sig = WSTOPSIG(status);
    int event = status >> 16;
    switch (event) {
    case PTRACE_EVENT_STOP:
        if (group_stop_signal(sig))
            resume(tid, PTRACE_LISTEN);
        else
            resume(tid, PTRACE_CONT);
        return;
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE: {
        unsigned long child = 0;
        if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child) == 0 && child) {
            if (event == PTRACE_EVENT_CLONE)
                ensure_task(o, pid_t(child), tid);  // a thread, or a process
            else
                new_process(o, pid_t(child), t.tgid);
        }
        resume(tid, PTRACE_CONT);
        return;
    }
    case PTRACE_EVENT_EXEC:
        on_exec(o, tid);
        resume(tid, PTRACE_CONT);
        return;
    case PTRACE_EVENT_SECCOMP: on_seccomp(o, t); return;
    case 0: break;
    default: resume(tid, PTRACE_CONT); return;
    }
    if (sig == (SIGTRAP | 0x80)) {
        on_syscall_exit(o, t);
        return;
    }
    // A signal on its way to the tracee: passed on, never swallowed.
    resume(tid, PTRACE_CONT, sig);
}

void reap(Observer &o)
{
    int status;
    pid_t tid;
    while ((tid = waitpid(-1, &status, __WALL | WNOHANG)) > 0)
        on_status(o, tid, status);
    // Nothing left to wait for: whatever the table still holds is gone.
    if (tid < 0 && errno == ECHILD)
        o.tasks.clear();
}

// The signals the loop waits for through a descriptor, blocked meanwhile;
// the old mask is put back when the run ends.
struct SignalWatch {
    sigset_t old{};
    int fd = -1;
    bool start()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        if (sigprocmask(SIG_BLOCK, &set, &old) != 0)
            return false;
        fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        return fd >= 0;
    }
    ~SignalWatch()
    {
        if (fd >= 0)
            close(fd);
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
};

// A signal sent to the learner alone goes to the command, or once the
// command has ended, to what it left running, so that the run can end.
void pass_on(const Observer &o, int sig)
{
    if (!o.root_ended) {
        kill(o.root, sig);
        return;
    }
    for (const auto &[tgid, p] : o.processes)
        kill(tgid, sig);
}

// Waits for stops, file events, signals and the timer until the tree is
// gone or *stop is set. A signal for the learner sets *stop (attached), or
// is passed on to the command when someone sent it to the learner alone.
void loop(Observer &o, SignalWatch &signals, int timer, bool *stop)
{
    reap(o);
    while (!o.tasks.empty() && !*stop) {
        pollfd fds[4] = {{signals.fd, POLLIN, 0},
                         {o.fan.get(), POLLIN, 0},
                         {timer, POLLIN, 0},
                         {o.look_timer.get(), POLLIN, 0}};
        if (poll(fds, 4, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            files_drain(o);
        if (fds[2].revents)
            *stop = true;
        if (fds[3].revents)
            sockets_look(o);
        signalfd_siginfo got[16];
        ssize_t n = fds[0].revents ? read(signals.fd, got, sizeof got) : 0;
        for (ssize_t i = 0; i < n / ssize_t(sizeof got[0]); i++) {
            const signalfd_siginfo &si = got[i];
            if (si.ssi_signo == SIGCHLD)
                continue;
            if (o.attach)
                *stop = true;
            else if (si.ssi_code == SI_USER || si.ssi_code == SI_QUEUE)
                pass_on(o, int(si.ssi_signo));
        }
        reap(o);
    }
}

void fill_end(Observer &o)
{
    files_drain(o);
    for (auto &[tid, t] : o.tasks)
        files_release(o, t);
    o.run->ended = true;
    o.run->end = now_ns();
    char text[96];
    auto add = [&](uint64_t n, const char *what) {
        if (!n)
            return;
        std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(n), what);
        o.run->incomplete.push_back(text);
    };
    add(o.overflows, o.overflows == 1 ? "queue overflow" : "queue overflows");
    add(o.unsure_addresses, "addresses changed during their call");
    add(o.lost_names, "names that could not be read back");
    add(o.unnamed_programs, o.unnamed_programs == 1 ? "program that could not be named"
                                                    : "programs that could not be named");
    add(o.unseen_handles, "open_by_handle_at calls not seen through");
    if (o.attach && o.fan.get() < 0)
        o.run->incomplete.push_back("files not observed (fanotify not allowed)");
    else if (o.attach && o.files.unmarked > 0)
        add(o.files.unmarked, o.files.unmarked == 1 ? "file system whose files were not observed"
                                                    : "file systems whose files were not observed");
}

// fanotify where it is allowed, else the stopped file calls.
void start_files(Observer &o)
{
    // A running process gets no filter: its calls cannot be stopped.
    if (o.options.stop_file_calls && !o.attach) {
        o.by_calls = true;
        return;
    }
    if (files_open(o) == 0 && o.files.unmarked == 0)
        return;
    if (o.fan.get() >= 0) {
        // Some file systems are marked, others not: what is opened on those
        // would be missed without a word.
        if (o.attach) {
            say(o,
                "fanotify cannot mark the file system at %s: the files of attached processes "
                "there are not observed",
                o.files.first_unmarked.c_str());
            return;
        }
        say(o,
            "fanotify cannot mark the file system at %s: the file calls are stopped instead, "
            "which is slower",
            o.files.first_unmarked.c_str());
        o.fan = Fd();
        o.files.mounts.clear();
        o.by_calls = true;
        return;
    }
    if (o.attach) {
        say(o,
            "fanotify is not allowed here (%s): the files of attached processes are not "
            "observed",
            strerror(errno));
        return;
    }
    say(o,
        "fanotify is not allowed here (%s): the file calls are stopped instead, which is "
        "slower",
        strerror(errno));
    o.by_calls = true;
}

// The command's process, between fork and exec: waits until the learner
// holds it, takes the filter and executes; an exec that fails tells why
// through the pipe that a successful one closes.
[[noreturn]] void run_child(const Observer &o, char **argv, int go, int told, const sigset_t &mask)
{
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    char byte;
    while (read(go, &byte, 1) < 0 && errno == EINTR) {
    }
    int r = filter_install(o.by_calls);
    if (r < 0) {
        int e = -r;
        (void)!write(told, &e, sizeof e);
        _exit(125);
    }
    execvp(argv[0], argv);
    int e = errno;
    (void)!write(told, &e, sizeof e);
    _exit(e == ENOENT ? 127 : 126);
}

}  // namespace

}  // namespace learn_observe

using namespace learn_observe;

bool learn_observe::own_proc()
{
    return read_link("/proc/self") == std::to_string(getpid());
}

namespace {

// Forks the command's process and seizes it before it may run; *told then
// reads why its exec failed, if it did.
pid_t start_command(const Observer &o, char **argv, const SignalWatch &signals, Fd *told)
{
    int go[2], why[2];
    if (pipe2(go, O_CLOEXEC) != 0)
        return -1;
    Fd go_read(go[0]), go_write(go[1]);
    if (pipe2(why, O_CLOEXEC) != 0)
        return -1;
    Fd why_read(why[0]), why_write(why[1]);
    pid_t child = fork();
    if (child == 0)
        run_child(o, argv, go[0], why[1], signals.old);
    if (child < 0)
        return -1;
    if (ptrace(PTRACE_SEIZE, child, nullptr,
               reinterpret_cast<void *>(
                   long(kTraceOptions | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL))) != 0) {
        int e = errno;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        errno = e;
        return -1;
    }
    // The child holds the pipe's other end too: without the byte it would
    // wait for ever, and the learner for it.
    if (write(go_write.get(), "g", 1) != 1) {
        int e = errno;
        kill(child, SIGKILL);
        waitpid(child, nullptr, __WALL);
        errno = e;
        return -1;
    }
    *told = std::move(why_read);
    return child;
}

// What the command's process told before its exec, if anything: the
// learner's filter refused, or the command cannot be found or run.
int exec_failure(const Observer &o, const char *command, const Fd &told)
{
    int error = 0;
    if (read(told.get(), &error, sizeof error) != ssize_t(sizeof error))
        return learn_observed;
    if (o.root_status == 125) {
        say(o, "cannot observe: the filter: %s", strerror(error));
        return learn_cannot_observe;
    }
    say(o, "%s: %s", command, strerror(error));
    return learn_observed;
}

}  // namespace

int learn_run_command(const LearnObserveOptions &options, char **argv, LearnSink sink,
                      LearnRun *run)
{
    Observer o;
    o.options = options;
    o.sink = sink;
    o.run = run;
    run->command.clear();
    for (char **a = argv; *a; a++)
        run->command.push_back(*a);
    run->started = now_ns();
    if (!argv[0])
        return learn_cannot_observe;
    start_files(o);
    o.foreign_proc = !own_proc();
    SignalWatch signals;
    Fd told;
    pid_t child = signals.start() ? start_command(o, argv, signals, &told) : -1;
    if (child < 0) {
        say(o, "cannot observe: %s", strerror(errno));
        return learn_cannot_observe;
    }
    o.root = child;
    Task &t = o.tasks[child];
    t.tid = t.tgid = child;
    o.processes[child].tgid = child;
    bool stop = false;
    loop(o, signals, -1, &stop);
    int result = exec_failure(o, argv[0], told);
    run->exit_status = o.root_status;
    fill_end(o);
    return result;
}

namespace {

bool seize_threads(Observer &o, pid_t pid)
{
    // Threads started while the list is read are seized by their clone
    // event, or found by the next reading.
    for (bool added = true; added;) {
        added = false;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/task", pid);
        DIR *d = opendir(path);
        if (!d)
            return !o.tasks.empty();
        while (dirent *e = readdir(d)) {
            pid_t tid = pid_t(atoi(e->d_name));
            if (tid <= 0 || o.tasks.count(tid))
                continue;
            if (ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void *>(long(kTraceOptions))) !=
                0)
                continue;
            Task &t = o.tasks[tid];
            t.tid = tid;
            t.tgid = pid;
            added = true;
        }
        closedir(d);
    }
    return true;
}

// Lets go of every task: each is interrupted, and detached at the stop it
// reports, with the signal that stop was delivering.
void detach_all(Observer &o)
{
    for (auto &[tid, t] : o.tasks)
        ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    while (!o.tasks.empty()) {
        int status;
        pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0)
            break;
        auto it = o.tasks.find(tid);
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (it != o.tasks.end())
                o.tasks.erase(it);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        int sig = WSTOPSIG(status);
        int event = status >> 16;
        if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
            event == PTRACE_EVENT_CLONE) {
            unsigned long child = 0;
            if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child) == 0 && child &&
                !o.tasks.count(pid_t(child)))
                o.tasks[pid_t(child)].tid = pid_t(child);
        }
        int give = event == 0 && sig != (SIGTRAP | 0x80) ? sig : 0;
        ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void *>(long(give)));
        o.tasks.erase(tid);
    }
}

}  // namespace

namespace {

// A thread's ID names its process.
pid_t process_of(pid_t pid)
{
    pid_t tgid = pid, ppid = 0;
    task_ids(pid, &tgid, &ppid);
    return tgid;
}

bool check_targets(const Observer &o, const pid_t *pids, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (pids[i] <= 0 || kill(pids[i], 0) != 0) {
            say(o, "%d: no such process", int(pids[i]));
            return false;
        }
        if (process_of(pids[i]) == getpid()) {
            say(o, "%d: is the learner itself", int(pids[i]));
            return false;
        }
    }
    return true;
}

// Seizes every thread of each process (a process named twice is one);
// false, with every task let go again, when one cannot be seized.
bool attach_all(Observer &o, const pid_t *pids, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        pid_t tgid = process_of(pids[i]);
        if (o.processes.count(tgid))
            continue;
        size_t before = o.tasks.size();
        if (!seize_threads(o, tgid) || o.tasks.size() == before) {
            say(o, "%d: cannot attach: %s", int(pids[i]), strerror(errno));
            detach_all(o);
            return false;
        }
        Process &p = o.processes[tgid];
        p.tgid = tgid;
        char exe[64];
        std::snprintf(exe, sizeof exe, "/proc/%d/exe", tgid);
        set_program(o, p, read_link(exe));
    }
    return true;
}

// A descriptor that becomes readable when span_ns has passed; none for 0.
Fd span_timer(int64_t span_ns)
{
    if (span_ns <= 0)
        return Fd();
    Fd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    itimerspec span{};
    span.it_value.tv_sec = span_ns / 1000000000;
    span.it_value.tv_nsec = span_ns % 1000000000;
    if (timer.get() >= 0)
        timerfd_settime(timer.get(), 0, &span, nullptr);
    return timer;
}

}  // namespace

int learn_attach(const LearnObserveOptions &options, const pid_t *pids, size_t count,
                 LearnSink sink, LearnRun *run)
{
    Observer o;
    o.options = options;
    o.sink = sink;
    o.run = run;
    o.attach = true;
    run->started = now_ns();
    if (!own_proc()) {
        say(o, "cannot observe: there is no /proc of this process namespace to read its "
               "processes in");
        return learn_cannot_observe;
    }
    if (!check_targets(o, pids, count))
        return learn_bad_target;
    start_files(o);
    SignalWatch signals;
    if (!signals.start()) {
        say(o, "cannot observe: %s", strerror(errno));
        return learn_cannot_observe;
    }
    if (!attach_all(o, pids, count))
        return learn_cannot_observe;
    Fd timer = span_timer(options.span_ns);
    sockets_start(o);
    bool stop = false;
    loop(o, signals, timer.get(), &stop);
    sockets_end(o);
    fill_end(o);
    detach_all(o);
    return learn_observed;
}
