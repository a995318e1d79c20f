/*
 * Resolves paths inside a root directory one name at a time and reads the files and directory
 * listings found there. Everything goes through walk, which extends a list of held steps by at and
 * enter and shortens it by leave; the other lookups call it and then test the type it found. The
 * read_resolved and names_in_resolved methods work from the descriptors of a finished Place, so
 * they need one that walk returned true for. Failures gather in the shared baseline, and every
 * walk draws on the same link budget.
 */
#include "baseline_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

namespace baseline_system {

namespace {

// Where systemd and a login look for a program named without a path.
const char *const kProgramDirectories[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                           "/usr/bin",        "/sbin",          "/bin"};

// A unit file or drop-in longer than this is not read: no real one comes
// near it.
constexpr size_t kUnitFileLimit = 1 << 20;
// Links followed in one path, as the kernel allows.
constexpr int kLinkLimit = 40;
// Of the directories on the way, every one at this depth (from the root's
// first) and all since the last of them are held: ".." goes back to the
// directory that the walk came through, never to where a rename has put it
// since, and an image many directories deep cannot use up the descriptors.
constexpr size_t kHeldEvery = 32;

// Empty parts are dropped, so "/usr//lib/" gives "usr" and "lib". "." and ".." are kept for walk
// to act on.
std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// No steps give "", not "/", so that a caller can append "/" and a name without doubling the
// slash.
std::string inside_of(const std::vector<Step> &steps)
{
    std::string path;
    for (const Step &s : steps)
        path += "/" + s.name;
    return path;
}

}  // namespace

std::string writable_by(const struct stat &st)
{
    if (st.st_uid != 0)
        return "uid " + std::to_string(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "group or other";
    return {};
}

void System::failed(const std::string &path) const
{
    // Reads errno as the failed call left it, so nothing that may change it can come between that
    // call and this one.
    const bool nowhere =
        errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP;
    // The first failure is kept; only ENOMEM replaces an earlier one.
    if (!nowhere && (baseline->error == 0 || errno == ENOMEM)) {
        baseline->error = errno;
        baseline->error_path = path;
    }
}

int System::dir_of(const std::vector<Step> &steps) const
{
    return steps.empty() ? root_fd.get() : steps.back().fd->get();
}

Fd System::at(const std::vector<Step> &steps, const std::string &name, const std::string &here,
              struct stat *st) const
{
    Fd fd;
    // ENAMETOOLONG is among the errors that failed() passes over, so an overlong path counts as
    // absent, not as a read error.
    if (here.size() >= PATH_MAX)
        errno = ENAMETOOLONG;
    else
        fd = Fd(openat(dir_of(steps), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0 && fstat(fd.get(), st) != 0)
        fd.close();
    if (fd.get() < 0)
        failed(here);
    return fd;
}

void System::enter(std::vector<Step> *steps, std::string name, Fd fd, const struct stat &st)
{
    const size_t depth = steps->size();
    // A file is the last step, and its directory is where it is read.
    if (depth % kHeldEvery == 0 && depth > 0 && S_ISDIR(st.st_mode)) {
        // The new step gets index depth. At depth 64 this drops 33 to 63 and leaves 0 and 32 held,
        // with 64 about to be added. Only this list's share is dropped: a Place copied earlier
        // keeps its descriptors open.
        for (size_t i = depth - kHeldEvery + 1; i < depth; i++)
            (*steps)[i].fd.reset();
    }
    steps->push_back(
        {std::move(name), std::make_shared<const Fd>(std::move(fd)), st.st_dev, st.st_ino});
}

// The list must not be empty. On false it may be only partly reopened, so the walk has to end
// there.
bool System::leave(std::vector<Step> *steps) const
{
    steps->pop_back();
    const size_t depth = steps->size();
    if (depth == 0 || steps->back().fd)
        return true;
    // Starts just after the nearest step that is always held. With 64 steps left, (63 / 32) * 32 +
    // 1 = 33, so 33 to 63 are reopened, each from the one before it, which is why the order must
    // ascend.
    for (size_t i = (depth - 1) / kHeldEvery * kHeldEvery + 1; i < depth; i++) {
        Step &s = (*steps)[i];
        Fd fd(openat((*steps)[i - 1].fd->get(), s.name.c_str(),
                     O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
            failed(outside(inside_of({steps->begin(), steps->begin() + i + 1})));
            return false;
        }
        // The name now belongs to another directory. No error is recorded; the path simply leads
        // nowhere.
        if (st.st_dev != s.dev || st.st_ino != s.ino)
            return false;
        s.fd = std::make_shared<const Fd>(std::move(fd));
    }
    return true;
}

bool System::walk(const Place &from, std::string_view path, bool stop_when_open, Place *to,
                  struct stat *st)
{
    // The starting place is copied whole, so a relative walk also inherits the open and open_to
    // already found on the way to it.
    const Place &start = !path.empty() && path[0] == '/' ? root : from;
    *to = start;
    if (root_fd.get() < 0)
        return false;
    std::deque<std::string> todo;
    for (std::string &part : components(path))
        todo.push_back(std::move(part));
    std::vector<Step> &done = to->steps;
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == ".")
            continue;
        // Going up does not clear to->open: a directory passed through still counts after it is
        // left. At the root, ".." does nothing.
        if (part == "..") {
            if (!done.empty() && !leave(&done))
                return false;
            continue;
        }
        const std::string here = outside(inside_of(done) + "/" + part);
        Fd fd = at(done, part, here, st);
        if (fd.get() < 0)
            return false;
        if (S_ISLNK(st->st_mode)) {
            if (stop_when_open && !to->open.empty()) {
                to->cut = true;
                return false;
            }
            char target[PATH_MAX];
            // The empty name reads the very link that fd holds, even if its name has been replaced
            // meanwhile. A result that fills the buffer may be cut short, so it is refused below.
            ssize_t n = readlinkat(fd.get(), "", target, sizeof target);
            if (n < 0)
                failed(here);
            // A loop, or a link too long to be one, leads nowhere.
            if (++links > kLinkLimit || n <= 0 || static_cast<size_t>(n) >= sizeof target)
                return false;
            std::string_view target_path(target, static_cast<size_t>(n));
            std::vector<std::string> parts = components(target_path);
            // A link to "usr/lib" costs 3.
            const long cost = 1 + static_cast<long>(parts.size());
            if (cost > link_budget) {
                // With nothing left, every later link in any walk fails here too, since each costs
                // at least 1.
                link_budget = 0;
                if (baseline->error == 0) {
                    baseline->error = ELOOP;
                    baseline->error_path = here;
                }
                return false;
            }
            link_budget -= cost;
            if (target_path[0] == '/')
                done.clear();
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        if (to->open.empty()) {
            to->open_to = writable_by(*st);
            if (!to->open_to.empty())
                to->open = here.substr(prefix.size());
        }
        // Below a file only "." may remain, and the check at the end judges that; even ".." after
        // a file leads nowhere.
        if (!S_ISDIR(st->st_mode) &&
            std::any_of(todo.begin(), todo.end(), [](const std::string &p) { return p != "."; }))
            return false;
        enter(&done, std::move(part), std::move(fd), *st);
    }
    to->path = inside_of(done);
    // The walk ended at the root, so st is unset or describes something passed earlier, and is
    // filled from the root itself.
    if (to->path.empty()) {
        to->path = "/";
        return fstat(root_fd.get(), st) == 0;
    }
    // "file/" and "file/." name no directory, and so nothing.
    const bool directory_named =
        !path.empty() &&
        (path.back() == '/' || (path.size() >= 2 && path.substr(path.size() - 2) == "/."));
    return !directory_named || S_ISDIR(st->st_mode);
}

// *out is overwritten even on false, so it means something only when true is returned.
bool System::resolve(std::string_view path, std::string *out, struct stat *st)
{
    Place to;
    const bool found = walk(root, path, false, &to, st);
    *out = std::move(to.path);
    return found;
}

bool System::program(std::string_view path, std::string *out)
{
    struct stat st;
    return resolve(path, out, &st) && S_ISREG(st.st_mode);
}

// The first directory in the table that has a match wins. An empty name matches nothing, because
// "/usr/bin/" can only name a directory.
bool System::program_named(std::string_view name, std::string *out)
{
    if (!name.empty() && name[0] == '/')
        return program(name, out);
    for (const char *dir : kProgramDirectories) {
        if (program(std::string(dir) + "/" + std::string(name), out))
            return true;
    }
    return false;
}

bool System::read(const std::string &path, WholeFile *text)
{
    Place file;
    struct stat st;
    return walk(root, path, false, &file, &st) && S_ISREG(st.st_mode) && read_resolved(file, text);
}

bool System::read_resolved(const Place &file, WholeFile *text) const
{
    if (file.steps.empty())
        return false;
    const size_t depth = file.steps.size();
    const Step &last = file.steps.back();
    // Opened in the directory where the walk found it (held, as the
    // last before it), and read only if it is the file that the walk
    // checked, not one put in its place since.
    Fd fd(openat(depth == 1 ? root_fd.get() : file.steps[depth - 2].fd->get(), last.name.c_str(),
                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 &&
        (st.st_dev != last.dev || st.st_ino != last.ino))
        return false;
    FileRead read =
        fd.get() < 0 ? FileRead::Failed : read_regular_file(fd.get(), kUnitFileLimit, text);
    // Exceeding the limit is not a system call's failure, so errno is set by hand for failed() to
    // record.
    if (read == FileRead::TooLarge)
        errno = EFBIG;
    if (read == FileRead::Failed || read == FileRead::TooLarge)
        failed(outside(file.path));
    return read == FileRead::Read;
}

std::vector<std::string> System::names_in(const Place &from, std::string_view path)
{
    Place dir;
    struct stat st;
    if (!walk(from, path, false, &dir, &st) || !S_ISDIR(st.st_mode))
        return {};
    return names_in_resolved(dir);
}

std::vector<std::string> System::names_in_resolved(const Place &dir) const
{
    std::vector<std::string> names;
    // An O_PATH descriptor cannot be listed, so "." is opened from it for reading, which reaches
    // the same directory whatever its name is now.
    Fd fd(openat(dir_of(dir.steps), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *d = fd.get() < 0 ? nullptr : fdopendir(fd.get());
    if (d == nullptr) {
        failed(outside(dir.path));
        return names;
    }
    // The stream owns the descriptor from here and closedir closes it; keeping it in fd as well
    // would close it twice.
    fd.release();
    // A null from readdir means either the end or an error, and only errno tells which, so it is
    // cleared before each call.
    errno = 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr; errno = 0) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    // The names read before the error are still returned, and the baseline carries the failure.
    if (errno != 0)
        failed(outside(dir.path));
    closedir(d);
    // readdir promises no order; sorting makes the result independent of how the file system
    // stores the entries.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace baseline_system
