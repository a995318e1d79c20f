// qv-status: one look at whether the protection is set up soundly. Checks
// the directories under /.qv/ and who may write them, loads the three
// databases, reads the two settings files as the next activation will, and
// follows every record to what it names: the shims' interpreters, the APO
// programs and their permitted locations, the backup roots. Then counts
// how many of the files that lockdown_QV freezes are immutable.
//
// Strictly read-only: it writes, locks and creates nothing, so it may run
// at any time, during a lockdown and beside a manager that is storing (it
// then sees the old database or the new one, each whole). Each database is
// read once.
//
// The findings are collected first and printed at the end, problems first
// within each group, so that the report and the JSON document hold the same
// findings and a run that runs out of memory prints no half report.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SPF_helper_functions.h"
#include "apo_record.h"
#include "backup_root.h"
#include "baseline.h"
#include "front_end.h"
#include "package_pending.h"
#include "qv_paths.h"
#include "shim_record.h"
#include "protected_files.h"
#include "qv_settings.h"
#include "text_bytes.h"
#include "qv_unix.h"

// ---------------------------------------------------------------------------
// Constants: the exit statuses, the report's groups, the directories
// checked, the messages

const char *const version_number = "1.0";

// Exit statuses, as a monitoring check reads them.
enum : int { STATUS_SOUND = 0, STATUS_WARNINGS = 1, STATUS_PROBLEMS = 2, STATUS_NOT_CHECKED = 3 };

enum Severity : uint8_t { FINE, WARNING, PROBLEM };

// The report's groups, in the order in which it prints them.
enum Group : uint8_t {
    DIRECTORIES,
    DATABASES,
    SETTINGS,
    SHIMS,
    APO_RECORDS,
    STARTUP,
    BACKUP_ROOTS,
    LOCKDOWN,
    GROUP_COUNT
};

static const struct {
    const char *key;  // in the JSON document
    const char *heading;
} group_names[GROUP_COUNT] = {
    {"directories", "Directories and files under /.qv/"},
    {"databases", "Databases"},
    {"settings", "Monitor state and cache size"},
    {"shims", "Shims"},
    {"apo_records", "APO records"},
    {"startup", "Programs the server needs to start up, let an administrator in and shut down"},
    {"backup_roots", "Backup roots"},
    {"lockdown", "Lockdown"},
};

static const char *const severity_words[] = {"ok", "warning", "problem"};

// The directories that everything lives in. Without the first two there
// is nothing to check; a missing backup tree is only a problem.
static const struct {
    const char *path;   // as examined: a trailing slash would follow a link
    const char *shown;  // as the report names it
    bool needed;
} qv_directories[] = {
    {qv_directory, "/.qv/", true},
    {qv_system_directory, "/.qv/sys/", true},
    {qv_backup_tree, "/.qv/b/", false},
};

static const char *const MSG_INVALID_ARGUMENT = "Invalid command line argument\n";
static const char *const MSG_NO_MEMORY = "Out of memory; the status could not be checked\n";
static const char *const MSG_NOT_WRITTEN = "The report could not be written\n";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("--Generally\n");
    printf("   %s [-v] [--json]\n", name);
    printf("       -v: also list what is fine\n");
    printf("       --json: the same findings as one JSON document\n");
    printf("--Exit status\n");
    printf("   0 nothing wrong, 1 warnings only, 2 problems, 3 could not check\n");
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane Status Checker -- server edition; ver. %s\n", version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

// ---------------------------------------------------------------------------
// Showing paths

// The length of the printable UTF-8 character at s (n bytes left), or 0
// when there is none: a control character, DEL, a backslash, a C1 control
// or bytes that are not UTF-8 (overlong forms and surrogates included).
static size_t printable_character(const unsigned char *s, size_t n)
{
    unsigned char b = s[0];
    if (b < 0x80)
        return b >= 0x20 && b != 0x7f && b != '\\' ? 1 : 0;
    size_t length;
    uint32_t code;
    unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
        length = 2, code = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        length = 3, code = b & 0x0f;
        low = b == 0xe0 ? 0xa0 : 0x80, high = b == 0xed ? 0x9f : 0xbf;
    } else if (b >= 0xf0 && b <= 0xf4) {
        length = 4, code = b & 0x07;
        low = b == 0xf0 ? 0x90 : 0x80, high = b == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (length > n)
        return 0;
    for (size_t i = 1; i < length; i++) {
        if (s[i] < (i == 1 ? low : 0x80) || s[i] > (i == 1 ? high : 0xbf))
            return 0;
        code = code << 6 | (s[i] & 0x3f);
    }
    return code >= 0xa0 ? length : 0;
}

// A path as the report shows it: printable UTF-8 as it is, a backslash
// doubled, every other byte as \xHH. So a finding is always one line of
// valid UTF-8 that no terminal acts upon, and still names the exact bytes.
// Returns a new string, or none when memory runs out.
static char *show_path(const char *bytes, uint64_t length)
{
    if (length > (SIZE_MAX - 1) / 4)
        return nullptr;
    char *shown = static_cast<char *>(malloc(4 * length + 1));
    if (shown == nullptr)
        return nullptr;
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    size_t out = 0;
    for (size_t i = 0; i < length;) {
        size_t n = printable_character(s + i, length - i);
        if (n > 0) {
            memcpy(shown + out, s + i, n);
            out += n, i += n;
        } else if (s[i] == '\\') {
            shown[out++] = '\\', shown[out++] = '\\', i++;
        } else {
            out += static_cast<size_t>(snprintf(shown + out, 5, "\\x%02X", s[i++]));
        }
    }
    shown[out] = '\0';
    return shown;
}

// Owns a shown path for the time a finding is made about it. When memory
// runs out for it, the finding made about it fails (add), not the showing:
// a path that no finding names needs no memory.
struct Shown {
    char *text;
    Shown(const char *bytes, uint64_t length) : text(show_path(bytes, length)) {}
    explicit Shown(const char *path) : Shown(path, strlen(path)) {}
    ~Shown() { free(text); }
    Shown(const Shown &) = delete;
    Shown &operator=(const Shown &) = delete;
    const char *c_str() const { return text != nullptr ? text : ""; }
};

// ---------------------------------------------------------------------------
// The report

struct Finding {
    Group group;
    Severity severity;
    char *path;  // the path the finding is about, as shown; none for some
    char *text;  // the whole line, path included
};

// Every finding of the run so far. A failed allocation is remembered and
// ends the run without a report: a report that missed a finding would pass
// for sound.
struct Report {
    Finding *list = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool out_of_memory = false;
    bool incomplete = false;  // what the rest lives in could not be checked

    Report() = default;
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;
    ~Report()
    {
        for (size_t i = 0; i < count; i++) {
            free(list[i].path);
            free(list[i].text);
        }
        free(list);
    }
};

static bool make_room(Report &report)
{
    if (report.count < report.capacity)
        return true;
    size_t capacity = report.capacity == 0 ? 64 : report.capacity * 2;
    auto *grown = static_cast<Finding *>(reallocarray(report.list, capacity, sizeof(Finding)));
    if (grown == nullptr)
        return false;
    report.list = grown;
    report.capacity = capacity;
    return true;
}

// Records a finding about path (a shown path, or none); the line is the
// format with its arguments.
__attribute__((format(printf, 5, 6))) static void
add(Report &report, Group group, Severity severity, const Shown *path, const char *format, ...)
{
    if (path != nullptr && path->text == nullptr)
        report.out_of_memory = true;
    if (report.out_of_memory)
        return;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char *text = length < 0 ? nullptr : static_cast<char *>(malloc(size_t(length) + 1));
    if (text != nullptr)
        vsnprintf(text, size_t(length) + 1, format, again);
    va_end(again);
    char *shown = path != nullptr ? strdup(path->c_str()) : nullptr;
    if (text == nullptr || (path != nullptr && shown == nullptr) || !make_room(report)) {
        free(text);
        free(shown);
        report.out_of_memory = true;
        return;
    }
    report.list[report.count++] = {group, severity, shown, text};
}

static size_t count_of(const Report &report, Severity severity)
{
    size_t n = 0;
    for (size_t i = 0; i < report.count; i++)
        n += report.list[i].severity == severity;
    return n;
}

static int result_status(const Report &report)
{
    if (report.incomplete)
        return STATUS_NOT_CHECKED;
    if (count_of(report, PROBLEM) > 0)
        return STATUS_PROBLEMS;
    return count_of(report, WARNING) > 0 ? STATUS_WARNINGS : STATUS_SOUND;
}

// ---------------------------------------------------------------------------
// Files

// The facts of the file a path leads to (links followed, unless nofollow):
// type, mode, owner and the immutable attribute. 0, or -1 with errno set.
static int examine(const char *path, struct statx *st, bool nofollow = false)
{
    const unsigned wanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID;
    return statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT | (nofollow ? AT_SYMLINK_NOFOLLOW : 0),
                 wanted, st);
}

static bool missing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// The finding about a file that a check needs and could not examine
// (error says why).
static void add_not_examined(Report &report, Group group, const Shown &shown, int error)
{
    if (missing(error))
        add(report, group, PROBLEM, &shown, "%s: missing", shown.c_str());
    else
        add(report, group, PROBLEM, &shown, "%s: cannot be examined (%s)", shown.c_str(),
            strerror(error));
}

// Copies the bytes of a stored path into name as a C string; false when
// they cannot name a file (too long, or holding a NUL).
static bool path_name(const char *bytes, uint64_t length, char *name)
{
    if (length >= PROGRAM_NAME_BUFFER_SIZE ||
        (length > 0 && memchr(bytes, '\0', length) != nullptr))
        return false;
    if (length > 0)
        memcpy(name, bytes, length);
    name[length] = '\0';
    return true;
}

// ---------------------------------------------------------------------------
// Directories and files under /.qv/

// Reports whoever but root may write what the protection relies on: an
// owner other than root (who may change the mode at will), a group other
// than root's with write access, or write access for every user. Returns
// the number of problems found.
static int check_writers(Report &report, const Shown &path, const struct statx &st)
{
    int problems = 0;
    if (st.stx_uid != 0) {
        add(report, DIRECTORIES, PROBLEM, &path, "%s: owned by user %u, not root", path.c_str(),
            st.stx_uid);
        problems++;
    }
    if ((st.stx_mode & S_IWGRP) != 0 && st.stx_gid != 0) {
        add(report, DIRECTORIES, PROBLEM, &path,
            "%s: writable by the members of group %u (mode %04o)", path.c_str(), st.stx_gid,
            st.stx_mode & 07777);
        problems++;
    }
    if ((st.stx_mode & S_IWOTH) != 0) {
        add(report, DIRECTORIES, PROBLEM, &path, "%s: writable by every user (mode %04o)",
            path.c_str(), st.stx_mode & 07777);
        problems++;
    }
    return problems;
}

// False when the directory cannot serve: missing, not a directory, or not
// to be examined.
static bool check_directory(Report &report, const char *path, const char *shown_name)
{
    Shown shown(shown_name);
    struct statx st;
    if (examine(path, &st, true) != 0) {
        add_not_examined(report, DIRECTORIES, shown, errno);
        return false;
    }
    bool link = S_ISLNK(st.stx_mode);
    if (link && examine(path, &st) != 0) {
        add(report, DIRECTORIES, PROBLEM, &shown, "%s: a symbolic link that leads nowhere",
            shown.c_str());
        return false;
    }
    if (!S_ISDIR(st.stx_mode)) {
        add(report, DIRECTORIES, PROBLEM, &shown, "%s: not a directory", shown.c_str());
        return false;
    }
    if (link)
        add(report, DIRECTORIES, WARNING, &shown,
            "%s: a symbolic link, which every program follows", shown.c_str());
    if (check_writers(report, shown, st) == 0)
        add(report, DIRECTORIES, FINE, &shown, "%s: directory, mode %04o, owner root",
            shown.c_str(), st.stx_mode & 07777);
    return true;
}

// The files of the fixed list: the databases, the settings files and the
// administration scripts. Missing ones are left to the groups that need
// them (the scripts are not part of this suite).
static void check_protection_files(Report &report)
{
    for (const char *path : protected_files) {
        struct statx st;
        if (examine(path, &st) != 0)
            continue;
        Shown shown(path);
        if (check_writers(report, shown, st) == 0)
            add(report, DIRECTORIES, FINE, &shown, "%s: mode %04o, owner root", shown.c_str(),
                st.stx_mode & 07777);
    }
}

// The versions under /.qv/b/ grow with every change of a file until a
// prune removes some; the file system they fill is usually the one / is
// on. One statvfs, so that the check stays as fast as it is.
static void check_backup_space(Report &report)
{
    struct statvfs fs;
    if (statvfs(qv_backup_tree, &fs) != 0 || fs.f_blocks == 0)
        return;
    const unsigned long long used = fs.f_blocks - fs.f_bfree;
    const unsigned long long usable = used + fs.f_bavail;
    // As df counts it: the blocks kept for root are not free to others.
    if (usable == 0 || used * 10 <= usable * 9)
        return;
    double free_bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    while (free_bytes >= 1024 && unit < 5) {
        free_bytes /= 1024;
        unit++;
    }
    Shown shown("/.qv/b/");
    add(report, DIRECTORIES, WARNING, &shown,
        "%s: its file system is %llu%% full, %.*f %s free: prune old versions "
        "(qv-version-manager prune --all)",
        shown.c_str(), (used * 100 + usable - 1) / usable, unit == 0 ? 0 : 1, free_bytes,
        units[unit]);
}

static bool check_directories(Report &report)
{
    for (const auto &dir : qv_directories) {
        bool usable = check_directory(report, dir.path, dir.shown);
        if (!usable && dir.needed) {
            report.incomplete = true;
            return false;
        }
        if (usable && dir.path == qv_backup_tree)
            check_backup_space(report);
    }
    check_protection_files(report);
    return true;
}

// ---------------------------------------------------------------------------
// Databases

// Loads one database, read-only and without the update lock. Returns the
// records, or none (with *loaded false) after a finding.
static SPFChain load_checked(Report &report, const char *path, bool *loaded)
{
    *loaded = false;
    Shown shown(path);
    struct statx st;
    if (examine(path, &st) != 0) {
        add_not_examined(report, DATABASES, shown, errno);
        return {};
    }
    if (!S_ISREG(st.stx_mode)) {
        add(report, DATABASES, PROBLEM, &shown, "%s: not a regular file", shown.c_str());
        return {};
    }
    // The loader tells a node it could not allocate from a damaged field
    // only through errno.
    errno = 0;
    int status;
    SPFChain records = load_chain(path, &status);
    int error = errno;
    if (status != SPF_OK)
        records.reset();  // a partly built chain tells nothing more
    if (status == SPF_MALFORMED && error == ENOMEM) {
        report.out_of_memory = true;
        return {};
    }
    if (status != SPF_OK) {
        add(report, DATABASES, PROBLEM, &shown, "%s: does not load: %s (status %d)", shown.c_str(),
            SPF_status_text(status), status);
        return {};
    }
    uint64_t count = SPFNode_siblingCount(records.first);
    add(report, DATABASES, FINE, &shown, "%s: loads, %" PRIu64 " record%s", shown.c_str(), count,
        count == 1 ? "" : "s");
    *loaded = true;
    return records;
}

// ---------------------------------------------------------------------------
// Monitor state and cache size

// Why a settings file gives no byte, in words; into a buffer of 128 bytes.
static const char *no_byte(SettingRead read, int error, char *words)
{
    if (read == SETTING_NOT_OPENED && missing(error))
        return "missing";
    if (read == SETTING_NOT_OPENED)
        snprintf(words, 128, "cannot be opened (%s)", strerror(error));
    else if (error != 0)
        snprintf(words, 128, "cannot be read (%s)", strerror(error));
    else
        return "holds no byte";
    return words;
}

// An activation without a recorded state, or with one it does not know,
// falls back to DENIAL state, which nobody chose: a problem. DENIAL state
// chosen on purpose is only a warning.
static void check_monitor_state(Report &report)
{
    Shown shown(monitor_state_data_file_name);
    uint8_t byte;
    int error;
    SettingRead read = read_setting(monitor_state_data_file_name, &byte, &error);
    char words[128];
    if (read != SETTING_READ)
        add(report, SETTINGS, PROBLEM, &shown,
            "%s: %s; the next activation uses DENIAL state, the default", shown.c_str(),
            no_byte(read, error, words));
    else if (byte != MONITOR_STATE_ON && byte != MONITOR_STATE_OFF)
        add(report, SETTINGS, PROBLEM, &shown,
            "%s: byte %u is neither 0 nor 7; the next activation uses DENIAL state", shown.c_str(),
            byte);
    else if (monitor_state_for(byte) == MONITOR_STATE_OFF)
        add(report, SETTINGS, WARNING, &shown,
            "%s: byte 0; the next activation uses DENIAL state: programs without an APO "
            "record will not run",
            shown.c_str());
    else
        add(report, SETTINGS, FINE, &shown, "%s: byte 7; the next activation uses monitor state",
            shown.c_str());
}

// No program of the suite writes the cache size, and the activation copes
// without it: a missing or unusable byte is only a warning.
static void check_cache_size(Report &report)
{
    Shown shown(cache_size_file_name);
    uint8_t byte;
    int error;
    SettingRead read = read_setting(cache_size_file_name, &byte, &error);
    char words[128];
    if (read != SETTING_READ)
        add(report, SETTINGS, WARNING, &shown, "%s: %s; the next activation uses %u, the default",
            shown.c_str(), no_byte(read, error, words), DEFAULT_CACHE_SIZE);
    else if (byte < SMALLEST_CACHE_SIZE)
        add(report, SETTINGS, WARNING, &shown,
            "%s: byte %u is below %u; the next activation uses %u", shown.c_str(), byte,
            SMALLEST_CACHE_SIZE, cache_size_for(byte));
    else
        add(report, SETTINGS, FINE, &shown, "%s: byte %u; the next activation uses %u",
            shown.c_str(), byte, cache_size_for(byte));
}

// ---------------------------------------------------------------------------
// Shims

// The shim that the file at path finally is, by the name of the file that
// every link on the way leads to; none when it is no shim (or when memory
// runs out on the way, which is remembered).
static const char *shim_behind(Report &report, const char *path)
{
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) {
        if (errno == ENOMEM)
            report.out_of_memory = true;
        return nullptr;
    }
    const char *name = strrchr(resolved, '/');
    name = name != nullptr ? name + 1 : resolved;
    for (const auto &type : interpreter_types) {
        if (strcmp(name, type.shim) == 0)
            return type.shim;
    }
    return nullptr;
}

// Why the interpreter at path cannot serve, or none. The path must be
// absolute (a relative one would be taken from wherever a script is
// started), and lead to an executable regular file that is no shim.
static const char *interpreter_problem(Report &report, const char *path, const char *own_shim,
                                       char *words)
{
    if (path[0] != '/')
        return "is not an absolute path";
    struct statx st;
    if (examine(path, &st) != 0) {
        if (missing(errno))
            return "does not exist";
        snprintf(words, 128, "cannot be examined (%s)", strerror(errno));
        return words;
    }
    if (!S_ISREG(st.stx_mode))
        return "is not a regular file";
    if ((st.stx_mode & 0111) == 0)
        return "is not executable";
    const char *shim = shim_behind(report, path);
    if (shim != nullptr && strcmp(shim, own_shim) == 0)
        snprintf(words, 128, "is the %s shim itself, which would start itself again and again",
                 shim);
    else if (shim != nullptr)
        snprintf(words, 128, "is the %s shim, not an interpreter", shim);
    return shim != nullptr ? words : nullptr;
}

// The shim starts the interpreter path as far as its first NUL; so is it
// checked here.
static void check_interpreter(Report &report, const char *type, const char *own_shim,
                              const SPFNode *entry)
{
    Shown shown(entry->data, entry->data_length);
    char path[PROGRAM_NAME_BUFFER_SIZE];
    char words[128];
    size_t length = strnlen(entry->data, entry->data_length);
    const char *problem = "cannot name a file: too long";
    if (length < sizeof path) {
        memcpy(path, entry->data, length);
        path[length] = '\0';
        problem = interpreter_problem(report, path, own_shim, words);
    }
    if (problem != nullptr)
        add(report, SHIMS, PROBLEM, &shown, "%s: interpreter %s %s", type, shown.c_str(), problem);
    else
        add(report, SHIMS, FINE, &shown, "%s: interpreter %s", type, shown.c_str());
}

// Like the shims themselves, takes the first record of each type.
static void check_shim_type(Report &report, const SPFNode *shim_records, uint16_t code,
                            const char *name, const char *shim)
{
    const SPFNode *first = nullptr;
    uint64_t count = 0;
    for (const SPFNode *record = shim_records; record != nullptr; record = record->next) {
        if (record->type == code && count++ == 0)
            first = record;
    }
    if (first == nullptr) {
        add(report, SHIMS, FINE, nullptr, "%s: not configured", name);
        return;
    }
    if (count > 1)
        add(report, SHIMS, WARNING, nullptr, "%s: %" PRIu64 " records; the %s shim uses the first",
            name, count, shim);
    const SPFNode *entry = shim_interpreter_entry(first);
    if (entry == nullptr || entry->data == nullptr || entry->data_length == 0)
        add(report, SHIMS, PROBLEM, nullptr, "%s: the record holds no interpreter path", name);
    else
        check_interpreter(report, name, shim, entry);
}

static void check_shims(Report &report, const SPFNode *shim_records)
{
    uint64_t number = 0;
    for (const SPFNode *record = shim_records; record != nullptr; record = record->next) {
        number++;
        if (interpreter_type_of(record->type) == nullptr)
            add(report, SHIMS, WARNING, nullptr,
                "record %" PRIu64 " is of the unknown interpreter type %u; no shim reads it",
                number, record->type);
    }
    // In the order of their codes.
    for (InterpreterType code : {PYTHON2, PYTHON3, PHP, PERL}) {
        const InterpreterTypeName *type = interpreter_type_of(code);
        check_shim_type(report, shim_records, type->type, type->name, type->shim);
    }
}

// ---------------------------------------------------------------------------
// APO records

// What lockdown_QV did or could do to a file that it covers.
enum LockState : uint8_t {
    LOCK_NO_FILE,  // no such file: lockdown_QV passes it over
    LOCK_OPEN,     // the file is not immutable
    LOCK_FROZEN,   // the file is immutable
};

// From the facts already taken where the file system reports the
// attribute there, else from the attribute word as lockdown_QV reads it
// (an APO program, program, as lockdown_QV opens it).
static LockState lock_state(const char *path, const struct statx *st, bool program)
{
    if (st == nullptr)
        return LOCK_NO_FILE;
    if ((st->stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0)
        return (st->stx_attributes & STATX_ATTR_IMMUTABLE) != 0 ? LOCK_FROZEN : LOCK_OPEN;
    int immutable =
        program ? read_program_immutable_attribute(path) : read_immutable_attribute(path);
    return immutable == 1 ? LOCK_FROZEN : LOCK_OPEN;
}

// One APO record as the walk found it: its node, its number (from 1, in
// file order) and what the lockdown made of its program.
struct RecordView {
    const SPFNode *node;
    uint64_t number;
    LockState lock;
};

// The last directory found free of symbolic links, and whether there is one.
struct CheckedDirectory {
    char path[PATH_MAX];
    size_t length = 0;
    bool known = false;
};

// What the walk of the APO records gathers for the checks after it.
struct ApoWalk {
    std::unique_ptr<RecordView[], FreeDeleter> views;  // in file order
    uint64_t count = 0;                                // of views made
    uint64_t with_findings = 0;
    CheckedDirectory checked;
};

// examine for an APO program, whose path an ordinary user may shape: as
// lockdown_QV opens it, with no symbolic link anywhere on the path (ELOOP).
// Programs lie together in a few directories, so a directory that was
// found free of links is not walked again for the next program in it.
static int examine_program(const char *path, struct statx *st, CheckedDirectory *checked)
{
    if (examine(path, st, true) != 0)
        return -1;
    if (S_ISLNK(st->stx_mode)) {
        errno = ELOOP;
        return -1;
    }
    const char *slash = strrchr(path, '/');
    if (slash == nullptr || slash == path)
        return 0;
    size_t length = static_cast<size_t>(slash - path);
    if (checked->known && checked->length == length && memcmp(checked->path, path, length) == 0)
        return 0;
    checked->known = false;
    if (length >= sizeof checked->path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(checked->path, path, length);
    checked->path[length] = '\0';
    // O_PATH opens a link in the last place itself, which is told by its
    // type.
    Fd dir(open_program(checked->path, O_PATH));
    if (dir.fd < 0)
        return -1;
    struct stat st_dir;
    int error = fstat(dir.fd, &st_dir) != 0 ? errno : S_ISLNK(st_dir.st_mode) ? ELOOP : 0;
    dir.close();
    if (error != 0) {
        errno = error;
        return -1;
    }
    checked->length = length;
    checked->known = true;
    return 0;
}

static void record_finding(Report &report, Severity severity, uint64_t number, const char *what,
                           const SPFNode *entry, const char *problem)
{
    Shown shown(entry->data, entry->data_length);
    add(report, APO_RECORDS, severity, &shown, "record %" PRIu64 ": %s %s %s", number, what,
        shown.c_str(), problem);
}

static bool is_program_entry(const SPFNode *entry)
{
    return entry != nullptr && !entry->is_meta && apo_is_program_type(entry->type);
}

// The program entry must name an executable regular file. st is none when
// the path could not be examined (errno then says why).
static bool check_program(Report &report, uint64_t number, const SPFNode *record, bool named,
                          const struct statx *st, int error)
{
    const SPFNode *entry = apo_program(record);
    if (!is_program_entry(entry)) {
        add(report, APO_RECORDS, PROBLEM, nullptr, "record %" PRIu64 " has no program entry",
            number);
        return false;
    }
    const char *problem = nullptr;
    char words[128];
    if (!named)
        problem = "cannot name a file: too long, or holding a zero byte";
    else if (st == nullptr && error == ELOOP)
        problem = "is reached through a symbolic link: lockdown_QV skips it";
    else if (st == nullptr && missing(error))
        problem = "does not exist";
    else if (st == nullptr)
        snprintf(words, sizeof words, "cannot be examined (%s)", strerror(error)), problem = words;
    else if (!S_ISREG(st->stx_mode))
        problem = "is not a regular file";
    else if ((st->stx_mode & 0111) == 0)
        problem = "is not executable";
    if (problem == nullptr)
        return true;
    record_finding(report, PROBLEM, number, "program", entry, problem);
    return false;
}

// What a permitted location lacks, in words, or none. Only whether it is
// there counts, which the access check answers more cheaply than a full
// look at the file (a large database names hundreds of thousands); a
// trailing slash makes it a check for a directory as well.
static const char *location_problem(const SPFNode *entry, bool dir, char *name)
{
    uint64_t length = entry->data_length;
    if (length == 0 || !path_name(entry->data, length, name))
        return "does not exist";
    if (dir && length + 1 >= PROGRAM_NAME_BUFFER_SIZE) {
        struct statx st;
        if (examine(name, &st) != 0)
            return "does not exist";
        return S_ISDIR(st.stx_mode) ? nullptr : "is not a directory";
    }
    if (dir)
        name[length] = '/', name[length + 1] = '\0';
    if (faccessat(AT_FDCWD, name, F_OK, AT_EACCESS) == 0)
        return nullptr;
    if (!dir || errno != ENOTDIR)
        return "does not exist";
    name[length] = '\0';
    return faccessat(AT_FDCWD, name, F_OK, AT_EACCESS) == 0 ? "is not a directory"
                                                            : "does not exist";
}

// Permitted directories and files that are gone: the program will be
// refused there, or they were left behind.
static bool check_files_group(Report &report, uint64_t number, const SPFNode *files, char *name)
{
    bool sound = true;
    for (const SPFNode *e = files->first_child; e != nullptr; e = e->next) {
        bool dir = apo_is_directory(e->type);
        bool file = apo_is_file(e->type);
        if (e->is_meta || (!dir && !file))
            continue;
        const char *problem = location_problem(e, dir, name);
        if (problem != nullptr) {
            record_finding(report, WARNING, number, dir ? "permitted directory" : "permitted file",
                           e, problem);
            sound = false;
        }
    }
    return sound;
}

// Addresses of a length that the kernel component cannot read.
static bool check_network_group(Report &report, uint64_t number, const SPFNode *network)
{
    bool sound = true;
    for (const SPFNode *e = network->first_child; e != nullptr; e = e->next) {
        if (e->is_meta || e->type != APO_ADDRESS || e->data_length == 4 || e->data_length == 16)
            continue;
        add(report, APO_RECORDS, WARNING, nullptr,
            "record %" PRIu64 ": a network address of %" PRIu64 " bytes is neither IPv4 nor IPv6",
            number, e->data_length);
        sound = false;
    }
    return sound;
}

// Like every reader of the database, takes the first group of each type.
static bool check_locations(Report &report, uint64_t number, const SPFNode *record, char *name)
{
    const SPFNode *files = nullptr, *network = nullptr;
    for (const SPFNode *child = record->first_child; child != nullptr; child = child->next) {
        if (child->is_meta && child->type == APO_FILES && files == nullptr)
            files = child;
        if (child->is_meta && child->type == APO_NETWORK && network == nullptr)
            network = child;
    }
    bool sound = files == nullptr || check_files_group(report, number, files, name);
    return (network == nullptr || check_network_group(report, number, network)) && sound;
}

// Program entries in the order of their paths: by length, then bytes.
static int compare_programs(const SPFNode *a, const SPFNode *b)
{
    if (a->data_length != b->data_length)
        return a->data_length < b->data_length ? -1 : 1;
    return a->data_length == 0 ? 0 : memcmp(a->data, b->data, a->data_length);
}

static bool program_before(const RecordView *a, const RecordView *b)
{
    int order = compare_programs(apo_program(a->node), apo_program(b->node));
    return order != 0 ? order < 0 : a->number < b->number;
}

// Sorted by path, the records of one program lie together; each is named
// with the first of them. What is sorted is an index of the records with a
// program entry, so the views stay in file order for the lockdown. False
// when there is no memory for the index.
static bool check_duplicates(Report &report, const ApoWalk &walk)
{
    using Index = std::unique_ptr<const RecordView *[], FreeDeleter>;
    Index index(static_cast<const RecordView **>(calloc(walk.count, sizeof(RecordView *))));
    if (walk.count > 0 && index == nullptr)
        return false;
    size_t count = 0;
    for (uint64_t i = 0; i < walk.count; i++) {
        if (is_program_entry(apo_program(walk.views[i].node)))
            index[count++] = &walk.views[i];
    }
    std::sort(index.get(), index.get() + count, program_before);
    for (size_t first = 0, i = 1; i < count; i++) {
        const SPFNode *entry = apo_program(index[i]->node);
        if (compare_programs(apo_program(index[first]->node), entry) != 0) {
            first = i;
            continue;
        }
        Shown shown(entry->data, entry->data_length);
        add(report, APO_RECORDS, PROBLEM, &shown,
            "records %" PRIu64 " and %" PRIu64 " both name the program %s", index[first]->number,
            index[i]->number, shown.c_str());
    }
    return true;
}

// One record: its program, as the checks and the lockdown see it (one
// look at the file serves both), and its permitted locations.
static void walk_record(Report &report, ApoWalk *walk, const SPFNode *record, char *name)
{
    RecordView &view = walk->views[walk->count];
    view = {record, ++walk->count, LOCK_NO_FILE};
    bool named = protected_program_name(record, name);
    struct statx st;
    bool examined = named && examine_program(name, &st, &walk->checked) == 0;
    // name holds nothing of this record's when it is not named.
    int error = examined || !named ? 0 : errno;
    // A link that leads nowhere is a program that does not exist.
    if (error == ELOOP && examine(name, &st) != 0)
        error = errno;
    view.lock = lock_state(name, examined ? &st : nullptr, true);
    bool sound = check_program(report, view.number, record, named, examined ? &st : nullptr, error);
    sound = check_locations(report, view.number, record, name) && sound;
    walk->with_findings += sound ? 0 : 1;
}

static bool check_apo_records(Report &report, ApoWalk *walk, const SPFNode *apo_records)
{
    uint64_t count = SPFNode_siblingCount(apo_records);
    if (count == 0) {
        add(report, APO_RECORDS, WARNING, nullptr,
            "the APO database holds no records: in DENIAL state no program may run");
        return true;
    }
    walk->views.reset(static_cast<RecordView *>(calloc(count, sizeof(RecordView))));
    if (walk->views == nullptr)
        return false;
    char name[PROGRAM_NAME_BUFFER_SIZE];
    for (const SPFNode *r = apo_records; r != nullptr && !report.out_of_memory; r = r->next)
        walk_record(report, walk, r, name);
    if (!check_duplicates(report, *walk))
        return false;
    add(report, APO_RECORDS, FINE, nullptr,
        "%" PRIu64 " records, %" PRIu64 " of them without a finding", walk->count,
        walk->count - walk->with_findings);
    return true;
}

// ---------------------------------------------------------------------------
// Programs the server needs to start up, let an administrator in and shut down

// Each of them without an APO record would not run in DENIAL state, and
// the server would not start, or not let anyone in, or not stop: a problem
// when the next activation uses DENIAL state. In monitor state nothing is
// denied, and they are only listed.
static void check_startup(Report &report, const SPFNode *apo_records)
{
    uint8_t byte;
    int error;
    const bool denial = read_setting(monitor_state_data_file_name, &byte, &error) != SETTING_READ ||
                        monitor_state_for(byte) != MONITOR_STATE_ON;
    std::set<std::string_view> recorded;
    for (const SPFNode *r = apo_records; r != nullptr; r = r->next) {
        const SPFNode *program = apo_program(r);
        if (apo_is_record(r) && program != nullptr && program->data != nullptr &&
            apo_is_program_type(program->type))
            recorded.emplace(program->data, program->data_length);
    }
    Baseline baseline;
    find_baseline("/", true, &baseline);
    if (baseline.error == ENOMEM) {
        report.out_of_memory = true;
        return;
    }
    if (baseline.error != 0) {
        Shown shown(baseline.error_path.data(), baseline.error_path.size());
        add(report, STARTUP, denial ? PROBLEM : FINE, &shown,
            "%s: cannot be read (%s); the programs the server needs may not all be known",
            shown.c_str(), strerror(baseline.error));
    }
    size_t with_record = 0;
    for (const BaselineProgram &p : baseline.programs) {
        if (recorded.count(p.path) != 0) {
            with_record++;
            continue;
        }
        Shown shown(p.path.data(), p.path.size());
        Shown why(p.reasons[0].data(), p.reasons[0].size());
        if (why.text == nullptr) {
            report.out_of_memory = true;
            return;
        }
        if (denial)
            add(report, STARTUP, PROBLEM, &shown, "would not start in DENIAL state: %s, %s",
                shown.c_str(), why.c_str());
        else
            add(report, STARTUP, FINE, &shown,
                "no APO record: %s, %s; it would not start in DENIAL state", shown.c_str(),
                why.c_str());
    }
    add(report, STARTUP, FINE, nullptr, "%zu of %zu have an APO record", with_record,
        baseline.programs.size());
}

// ---------------------------------------------------------------------------
// Backup roots

static void check_backup_roots(Report &report, const SPFNode *backup_records)
{
    if (backup_records == nullptr)
        add(report, BACKUP_ROOTS, FINE, nullptr, "no backup roots configured");
    char name[PROGRAM_NAME_BUFFER_SIZE];
    uint64_t number = 0;
    for (const SPFNode *r = backup_records; r != nullptr; r = r->next) {
        number++;
        if (r->is_meta || !is_backup_root(r)) {
            add(report, BACKUP_ROOTS, WARNING, nullptr,
                "record %" PRIu64 " is not a backup root directory (type %u)", number, r->type);
            continue;
        }
        Shown shown(r->data, r->data_length);
        struct statx st;
        if (!path_name(r->data, r->data_length, name) || examine(name, &st) != 0)
            add(report, BACKUP_ROOTS, PROBLEM, &shown, "backup root %s does not exist",
                shown.c_str());
        else if (!S_ISDIR(st.stx_mode))
            add(report, BACKUP_ROOTS, PROBLEM, &shown, "backup root %s is not a directory",
                shown.c_str());
        else
            add(report, BACKUP_ROOTS, FINE, &shown, "backup root %s", shown.c_str());
    }
}

// ---------------------------------------------------------------------------
// Lockdown

static void tally(LockState state, uint64_t *files, uint64_t *frozen)
{
    *files += state != LOCK_NO_FILE;
    *frozen += state == LOCK_FROZEN;
}

// A file of the fixed list and what the lockdown made of it.
struct FixedFileView {
    const char *path;
    LockState lock;
};

// Names the files that are not immutable, in the order lockdown_QV takes
// them. A program's lock is known only when its path named a file, so its
// stored bytes are that path.
static void list_open_files(Report &report, const ApoWalk &walk, const FixedFileView *fixed)
{
    for (uint64_t i = 0; i < walk.count; i++) {
        if (walk.views[i].lock != LOCK_OPEN)
            continue;
        const SPFNode *entry = apo_program(walk.views[i].node);
        Shown shown(entry->data, entry->data_length);
        add(report, LOCKDOWN, WARNING, &shown, "%s: not immutable", shown.c_str());
    }
    for (size_t k = 0; k < std::size(protected_files); k++) {
        if (fixed[k].lock == LOCK_OPEN) {
            Shown shown(fixed[k].path);
            add(report, LOCKDOWN, WARNING, &shown, "%s: not immutable", shown.c_str());
        }
    }
}

// The files that lockdown_QV covers: the APO programs as it reads them
// (none when the database does not load), then the fixed list. Only the
// files that exist count; lockdown_QV passes over the others.
static void check_lockdown(Report &report, const ApoWalk &walk)
{
    FixedFileView fixed[std::size(protected_files)];
    uint64_t files = 0, frozen = 0;
    for (uint64_t i = 0; i < walk.count; i++)
        tally(walk.views[i].lock, &files, &frozen);
    for (size_t i = 0; i < std::size(protected_files); i++) {
        const char *path = protected_files[i];
        struct statx st;
        bool exists = examine(path, &st) == 0;
        fixed[i] = {path, lock_state(path, exists ? &st : nullptr, false)};
        tally(fixed[i].lock, &files, &frozen);
    }
    if (files == 0) {
        add(report, LOCKDOWN, FINE, nullptr, "none of the files that lockdown_QV covers exists");
    } else if (frozen == files) {
        add(report, LOCKDOWN, FINE, nullptr,
            "all %" PRIu64 " files that lockdown_QV covers are immutable: locked down", files);
    } else if (frozen == 0) {
        add(report, LOCKDOWN, FINE, nullptr,
            "none of the %" PRIu64 " files that lockdown_QV covers is immutable: not locked down",
            files);
    } else {
        add(report, LOCKDOWN, WARNING, nullptr,
            "%" PRIu64 " of the %" PRIu64 " files that lockdown_QV covers are immutable: half "
            "locked down",
            frozen, files);
        list_open_files(report, walk, fixed);
    }
}

// What a package upgrade unfroze stays open to change until
// qv-package-hook post (or lockdown_QV) freezes it again: a list left
// behind means that this never happened.
static void check_package_pending(Report &report)
{
    std::vector<std::string> paths;
    struct timespec since;
    int pending = read_package_pending(&paths, &since);
    Shown shown(package_pending_file_name);
    if (pending < 0) {
        add(report, LOCKDOWN, PROBLEM, &shown, "%s: cannot be read (%s)", shown.c_str(),
            strerror(errno));
        return;
    }
    if (pending == 0)
        return;
    char when[32];
    struct tm local;
    if (localtime_r(&since.tv_sec, &local) == nullptr ||
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local) == 0)
        snprintf(when, sizeof when, "@%lld", static_cast<long long>(since.tv_sec));
    add(report, LOCKDOWN, PROBLEM, &shown,
        "a package upgrade left %zu file%s unfrozen since %s: run qv-package-hook post",
        paths.size(), paths.size() == 1 ? "" : "s", when);
}

// ---------------------------------------------------------------------------
// The check

static void check_everything(Report &report)
{
    if (!check_directories(report))
        return;
    // Each load's memory is given back whole by its owner, not node by node.
    bool apo_loaded, shims_loaded, backup_loaded;
    SPFChain apo = load_checked(report, sandboxes_file_name, &apo_loaded);
    SPFChain shims = load_checked(report, shim_config_file_name, &shims_loaded);
    SPFChain backup = load_checked(report, backup_config_file_name, &backup_loaded);
    check_monitor_state(report);
    check_cache_size(report);
    if (shims_loaded)
        check_shims(report, shims.first);
    ApoWalk walk;
    if (apo_loaded && !check_apo_records(report, &walk, apo.first))
        report.out_of_memory = true;
    if (apo_loaded && !report.out_of_memory)
        check_startup(report, apo.first);
    if (backup_loaded)
        check_backup_roots(report, backup.first);
    if (!report.out_of_memory) {
        check_lockdown(report, walk);
        check_package_pending(report);
    }
}

// ---------------------------------------------------------------------------
// Output

static bool shown_in(const Finding &f, Group group, Severity severity, bool verbose)
{
    return f.group == group && f.severity == severity && (verbose || severity != FINE);
}

static void print_count(size_t n, const char *word)
{
    printf("%zu %s%s", n, word, n == 1 ? "" : "s");
}

static void print_report(const Report &report, bool verbose)
{
    for (int g = 0; g < GROUP_COUNT; g++) {
        bool heading = false;
        for (int s = PROBLEM; s >= FINE; s--) {
            for (size_t i = 0; i < report.count; i++) {
                const Finding &f = report.list[i];
                if (!shown_in(f, Group(g), Severity(s), verbose))
                    continue;
                if (!heading)
                    printf("%s\n", group_names[g].heading), heading = true;
                printf("  %-8s %s\n", severity_words[s], f.text);
            }
        }
    }
    print_count(count_of(report, PROBLEM), "problem");
    fputs(", ", stdout);
    print_count(count_of(report, WARNING), "warning");
    fputs(report.incomplete ? "; the rest could not be checked\n" : "\n", stdout);
}

// Texts here are valid UTF-8 (paths are shown escaped), written as every
// JSON string of the suite is.
static void print_json_string(const char *text)
{
    write_json_text(text, stdout);
}

static void print_json_finding(const Finding &f, bool first)
{
    printf("%s\n      {\"severity\": ", first ? "" : ",");
    print_json_string(severity_words[f.severity]);
    if (f.path != nullptr) {
        fputs(", \"path\": ", stdout);
        print_json_string(f.path);
    }
    fputs(", \"text\": ", stdout);
    print_json_string(f.text);
    putchar('}');
}

static void print_json(const Report &report, bool verbose, int status)
{
    printf("{\n  \"status\": %d,\n  \"problems\": %zu,\n  \"warnings\": %zu,\n", status,
           count_of(report, PROBLEM), count_of(report, WARNING));
    printf("  \"complete\": %s,\n  \"groups\": {", report.incomplete ? "false" : "true");
    for (int g = 0; g < GROUP_COUNT; g++) {
        printf("%s\n    \"%s\": [", g == 0 ? "" : ",", group_names[g].key);
        bool first = true;
        for (int s = PROBLEM; s >= FINE; s--) {
            for (size_t i = 0; i < report.count; i++) {
                if (shown_in(report.list[i], Group(g), Severity(s), verbose))
                    print_json_finding(report.list[i], first), first = false;
            }
        }
        fputs(first ? "]" : "\n    ]", stdout);
    }
    fputs("\n  }\n}\n", stdout);
}

// ---------------------------------------------------------------------------

// The programs of the startup check are found with the standard library's
// containers: memory that runs out there ends the run as it does anywhere.
static void out_of_memory()
{
    fputs(MSG_NO_MEMORY, stderr);
    _exit(STATUS_NOT_CHECKED);
}

int main(int argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    if (argc > 1 && long_options_present(argv, {usage, version}))
        return 0;
    bool verbose = false, json = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else {
            fputs(MSG_INVALID_ARGUMENT, stderr);
            usage(argv[0]);
            return STATUS_NOT_CHECKED;
        }
    }
    Report report;
    check_everything(report);
    if (report.out_of_memory) {
        fputs(MSG_NO_MEMORY, stderr);
        return STATUS_NOT_CHECKED;
    }
    int status = result_status(report);
    if (json)
        print_json(report, verbose, status);
    else
        print_report(report, verbose);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fputs(MSG_NOT_WRITTEN, stderr);
        return STATUS_NOT_CHECKED;
    }
    return status;
}
