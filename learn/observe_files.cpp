// Files: the two fanotify groups, the calls that fanotify does not tell
// enough of (opens for writing), and every file call where fanotify is not
// allowed.
#include "file_marks.h"
#include "observe_internal.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace learn_observe {

namespace {

constexpr uint64_t kAccessMask = FAN_OPEN | FAN_OPEN_EXEC | FAN_MODIFY | FAN_CLOSE_WRITE;
constexpr uint64_t kNameMask = FAN_CREATE | FAN_DELETE | FAN_RENAME;

void on_name_change(Observer &o, const fanotify_event_metadata *m, const EventNames &names)
{
    if ((m->mask & FAN_RENAME) && names.to.empty()) {
        o.lost_names++;
        return;
    }
    // The queue merges events of one name: a name made and removed again
    // comes as one event with both.
    LearnEvent e;
    e.path = names.from;
    if (m->mask & FAN_CREATE) {
        e.access = LearnAccess::create;
        charge(o, pid_t(m->pid), e);
    }
    if (m->mask & FAN_RENAME) {
        e.access = LearnAccess::rename;
        e.to = names.to;
        charge(o, pid_t(m->pid), e);
        e.to.clear();
    }
    if (m->mask & FAN_DELETE) {
        e.access = LearnAccess::remove;
        charge(o, pid_t(m->pid), e);
    }
}

uint64_t file_mask(const Observer &o)
{
    uint64_t mask = FAN_OPEN | FAN_OPEN_EXEC | FAN_MODIFY | kNameMask | FAN_ONDIR;
    // Without the filter, a write that is never made shows only at the close.
    if (o.attach)
        mask |= FAN_CLOSE_WRITE;
    return mask;
}

bool is_open_call(long nr)
{
    return nr == SYS_open || nr == SYS_openat || nr == SYS_creat || nr == SYS_openat2;
}

void on_file_access(Observer &o, Task &t, uint64_t mask, const std::string &path)
{
    if (mask & FAN_OPEN_EXEC) {
        t.held.push_back({LearnAccess::read, path, true, false});
        return;
    }
    LearnAccess opened = (mask & FAN_ONDIR) ? LearnAccess::list : LearnAccess::read;
    // An open the filter stopped: its exit tells whether it was for writing.
    bool in_open = is_open_call(t.call);
    if (!in_open && !t.held.empty()) {
        // An exec closes the files marked close-on-exec after it opened the
        // new program: who opened one for writing is not known.
        if ((mask & kAccessMask) == FAN_CLOSE_WRITE) {
            t.held.push_back({LearnAccess::write, path, false, true});
            return;
        }
        files_release(o, t);  // anything else: the exec it held for did not happen
    }
    if (mask & (FAN_MODIFY | FAN_CLOSE_WRITE))
        charge_file(o, t.tid, LearnAccess::write, path);
    if ((mask & FAN_OPEN) && in_open)
        t.held.push_back({opened, path, false, false});
    else if (mask & FAN_OPEN)
        charge_file(o, t.tid, opened, path);
}

void on_event(Observer &o, const fanotify_event_metadata *m, const char *raw)
{
    forget_moved_directories(o.files, m->mask);
    auto it = o.tasks.find(pid_t(m->pid));
    // An ignored file given a new name, by any process, would have that
    // name's opens ignored: a renamed directory moves all below it.
    bool renamed = (m->mask & FAN_RENAME) && !o.ignored.empty();
    if (renamed && (m->mask & FAN_ONDIR))
        drop_ignore_marks(o);
    if (it == o.tasks.end() && !renamed)
        return;
    EventNames names = event_names(o.files, m, raw);
    if (renamed && (names.from.empty() || o.ignored.count(names.from)))
        drop_ignore_marks(o);
    // A link to a file: its other name may be one that is ignored.
    struct stat st {};
    if ((m->mask & FAN_CREATE) && !(m->mask & FAN_ONDIR) && !o.ignored.empty() &&
        !names.from.empty() && lstat(names.from.c_str(), &st) == 0 && st.st_nlink > 1)
        drop_ignore_marks(o);
    if (it == o.tasks.end())
        return;
    if (names.from.empty()) {
        o.lost_names += names.any;
        return;
    }
    if (m->mask & kNameMask)
        on_name_change(o, m, names);
    if (m->mask & kAccessMask)
        on_file_access(o, it->second, m->mask, names.from);
}

// Reads the group until it is empty; false when nothing was there.
bool drain_group(Observer &o)
{
    if (o.fan.get() < 0)
        return false;
    if (o.buffer.size() < 65536)
        o.buffer.resize(65536);
    bool any = false;
    for (;;) {
        ssize_t n = read(o.fan.get(), o.buffer.data(), o.buffer.size());
        if (n <= 0)
            return any;
        any = true;
        // Events are aligned to 4 bytes, the metadata's fields to 8: each
        // is copied out before it is read.
        size_t at = 0;
        while (size_t(n) - at >= sizeof(fanotify_event_metadata)) {
            fanotify_event_metadata m;
            const char *raw = o.buffer.data() + at;
            std::memcpy(&m, raw, sizeof m);
            if (m.vers != FANOTIFY_METADATA_VERSION || m.event_len < sizeof m ||
                m.event_len > size_t(n) - at)
                break;
            if (m.mask & FAN_Q_OVERFLOW)
                o.overflows++;
            else
                on_event(o, &m, raw);
            at += m.event_len;
        }
    }
}

// The ELF interpreter that the kernel loaded for a program, from the
// program's own header (where fanotify does not tell it).
std::string elf_interpreter(pid_t pid)
{
    char exe[64];
    std::snprintf(exe, sizeof exe, "/proc/%d/exe", pid);
    int fd = open(exe, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string out;
    Elf64_Ehdr eh{};
    if (pread(fd, &eh, sizeof eh, 0) == ssize_t(sizeof eh) &&
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
        eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum < 256) {
        for (unsigned i = 0; i < eh.e_phnum; i++) {
            Elf64_Phdr ph{};
            if (pread(fd, &ph, sizeof ph, off_t(eh.e_phoff + i * sizeof ph)) != ssize_t(sizeof ph))
                break;
            if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > PATH_MAX)
                continue;
            std::string name(ph.p_filesz, '\0');
            if (pread(fd, name.data(), name.size(), off_t(ph.p_offset)) == ssize_t(name.size()))
                out = name.c_str();
            break;
        }
    }
    close(fd);
    if (out.empty())
        return {};
    char real[PATH_MAX];
    return realpath(out.c_str(), real) ? std::string(real) : std::string();
}

std::string real_dir_path(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real))
        return path;
    return join_name(real, path.c_str() + slash + 1);
}

// Where a call's path and directory are among its arguments, for each
// call that names one; second for the calls that name two.
struct PathArgs {
    long nr;
    int dirfd, path;    // argument numbers; dirfd -1: the working directory
    int dirfd2, path2;  // path2 -1: none
    LearnAccess access;
};
constexpr PathArgs kPathCalls[] = {
    {SYS_mkdir, -1, 0, -1, -1, LearnAccess::create},
    {SYS_mkdirat, 0, 1, -1, -1, LearnAccess::create},
    {SYS_mknod, -1, 0, -1, -1, LearnAccess::create},
    {SYS_mknodat, 0, 1, -1, -1, LearnAccess::create},
    {SYS_symlink, -1, 1, -1, -1, LearnAccess::create},
    {SYS_symlinkat, 1, 2, -1, -1, LearnAccess::create},
    {SYS_link, -1, 1, -1, -1, LearnAccess::create},
    {SYS_linkat, 2, 3, -1, -1, LearnAccess::create},
    {SYS_unlink, -1, 0, -1, -1, LearnAccess::remove},
    {SYS_unlinkat, 0, 1, -1, -1, LearnAccess::remove},
    {SYS_rmdir, -1, 0, -1, -1, LearnAccess::remove},
    {SYS_truncate, -1, 0, -1, -1, LearnAccess::write},
    {SYS_rename, -1, 0, -1, 1, LearnAccess::rename},
    {SYS_renameat, 0, 1, 2, 3, LearnAccess::rename},
    {SYS_renameat2, 0, 1, 2, 3, LearnAccess::rename},
};

const PathArgs *path_call(long nr)
{
    for (const PathArgs &c : kPathCalls)
        if (c.nr == nr)
            return &c;
    return nullptr;
}

std::string call_path(const Task &t, int dirfd_arg, int path_arg)
{
    std::string name = read_tracee_string(t.tid, t.args[path_arg]);
    return file_at(t.tid, dirfd_arg < 0 ? AT_FDCWD : int(t.args[dirfd_arg]), name);
}

// The names a call gave, read again at its exit; in a process of several
// threads only where they are still the ones read at entry.
bool call_names(Observer &o, Task &t, const PathArgs &c, std::string *first, std::string *second)
{
    *first = call_path(t, c.dirfd, c.path);
    if (c.path2 >= 0)
        *second = call_path(t, c.dirfd2, c.path2);
    if (thread_count(o, t.tgid) > 1 && t.entry != *first + '\0' + *second) {
        o.lost_names++;
        return false;
    }
    return !first->empty();
}

void open_exit(Observer &o, Task &t, long result)
{
    uint64_t flags = t.call == SYS_creat    ? uint64_t(O_CREAT | O_WRONLY | O_TRUNC)
                     : t.call == SYS_open   ? t.args[1]
                     : t.call == SYS_openat ? t.args[2]
                                            : t.args[5];
    if (flags & O_PATH)
        return;
    if (result < 0) {
        if (result == -ENOENT) {
            int dirfd = t.call == SYS_open || t.call == SYS_creat ? AT_FDCWD : int(t.args[0]);
            int arg = t.call == SYS_open || t.call == SYS_creat ? 0 : 1;
            std::string path = file_at(t.tid, dirfd, read_tracee_string(t.tid, t.args[arg]));
            charge_file(o, t.tid, LearnAccess::read, path, ENOENT);
        }
        return;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%ld", t.tid, result);
    std::string path = read_link(link);
    struct stat st {};
    if (path.empty() || stat(link, &st) != 0)
        return;
    bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
    if (o.by_calls && (flags & O_CREAT) && t.entry == "new") {
        LearnEvent e;
        e.access = LearnAccess::create;
        e.path = path;
        charge(o, t.tid, e);
    }
    if (writing)
        charge_file(o, t.tid, LearnAccess::write, path);
    else if (o.by_calls)
        charge_file(o, t.tid, S_ISDIR(st.st_mode) ? LearnAccess::list : LearnAccess::read, path);
}

}  // namespace

std::string file_at(pid_t tid, int dirfd, const std::string &name)
{
    if (name.empty())
        return {};
    if (name[0] == '/')
        return real_dir_path(name);
    char link[64];
    if (dirfd == AT_FDCWD)
        std::snprintf(link, sizeof link, "/proc/%d/cwd", tid);
    else
        std::snprintf(link, sizeof link, "/proc/%d/fd/%d", tid, dirfd);
    std::string base = read_link(link);
    if (base.empty())
        return {};
    return real_dir_path(join_name(base, name.c_str()));
}

int files_open(Observer &o)
{
    // Events name a directory by handle and the name in it: the learner
    // opens no file to read a path back, not even another process's.
    o.fan = Fd(fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                                 FAN_REPORT_TID | FAN_REPORT_DFID_NAME,
                             O_RDONLY | O_CLOEXEC));
    if (o.fan.get() < 0)
        return -1;
    mark_file_systems(o.fan.get(), file_mask(o), o.files);
    if (o.files.mounts.empty()) {
        o.fan = Fd();
        errno = ENODEV;
        return -1;
    }
    return 0;
}

void files_drain(Observer &o)
{
    drain_group(o);
}

void files_release(Observer &o, Task &t)
{
    std::vector<HeldEvent> held;
    held.swap(t.held);
    for (const HeldEvent &h : held)
        charge_file(o, t.tid, h.access, h.path);
}

void files_exec_done(Observer &o, Task &t, const std::string &program)
{
    std::vector<HeldEvent> held;
    held.swap(t.held);
    for (const HeldEvent &h : held) {
        if (h.close_write)
            o.run->unattributed++;
        else if (h.path != program)
            charge_file(o, t.tid, h.access, h.path);  // its ELF interpreter, its script
    }
    if (!o.by_calls)
        return;
    std::string interpreter = elf_interpreter(t.tgid);
    if (!interpreter.empty() && interpreter != program)
        charge_file(o, t.tid, LearnAccess::read, interpreter);
    // Started through #!: the path it was asked for is the script.
    std::string asked = t.entry.empty() ? std::string() : file_at(t.tid, AT_FDCWD, t.entry);
    char real[PATH_MAX];
    if (!asked.empty() && realpath(asked.c_str(), real) && program != real)
        charge_file(o, t.tid, LearnAccess::read, real);
}

bool files_call_entry(Observer &o, Task &t)
{
    if (is_open_call(t.call)) {
        if (t.call == SYS_openat2) {
            open_how how{};
            t.args[5] = read_tracee(t.tid, t.args[2], &how, sizeof how) ? how.flags : 0;
        }
        uint64_t flags = t.call == SYS_open     ? t.args[1]
                         : t.call == SYS_openat ? t.args[2]
                                                : t.args[5];
        // Whether an O_CREAT open makes the name: where no event tells it,
        // the name's absence just before the call does.
        if (o.by_calls && (t.call == SYS_creat || (flags & O_CREAT))) {
            bool at_cwd = t.call == SYS_open || t.call == SYS_creat;
            std::string path = file_at(t.tid, at_cwd ? AT_FDCWD : int(t.args[0]),
                                       read_tracee_string(t.tid, t.args[at_cwd ? 0 : 1]));
            struct stat st {};
            if ((flags & O_EXCL) || (lstat(path.c_str(), &st) != 0 && errno == ENOENT))
                t.entry = "new";
        }
        return true;
    }
    if (t.call == SYS_open_by_handle_at) {
        if (o.unseen_handles++ == 0)
            say(o, "open_by_handle_at is not seen through where fanotify is not allowed: the "
                   "coverage is incomplete");
        return false;
    }
    const PathArgs *c = path_call(t.call);
    if (!c)
        return false;
    if (thread_count(o, t.tgid) > 1) {
        t.entry = call_path(t, c->dirfd, c->path) + '\0';
        if (c->path2 >= 0)
            t.entry += call_path(t, c->dirfd2, c->path2);
    }
    return true;
}

void files_call_exit(Observer &o, Task &t, long result)
{
    if (is_open_call(t.call)) {
        open_exit(o, t, result);
        files_release(o, t);
        return;
    }
    const PathArgs *c = path_call(t.call);
    if (!c || result < 0)
        return;
    std::string first, second;
    if (!call_names(o, t, *c, &first, &second))
        return;
    if (c->access == LearnAccess::write) {
        charge_file(o, t.tid, LearnAccess::write, first);
        return;
    }
    LearnEvent e;
    e.access = c->access;
    e.path = first;
    e.to = second;
    charge(o, t.tid, e);
}

}  // namespace learn_observe
