#include "baseline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>

#include "apo_record.h"
#include "policy_text.h"
#include "qv_unix.h"
#include "text_bytes.h"

namespace {

// Where systemd looks for units, most important first.
const char *const kUnitDirectories[] = {
    "/etc/systemd/system", "/run/systemd/system",     "/usr/local/lib/systemd/system",
    "/lib/systemd/system", "/usr/lib/systemd/system",
};

// Where systemd and a login look for a program named without a path.
const char *const kProgramDirectories[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                           "/usr/bin",        "/sbin",          "/bin"};

// A unit file or drop-in longer than this is not read: no real one comes
// near it.
constexpr size_t kUnitFileLimit = 1 << 20;
// Links followed in one path, as the kernel allows.
constexpr int kLinkLimit = 40;
// Link following that one run may do, all paths together: a link takes one
// for itself and one for each component of its target, each of which costs
// a lookup. A real system spends some hundreds: a few short links for each
// unit and program (/lib to usr/lib, an alias, an alternative). An image
// whose /etc is behind 40 links of the longest spends nearly all of it on
// the three paths read there, and still gets its baseline; one made to be
// costly gets no more, some seconds of lookups. When it is spent, what is
// left cannot be told from what is not there: the run fails with ELOOP at
// the link it stopped at.
constexpr long kRunLinkBudget = 250000;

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

// Who other than root may change a file or directory: "" for none. Strict
// on purpose: a group of root's own or the sticky bit does not count.
std::string writable_by(const struct stat &st)
{
    if (st.st_uid != 0)
        return "uid " + std::to_string(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "group or other";
    return {};
}

// A directory or file that a walk went through, held by descriptor: what is
// read is what was checked, however the names on the way change since.
struct Step {
    std::string name;
    std::shared_ptr<const Fd> fd;  // O_PATH, not following a link; null where not held
    dev_t dev = 0;
    ino_t ino = 0;
};

// Of the directories on the way, every one at this depth (from the root's
// first) and all since the last of them are held: ".." goes back to the
// directory that the walk came through, never to where a rename has put it
// since, and an image many directories deep cannot use up the descriptors.
constexpr size_t kHeldEvery = 32;

// Where a walk through the root got to.
struct Place {
    std::string path = "/";   // as inside, no link on the way
    std::vector<Step> steps;  // from the root, each a directory but maybe the last
    // The first file or directory on the way ("/" of the root too) that a
    // user other than root may change, as inside, and who; "" for none.
    std::string open;
    std::string open_to;
    // The walk met a link past OPEN and went no further: what a user may
    // change is left out all the same, and must not spend the run's links.
    bool cut = false;
};

std::string inside_of(const std::vector<Step> &steps)
{
    std::string path;
    for (const Step &s : steps)
        path += "/" + s.name;
    return path;
}

// A system in a directory: its paths, read as it would read them itself.
struct System {
    std::string prefix;  // the root directory on this system; "" for "/"
    Baseline *baseline;  // where a failure to read is told
    Fd root_fd;          // O_PATH, opened once: no path is taken from the top again
    Place root;          // "/", open if a user other than root may change it
    long link_budget = kRunLinkBudget;

    // Notes the failure of a call on PATH (as outside), unless it only
    // says that nothing is there to be reached. Memory that ran out is
    // told above all.
    void failed(const std::string &path) const
    {
        const bool nowhere =
            errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP;
        if (!nowhere && (baseline->error == 0 || errno == ENOMEM)) {
            baseline->error = errno;
            baseline->error_path = path;
        }
    }

    std::string outside(const std::string &inside) const { return prefix + inside; }

    // The directory that STEPS end in.
    int dir_of(const std::vector<Step> &steps) const
    {
        return steps.empty() ? root_fd.get() : steps.back().fd->get();
    }

    // NAME in the directory that STEPS end in, a link not followed, into
    // *st; HERE is its path as outside, for a failure. Nothing when a path
    // as long as HERE could not be named.
    Fd at(const std::vector<Step> &steps, const std::string &name, const std::string &here,
          struct stat *st) const
    {
        Fd fd;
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

    static void enter(std::vector<Step> *steps, std::string name, Fd fd, const struct stat &st)
    {
        const size_t depth = steps->size();
        // A file is the last step, and its directory is where it is read.
        if (depth % kHeldEvery == 0 && depth > 0 && S_ISDIR(st.st_mode)) {
            for (size_t i = depth - kHeldEvery + 1; i < depth; i++)
                (*steps)[i].fd.reset();
        }
        steps->push_back(
            {std::move(name), std::make_shared<const Fd>(std::move(fd)), st.st_dev, st.st_ino});
    }

    // Back up one directory: false when one let go on the way down is no
    // longer where it was.
    bool leave(std::vector<Step> *steps) const
    {
        steps->pop_back();
        const size_t depth = steps->size();
        if (depth == 0 || steps->back().fd)
            return true;
        for (size_t i = (depth - 1) / kHeldEvery * kHeldEvery + 1; i < depth; i++) {
            Step &s = (*steps)[i];
            Fd fd(openat((*steps)[i - 1].fd->get(), s.name.c_str(),
                         O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
            struct stat st;
            if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
                failed(outside(inside_of({steps->begin(), steps->begin() + i + 1})));
                return false;
            }
            if (st.st_dev != s.dev || st.st_ino != s.ino)
                return false;
            s.fd = std::make_shared<const Fd>(std::move(fd));
        }
        return true;
    }

    // The file that PATH leads to from FROM (from the root when absolute),
    // links followed within the root as if it were "/" ("/.." is "/"), into
    // *to; false when it leads nowhere. STOP_WHEN_OPEN: no link is followed
    // past a file or directory that a user other than root may change.
    bool walk(const Place &from, std::string_view path, bool stop_when_open, Place *to,
              struct stat *st)
    {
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
                ssize_t n = readlinkat(fd.get(), "", target, sizeof target);
                if (n < 0)
                    failed(here);
                // A loop, or a link too long to be one, leads nowhere.
                if (++links > kLinkLimit || n <= 0 || static_cast<size_t>(n) >= sizeof target)
                    return false;
                std::string_view target_path(target, static_cast<size_t>(n));
                std::vector<std::string> parts = components(target_path);
                const long cost = 1 + static_cast<long>(parts.size());
                if (cost > link_budget) {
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
            if (!S_ISDIR(st->st_mode) && std::any_of(todo.begin(), todo.end(),
                                                     [](const std::string &p) { return p != "."; }))
                return false;
            enter(&done, std::move(part), std::move(fd), *st);
        }
        to->path = inside_of(done);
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

    // The file that PATH (absolute, as inside) leads to, into *out.
    bool resolve(std::string_view path, std::string *out, struct stat *st)
    {
        Place to;
        const bool found = walk(root, path, false, &to, st);
        *out = std::move(to.path);
        return found;
    }

    // A program: a regular file, as inside.
    bool program(std::string_view path, std::string *out)
    {
        struct stat st;
        return resolve(path, out, &st) && S_ISREG(st.st_mode);
    }

    // A program named without a path, found where systemd finds it.
    bool program_named(std::string_view name, std::string *out)
    {
        if (!name.empty() && name[0] == '/')
            return program(name, out);
        for (const char *dir : kProgramDirectories) {
            if (program(std::string(dir) + "/" + std::string(name), out))
                return true;
        }
        return false;
    }

    // A small regular file, as inside; never waits on a FIFO.
    bool read(const std::string &path, WholeFile *text)
    {
        Place file;
        struct stat st;
        return walk(root, path, false, &file, &st) && S_ISREG(st.st_mode) &&
               read_resolved(file, text);
    }

    // The regular file that a walk reached.
    bool read_resolved(const Place &file, WholeFile *text) const
    {
        if (file.steps.empty())
            return false;
        const size_t depth = file.steps.size();
        const Step &last = file.steps.back();
        // Opened in the directory where the walk found it (held, as the
        // last before it), and read only if it is the file that the walk
        // checked, not one put in its place since.
        Fd fd(openat(depth == 1 ? root_fd.get() : file.steps[depth - 2].fd->get(),
                     last.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 &&
            (st.st_dev != last.dev || st.st_ino != last.ino))
            return false;
        FileRead read =
            fd.get() < 0 ? FileRead::Failed : read_regular_file(fd.get(), kUnitFileLimit, text);
        if (read == FileRead::TooLarge)
            errno = EFBIG;
        if (read == FileRead::Failed || read == FileRead::TooLarge)
            failed(outside(file.path));
        return read == FileRead::Read;
    }

    // The names in the directory that PATH leads to from FROM, sorted; none
    // when it is not one.
    std::vector<std::string> names_in(const Place &from, std::string_view path)
    {
        Place dir;
        struct stat st;
        if (!walk(from, path, false, &dir, &st) || !S_ISDIR(st.st_mode))
            return {};
        return names_in_resolved(dir);
    }

    // The names in a directory that a walk reached.
    std::vector<std::string> names_in_resolved(const Place &dir) const
    {
        std::vector<std::string> names;
        Fd fd(openat(dir_of(dir.steps), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR *d = fd.get() < 0 ? nullptr : fdopendir(fd.get());
        if (d == nullptr) {
            failed(outside(dir.path));
            return names;
        }
        fd.release();
        errno = 0;
        for (struct dirent *e; (e = readdir(d)) != nullptr; errno = 0) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        if (errno != 0)
            failed(outside(dir.path));
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The baseline as it is being found: each program once, with every reason.
struct Finder {
    System &system;
    Baseline *baseline;
    std::map<std::string, size_t> index;

    void need(const std::string &path, const std::string &reason)
    {
        auto [at, is_new] = index.emplace(path, baseline->programs.size());
        if (is_new)
            baseline->programs.push_back({path, {}});
        std::vector<std::string> &reasons = baseline->programs[at->second].reasons;
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
            reasons.push_back(reason);
    }

    void need_named(std::string_view name, const std::string &reason)
    {
        std::string path;
        if (system.program_named(name, &path))
            need(path, reason);
        else
            baseline->missing.push_back({std::string(name), reason});
    }
};

// ---------------------------------------------------------------------------
// The init

void find_init(Finder &f, bool running)
{
    if (running) {
        char target[PATH_MAX];
        ssize_t n = readlink("/proc/1/exe", target, sizeof target - 1);
        if (n > 0) {
            std::string exe(target, static_cast<size_t>(n));
            // An init replaced since it started is still the one named.
            const std::string deleted = " (deleted)";
            if (exe.size() > deleted.size() &&
                exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
                exe.resize(exe.size() - deleted.size());
            return f.need_named(exe, "the init, PID 1");
        }
    }
    // The kernel's own order.
    for (const char *init : {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"}) {
        std::string path;
        if (f.system.program(init, &path))
            return f.need(path, std::string("the init, ") + init);
    }
    f.baseline->missing.push_back({"/sbin/init", "the init"});
}

// ---------------------------------------------------------------------------
// systemd units

struct Unit {
    std::string name;  // as found: an alias is followed to the unit it names
    std::vector<std::string> dependencies;
    std::map<std::string, std::vector<std::string>> commands;  // Exec key -> its lines
    std::string service;                                       // of a socket, timer or path
    bool accept = false;                                       // a socket's
};

const char *const kExecKeys[] = {"ExecCondition", "ExecStartPre", "ExecStart", "ExecStartPost",
                                 "ExecReload",    "ExecStopPre",  "ExecStop",  "ExecStopPost"};

std::string_view trimmed(std::string_view s)
{
    size_t start = s.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    size_t end = s.find_last_not_of(" \t\r");
    return s.substr(start, end - start + 1);
}

// The words of a value, split at blanks, quotes honoured; in *bare, for
// each, whether it was written without quotes or escapes.
std::vector<std::string> words_of(std::string_view value, std::vector<bool> *bare = nullptr)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            i++;
        if (i >= value.size())
            break;
        std::string word;
        char quote = 0;
        bool plain = true;
        for (; i < value.size(); i++) {
            char c = value[i];
            if (quote != 0 && c == quote) {
                quote = 0;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
                plain = false;
            } else if (quote == 0 && (c == ' ' || c == '\t')) {
                break;
            } else if (c == '\\' && i + 1 < value.size()) {
                word.push_back(value[++i]);
                plain = false;
            } else {
                word.push_back(c);
            }
        }
        words.push_back(std::move(word));
        if (bare != nullptr)
            bare->push_back(plain);
    }
    return words;
}

// Reads a unit file or drop-in into *unit. An empty Exec line empties the
// list of its key, as systemd has it (so a drop-in replaces ExecStart=).
void parse_unit(std::string_view text, Unit *unit)
{
    std::string section;
    std::string line;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::string_view piece = trimmed(raw);
        if (line.empty() && (piece.empty() || piece[0] == '#' || piece[0] == ';'))
            continue;
        // A line that ends in a backslash goes on in the next one.
        if (!piece.empty() && piece.back() == '\\') {
            line.append(piece.substr(0, piece.size() - 1));
            line.push_back(' ');
            if (!text.empty())
                continue;
        } else {
            line.append(piece);
        }
        std::string_view whole = trimmed(line);
        if (!whole.empty() && whole[0] == '[') {
            section = std::string(whole.substr(1, whole.find(']') - 1));
            line.clear();
            continue;
        }
        size_t equals = whole.find('=');
        if (equals != std::string_view::npos) {
            std::string key(trimmed(whole.substr(0, equals)));
            std::string_view value = trimmed(whole.substr(equals + 1));
            if (section == "Unit" &&
                (key == "Wants" || key == "Requires" || key == "Requisite" || key == "BindsTo")) {
                for (std::string &w : words_of(value))
                    unit->dependencies.push_back(std::move(w));
            } else if ((section == "Service" || section == "Socket") &&
                       std::find(std::begin(kExecKeys), std::end(kExecKeys), key) !=
                           std::end(kExecKeys)) {
                std::vector<std::string> &lines = unit->commands[key];
                if (value.empty())
                    lines.clear();
                else
                    lines.emplace_back(value);
            } else if ((section == "Socket" && key == "Service") ||
                       ((section == "Timer" || section == "Path") && key == "Unit")) {
                unit->service = std::string(value);
            } else if (section == "Socket" && key == "Accept") {
                unit->accept = value == "yes" || value == "true" || value == "1" || value == "on";
            }
        }
        line.clear();
    }
}

std::string_view suffix_of(std::string_view name)
{
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// "getty@tty1.service" -> "getty@.service"; "" for a name of no instance.
std::string template_of(const std::string &name)
{
    size_t at = name.find('@');
    size_t dot = name.rfind('.');
    if (at == std::string::npos || dot == std::string::npos || dot < at || dot == at + 1)
        return {};
    return name.substr(0, at + 1) + name.substr(dot);
}

// "getty@.service" is one.
bool is_template(const std::string &name)
{
    size_t at = name.find('@');
    return at != std::string::npos && at + 1 < name.size() && name[at + 1] == '.';
}

std::string instance_of(const std::string &name)
{
    size_t at = name.find('@');
    size_t dot = name.rfind('.');
    if (at == std::string::npos || dot == std::string::npos || dot < at)
        return {};
    return name.substr(at + 1, dot - at - 1);
}

// A unit's file and drop-ins, as found.
struct UnitFiles {
    Place file;
    std::string real;             // the name of the unit it holds: an alias link is followed
    std::vector<Place> drop_ins;  // in the order they are read
    bool masked = false;          // linked to /dev/null, or empty
    // The first file or directory on the way to any of them that a user
    // other than root may change, and who; "" for none.
    std::string open, open_to;
};

struct Units {
    Finder &f;
    // Where units are looked for, each resolved once for the whole run, in
    // the order of kUnitDirectories, each directory once.
    std::vector<Place> directories;
    Place administrators;  // /etc/systemd/system, when it is a directory
    bool administrators_found = false;
    std::set<std::string> seen;  // wanted, by any name
    std::set<std::string> done;  // read, by the name of the unit itself
    std::deque<std::string> queue;

    explicit Units(Finder &finder) : f(finder)
    {
        for (const char *dir : kUnitDirectories) {
            // The directory as the system itself reaches it.
            Place place;
            struct stat st;
            if (!f.system.walk(f.system.root, dir, false, &place, &st) || !S_ISDIR(st.st_mode))
                continue;
            if (dir == kUnitDirectories[0]) {
                administrators = place;
                administrators_found = true;
            }
            if (std::none_of(directories.begin(), directories.end(),
                             [&](const Place &p) { return p.path == place.path; }))
                directories.push_back(std::move(place));
        }
    }

    void want(const std::string &name)
    {
        if (!name.empty() && seen.insert(name).second)
            queue.push_back(name);
    }

    // Notes what a user other than root may change on the way to PLACE;
    // true when it is so.
    static bool note_open(const Place &place, UnitFiles *files)
    {
        if (place.open.empty())
            return false;
        if (files->open.empty()) {
            files->open = place.open;
            files->open_to = place.open_to;
        }
        return true;
    }

    // The file of a unit, as inside, and the name of the unit it holds (an
    // alias link is followed); masked when it is linked to /dev/null or
    // empty. False when there is none.
    bool file_of(const std::string &name, UnitFiles *files)
    {
        // A unit's name holds no slash: one that does names no unit.
        if (name.find('/') != std::string::npos || name == "." || name == "..")
            return false;
        for (const std::string &candidate : {name, template_of(name)}) {
            if (candidate.empty())
                continue;
            for (const Place &directory : directories) {
                struct stat st;
                const std::string outside = f.system.outside(
                    (directory.path == "/" ? "" : directory.path) + "/" + candidate);
                Fd unit = f.system.at(directory.steps, candidate, outside, &st);
                if (unit.get() < 0)
                    continue;
                // A masked unit is a link to /dev/null, which an image
                // being prepared may not even have yet.
                char target[16];
                ssize_t n =
                    S_ISLNK(st.st_mode) ? readlinkat(unit.get(), "", target, sizeof target) : -1;
                if (n == 9 && memcmp(target, "/dev/null", 9) == 0) {
                    files->masked = true;
                    return true;
                }
                Place place;
                const bool found = f.system.walk(directory, candidate, true, &place, &st);
                // A unit that a user may change is the one systemd would
                // take, whatever it turns out to be.
                if ((found || place.cut) && note_open(place, files))
                    return true;
                if (!found)
                    continue;
                files->masked =
                    place.path == "/dev/null" || (S_ISREG(st.st_mode) && st.st_size == 0);
                if (!files->masked && !S_ISREG(st.st_mode))
                    continue;
                std::string base = place.path.substr(place.path.rfind('/') + 1);
                // An instance keeps its name, whether it is found as its
                // template or linked to it; an alias takes the name of the
                // unit it leads to.
                const bool instance = !template_of(name).empty() && is_template(base);
                files->real = candidate == name && suffix_of(base) == suffix_of(name) && !instance
                                  ? base
                                  : name;
                files->file = std::move(place);
                return true;
            }
        }
        return false;
    }

    // The drop-ins of a unit, each name once (the first directory's wins),
    // in the order of their names.
    void drop_ins(const std::vector<std::string> &names, UnitFiles *files)
    {
        // Each with the place it leads to; "" when that is no regular file.
        std::map<std::string, Place> found;
        for (const std::string &name : names) {
            if (name.empty())
                continue;
            for (const Place &directory : directories) {
                Place d;
                struct stat st;
                if (!f.system.walk(directory, name + ".d", true, &d, &st)) {
                    if (d.cut)  // a user may put any there
                        note_open(d, files);
                    continue;
                }
                if (!S_ISDIR(st.st_mode))
                    continue;
                for (const std::string &conf : f.system.names_in_resolved(d)) {
                    if (conf.size() <= 5 || conf.compare(conf.size() - 5, 5, ".conf") != 0 ||
                        found.count(conf) != 0)
                        continue;
                    Place file;
                    const bool reached = f.system.walk(d, conf, true, &file, &st);
                    if ((reached || file.cut) && note_open(file, files))
                        continue;
                    if (!reached || !S_ISREG(st.st_mode))
                        file.path.clear();
                    found.emplace(conf, std::move(file));
                }
            }
        }
        for (auto &[conf, file] : found) {
            if (!file.path.empty())
                files->drop_ins.push_back(std::move(file));
        }
    }

    // The units listed in NAME.wants/ and NAME.requires/.
    void linked_from(const std::string &name)
    {
        for (const Place &directory : directories) {
            for (const char *kind : {".wants", ".requires"}) {
                for (const std::string &n : f.system.names_in(directory, name + kind))
                    want(n);
            }
        }
    }

    void commands_of(const Unit &unit)
    {
        const std::string instance = instance_of(unit.name);
        for (const char *key : kExecKeys) {
            auto lines = unit.commands.find(key);
            if (lines == unit.commands.end())
                continue;
            std::string reason = (strncmp(key, "ExecStop", 8) == 0 ? "run to stop "
                                  : strcmp(key, "ExecReload") == 0 ? "run to reload "
                                                                   : "started by ") +
                                 unit.name;
            for (const std::string &line : lines->second) {
                std::vector<bool> bare;
                std::vector<std::string> words = words_of(line, &bare);
                bool next_is_program = true;
                for (size_t i = 0; i < words.size(); i++) {
                    // Only a lone, bare ";" parts one command from the next.
                    if (words[i] == ";" && bare[i]) {
                        next_is_program = true;
                        continue;
                    }
                    if (!next_is_program)
                        continue;
                    next_is_program = false;
                    command(words[i], instance, reason);
                }
            }
        }
    }

    void command(std::string program, const std::string &instance, const std::string &reason)
    {
        // The prefixes that change how it runs, not what runs.
        size_t prefix = program.find_first_not_of("-@:+!");
        program.erase(0, prefix == std::string::npos ? program.size() : prefix);
        if (program.empty())
            return;
        if (program[0] == '$') {
            f.baseline->missing.push_back(
                {program, reason + ", a program named by an environment variable"});
            return;
        }
        // The instance specifiers; %% is a percent sign.
        std::string expanded;
        for (size_t i = 0; i < program.size(); i++) {
            if (program[i] == '%' && i + 1 < program.size()) {
                char s = program[++i];
                if (s == 'i' || s == 'I')
                    expanded += instance;
                else if (s == '%')
                    expanded += '%';
                else
                    expanded += std::string("%") + s;
            } else {
                expanded += program[i];
            }
        }
        f.need_named(expanded, reason);
    }

    void follow()
    {
        while (!queue.empty()) {
            std::string name = std::move(queue.front());
            queue.pop_front();
            UnitFiles files;
            if (!file_of(name, &files))
                continue;  // not installed: nothing of it runs
            if (files.masked) {
                f.baseline->masked.push_back(name);
                continue;
            }
            const std::string real = files.real;
            if (files.open.empty()) {
                seen.insert(real);
                if (!done.insert(real).second)
                    continue;
                drop_ins({name, real, template_of(real)}, &files);
            }
            // What a user may change could start anything: none of it,
            // nor what it wants, is taken for the system's own.
            if (!files.open.empty()) {
                f.baseline->writable.push_back({name, files.open, files.open_to});
                continue;
            }
            Unit unit;
            unit.name = real;
            WholeFile text;
            if (f.system.read_resolved(files.file, &text))
                parse_unit(text.text(), &unit);
            for (const Place &drop_in : files.drop_ins) {
                if (f.system.read_resolved(drop_in, &text))
                    parse_unit(text.text(), &unit);
            }
            for (const std::string &d : unit.dependencies)
                want(d);
            linked_from(name);
            if (real != name)
                linked_from(real);
            commands_of(unit);
            std::string_view suffix = suffix_of(real);
            if (suffix == ".socket" || suffix == ".timer" || suffix == ".path") {
                std::string service = unit.service;
                if (service.empty()) {
                    std::string stem = real.substr(0, real.size() - suffix.size());
                    service = stem + (unit.accept ? "@.service" : ".service");
                }
                want(service);
            }
        }
    }
};

void find_units(Finder &f)
{
    Units units(f);
    units.want("default.target");
    // What is enabled: every unit linked from a .wants/ or .requires/
    // directory of the administrator's own, whether a target reaches it or
    // not.
    if (units.administrators_found) {
        const Place &etc = units.administrators;
        for (const std::string &entry : f.system.names_in_resolved(etc)) {
            std::string_view e = entry;
            if (e.size() > 6 && (e.substr(e.size() - 6) == ".wants" ||
                                 (e.size() > 9 && e.substr(e.size() - 9) == ".requires"))) {
                for (const std::string &n : f.system.names_in(etc, entry))
                    units.want(n);
            }
        }
    }
    units.follow();
}

// A system without systemd: what its /etc/inittab runs.
void find_inittab(Finder &f)
{
    WholeFile text;
    if (!f.system.read("/etc/inittab", &text))
        return;
    for_each_line(text.text(), [&](std::string_view line) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            return;
        // id:runlevels:action:process
        size_t colon = std::string_view::npos, from = 0;
        for (int i = 0; i < 3; i++) {
            colon = line.find(':', from);
            if (colon == std::string_view::npos)
                break;
            from = colon + 1;
        }
        if (colon == std::string_view::npos)
            return;
        std::vector<std::string> words = words_of(line.substr(colon + 1));
        if (words.empty())
            return;
        std::string program = words[0];
        if (!program.empty() && program[0] == '+')
            program.erase(0, 1);
        f.need_named(program, "started by /etc/inittab (" +
                                  std::string(line.substr(0, line.find(':'))) + ")");
    });
}

// ---------------------------------------------------------------------------
// The ways in and out

void find_ways_in_and_out(Finder &f)
{
    for (const char *name : {"sshd", "login", "agetty", "su", "sudo"})
        f.need_named(name, std::string("a way in for an administrator: ") + name);
    WholeFile text;
    if (f.system.read("/etc/shells", &text)) {
        for_each_line(text.text(), [&](std::string_view line) {
            line = trimmed(line);
            if (!line.empty() && line[0] == '/')
                f.need_named(line, "a login shell of /etc/shells: " + std::string(line));
        });
    }
    for (const char *name : {"systemctl", "shutdown", "reboot", "poweroff", "halt"})
        f.need_named(name, std::string("the way out: ") + name);
}

}  // namespace

void find_baseline(const std::string &root, bool running, Baseline *baseline, int root_fd)
{
    System system{root == "/" ? std::string() : root, baseline, Fd(), {}};
    while (!system.prefix.empty() && system.prefix.back() == '/')
        system.prefix.pop_back();
    system.root_fd =
        Fd(root_fd >= 0 ? fcntl(root_fd, F_DUPFD_CLOEXEC, 0)
                        : open(system.outside("/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (system.root_fd.get() < 0) {
        system.failed(system.outside("/"));
    } else if (fstat(system.root_fd.get(), &st) == 0) {
        system.root.open_to = writable_by(st);
        if (!system.root.open_to.empty())
            system.root.open = "/";
    }
    Finder f{system, baseline, {}};
    find_init(f, running);
    // A system may have either, or neither; each finds nothing where it has
    // nothing.
    find_units(f);
    find_inittab(f);
    find_ways_in_and_out(f);
}

void write_baseline(const Baseline &baseline, const std::string &root, FILE *out)
{
    fprintf(out,
            "# The programs that the system in %s needs to start up, to let an\n"
            "# administrator in, and to shut down, as qv-policy baseline found them.\n"
            "# In DENIAL state a program without an APO record does not run.\n",
            policy_escape(root).c_str());
    for (const BaselineProgram &p : baseline.programs) {
        fputc('\n', out);
        for (const std::string &reason : p.reasons)
            fprintf(out, "# %s\n", policy_escape(reason).c_str());
        fprintf(out, "program %s\n", policy_escape(p.path).c_str());
    }
    if (!baseline.missing.empty())
        fputs("\n# Not there, so left out:\n", out);
    for (const BaselineGap &gap : baseline.missing)
        fprintf(out, "#   %s (%s)\n", policy_escape(gap.name).c_str(),
                policy_escape(gap.reason).c_str());
    if (!baseline.masked.empty())
        fputs("\n# Masked, so left out:\n", out);
    for (const std::string &unit : baseline.masked)
        fprintf(out, "#   %s\n", policy_escape(unit).c_str());
    if (!baseline.writable.empty())
        fputs("\n# Writable by others than root, so left out:\n", out);
    for (const BaselineWritable &w : baseline.writable)
        fprintf(out, "#   %s (%s is writable by %s)\n", policy_escape(w.unit).c_str(),
                policy_escape(w.path).c_str(), w.by.c_str());
}

namespace {

std::vector<const BaselineProgram *>
programs_not_in(const Baseline &baseline, const std::unordered_set<std::string_view> &recorded)
{
    std::vector<const BaselineProgram *> lacking;
    for (const BaselineProgram &p : baseline.programs) {
        if (recorded.count(p.path) == 0)
            lacking.push_back(&p);
    }
    return lacking;
}

}  // namespace

std::vector<const BaselineProgram *>
programs_without_record(const Baseline &baseline, const std::vector<PolicyRecord> &records)
{
    std::unordered_set<std::string_view> recorded;
    recorded.reserve(records.size());
    for (const PolicyRecord &r : records)
        recorded.insert(r.program);
    return programs_not_in(baseline, recorded);
}

std::vector<const BaselineProgram *> programs_without_record(const Baseline &baseline,
                                                             const SPFNode *apo_records)
{
    std::unordered_set<std::string_view> recorded;
    for (const SPFNode *r = apo_records; r != nullptr; r = r->next) {
        if (const SPFNode *program = apo_named_program(r))
            recorded.emplace(program->data, program->data_length);
    }
    return programs_not_in(baseline, recorded);
}
