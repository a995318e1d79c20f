/*
 * Runs programs in a throwaway root directory and hands back their output and status. lay_out()
 * builds the tree once under a temporary directory, and the file methods then work on it from the
 * test process. run() writes the standard input file, gathers mounts, arguments and environment
 * into a ChildPlan and forks. The child mounts in a namespace of its own, redirects its standard
 * streams, enters the root and execs; a setup error travels up a pipe that a successful exec
 * closes. hide(), overlay() and kstub_result() prepare later runs, so they must come before the
 * run they are meant for.
 */
#include "private_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qv_unix.h"

#ifndef QV_BUILD_DIR
#error "QV_BUILD_DIR must name the build tree"
#endif
#ifndef QV_KSTUB_PATH
#error "QV_KSTUB_PATH must name the kernel stand-in library"
#endif

namespace qvtest {
namespace {

constexpr const char *kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";
// Top-level names that are either merged-/usr symlinks or real directories,
// depending on the host; whichever they are, the root mirrors it.
constexpr const char *kSystemLinks[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};
constexpr const char *kRwCheckName = "/.qvtest-rw-check";

// Reads errno when called, so no other call that may change errno should come between the failure
// and this.
std::string os_error(std::string_view what, std::string_view path)
{
    return std::string(what) + " " + std::string(path) + ": " + std::strerror(errno);
}

// Everything the descriptor has to give, to its end.
bool read_to_end(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read_all(fd, buf, sizeof buf);
        if (n < 0)
            return false;
        out->append(buf, static_cast<size_t>(n));
        // A count short of the buffer is taken as the end of the data, which relies on read_all
        // filling the buffer as long as there is input.
        if (static_cast<size_t>(n) < sizeof buf)
            return true;
    }
}

bool read_host_file(const std::string &path, std::string *out)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && read_to_end(fd.get(), out);
}

bool write_host_file(const std::string &path, std::string_view data, mode_t mode)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    // The close is checked too, because some filesystems report a failed write only then.
    return fd.get() >= 0 && write_all(fd.get(), data.data(), data.size()) && fd.close() == 0;
}

// Used only while laying out a fresh directory of our own, before any
// program has run in it, so there is no link to be fooled by.
bool host_mkdirs(const std::string &path, mode_t mode)
{
    // For "/a/b" the prefixes made are "/a" and "/a/b". A directory that exists already is
    // accepted, and only the full path gets the requested mode, by a chmod that the umask does not
    // affect.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/')
            continue;
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            ADD_FAILURE() << os_error("mkdir", prefix);
            return false;
        }
    }
    if (::chmod(path.c_str(), mode) != 0) {
        ADD_FAILURE() << os_error("chmod", path);
        return false;
    }
    return true;
}

// Splits "/a/b/c" into its components; refuses relative paths and "..",
// which would make the meaning of a path depend on where it is resolved.
bool split_inside(std::string_view inside, std::vector<std::string> *parts)
{
    if (inside.empty() || inside[0] != '/') {
        ADD_FAILURE() << "path inside the root must be absolute: \"" << inside << "\"";
        return false;
    }
    size_t pos = 0;
    // "/a//./b/" gives {"a", "b"}: empty parts and "." are dropped. "/" gives no parts at all,
    // which callers must allow for.
    while (pos < inside.size()) {
        size_t end = inside.find('/', pos);
        if (end == std::string_view::npos)
            end = inside.size();
        std::string_view part = inside.substr(pos, end - pos);
        if (part == "..") {
            ADD_FAILURE() << "path inside the root must not contain \"..\": \"" << inside << "\"";
            return false;
        }
        if (!part.empty() && part != ".")
            parts->emplace_back(part);
        pos = end + 1;
    }
    return true;
}

// Joins the first count parts: {"a", "b"} with 1 gives "/a", and with 0 gives "/".
std::string join_inside(const std::vector<std::string> &parts, size_t count)
{
    std::string p;
    for (size_t i = 0; i < count; ++i)
        p += "/" + parts[i];
    return p.empty() ? "/" : p;
}

// ---- layout ------------------------------------------------------------------

bool make_temp_dir(std::string *base)
{
    const char *tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/qvtest-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so afterwards tmpl holds the real name.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << os_error("mkdtemp", tmpl);
        return false;
    }
    *base = tmpl;  // from here on the destructor removes it
    char real[PATH_MAX];
    if (::realpath(tmpl.c_str(), real) == nullptr) {
        ADD_FAILURE() << os_error("realpath", tmpl);
        return false;
    }
    *base = real;  // mount targets must not go through a link
    return true;
}

// Copies a top-level merged-/usr link (bin -> usr/bin) into the root, or
// adds the name to the read-only binds when it is a real directory here.
bool mirror_system_name(const std::string &root, const char *name,
                        std::vector<std::string> *ro_dirs)
{
    std::string host = std::string("/") + name;
    struct stat sb;
    // A name that this host does not have is left out of the root as well, and that is no error.
    if (::lstat(host.c_str(), &sb) != 0)
        return true;
    if (S_ISDIR(sb.st_mode)) {
        ro_dirs->push_back(host);
        return true;
    }
    if (!S_ISLNK(sb.st_mode))
        return true;
    char target[PATH_MAX];
    // readlink adds no terminator, hence the byte held back for it.
    ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
    if (n < 0) {
        ADD_FAILURE() << os_error("readlink", host);
        return false;
    }
    target[n] = '\0';
    // The target is copied as it reads, so a relative "usr/bin" leads to the root's own /usr,
    // where the host's is bound.
    if (::symlink(target, (root + host).c_str()) != 0) {
        ADD_FAILURE() << os_error("symlink", root + host);
        return false;
    }
    return true;
}

// ---- removal ---------------------------------------------------------------

bool is_dir_or_file(const struct stat *sb)
{
    return S_ISREG(sb->st_mode) || S_ISDIR(sb->st_mode);
}

// Returns 0 even after a failure, because any other value would stop nftw: the failure is recorded
// and the rest of the tree is still handled.
int clear_attributes_cb(const char *path, const struct stat *sb, int, struct FTW *)
{
    // Other types are passed over unopened, since merely opening a device can have effects of its
    // own.
    if (!is_dir_or_file(sb))
        return 0;
    Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    int flags = 0;
    if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
        // These two mean that the filesystem has no such attributes, so there is nothing to clear.
        if (errno != ENOTTY && errno != EOPNOTSUPP)
            ADD_FAILURE() << os_error("read attributes of", path);
        return 0;
    }
    if ((flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0)
        return 0;
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)
        ADD_FAILURE() << os_error("clear immutable/append-only on", path);
    return 0;
}

int remove_cb(const char *path, const struct stat *, int type, struct FTW *)
{
    // FTW_DP marks a directory whose contents were already visited, so rmdir finds it empty unless
    // a removal failed. Symbolic links are unlinked, not followed.
    int rc = (type == FTW_DP) ? ::rmdir(path) : ::unlink(path);
    if (rc != 0)
        ADD_FAILURE() << os_error("remove", path);
    return 0;
}

// Attributes first, in a separate pre-order pass: an immutable directory
// must become writable before its entries can be unlinked.
void remove_tree(const std::string &base)
{
    // FTW_PHYS keeps the walk from following links and FTW_MOUNT keeps it on one filesystem, so it
    // stays within base. The host directories are mounted in the child's namespace alone; here
    // their mount points are ordinary directories.
    if (::nftw(base.c_str(), clear_attributes_cb, 16, FTW_PHYS | FTW_MOUNT) != 0)
        ADD_FAILURE() << os_error("walk", base);
    if (::nftw(base.c_str(), remove_cb, 16, FTW_PHYS | FTW_MOUNT | FTW_DEPTH) != 0)
        ADD_FAILURE() << os_error("walk", base);
}

// ---- the child ---------------------------------------------------------------

struct Bind {
    // All three are host paths, used before the chroot. check names the probe file for
    // verify_read_only() and stays empty for a writable bind.
    std::string src, dst, check;
    bool recursive = false;
    bool read_only = true;
};

// A writable overlay over a host directory, its changes kept in the root's
// own upper directory.
struct Layer {
    std::string dst, options;
};

// What the child needs, made ready before the fork. argv and envp point into strings that run()
// owns, which must stay alive and unchanged until the fork.
struct ChildPlan {
    std::vector<Layer> layers;  // mounted before the binds, which may hide parts of them
    std::vector<Bind> binds;
    std::string root, cwd, in, out, err, kstub;
    mode_t umask = 022;
    std::vector<char *> argv, envp;
    int errfd = -1;
};

// Everything below runs in the forked child of the single-threaded test
// process, between fork and exec. Failures go up the setup pipe.
bool child_fail(const ChildPlan &p, const char *what, const std::string &path,
                bool with_errno = true)
{
    char msg[1024];
    int n = with_errno ? std::snprintf(msg, sizeof msg, "%s %s: %s", what, path.c_str(),
                                       std::strerror(errno))
                       : std::snprintf(msg, sizeof msg, "%s %s", what, path.c_str());
    // snprintf returns the length it wanted to write, which may exceed the buffer, so at most 1023
    // bytes are sent, without the terminator.
    if (n > 0 && ::write(p.errfd, msg, std::min(static_cast<size_t>(n), sizeof msg - 1)) < 0) {
        // The parent then sees a child that died without a reason; nothing better is possible.
    }
    // The constant false lets a caller report and fail in a single return statement.
    return false;
}

// The per-mount flags statvfs reports, in the form mount(2) takes them.
unsigned long mount_flags(unsigned long st)
{
    // The ST_ and MS_ constants are separate sets, so each bit is translated by name rather than
    // passed through.
    const std::pair<unsigned long, unsigned long> map[] = {
        {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    unsigned long ms = 0;
    for (const auto &[from, to] : map)
        if (st & from)
            ms |= to;
    return ms;
}

bool bind_mount(const ChildPlan &p, const Bind &b)
{
    // Linux ignores a read-only flag given together with a new bind, so read-only takes a second
    // call that remounts.
    unsigned long flags = MS_BIND | (b.recursive ? MS_REC : 0);
    if (::mount(b.src.c_str(), b.dst.c_str(), nullptr, flags, nullptr) != 0)
        return child_fail(p, "bind mount", b.src + " on " + b.dst);
    if (!b.read_only)
        return true;
    // A read-only remount must repeat the flags the mount already has, or it
    // is refused where they are locked.
    struct statvfs sv;
    if (::statvfs(b.dst.c_str(), &sv) != 0)
        return child_fail(p, "statvfs", b.dst);
    // A host mount with nosuid and nodev, for example, yields MS_NOSUID | MS_NODEV here, and the
    // remount below repeats both.
    unsigned long keep = mount_flags(sv.f_flag);
    if (::mount(nullptr, b.dst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | keep,
                nullptr) != 0)
        return child_fail(p, "remount read-only", b.dst);
    return true;
}

// Trust nothing about the remount: a program must never get to write into
// the host's system directories or the build tree.
bool verify_read_only(const ChildPlan &p, const Bind &b)
{
    // The probe tries to create a file that must not exist yet. On a read-only mount that fails
    // with EROFS; success means the host's directory could be changed.
    int fd = ::open(b.check.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        // The probe has just landed in the bound directory, so it is removed before the run is
        // refused.
        if (::unlink(b.check.c_str()) != 0)
            child_fail(p, "remove", b.check);
        return child_fail(p, "refusing to run: read-only bind is writable:", b.dst, false);
    }
    // Any other error, such as EEXIST, does not prove the mount read-only, so it stops the run as
    // well.
    if (errno != EROFS)
        return child_fail(p, "read-only check", b.check);
    return true;
}

bool enter_private_mounts(const ChildPlan &p)
{
    // The mounts belong to this namespace and go away with its last process, so there is no
    // unmounting anywhere.
    if (::unshare(CLONE_NEWNS) != 0)
        return child_fail(p, "unshare", "CLONE_NEWNS");
    // A new namespace inherits shared propagation. Without this step, mounts made below could
    // spread back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return child_fail(p, "make private", "/");
    for (const Layer &l : p.layers)
        if (::mount("overlay", l.dst.c_str(), "overlay", 0, l.options.c_str()) != 0)
            return child_fail(p, "mount overlay", l.options + " on " + l.dst);
    for (const Bind &b : p.binds)
        if (!bind_mount(p, b))
            return false;
    // A second loop, run once all binds are in place, so that the checks see the mounts as the
    // program will.
    for (const Bind &b : p.binds)
        if (b.read_only && !verify_read_only(p, b))
            return false;
    return true;
}

bool redirect(const ChildPlan &p, const std::string &path, int flags, int target)
{
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        return child_fail(p, "open", path);
    // dup2 onto itself would keep O_CLOEXEC; move a low descriptor out of the way first.
    if (fd <= STDERR_FILENO && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0)
        return child_fail(p, "fcntl", path);
    // The copy made by dup2 does not inherit close-on-exec, so target survives the exec while fd
    // does not.
    if (::dup2(fd, target) < 0)
        return child_fail(p, "dup2", path);
    return true;
}

bool redirect_stdio(const ChildPlan &p)
{
    // These are host paths in the io directory beside the root, so this must run before the chroot
    // puts them out of reach.
    return redirect(p, p.in, O_RDONLY, STDIN_FILENO) &&
           redirect(p, p.out, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO) &&
           redirect(p, p.err, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
}

bool enter_root(const ChildPlan &p)
{
    // chroot leaves the working directory where it was, outside the new root. The chdir calls
    // after it move inside, and cwd is then looked up as the program would see it.
    if (::chroot(p.root.c_str()) != 0)
        return child_fail(p, "chroot", p.root);
    if (::chdir("/") != 0 || ::chdir(p.cwd.c_str()) != 0)
        return child_fail(p, "chdir", p.cwd);
    ::umask(p.umask);
    // ld.so only warns about a preload it cannot find and runs the program
    // anyway, which would let real kernel calls through.
    int fd = ::open(p.kstub.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return child_fail(p, "kernel stand-in not reachable inside the root:", p.kstub);
    ::close(fd);
    // Marks the descriptors instead of closing them: errfd is still needed to report a failing
    // execve, and a successful one closes it.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        return child_fail(p, "close_range", "3..");
    return true;
}

// The order matters: mounting and redirection use host paths, which enter_root() cuts off. A
// successful execve does not return, so reaching the end means that setup failed and the reason is
// in the pipe. _exit skips the exit handlers and stdio buffers copied from the test process.
[[noreturn]] void child_main(const ChildPlan &p)
{
    // The program must not outlive a test process that crashed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        child_fail(p, "prctl", "PR_SET_PDEATHSIG");
    } else if (enter_private_mounts(p) && redirect_stdio(p) && enter_root(p)) {
        ::execve(p.argv[0], p.argv.data(), p.envp.data());
        child_fail(p, "execve", p.argv[0]);
    }
    ::_exit(127);
}

// ---- the parent --------------------------------------------------------------

std::vector<char *> c_array(std::vector<std::string> &v)
{
    // The pointers lead into v's own strings, so v must outlive the result and stay unchanged.
    // execve needs the null at the end.
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int decode_status(int st)
{
    // An exit code of 3 stays 3, and death by SIGKILL becomes 128 + 9 = 137, as a shell reports
    // it.
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// Waits for the child, killing it once timeout_s (if positive) has passed,
// and stores its wait status in *st.
bool wait_child(pid_t pid, int timeout_s, int *st, bool *timed_out)
{
    // glibc 2.36's <sys/pidfd.h> lacks C linkage, hence the raw call.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0)
        ADD_FAILURE() << os_error("pidfd_open", std::to_string(pid));
    struct pollfd pfd = {pidfd.get(), POLLIN, 0};
    int n;
    do {
        // A pidfd becomes readable when the process ends. A timeout of 20 polls for 20000 ms, and
        // zero or less waits without limit. If there is no pidfd, n is set to 1, which goes
        // straight to waitpid.
        n = pidfd.get() >= 0 ? ::poll(&pfd, 1, timeout_s > 0 ? timeout_s * 1000 : -1) : 1;
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        ADD_FAILURE() << os_error("poll", "pidfd");
    // Zero means that the time ran out. The killed child still has to be reaped, so control goes
    // on to waitpid.
    if (n == 0) {
        *timed_out = true;
        if (::kill(pid, SIGKILL) != 0)
            ADD_FAILURE() << os_error("kill", std::to_string(pid));
    }
    while (::waitpid(pid, st, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << os_error("waitpid", std::to_string(pid));
            return false;
        }
    }
    return true;
}

std::string read_pipe(int fd)
{
    std::string s;
    // A failed read is added to the text, so the caller sees a setup error rather than an empty
    // string that would mean success.
    if (!read_to_end(fd, &s))
        s += os_error("read", "setup pipe");
    return s;
}

}  // namespace

// ---- public --------------------------------------------------------------------

void PrintTo(const RunResult &r, std::ostream *os)
{
    *os << "{status=" << r.status << ", out=" << testing::PrintToString(r.out)
        << ", err=" << testing::PrintToString(r.err);
    if (!r.setup_error.empty())
        *os << ", setup_error=" << testing::PrintToString(r.setup_error);
    if (r.timed_out)
        *os << ", timed out";
    *os << "}";
}

std::string build_dir()
{
    return QV_BUILD_DIR;
}
std::string kstub_path()
{
    return QV_KSTUB_PATH;
}
std::string faults_path()
{
    return QV_FAULTS_PATH;
}
// The sources are programs/<name>/<name>.cpp; depending on where the build
// file declares the target, the binary lands in programs/<name>/ or programs/.
std::string program_path(const std::string &name)
{
    const std::string nested = build_dir() + "/programs/" + name + "/" + name;
    const std::string flat = build_dir() + "/programs/" + name;
    struct stat sb;
    // In the nested layout the flat path is the directory programs/<name>, hence the test for a
    // regular file. When neither exists, the nested path is returned and the failure shows up when
    // it is run.
    if (::stat(nested.c_str(), &sb) != 0 && ::stat(flat.c_str(), &sb) == 0 && S_ISREG(sb.st_mode))
        return flat;
    return nested;
}
bool running_as_root()
{
    return ::geteuid() == 0;
}

PrivateRoot::PrivateRoot()
{
    // A constructor cannot return the failure, so it is recorded here; root_fd_ remains negative,
    // and run() then answers with a setup error.
    if (!lay_out())
        ADD_FAILURE() << "private root could not be laid out";
}

PrivateRoot::~PrivateRoot()
{
    if (root_fd_ >= 0)
        ::close(root_fd_);
    // Empty when no temporary directory was made, in which case there is nothing to remove.
    if (!base_.empty())
        remove_tree(base_);
}

bool PrivateRoot::lay_out()
{
    if (!make_temp_dir(&base_))
        return false;
    root_ = base_ + "/root";
    // Beside the root rather than in it, so the stream files do not turn up among the files a test
    // looks at.
    io_ = base_ + "/io";
    bool ok = host_mkdirs(io_, 0700) && host_mkdirs(root_, 0755) &&
              host_mkdirs(root_ + "/.qv/sys", 0755) && host_mkdirs(root_ + "/.qv/b", 0755) &&
              host_mkdirs(root_ + "/tmp", 01777) && host_mkdirs(root_ + "/srv", 0755) &&
              host_mkdirs(root_ + "/proc", 0555) && host_mkdirs(root_ + "/dev", 0755);
    // run() mounts in the order of this list. The build tree is added last, so that if it lies
    // under /usr it is bound after /usr and not covered by it.
    ro_dirs_ = {"/usr", "/etc"};
    for (const char *name : kSystemLinks)
        ok = ok && mirror_system_name(root_, name, &ro_dirs_);
    ro_dirs_.push_back(build_dir());
    // A bind needs an existing mount point, so one is made for each directory at its own path
    // under the root.
    for (const std::string &d : ro_dirs_)
        ok = ok && host_mkdirs(root_ + d, 0755);
    if (!ok)
        return false;
    // O_PATH is enough, as the descriptor merely serves as the starting point for the lookups in
    // open_inside().
    root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0)
        ADD_FAILURE() << os_error("open", root_);
    return root_fd_ >= 0;
}

std::string PrivateRoot::host_path(std::string_view inside) const
{
    // Works on the text alone: "/a//b" becomes root_ + "/a/b", "/" becomes root_, and a refused
    // path becomes "". Links are not resolved, so an absolute link met on this path leads into the
    // host's tree; open_inside() is the one that keeps links inside.
    std::vector<std::string> parts;
    if (!split_inside(inside, &parts))
        return "";
    std::string p = join_inside(parts, parts.size());
    return p == "/" ? root_ : root_ + p;
}

// Opens a path as the program would see it: symbolic links, even absolute
// ones or ones climbing with "..", stay inside the root.
int PrivateRoot::open_inside(std::string_view inside, int flags, mode_t mode) const
{
    std::vector<std::string> parts;
    if (root_fd_ < 0 || !split_inside(inside, &parts)) {
        errno = EINVAL;
        return -1;
    }
    // The leading slash is cut off: "/srv/db" becomes "srv/db", and "/" becomes empty and then
    // ".".
    std::string rel = join_inside(parts, parts.size()).substr(1);
    if (rel.empty())
        rel = ".";
    struct open_how how = {};
    how.flags = static_cast<__u64>(flags | O_CLOEXEC);
    // Unlike open, openat2 rejects a mode with EINVAL when nothing is to be created.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // A rename or mount anywhere on the machine while a link climbs with
    // ".." makes the kernel answer EAGAIN rather than vouch for the walk:
    // another test running beside this one is enough, so it is asked again.
    long fd;
    int tries = 0;
    // EINTR is retried without limit, but the 1000th EAGAIN is handed to the caller, so the loop
    // cannot spin on it forever.
    do
        fd = ::syscall(SYS_openat2, root_fd_, rel.c_str(), &how, sizeof how);
    while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 1000)));
    return static_cast<int>(fd);
}

bool PrivateRoot::make_dirs(std::string_view inside, mode_t mode)
{
    std::vector<std::string> parts;
    if (!split_inside(inside, &parts))
        return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        // For "/a/b" the first round opens "/" and makes a, the second opens "/a" and makes b.
        // Opening the parent through open_inside() keeps a link among the parents inside the root.
        std::string parent = join_inside(parts, i);
        Fd dir(open_inside(parent, O_PATH | O_DIRECTORY));
        if (dir.get() < 0) {
            ADD_FAILURE() << os_error("open", host_path(parent));
            return false;
        }
        // Only the last directory gets the caller's mode; new parents get 0755. What exists
        // already is left with the mode it has.
        mode_t m = (i + 1 == parts.size()) ? mode : 0755;
        if (::mkdirat(dir.get(), parts[i].c_str(), m) == 0) {
            // Exactly the mode asked for, whatever the test's umask is.
            if (::fchmodat(dir.get(), parts[i].c_str(), m, 0) != 0) {
                ADD_FAILURE() << os_error("chmod", host_path(join_inside(parts, i + 1)));
                return false;
            }
        } else if (errno != EEXIST) {
            ADD_FAILURE() << os_error("mkdir", host_path(join_inside(parts, i + 1)));
            return false;
        }
    }
    return true;
}

bool PrivateRoot::mkdir(std::string_view inside, mode_t mode)
{
    return make_dirs(inside, mode);
}

bool PrivateRoot::write_file(std::string_view inside, std::string_view content, mode_t mode)
{
    std::vector<std::string> parts;
    if (!split_inside(inside, &parts))
        return false;
    if (parts.empty()) {
        ADD_FAILURE() << "write_file needs a file path, got \"" << inside << "\"";
        return false;
    }
    // For "/srv/a/f" this makes /srv and /srv/a where they are missing.
    if (!make_dirs(join_inside(parts, parts.size() - 1), 0755))
        return false;
    Fd fd(open_inside(inside, O_WRONLY | O_CREAT | O_TRUNC, mode));
    // The fchmod sets the exact mode both for a new file, where the umask would cut it, and for an
    // existing one, where open ignores the mode. An existing file is truncated in place and keeps
    // its owner.
    if (fd.get() < 0 || ::fchmod(fd.get(), mode) != 0 ||
        !write_all(fd.get(), content.data(), content.size()) || fd.close() != 0) {
        ADD_FAILURE() << os_error("write", host_path(inside));
        return false;
    }
    return true;
}

std::string PrivateRoot::read_file(std::string_view inside) const
{
    std::string s;
    Fd fd(open_inside(inside, O_RDONLY));
    // On failure the test is marked failed and whatever was read so far is returned, so an empty
    // result alone does not tell an empty file from an unreadable one.
    if (fd.get() < 0 || !read_to_end(fd.get(), &s))
        ADD_FAILURE() << os_error("read", host_path(inside));
    return s;
}

bool PrivateRoot::exists(std::string_view inside) const
{
    // O_PATH finds the file without opening it for reading, so even a FIFO does not block. Links
    // are followed, so one that leads nowhere counts as absent.
    Fd fd(open_inside(inside, O_PATH));
    // Absence is an ordinary answer; any other error is a test failure, though the result is still
    // false.
    if (fd.get() < 0 && errno != ENOENT && errno != ENOTDIR)
        ADD_FAILURE() << os_error("look up", host_path(inside));
    return fd.get() >= 0;
}

std::vector<std::string> PrivateRoot::entries(std::string_view inside) const
{
    std::vector<std::string> names;
    Fd fd(open_inside(inside, O_RDONLY | O_DIRECTORY));
    DIR *dir = fd.get() >= 0 ? fdopendir(fd.get()) : nullptr;
    if (dir == nullptr) {
        ADD_FAILURE() << os_error("list", host_path(inside));
        return names;
    }
    // From here dir owns the descriptor and closedir closes it; without the release it would be
    // closed twice. Had fdopendir failed, fd would still have closed it.
    fd.release();
    while (const dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(dir);
    // readdir gives no fixed order, and callers compare the list with an expected one.
    std::sort(names.begin(), names.end());
    return names;
}

bool PrivateRoot::set_immutable(std::string_view inside, bool on)
{
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
    Fd fd(open_inside(inside, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    int flags = 0;
    if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
        ADD_FAILURE() << os_error("read attributes of", host_path(inside));
        return false;
    }
    // The ioctl replaces the whole set of flags, so the one bit is changed in the value just read
    // and the others are kept.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
        ADD_FAILURE() << os_error("set attributes of", host_path(inside));
        return false;
    }
    return true;
}

bool PrivateRoot::is_immutable(std::string_view inside) const
{
    Fd fd(open_inside(inside, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    int flags = 0;
    if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
        ADD_FAILURE() << os_error("read attributes of", host_path(inside));
        return false;
    }
    return (flags & FS_IMMUTABLE_FL) != 0;
}

void PrivateRoot::kstub_result(int call, long value)
{
    if (call < 451 || call > 454) {
        ADD_FAILURE() << "the kernel stand-in answers calls 451-454 only, not " << call;
        return;
    }
    // Kept for all later runs until set again: environment() turns 452 with value -1 into
    // QV_KSTUB_RESULT_452=-1.
    kstub_results_[call] = value;
}

std::string PrivateRoot::kstub_log() const
{
    // No log file yet reads as an empty log, not as a failure.
    return exists(kKstubLog) ? read_file(kKstubLog) : std::string();
}

void PrivateRoot::kstub_clear_log()
{
    if (exists(kKstubLog) && ::unlink(host_path(kKstubLog).c_str()) != 0)
        ADD_FAILURE() << os_error("remove", host_path(kKstubLog));
}

std::string PrivateRoot::take_audit_log()
{
    // Reading and then removing the file means that the next call returns just what was logged
    // after this one.
    std::string log = exists(kAuditLog) ? read_file(kAuditLog) : std::string();
    if (!log.empty() && ::unlink(host_path(kAuditLog).c_str()) != 0)
        ADD_FAILURE() << os_error("remove", host_path(kAuditLog));
    return log;
}

std::vector<std::string> PrivateRoot::environment(const Invocation &inv) const
{
    std::vector<std::pair<std::string, std::string>> vars;
    // Replaces a name that is already there, so no variable appears twice and a later setting
    // wins. The defaults therefore come first and the entries of inv.env after them.
    auto set = [&vars](const std::string &name, const std::string &value) {
        for (auto &v : vars)
            if (v.first == name)
                return void(v.second = value);
        vars.emplace_back(name, value);
    };
    set("PATH", kSystemPath);
    if (!inv.tz.empty())
        set("TZ", inv.tz);
    // The test's own environment is not passed on; the sanitizer options are the exception, so
    // that instrumented programs report as the test run asks.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = std::getenv(name))
            set(name, v);
    // gcc's ASan refuses to start when a preloaded library comes before it.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0"; options that already
    // contain the setting are left alone.
    if (asan.find("verify_asan_link_order=0") == std::string::npos)
        set("ASAN_OPTIONS",
            asan.empty() ? "verify_asan_link_order=0" : asan + ":verify_asan_link_order=0");
    set("QV_KSTUB_LOG", kKstubLog);
    set("QV_KSTUB_AUDIT_LOG", kAuditLog);
    for (const auto &[call, value] : kstub_results_)
        set("QV_KSTUB_RESULT_" + std::to_string(call), std::to_string(value));
    if (kstub_exec_452_)
        set("QV_KSTUB_EXEC_452", "1");
    if (kstub_fast_sleep_)
        set("QV_KSTUB_FAST_SLEEP", "1");
    std::string preload = kstub_path();
    for (const std::string &e : inv.env) {
        size_t eq = e.find('=');
        std::string name = e.substr(0, eq), value = eq == std::string::npos ? "" : e.substr(eq + 1);
        if (name == "LD_PRELOAD")
            preload += ":" + value;
        else
            set(name, value);
    }
    set("LD_PRELOAD", preload);
    std::vector<std::string> out;
    for (const auto &[name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

bool PrivateRoot::hide(std::string_view host_directory)
{
    char real[PATH_MAX];
    struct stat st;
    // A directory that this host does not have needs no hiding, so that counts as success.
    if (realpath(std::string(host_directory).c_str(), real) == nullptr || stat(real, &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return true;
    const std::string_view path = real;
    // The path must lie strictly below a bound directory: under "/usr", "/usr/share" passes, while
    // "/usr" itself and "/usrlocal" do not. The slash test rules out the last one.
    if (std::none_of(ro_dirs_.begin(), ro_dirs_.end(), [&](const std::string &d) {
            return path.size() > d.size() && path.compare(0, d.size(), d) == 0 &&
                   path[d.size()] == '/';
        })) {
        ADD_FAILURE() << "only what the root binds in can be hidden: " << path;
        return false;
    }
    if (std::find(hidden_.begin(), hidden_.end(), real) == hidden_.end())
        hidden_.emplace_back(real);
    // One empty directory serves as the source of the bind for every hidden path.
    return host_mkdirs(io_ + "/empty", 0755);
}

bool PrivateRoot::overlay(std::string_view host_directory)
{
    const std::string dir(host_directory);
    // The name must equal a list entry exactly; a directory below one, such as "/usr/share", is
    // refused.
    if (dir == build_dir() || std::find(ro_dirs_.begin(), ro_dirs_.end(), dir) == ro_dirs_.end()) {
        ADD_FAILURE() << "only a system directory that the root binds in can be overlaid: " << dir;
        return false;
    }
    // The mount options are a comma-separated list of colon-separated paths.
    if ((dir + base_).find_first_of(",:\\") != std::string::npos) {
        ADD_FAILURE() << "a layer cannot be named in mount options: " << base_ << "/layers" << dir;
        return false;
    }
    if (std::find(layered_.begin(), layered_.end(), dir) != layered_.end())
        return true;
    // For "/etc" the changes go to layers/etc/upper under base_. They last from run to run until
    // the root is destroyed. overlayfs requires the work directory to be on the same filesystem as
    // upper, so they are siblings.
    const std::string layer = base_ + "/layers" + dir;
    if (!host_mkdirs(layer + "/upper", 0755) || !host_mkdirs(layer + "/work", 0700))
        return false;
    layered_.push_back(dir);
    return true;
}

RunResult PrivateRoot::run(const Invocation &inv)
{
    RunResult r;
    // The checks run in order and the first failure wins, so nothing is forked for an invocation
    // that could not work.
    if (root_fd_ < 0)
        r.setup_error = "the private root was not created";
    else if (inv.argv.empty() || inv.argv[0].empty() || inv.argv[0][0] != '/')
        r.setup_error = "argv[0] must be the absolute path of the program";
    else if (inv.cwd.empty() || inv.cwd[0] != '/')
        r.setup_error = "cwd must be absolute";
    else if (!write_host_file(io_ + "/stdin", inv.stdin_data, 0600))
        r.setup_error = os_error("write", io_ + "/stdin");
    if (!r.setup_error.empty())
        return r;

    ChildPlan plan;
    for (const std::string &d : ro_dirs_) {
        const std::string layer = base_ + "/layers" + d;
        // A directory is either overlaid or bound, not both: a read-only bind on top would cover
        // the writable layer.
        if (std::find(layered_.begin(), layered_.end(), d) != layered_.end())
            plan.layers.push_back({root_ + d, "lowerdir=" + d + ",upperdir=" + layer +
                                                  "/upper,workdir=" + layer + "/work"});
        else
            plan.binds.push_back({d, root_ + d, root_ + d + kRwCheckName, false, true});
    }
    // These come after the directories that contain them, since a later mount of the parent would
    // cover them again.
    for (const std::string &d : hidden_)
        plan.binds.push_back({io_ + "/empty", root_ + d, root_ + d + kRwCheckName, false, true});
    plan.binds.push_back({"/dev", root_ + "/dev", root_ + "/dev" + kRwCheckName, true, true});
    // Writable, so there is no read-only check and no probe path.
    plan.binds.push_back({"/proc", root_ + "/proc", "", true, false});
    plan.root = root_;
    plan.cwd = inv.cwd;
    plan.in = io_ + "/stdin";
    plan.out = io_ + "/stdout";
    plan.err = io_ + "/stderr";
    plan.kstub = kstub_path();
    plan.umask = inv.umask;
    // Named copies, because the pointer arrays made from them need writable strings that live
    // until the fork.
    std::vector<std::string> argv = inv.argv, envp = environment(inv);
    plan.argv = c_array(argv);
    plan.envp = c_array(envp);

    // Close-on-exec is what signals success: a working execve closes the child's end, and the
    // parent reads an end of file with no message.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.setup_error = os_error("pipe2", "setup pipe");
        return r;
    }
    Fd rd(fds[0]), wr(fds[1]);
    plan.errfd = wr.get();
    pid_t pid = ::fork();
    if (pid < 0) {
        r.setup_error = os_error("fork", inv.argv[0]);
        return r;
    }
    if (pid == 0)
        child_main(plan);
    // The parent's own copy of the write end must go first, or the read below would never reach
    // the end of the pipe.
    wr.close();
    r.setup_error = read_pipe(rd.get());  // EOF at a successful exec
    int st = 0;
    // Waits before looking at setup_error, so that a child that failed during setup is reaped too.
    // The time limit starts here, after the setup has ended.
    if (!wait_child(pid, inv.timeout_s, &st, &r.timed_out))
        return r;
    if (r.timed_out)
        ADD_FAILURE() << inv.argv[0] << " was killed after " << inv.timeout_s << " s";
    // Returning here keeps the 127 of a failed setup from being taken for the program's own
    // status.
    if (!r.setup_error.empty())
        return r;
    r.status = decode_status(st);
    // Read from the host's side once the child has ended; a file that cannot be read becomes a
    // setup error, not empty output.
    if (!read_host_file(plan.out, &r.out))
        r.setup_error = os_error("read", plan.out);
    if (!read_host_file(plan.err, &r.err))
        r.setup_error = os_error("read", plan.err);
    return r;
}

}  // namespace qvtest
