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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include "package_pending.h"
#include "policy_databases.h"
#include "policy_text.h"
#include "protected_files.h"
#include "qv_paths.h"
#include "qv_settings.h"
#include "qv_unix.h"
#include "text_bytes.h"

extern char **environ;

namespace {

enum : int { EXIT_DONE = 0, EXIT_REFUSED = 1, EXIT_BAD_ARGUMENTS = 255 };

const char *const program_name = "qv-package-hook";
const char *const dpkg_query = "/usr/bin/dpkg-query";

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

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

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
    std::string_view rest = text;
    int version = 1;
    bool settings = false;
    for (bool first = true; !rest.empty(); first = false) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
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
    }
    return true;
}

// ---------------------------------------------------------------------------
// The paths the transaction replaces or removes

// A path, with the package it comes from.
struct Touched {
    std::string path;
    std::string package;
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

// The files that the archive data.tar.* of the open .deb OUTER installs.
bool read_data_member(struct archive *outer, const std::string &package,
                      std::vector<Touched> *touched, std::string *why)
{
    ArchiveOwner inner;
    if (inner.a == nullptr)
        out_of_memory();
    archive_read_support_filter_all(inner.a);
    archive_read_support_format_tar(inner.a);
    if (archive_read_open(inner.a, outer, nullptr, read_member, nullptr) != ARCHIVE_OK) {
        *why = archive_error_string(inner.a) != nullptr ? archive_error_string(inner.a) : "";
        return false;
    }
    struct archive_entry *entry;
    int rc;
    while ((rc = archive_read_next_header(inner.a, &entry)) == ARCHIVE_OK) {
        if (archive_entry_filetype(entry) == AE_IFDIR)
            continue;
        std::string_view name = archive_entry_pathname(entry);
        // Members are named "./usr/bin/x": the path is the rest.
        if (name.substr(0, 1) == ".")
            name.remove_prefix(1);
        if (name.empty() || name[0] != '/')
            continue;
        touched->push_back({std::string(name), package});
    }
    if (rc != ARCHIVE_EOF) {
        *why = archive_error_string(inner.a) != nullptr ? archive_error_string(inner.a) : "";
        return false;
    }
    return true;
}

// The files that the .deb at PATH installs; false after saying why not.
bool read_deb(const std::string &path, const std::string &package, std::vector<Touched> *touched)
{
    ArchiveOwner outer;
    if (outer.a == nullptr)
        out_of_memory();
    archive_read_support_format_ar(outer.a);
    std::string why;
    bool found = false;
    if (archive_read_open_filename(outer.a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
        struct archive_entry *entry;
        while (!found && archive_read_next_header(outer.a, &entry) == ARCHIVE_OK) {
            if (std::string_view(archive_entry_pathname(entry)).substr(0, 8) != "data.tar")
                continue;
            if (!read_data_member(outer.a, package, touched, &why))
                break;
            found = true;
        }
    }
    if (!found) {
        if (why.empty() && archive_error_string(outer.a) != nullptr)
            why = archive_error_string(outer.a);
        fprintf(stderr, "%s: %s: cannot be read as a package%s%s\n", program_name,
                policy_escape(path).c_str(), why.empty() ? "" : ": ", policy_escape(why).c_str());
    }
    return found;
}

// The installed files of PACKAGES, from one run of dpkg-query; false after
// saying why not. A package that is not installed has none.
bool read_installed(const std::vector<std::string> &packages, std::vector<Touched> *touched)
{
    if (packages.empty())
        return true;
    std::vector<char *> argv{const_cast<char *>(dpkg_query), const_cast<char *>("--listfiles")};
    for (const std::string &p : packages)
        argv.push_back(const_cast<char *>(p.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fprintf(stderr, "%s: %s: %s\n", program_name, dpkg_query, strerror(errno));
        return false;
    }
    Fd read_end(out[0]), write_end(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid;
    int error = posix_spawn(&pid, dpkg_query, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.close();
    if (error != 0) {
        fprintf(stderr, "%s: %s: %s\n", program_name, dpkg_query, strerror(error));
        return false;
    }
    std::string listing;
    char buffer[65536];
    ssize_t n;
    while ((n = read_all(read_end.get(), buffer, sizeof buffer)) > 0)
        listing.append(buffer, static_cast<size_t>(n));
    const int read_error = n < 0 ? errno : 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Without the whole listing, a file that the upgrade removes could stay
    // frozen and stop dpkg half way: no listing, no upgrade.
    if (read_error != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string why = read_error != 0 ? strerror(read_error)
                                : WIFEXITED(status)
                                    ? "status " + std::to_string(WEXITSTATUS(status))
                                    : "killed";
        fprintf(stderr,
                "%s: %s cannot list the installed files (%s); the upgrade is refused "
                "before dpkg runs\n",
                program_name, dpkg_query, why.c_str());
        return false;
    }
    // Each package's files, one a line, a blank line between packages;
    // other lines (diversions) are not paths. Every installed package has
    // its "/.": a package without it, or one too few, is a listing cut
    // short, whatever the status said.
    size_t package = 0;
    std::vector<bool> whole(packages.size(), false);
    std::string_view rest = listing;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() && ++package == packages.size())
            break;
        if (line == "/.")
            whole[package] = true;
        else if (!line.empty() && line[0] == '/')
            touched->push_back({std::string(line), packages[package]});
    }
    for (size_t i = 0; i < packages.size(); i++) {
        if (!whole[i]) {
            fprintf(stderr,
                    "%s: %s lists no files for %s; the upgrade is refused before dpkg "
                    "runs\n",
                    program_name, dpkg_query, policy_escape(packages[i]).c_str());
            return false;
        }
    }
    return true;
}

// The path as the APO database holds its programs: the directory that
// holds it resolved as realpath resolves it (a package names /bin/sh that
// a merged /usr holds as /usr/bin/sh). The directories are few: each is
// resolved once.
class Canonical {
public:
    std::string of(std::string_view path)
    {
        size_t slash = path.rfind('/');
        std::string_view dir = path.substr(0, slash), name = path.substr(slash + 1);
        auto known = dirs_.find(std::string(dir));
        if (known == dirs_.end()) {
            char resolved[PATH_MAX];
            std::string text = dir.empty() ? "/" : std::string(dir);
            known = dirs_
                        .emplace(text, realpath(text.c_str(), resolved) != nullptr
                                           ? std::string(resolved)
                                           : text)
                        .first;
        }
        const std::string &base = known->second;
        return base + (base.size() > 0 && base.back() == '/' ? "" : "/") + std::string(name);
    }

private:
    std::unordered_map<std::string, std::string> dirs_;
};

// A frozen file of the transaction.
struct Frozen {
    std::string path;
    std::string package;
    bool program;  // an APO program, else a file of the fixed list
};

// The files of the transaction that the lockdown froze: those that are
// APO programs or of the fixed list, and immutable now.
bool find_frozen(const std::vector<Touched> &touched, std::vector<Frozen> *frozen)
{
    Canonical canonical;
    std::unordered_map<std::string, const Touched *, TextHash, std::equal_to<>> paths;
    paths.reserve(touched.size());
    for (const Touched &t : touched)
        paths.emplace(canonical.of(t.path), &t);
    // Before qv-init there is no database, and nothing the lockdown froze
    // but what the fixed list may hold.
    struct stat st;
    const bool none = lstat(sandboxes_file_name, &st) != 0 && errno == ENOENT;
    int status = SPF_OK;
    SPFChain apo = none ? SPFChain{} : load_chain(sandboxes_file_name, &status);
    if (status != SPF_OK) {
        fprintf(stderr, "%s: %s: %s (%d); qv-spf-dump %s shows why\n", program_name,
                sandboxes_file_name, SPF_status_text(status), status, sandboxes_file_name);
        return false;
    }
    std::unordered_set<std::string> seen;
    for (const SPFNode *record = apo.first; record != nullptr; record = record->next) {
        const SPFNode *program = apo_program(record);
        if (program == nullptr || program->data == nullptr)
            continue;
        auto hit = paths.find(std::string_view(program->data, program->data_length));
        if (hit == paths.end() || !seen.insert(hit->first).second)
            continue;
        if (read_program_immutable_attribute(hit->first.c_str()) == 1)
            frozen->push_back({hit->first, hit->second->package, true});
    }
    for (const char *fixed : protected_files) {
        auto hit = paths.find(std::string_view(fixed));
        if (hit != paths.end() && read_immutable_attribute(fixed) == 1)
            frozen->push_back({hit->first, hit->second->package, false});
    }
    return true;
}

int change_frozen(const Frozen &f, int on)
{
    return f.program ? change_program_immutable_attribute(f.path.c_str(), on)
                     : change_immutable_attribute(f.path.c_str(), on);
}

int read_frozen(const Frozen &f)
{
    return f.program ? read_program_immutable_attribute(f.path.c_str())
                     : read_immutable_attribute(f.path.c_str());
}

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
        change_frozen(frozen[i], 1);
        all = read_frozen(frozen[i]) == 1 && all;
    }
    if (!all)
        return false;
    return (had_list ? write_package_pending(before) : remove_package_pending()) == 0;
}

int unfreeze(const std::vector<Frozen> &frozen)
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
    for (const Frozen &f : frozen) {
        if (std::find(before.begin(), before.end(), f.path) == before.end())
            after.push_back(f.path);
    }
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
        change_frozen(f, 0);
        const int error = errno;
        unfrozen++;
        if (read_frozen(f) != 0)
            stuck.emplace_back(&f, error);
    }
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
    std::vector<Touched> touched;
    for (const Archive &deb : t.debs) {
        if (!read_deb(deb.path, deb.package, &touched)) {
            fprintf(stderr, "%s: the upgrade is refused before dpkg runs\n", program_name);
            return EXIT_REFUSED;
        }
    }
    if (!read_installed(t.installed, &touched))
        return EXIT_REFUSED;
    if (touched.empty())
        return EXIT_DONE;
    std::vector<Frozen> frozen;
    if (!find_frozen(touched, &frozen))
        return EXIT_REFUSED;
    if (frozen.empty())
        return EXIT_DONE;
    outcome->frozen = frozen.size();
    if (t.mode != Mode::Unfreeze)
        return refuse(frozen, t);
    int status = unfreeze(frozen);
    outcome->unfrozen = status == EXIT_DONE;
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

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What the upgrade changed for the protection, with qv-status's checks:
// the APO programs that it unfroze and that are gone, the shim
// interpreters that are gone, and in DENIAL state the programs the server
// needs to start that lack a record.
void report(const std::vector<std::string> &unfrozen)
{
    Policy present;
    std::vector<PolicyLoss> losses;
    SPFChain chains[2];
    const char *paths[] = {sandboxes_file_name, shim_config_file_name};
    for (int i = 0; i < 2; i++) {
        int status;
        chains[i] = load_chain(paths[i], &status);
        if (status != SPF_OK) {
            fprintf(stderr, "%s: %s: %s (%d); qv-status tells more\n", program_name, paths[i],
                    SPF_status_text(status), status);
            return;
        }
    }
    policy_from_databases(chains[0].first, chains[1].first, nullptr, &present, &losses);
    std::unordered_set<std::string_view> was_unfrozen(unfrozen.begin(), unfrozen.end());
    for (size_t i = 0; i < present.records.size(); i++) {
        const std::string_view program = present.records[i].program;
        if (was_unfrozen.count(program) != 0 && !exists(std::string(program)))
            fprintf(stderr, "%s: record %zu: %s was removed by the upgrade\n", program_name, i + 1,
                    policy_escape(program).c_str());
    }
    for (const PolicyShim &shim : present.shims) {
        if (!exists(shim.interpreter))
            fprintf(stderr, "%s: shim %s: interpreter %s is gone\n", program_name,
                    interpreter_type_of(shim.type)->name, policy_escape(shim.interpreter).c_str());
    }
    uint8_t byte;
    int error;
    if (read_setting(monitor_state_data_file_name, &byte, &error) == SETTING_READ &&
        monitor_state_for(byte) == MONITOR_STATE_ON)
        return;
    Baseline baseline;
    find_baseline("/", true, &baseline);
    for (const BaselineProgram *p : programs_without_record(baseline, present.records))
        fprintf(stderr, "%s: would not start in DENIAL state: %s, %s\n", program_name,
                policy_escape(p->path).c_str(), policy_escape(p->reasons[0]).c_str());
}

// Whether a file that pre unfroze is frozen, read as lockdown_QV freezes it.
bool is_frozen(const std::string &path)
{
    for (const char *fixed : protected_files) {
        if (path == fixed)
            return read_immutable_attribute(fixed) == 1;
    }
    return read_program_immutable_attribute(path.c_str()) == 1;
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
                     "froze the lockdown again after a package upgrade (%s file%s unfrozen for it)",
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
    if (had < 0)
        fprintf(stderr, "%s: %s: %s; the lockdown set is frozen again all the same\n", program_name,
                package_pending_file_name, strerror(errno));
    freeze_protected_set();
    // The list goes only when all it names that is still there is frozen.
    std::vector<const std::string *> open;
    for (const std::string &path : unfrozen) {
        if (exists(path) && !is_frozen(path))
            open.push_back(&path);
    }
    int status = EXIT_DONE;
    if (!open.empty()) {
        for (const std::string *path : open)
            fprintf(stderr, "%s: %s cannot be frozen again; %s keeps naming it\n", program_name,
                    policy_escape(*path).c_str(), package_pending_file_name);
        status = EXIT_REFUSED;
    } else if (had > 0) {
        int error = remove_package_pending();
        if (error != 0) {
            fprintf(stderr, "%s: %s cannot be removed: %s\n", program_name,
                    package_pending_file_name, strerror(error));
            status = EXIT_REFUSED;
        }
    }
    record_post(unfrozen.size(), open.size());
    report(unfrozen);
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
