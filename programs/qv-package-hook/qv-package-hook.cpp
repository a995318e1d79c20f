// qv-package-hook: lets a locked-down server take its package upgrades.
// apt runs "pre" before dpkg with the transaction on standard input (its
// hook protocol, version 3): the paths that the transaction will replace
// or remove are read from the packages themselves and from dpkg's record
// of what is installed, and those that the lockdown froze are unfrozen,
// after being named in the pending list, or the transaction is refused
// before dpkg touches anything. apt runs "post" after dpkg, also when dpkg
// failed: the lockdown set is frozen again and what the upgrade changed
// for the protection is told.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "change_record.h"
#include "SPF_helper_functions.h"
#include "apo_record.h"
#include "baseline.h"
#include "checks.h"
#include "package_pending.h"
#include "path_resolver.h"
#include "policy_text.h"
#include "protected_files.h"
#include "qv_paths.h"
#include "qv_unix.h"
#include "text_bytes.h"

extern char **environ;

namespace {

enum : int { EXIT_DONE = 0, EXIT_REFUSED = 1, EXIT_BAD_ARGUMENTS = 255 };

const char *const program_name = "qv-package-hook";
const char *const dpkg_query = "/usr/bin/dpkg-query";
const char *const dpkg_divert = "/usr/bin/dpkg-divert";

// The largest hook input that is read: apt's configuration and a line a
// package; no real transaction comes near it.
constexpr size_t kInputLimit = size_t{256} << 20;

[[noreturn]] void out_of_memory()
{
    fprintf(stderr, "%s: insufficient memory; nothing was changed\n", program_name);
    _exit(EXIT_REFUSED);
}

// ---------------------------------------------------------------------------
// The transaction, as apt tells it

enum class Mode { Unfreeze, Refuse, Unknown };

// An archive to unpack, and its package.
struct Archive {
    std::string path;
    std::string package;
};

struct Transaction {
    Mode mode = Mode::Unfreeze;
    std::string mode_text;
    std::vector<Archive> debs;
    std::vector<std::string> installed;  // packages whose installed files go
};

// apt writes its configuration %-encoded.
std::string percent_decoded(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        int high = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
        int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool same_word(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void take_setting(std::string_view line, Transaction *t)
{
    size_t equals = line.find('=');
    if (equals == std::string_view::npos ||
        !same_word(percent_decoded(line.substr(0, equals)), "Quorvane::Package-Upgrades"))
        return;
    t->mode_text = percent_decoded(line.substr(equals + 1));
    t->mode = same_word(t->mode_text, "unfreeze") ? Mode::Unfreeze
              : same_word(t->mode_text, "refuse") ? Mode::Refuse
                                                  : Mode::Unknown;
}

std::vector<std::string_view> fields_of(std::string_view line, size_t most)
{
    std::vector<std::string_view> fields;
    while (!line.empty() && fields.size() + 1 < most) {
        size_t blank = line.find(' ');
        fields.push_back(line.substr(0, blank));
        line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
    }
    if (!line.empty())
        fields.push_back(line);  // the last field is the rest: a file name
    return fields;
}

// One package action: "NAME OLD-VERSION OLD-ARCH OLD-MULTIARCH DIRECTION
// NEW-VERSION NEW-ARCH NEW-MULTIARCH ACTION" in version 3, without the
// architectures and multi-arch types in version 2.
void take_action(std::string_view line, int version, Transaction *t)
{
    const size_t count = version >= 3 ? 9 : 5;
    std::vector<std::string_view> f = fields_of(line, count);
    if (f.size() != count)
        return;
    std::string_view name = f[0], old_version = f[1], action = f[count - 1];
    std::string package(name);
    // A package of several architectures is named with the one installed.
    if (version >= 3 && f[3] == "same" && f[2] != "-")
        package.append(":").append(f[2]);
    const bool unpacks = action.size() > 4 && action.substr(action.size() - 4) == ".deb";
    if (unpacks) {
        t->debs.push_back({std::string(action), std::string(name)});
    }
    if (old_version != "-" && (unpacks || action == "**REMOVE**"))
        t->installed.push_back(std::move(package));
}

// Reads apt's hook input: "VERSION N", the configuration, a blank line,
// the actions. Version 1 is the archives alone, one a line. False when
// it cannot be read.
bool read_transaction(Transaction *t)
{
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read_all(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        if (text.size() + static_cast<size_t>(n) > kInputLimit) {
            fprintf(stderr, "%s: the hook input is larger than apt ever writes\n", program_name);
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    if (n < 0) {
        fprintf(stderr, "%s: standard input: %s\n", program_name, strerror(errno));
        return false;
    }
    int version = 1;
    bool first = true, settings = false;
    for_each_line(text, [&](std::string_view line) {
        if (first && line.substr(0, 8) == "VERSION ") {
            version = atoi(std::string(line.substr(8)).c_str());
            settings = true;
        } else if (settings) {
            if (line.empty())
                settings = false;
            else
                take_setting(line, t);
        } else if (version == 1 && !line.empty()) {
            t->debs.push_back({std::string(line), "?"});
        } else if (version > 1) {
            take_action(line, version, t);
        }
        first = false;
    });
    return true;
}

// ---------------------------------------------------------------------------
// The paths the transaction replaces or removes

// The lockdown set, as the paths that the transaction's are looked up in:
// the APO programs as the database holds them (realpath's form), and the
// fixed list, as protected_files gives them. Only a path found here is
// kept, so what the packages hold costs no memory; a path's last name is
// looked up first, so that only the few that may be one of these have
// their directory resolved.
class LockdownSet {
public:
    // False after saying why the database cannot be loaded. Before qv-init
    // there is none, and the set is the fixed list.
    bool load()
    {
        struct stat st;
        if (!(lstat(sandboxes_file_name, &st) != 0 && errno == ENOENT)) {
            int status = SPF_OK;
            apo_ = load_chain(sandboxes_file_name, &status);
            if (status != SPF_OK) {
                fprintf(stderr, "%s: %s: %s (%d); qv-spf-dump %s shows why\n", program_name,
                        sandboxes_file_name, SPF_status_text(status), status, sandboxes_file_name);
                return false;
            }
        }
        for (std::string_view path : lockdown_set_paths(apo_.first))
            add(path);
        return true;
    }

    bool may_hold(std::string_view name) const { return names_.count(name) != 0; }
    bool holds(std::string_view path) const { return paths_.count(path) != 0; }

private:
    void add(std::string_view path)
    {
        paths_.insert(path);
        names_.insert(path.substr(path.rfind('/') + 1));
    }

    SPFChain apo_;
    std::unordered_set<std::string_view> paths_, names_;
};

// What dpkg-divert --list tells: each diverted path, where its files go
// instead, and the package that diverts it ("" for a local diversion),
// whose own file stays at the path.
struct Diversion {
    std::string to;
    std::string by;
};
using Diversions = std::unordered_multimap<std::string, Diversion, TextHash, std::equal_to<>>;

// A package's name without its architecture, as diversions name it.
std::string_view bare_package(std::string_view package)
{
    return package.substr(0, package.find(':'));
}

// A path of the transaction, the package it comes from, and whether the
// transaction writes it (from an archive) or only replaces or removes what
// is there (from the installed files).
struct Touched {
    std::string path;
    std::string package;
    bool installs;
};

// Finds, for each path that a package names, where dpkg writes it (a
// diversion followed), as the lockdown set names it (its directory
// resolved as realpath resolves it: a package names /bin/sh that a merged
// /usr holds as /usr/bin/sh), and keeps the paths of the lockdown set.
class Finder {
public:
    Finder(const LockdownSet &set, const Diversions &diversions)
        : set_(set), diversions_(diversions)
    {
    }

    void take(std::string_view path, std::string_view package, bool installs)
    {
        auto range = diversions_.equal_range(path);
        for (auto d = range.first; d != range.second; ++d) {
            if (d->second.by != bare_package(package)) {
                look_up(d->second.to, package, installs);
                return;
            }
        }
        look_up(path, package, installs);
    }

    // The paths found, each once, with the first package that named it.
    const std::vector<Touched> &found() const { return found_; }

private:
    void look_up(std::string_view path, std::string_view package, bool installs)
    {
        const size_t slash = path.rfind('/');
        if (slash == std::string_view::npos || path.size() >= PATH_MAX ||
            !set_.may_hold(path.substr(slash + 1)))
            return;
        std::string canonical = directory(path.substr(0, slash));
        canonical.append(canonical.back() == '/' ? "" : "/").append(path.substr(slash + 1));
        if (!set_.holds(canonical))
            return;
        auto [at, added] = seen_.emplace(canonical, found_.size());
        if (added)
            found_.push_back({std::move(canonical), std::string(package), installs});
        else
            found_[at->second].installs |= installs;
    }

    // The directory resolved as realpath resolves it (the resolver keeps
    // what it found, since an archive and a listing name a directory's
    // files one after another); as written where it is no directory.
    std::string directory(std::string_view dir)
    {
        // A package may name a million directories: what is kept of them
        // stays within a bound.
        if (resolver_->directories_kept() >= kDirectoriesKept)
            resolver_ = std::make_unique<Resolver>();
        std::string canonical;
        if (!resolver_->directory(dir, &canonical))
            canonical.assign(dir.empty() ? "/" : dir);
        return canonical;
    }

    const LockdownSet &set_;
    const Diversions &diversions_;
    static constexpr size_t kDirectoriesKept = 4096;
    std::unique_ptr<Resolver> resolver_ = std::make_unique<Resolver>();
    std::unordered_map<std::string, size_t> seen_;
    std::vector<Touched> found_;
};

// The most that a package archive is read for: no package that dpkg
// installs comes near either, and a hostile one is refused before it costs
// the run, which holds the dpkg lock, more time than this.
constexpr size_t kMostEntries = 1000000;
constexpr size_t kMostNameBytes = size_t{256} << 20;

// The data members that dpkg unpacks, and the compression each is read
// with: the member's name says it, as it says it to dpkg.
const struct {
    const char *name;
    int filter;
} data_members[] = {
    {"data.tar", ARCHIVE_FILTER_NONE},      {"data.tar.gz", ARCHIVE_FILTER_GZIP},
    {"data.tar.xz", ARCHIVE_FILTER_XZ},     {"data.tar.zst", ARCHIVE_FILTER_ZSTD},
    {"data.tar.bz2", ARCHIVE_FILTER_BZIP2}, {"data.tar.lzma", ARCHIVE_FILTER_LZMA},
};

// What a read from the archive inside the archive gets: the data of the
// member being read.
la_ssize_t read_member(struct archive *, void *outer, const void **block)
{
    static char buffer[1 << 16];
    *block = buffer;
    return archive_read_data(static_cast<struct archive *>(outer), buffer, sizeof buffer);
}

struct ArchiveOwner {
    struct archive *a = archive_read_new();
    ~ArchiveOwner()
    {
        if (a != nullptr)
            archive_read_free(a);
    }
};

std::string error_of(struct archive *a)
{
    return archive_error_string(a) != nullptr ? archive_error_string(a) : "";
}

// A member's name as dpkg takes it: any "/" and "./" in front dropped, then
// the path from the root. Empty for the root itself.
std::string_view member_path(std::string_view name, std::string *path)
{
    while (!name.empty() && (name[0] == '/' || name.substr(0, 2) == "./"))
        name.remove_prefix(name[0] == '/' ? 1 : 2);
    while (!name.empty() && name.back() == '/')
        name.remove_suffix(1);
    if (name.empty() || name == ".")
        return {};
    path->clear();
    path->push_back('/');
    path->append(name);
    return *path;
}

// Gives the files that the data member of the open .deb OUTER installs to
// the finder; false with why not.
bool read_data_member(struct archive *outer, int filter, const std::string &package, Finder *finder,
                      std::string *why)
{
    ArchiveOwner inner;
    if (inner.a == nullptr)
        out_of_memory();
    archive_read_support_format_tar(inner.a);
    if (filter != ARCHIVE_FILTER_NONE &&
        archive_read_append_filter(inner.a, filter) != ARCHIVE_OK) {
        *why = error_of(inner.a);
        return false;
    }
    if (archive_read_open(inner.a, outer, nullptr, read_member, nullptr) != ARCHIVE_OK) {
        *why = error_of(inner.a);
        return false;
    }
    struct archive_entry *entry;
    size_t entries = 0, name_bytes = 0;
    std::string path;
    int rc;
    while ((rc = archive_read_next_header(inner.a, &entry)) == ARCHIVE_OK) {
        const char *name = archive_entry_pathname(entry);
        const std::string_view named = name != nullptr ? name : "";
        name_bytes += named.size();
        if (++entries > kMostEntries) {
            *why = "more than " + std::to_string(kMostEntries) +
                   " entries, more than any package holds";
            return false;
        }
        if (name_bytes > kMostNameBytes) {
            *why = "names longer in all than " + std::to_string(kMostNameBytes) +
                   " bytes, more than any package holds";
            return false;
        }
        if (archive_entry_filetype(entry) != AE_IFDIR && !member_path(named, &path).empty())
            finder->take(path, package, true);
    }
    if (rc != ARCHIVE_EOF) {
        *why = error_of(inner.a);
        return false;
    }
    return true;
}

// Opens the archive at PATH as only a regular file is opened: never waits
// for a writer nor follows a link (apt names an archive by its real path,
// so a link there was put after apt looked); -1 with why not.
int open_archive(const std::string &path, std::string *why)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        *why = errno == ELOOP ? "a symbolic link" : strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return -1;
    }
    return fd.release();
}

// Gives the files that the .deb at PATH installs to the finder; false
// after saying why not.
bool read_deb(const std::string &path, const std::string &package, Finder *finder)
{
    std::string why;
    Fd fd(open_archive(path, &why));
    ArchiveOwner outer;
    if (outer.a == nullptr)
        out_of_memory();
    archive_read_support_format_ar(outer.a);
    bool found = false;
    if (fd.get() >= 0 && archive_read_open_fd(outer.a, fd.get(), 1 << 16) == ARCHIVE_OK) {
        struct archive_entry *entry;
        while (!found && archive_read_next_header(outer.a, &entry) == ARCHIVE_OK) {
            const std::string_view name = archive_entry_pathname(entry);
            if (name.substr(0, 8) != "data.tar")
                continue;
            auto member = std::find_if(std::begin(data_members), std::end(data_members),
                                       [&](const auto &m) { return name == m.name; });
            if (member == std::end(data_members)) {
                why = std::string(name) + ": not a compression that dpkg unpacks";
                break;
            }
            if (!read_data_member(outer.a, member->filter, package, finder, &why))
                break;
            found = true;
        }
        if (!found && why.empty())
            why = error_of(outer.a);
    }
    if (!found)
        fprintf(stderr, "%s: %s: cannot be read as a package%s%s\n", program_name,
                policy_escape(path).c_str(), why.empty() ? "" : ": ", policy_escape(why).c_str());
    return found;
}

// What one run of a dpkg tool writes on its standard output, in *output;
// false after saying why not, or when it did not end with status 0.
bool output_of(const std::vector<const char *> &command, std::string *output)
{
    std::vector<char *> argv;
    for (const char *word : command)
        argv.push_back(const_cast<char *>(word));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fprintf(stderr, "%s: %s: %s\n", program_name, command[0], strerror(errno));
        return false;
    }
    Fd read_end(out[0]), write_end(out[1]);
    // Without its output on the pipe the tool would tell its listing to
    // apt's terminal, and the empty pipe would pass for a listing of nothing.
    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    if (error != 0) {
        fprintf(stderr, "%s: %s: %s\n", program_name, command[0], strerror(error));
        return false;
    }
    pid_t pid;
    error = posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (error == 0)
        error = posix_spawn(&pid, command[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.close();
    if (error != 0) {
        fprintf(stderr, "%s: %s: %s\n", program_name, command[0], strerror(error));
        return false;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = read_all(read_end.get(), buffer, sizeof buffer)) > 0)
        output->append(buffer, static_cast<size_t>(n));
    const int read_error = n < 0 ? errno : 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (read_error == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    const std::string why = read_error != 0     ? strerror(read_error)
                            : WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                : "killed";
    fprintf(stderr, "%s: %s %s failed (%s); the upgrade is refused before dpkg runs\n",
            program_name, command[0], command[1], why.c_str());
    return false;
}

// 1 when dpkg-divert sends FROM to TO, 0 when not, -1 after saying why it
// cannot be asked.
int diverts_to(const std::string &from, std::string_view to)
{
    std::string truename;
    if (!output_of({dpkg_divert, "--truename", from.c_str()}, &truename))
        return -1;
    return truename.size() == to.size() + 1 && truename.compare(0, to.size(), to) == 0 &&
           truename.back() == '\n';
}

// Takes the diversion of a line of dpkg-divert --list: "local diversion of
// A to B" or "diversion of A to B by PACKAGE". A path may hold " to /",
// and then each way of reading the line is put to dpkg-divert, since a
// wrong one would send the path A begins with elsewhere. False after
// saying why it cannot be asked.
bool take_diversion(std::string_view line, Diversions *diversions)
{
    std::string by;
    if (line.substr(0, 19) == "local diversion of ") {
        line.remove_prefix(19);
    } else if (line.substr(0, 13) == "diversion of ") {
        line.remove_prefix(13);
        size_t at = line.rfind(" by ");
        if (at == std::string_view::npos)
            return true;
        by = bare_package(line.substr(at + 4));
        line = line.substr(0, at);
    } else {
        return true;
    }
    const size_t first = line.find(" to /");
    const bool one_reading =
        first == std::string_view::npos || line.find(" to /", first + 1) == std::string_view::npos;
    for (size_t at = first; at != std::string_view::npos; at = line.find(" to /", at + 1)) {
        std::string from(line.substr(0, at));
        const std::string_view to = line.substr(at + 4);
        const int diverts = one_reading ? 1 : diverts_to(from, to);
        if (diverts < 0)
            return false;
        if (diverts == 1)
            diversions->emplace(std::move(from), Diversion{std::string(to), by});
    }
    return true;
}

// Every diversion, from dpkg-divert; false after saying why not.
bool read_diversions(Diversions *diversions)
{
    std::string listing;
    if (!output_of({dpkg_divert, "--list"}, &listing))
        return false;
    bool read = true;
    for_each_line(listing,
                  [&](std::string_view line) { read = read && take_diversion(line, diversions); });
    return read;
}

// Gives the installed files of PACKAGES to the finder, from one run of
// dpkg-query; false after saying why not. Without the whole listing a
// file that the upgrade removes could stay frozen and stop dpkg half way;
// a listing that dpkg-query ended with status 0 is whole, whatever it
// holds (a package whose archive had no "./" lists no "/.").
bool read_installed(const std::vector<std::string> &packages, Finder *finder)
{
    if (packages.empty())
        return true;
    std::vector<const char *> command{dpkg_query, "--listfiles"};
    for (const std::string &p : packages)
        command.push_back(p.c_str());
    std::string listing;
    if (!output_of(command, &listing))
        return false;
    // Each package's files, one a line, a blank line between packages;
    // other lines (diversions, a note of no files) are not paths.
    size_t package = 0;
    for_each_line(listing, [&](std::string_view line) {
        if (line.empty())
            package = std::min(package + 1, packages.size() - 1);
        else if (line[0] == '/')
            finder->take(line, packages[package], false);
    });
    return true;
}

// A frozen file of the transaction.
struct Frozen {
    std::string path;
    std::string package;
};
// ---------------------------------------------------------------------------
// pre

int refuse(const std::vector<Frozen> &frozen, const Transaction &t)
{
    for (const Frozen &f : frozen)
        fprintf(stderr, "%s: %s, of the package %s, is frozen by the lockdown\n", program_name,
                policy_escape(f.path).c_str(), policy_escape(f.package).c_str());
    if (t.mode == Mode::Unknown)
        fprintf(stderr, "%s: Quorvane::Package-Upgrades is \"%s\": neither unfreeze nor refuse\n",
                program_name, policy_escape(t.mode_text).c_str());
    fprintf(stderr,
            "%s: the upgrade is refused before dpkg runs; run qv-unlock-progs first (lockdown_QV "
            "after it), or let this hook unfreeze what the upgrade replaces: "
            "-o Quorvane::Package-Upgrades=unfreeze\n",
            program_name);
    return EXIT_REFUSED;
}

// Puts back the attribute of the files that were unfrozen, and the list as
// it was; false when a file stays unfrozen (the list then still names it).
bool put_back(const std::vector<Frozen> &frozen, size_t unfrozen, bool had_list,
              const std::vector<std::string> &before)
{
    bool all = true;
    for (size_t i = 0; i < unfrozen; i++) {
        change_protected_immutable_attribute(frozen[i].path.c_str(), 1);
        all = read_protected_immutable_attribute(frozen[i].path.c_str()) == 1 && all;
    }
    if (!all)
        return false;
    return (had_list ? write_package_pending(before) : remove_package_pending()) == 0;
}

// Unfreezes the frozen files, and has post freeze them again with the
// files of the lockdown set that the transaction installs and that are not
// frozen now (gone before it, or new).
int unfreeze(const std::vector<Frozen> &frozen, const std::vector<std::string> &installed)
{
    // The list first, whole and flushed: whatever stops this run, no file
    // is unfrozen that it does not name. A list left by an earlier run
    // keeps its files.
    std::vector<std::string> before, after;
    struct timespec since;
    int had = read_package_pending(&before, &since);
    if (had < 0) {
        fprintf(stderr, "%s: %s: %s; nothing was unfrozen\n", program_name,
                package_pending_file_name, strerror(errno));
        return EXIT_REFUSED;
    }
    after = before;
    const auto add = [&](const std::string &path) {
        if (std::find(after.begin(), after.end(), path) == after.end())
            after.push_back(path);
    };
    for (const Frozen &f : frozen)
        add(f.path);
    for (const std::string &path : installed)
        add(path);
    int error = write_package_pending(after);
    if (error != 0) {
        fprintf(stderr, "%s: %s cannot be written (%s); nothing was unfrozen\n", program_name,
                package_pending_file_name, strerror(error));
        return EXIT_REFUSED;
    }
    size_t unfrozen = 0;
    std::vector<std::pair<const Frozen *, int>> stuck;  // and why
    for (const Frozen &f : frozen) {
        errno = 0;
        change_protected_immutable_attribute(f.path.c_str(), 0);
        const int error = errno;
        unfrozen++;
        if (read_protected_immutable_attribute(f.path.c_str()) != 0)
            stuck.emplace_back(&f, error);
    }
    if (stuck.empty() && frozen.empty())
        return EXIT_DONE;
    if (stuck.empty()) {
        fprintf(stderr,
                "%s: %zu file%s of the lockdown unfrozen for the upgrade; %s post freezes "
                "%s again\n",
                program_name, frozen.size(), frozen.size() == 1 ? "" : "s", program_name,
                frozen.size() == 1 ? "it" : "them");
        return EXIT_DONE;
    }
    for (const auto &[f, error] : stuck)
        fprintf(stderr, "%s: %s, of the package %s, cannot be unfrozen: %s%s\n", program_name,
                policy_escape(f->path).c_str(), policy_escape(f->package).c_str(),
                error != 0 ? strerror(error) : "the attribute stays set",
                error == EPERM ? " (the protection may forbid it after a lockdown)" : "");
    if (put_back(frozen, unfrozen, had == 1, before))
        fprintf(stderr,
                "%s: the upgrade is refused before dpkg runs; everything is frozen as it "
                "was\n",
                program_name);
    else
        fprintf(stderr,
                "%s: the upgrade is refused before dpkg runs; %s names what could not be "
                "frozen again: %s post freezes it\n",
                program_name, package_pending_file_name, program_name);
    return EXIT_REFUSED;
}

// What pre found and did, for its record.
struct PreOutcome {
    size_t frozen = 0;  // files of the lockdown that the upgrade would replace
    bool unfrozen = false;
};

int pre_steps(PreOutcome *outcome)
{
    Transaction t;
    if (!read_transaction(&t))
        return EXIT_REFUSED;
    if (t.debs.empty() && t.installed.empty())
        return EXIT_DONE;
    LockdownSet set;
    Diversions diversions;
    if (!set.load() || !read_diversions(&diversions))
        return EXIT_REFUSED;
    Finder finder(set, diversions);
    for (const Archive &deb : t.debs) {
        if (!read_deb(deb.path, deb.package, &finder)) {
            fprintf(stderr, "%s: the upgrade is refused before dpkg runs\n", program_name);
            return EXIT_REFUSED;
        }
    }
    if (!read_installed(t.installed, &finder))
        return EXIT_REFUSED;
    // What the transaction installs of the lockdown set on a locked-down
    // server is frozen after it, even where nothing is frozen now: a
    // program that was removed and comes back, one new whose record was
    // there before it.
    std::vector<Frozen> frozen;
    std::vector<std::string> installed;
    int locked = -1;
    for (const Touched &hit : finder.found()) {
        if (read_protected_immutable_attribute(hit.path.c_str()) == 1) {
            frozen.push_back({hit.path, hit.package});
        } else if (hit.installs) {
            if (locked < 0)
                locked = lockdown_in_force() ? 1 : 0;
            if (locked == 1)
                installed.push_back(hit.path);
        }
    }
    if (frozen.empty() && installed.empty())
        return EXIT_DONE;
    outcome->frozen = frozen.size();
    if (!frozen.empty() && t.mode != Mode::Unfreeze)
        return refuse(frozen, t);
    int status = unfreeze(frozen, installed);
    outcome->unfrozen = status == EXIT_DONE && !frozen.empty();
    return status;
}

// An upgrade that touches nothing frozen changes nothing and is not
// recorded; one let through the lockdown, or stopped, is.
int pre()
{
    PreOutcome outcome;
    int status = pre_steps(&outcome);
    if (status == EXIT_DONE && !outcome.unfrozen)
        return status;
    Change change(CHANGE_PACKAGE_PRE, status == EXIT_DONE ? CHANGE_DONE : CHANGE_REFUSED);
    char count[24];
    snprintf(count, sizeof count, "%zu", outcome.frozen);
    change.object = "lockdown";
    if (outcome.frozen > 0)
        change.more[0] = {"QV_FILE_COUNT", count};
    if (status == EXIT_DONE) {
        change.new_value = "unfrozen for a package upgrade";
        change_words(&change, "unfroze %s file%s of the lockdown for a package upgrade", count,
                     outcome.frozen == 1 ? "" : "s");
    } else if (outcome.frozen > 0) {
        change_words(
            &change,
            "package upgrade refused before dpkg ran: it replaces %s file%s frozen by the lockdown",
            count, outcome.frozen == 1 ? "" : "s");
    } else {
        change_words(&change,
                     "package upgrade refused before dpkg ran: its packages could not be read");
    }
    record_change(change);
    return status;
}

// ---------------------------------------------------------------------------
// post

// What the upgrade changed for the protection, as qv-status's checks find
// it: the APO programs that it unfroze and that are gone, the shims whose
// interpreter is gone, and in DENIAL state the programs the server needs
// to start that lack a record. Returns how many it told.
size_t report(const std::vector<std::string> &unfrozen)
{
    SPFChain chains[2];
    const char *paths[] = {sandboxes_file_name, shim_config_file_name};
    for (int i = 0; i < 2; i++) {
        int status;
        chains[i] = load_chain(paths[i], &status);
        if (status != SPF_OK) {
            fprintf(stderr, "%s: %s: %s (%d); qv-status tells more\n", program_name, paths[i],
                    SPF_status_text(status), status);
            return 1;
        }
    }
    size_t told = 0;
    const std::unordered_set<std::string_view> was_unfrozen(unfrozen.begin(), unfrozen.end());
    CheckedDirectory checked;
    char name[PROGRAM_NAME_BUFFER_SIZE];
    uint64_t number = 0;
    for (const SPFNode *record = chains[0].first; record != nullptr; record = record->next) {
        number++;
        const SPFNode *entry = apo_program(record);
        const std::string_view program =
            entry != nullptr ? std::string_view(entry->data, entry->data_length) : "";
        if (was_unfrozen.count(program) == 0 ||
            check_program_file(record, &checked, name).file != ProgramFile::MISSING)
            continue;
        fprintf(stderr, "%s: record %" PRIu64 ": %s was removed by the upgrade\n", program_name,
                number, policy_escape(program).c_str());
        told++;
    }
    ShimInterpreter shims[kShimTypes];
    check_shim_interpreters(chains[1].first, shims);
    // In the order of the shims' records, as the database holds them.
    for (const SPFNode *record = chains[1].first; record != nullptr; record = record->next) {
        for (const ShimInterpreter &shim : shims) {
            if (shim.first != record || shim.interpreter == nullptr ||
                shim.check.file != InterpreterFile::MISSING)
                continue;
            fprintf(stderr, "%s: shim %s: interpreter %s is gone\n", program_name, shim.type->name,
                    policy_escape(
                        std::string_view(shim.interpreter->data, shim.interpreter->data_length))
                        .c_str());
            told++;
        }
    }
    if (!next_activation_denies())
        return told;
    StartupCheck startup;
    check_startup_programs(chains[0].first, &startup);
    for (const BaselineProgram *p : startup.lacking) {
        fprintf(stderr, "%s: would not start in DENIAL state: %s, %s\n", program_name,
                policy_escape(p->path).c_str(), policy_escape(p->reasons[0]).c_str());
        told++;
    }
    return told;
}

void record_post(size_t listed, size_t still_open)
{
    Change change(CHANGE_PACKAGE_POST, still_open == 0 ? CHANGE_DONE : CHANGE_FAILED);
    char count[24];
    snprintf(count, sizeof count, "%zu", listed);
    change.object = "lockdown";
    change.new_value = "frozen";
    change.more[0] = {"QV_FILE_COUNT", count};
    if (still_open == 0)
        change_words(&change,
                     "froze the lockdown again after a package upgrade (%s file%s named for it)",
                     count, listed == 1 ? "" : "s");
    else
        change_words(&change, "after a package upgrade, %zu file%s cannot be frozen again",
                     still_open, still_open == 1 ? "" : "s");
    record_change(change);
}

int post()
{
    std::vector<std::string> unfrozen;
    struct timespec since;
    int had = read_package_pending(&unfrozen, &since);
    if (had == 0)
        return EXIT_DONE;
    if (had < 0) {
        fprintf(stderr,
                "%s: %s: %s; nothing was frozen again: lockdown_QV freezes the lockdown set\n",
                program_name, package_pending_file_name, strerror(errno));
        return EXIT_REFUSED;
    }
    // What the list names and nothing more: a server that the administrator
    // unlocked since stays as they left it. A path that cannot take the
    // attribute (gone, a link now) is passed over, as lockdown_QV passes it
    // over; the list goes only when all the others are frozen.
    std::vector<const std::string *> open;
    size_t froze = 0;
    for (const std::string &path : unfrozen) {
        change_protected_immutable_attribute(path.c_str(), 1);
        const int frozen = read_protected_immutable_attribute(path.c_str());
        if (frozen == 0)
            open.push_back(&path);
        froze += frozen == 1;
    }
    int status = EXIT_DONE;
    if (!open.empty()) {
        for (const std::string *path : open)
            fprintf(stderr, "%s: %s cannot be frozen again; %s keeps naming it\n", program_name,
                    policy_escape(*path).c_str(), package_pending_file_name);
        status = EXIT_REFUSED;
    } else {
        int error = remove_package_pending();
        if (error != 0) {
            fprintf(stderr, "%s: %s cannot be removed: %s\n", program_name,
                    package_pending_file_name, strerror(error));
            status = EXIT_REFUSED;
        }
    }
    record_post(unfrozen.size(), open.size());
    const size_t told = report(unfrozen);
    if (froze > 0 || told > 0)
        fprintf(stderr,
                "%s: froze again %zu file%s of the lockdown that the upgrade replaced or "
                "installed; %zu finding%s told\n",
                program_name, froze, froze == 1 ? "" : "s", told, told == 1 ? "" : "s");
    return status;
}

void usage()
{
    fprintf(stderr,
            "Usage: %s pre|post\n"
            "  run by apt (/etc/apt/apt.conf.d/80quorvane): pre before dpkg, with apt's "
            "hook input (version 3) on standard input; post after dpkg\n",
            program_name);
}

}  // namespace

int main(int argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    if (argc == 2 && strcmp(argv[1], "pre") == 0)
        return pre();
    if (argc == 2 && strcmp(argv[1], "post") == 0)
        return post();
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage();
        return EXIT_DONE;
    }
    usage();
    return EXIT_BAD_ARGUMENTS;
}
