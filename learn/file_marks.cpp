// Marking every file system, and reading an event's names back.
#include "file_marks.h"
#include "observe_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace learn_observe {

namespace {

// Mounts kept of one file system, to read its directories back through.
constexpr size_t kMountsEachFileSystem = 64;

// File systems that fanotify does not report, or whose files are not a
// program's to keep: proc and sys are named by the summary, device nodes
// must not be opened by the learner to be read back.
bool skipped_type(const std::string &type)
{
    static const char *const kinds[] = {
        "proc",        "sysfs",   "devpts",   "devtmpfs", "cgroup",     "cgroup2",   "securityfs",
        "debugfs",     "tracefs", "pstore",   "bpf",      "mqueue",     "configfs",  "fusectl",
        "binfmt_misc", "autofs",  "efivarfs", "nsfs",     "rpc_pipefs", "hugetlbfs", "selinuxfs",
    };
    for (const char *k : kinds)
        if (type == k)
            return true;
    return false;
}

// mountinfo writes a space, a tab, a newline and a backslash as \ooo.
std::string unescape_mountinfo(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        out.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The learner's root, which need not be a mount of its own (a chroot into
// a directory): a mount that only holds it reads back its directories
// relative to that root, and its file system is marked if nothing else
// of it was.
void mark_root(int fan, uint64_t mask, MarkedFiles &o)
{
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs fs {};
    if (fd < 0 || fstatfs(fd, &fs) != 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    std::pair<int, int> fsid{fs.f_fsid.__val[0], fs.f_fsid.__val[1]};
    auto known = o.mounts.find(fsid);
    if (known != o.mounts.end()) {
        known->second.emplace_back(fd);
        return;
    }
    if (fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, "/") != 0) {
        close(fd);
        if (o.unmarked++ == 0)
            o.first_unmarked.assign(1, '/');
        return;
    }
    o.mounts[fsid].emplace_back(fd);
}

}  // namespace

void mark_file_systems(int fan, uint64_t mask, MarkedFiles &o)
{
    FILE *f = std::fopen("/proc/self/mountinfo", "re");
    if (!f)
        return;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        std::vector<std::string> w = split(std::string(line, size_t(n) - (line[n - 1] == '\n')));
        size_t dash = 0;
        while (dash < w.size() && w[dash] != "-")
            dash++;
        if (w.size() < 5 || dash + 1 >= w.size() || skipped_type(w[dash + 1]))
            continue;
        std::string point = unescape_mountinfo(w[4]);
        // Not O_PATH: open_by_handle_at wants a descriptor it can read through.
        int fd = open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct statfs fs {};
        if (fstatfs(fd, &fs) != 0) {
            close(fd);
            continue;
        }
        std::pair<int, int> fsid{fs.f_fsid.__val[0], fs.f_fsid.__val[1]};
        auto known = o.mounts.find(fsid);
        if (known != o.mounts.end()) {
            // A handle is read back best through a mount of the whole file
            // system; a mount of one directory of it serves the directories
            // below that one, which no other mount in sight may reach.
            std::vector<Fd> &fds = known->second;
            if (fds.size() >= kMountsEachFileSystem)
                close(fd);
            else if (w[3] == "/")
                fds.insert(fds.begin(), Fd(fd));
            else
                fds.emplace_back(fd);
            continue;
        }
        if (fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, point.c_str()) !=
            0) {
            close(fd);
            if (o.unmarked++ == 0)
                o.first_unmarked = point + " (" + w[dash + 1] + ")";
            continue;
        }
        o.mounts[fsid].emplace_back(fd);
    }
    std::free(line);
    std::fclose(f);
    mark_root(fan, mask, o);
}

std::string join_name(const std::string &dir, const char *name)
{
    if (!*name || std::strcmp(name, ".") == 0)
        return dir;
    std::string path = dir;
    if (path != "/")
        path += '/';
    path += name;
    return path;
}

namespace {

// The directory of handle H read back through MOUNT, where that path leads
// to it; "" otherwise.
std::string path_through(const Fd &mount, const file_handle *h)
{
    Fd fd(open_by_handle_at(mount.get(), const_cast<file_handle *>(h), O_PATH | O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
    std::string path = read_link(link);
    static const std::string deleted = " (deleted)";
    if (path.size() >= deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        return {};
    // A directory that no mount in sight reaches (the one of a file bound
    // in on its own) reads back as a path of the mount it was opened
    // through, which names another directory: only a path that leads to
    // this very directory is taken.
    struct stat named, opened;
    if (path.empty() || path[0] != '/' || fstat(fd.get(), &opened) != 0 ||
        stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
        return {};
    return path;
}

// The directory a handle names, as the kernel resolves it now; "" when it
// is gone. Kept by handle until a directory is renamed or removed.
std::string handle_path(MarkedFiles &o, const fanotify_event_info_fid *fid)
{
    const auto *h = reinterpret_cast<const file_handle *>(fid->handle);
    std::string key(reinterpret_cast<const char *>(&fid->fsid), sizeof fid->fsid);
    key.append(reinterpret_cast<const char *>(h), sizeof *h + h->handle_bytes);
    auto known = o.dir_paths.find(key);
    if (known != o.dir_paths.end())
        return known->second;
    auto m = o.mounts.find({fid->fsid.val[0], fid->fsid.val[1]});
    if (m == o.mounts.end())
        return {};
    for (const Fd &mount : m->second) {
        std::string path = path_through(mount, h);
        if (path.empty())
            continue;
        if (o.dir_paths.size() >= 4096)
            o.dir_paths.clear();
        o.dir_paths.emplace(std::move(key), path);
        return path;
    }
    return {};
}

}  // namespace

bool next_event_info(EventInfoWalk *walk, fanotify_event_info_header *hdr, const char **record)
{
    if (walk->at + sizeof *hdr > walk->end)
        return false;
    std::memcpy(hdr, walk->at, sizeof *hdr);
    if (hdr->len < sizeof *hdr || hdr->len > size_t(walk->end - walk->at))
        return false;
    *record = walk->at;
    walk->at += hdr->len;
    return true;
}

EventNames event_names(MarkedFiles &o, const fanotify_event_metadata *m, const char *raw)
{
    EventNames out;
    EventInfoWalk walk = event_info(m, raw);
    fanotify_event_info_header hdr;
    const char *p;
    while (next_event_info(&walk, &hdr, &p)) {
        bool with_name = hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
                         hdr.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
                         hdr.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
        if (with_name || hdr.info_type == FAN_EVENT_INFO_TYPE_DFID) {
            const auto *fid = reinterpret_cast<const fanotify_event_info_fid *>(p);
            const auto *h = reinterpret_cast<const file_handle *>(fid->handle);
            const char *name =
                with_name ? reinterpret_cast<const char *>(h->f_handle) + h->handle_bytes : "";
            std::string dir = handle_path(o, fid);
            std::string path = dir.empty() ? std::string() : join_name(dir, name);
            (hdr.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME ? out.to : out.from) = path;
            out.any = true;
        }
    }
    return out;
}

}  // namespace learn_observe
