// The directories and files under /.qv/, the databases, the settings, and
// the backup roots.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "SPF_helper_functions.h"
#include "backup_root.h"
#include "protected_files.h"
#include "qv_paths.h"
#include "qv_settings.h"
#include "status.h"

namespace status {

// The directories that everything lives in. Without the first two there
// is nothing to check; a missing backup tree is only a problem.
const struct {
    const char *path;   // as examined: a trailing slash would follow a link
    const char *shown;  // as the report names it
    bool needed;
} qv_directories[] = {
    {qv_directory, "/.qv/", true},
    {qv_system_directory, "/.qv/sys/", true},
    {qv_backup_tree, "/.qv/b/", false},
};

// ---------------------------------------------------------------------------
// Directories and files under /.qv/

// Reports whoever but root may write what the protection relies on: an
// owner other than root (who may change the mode at will), a group other
// than root's with write access, or write access for every user. Returns
// the number of problems found.
int check_writers(Report &report, const Shown &path, const struct statx &st)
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
bool check_directory(Report &report, const char *path, const char *shown_name)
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
void check_protection_files(Report &report)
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
void check_backup_space(Report &report)
{
    struct statvfs fs;
    if (statvfs(qv_backup_tree, &fs) != 0 || fs.f_blocks == 0)
        return;
    const unsigned long long used = fs.f_blocks - fs.f_bfree;
    const unsigned long long usable = used + fs.f_bavail;
    // As df counts it: the blocks kept for root are not free to others.
    if (usable > 0)
        report.measures.backup_free_ratio =
            static_cast<double>(fs.f_bavail) / static_cast<double>(usable);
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

bool check_directories(Report &report)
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
SPFChain load_checked(Report &report, const char *path, bool *loaded)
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
    if (read == SETTING_NOT_OPENED && missing_error(error))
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
void check_monitor_state(Report &report)
{
    Shown shown(monitor_state_data_file_name);
    uint8_t byte;
    int error;
    SettingRead read = read_setting(monitor_state_data_file_name, &byte, &error);
    report.measures.denial =
        read != SETTING_READ || monitor_state_for(byte) != MONITOR_STATE_ON ? 1 : 0;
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
void check_cache_size(Report &report)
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
// Backup roots

void check_backup_roots(Report &report, const SPFNode *backup_records)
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

}  // namespace status
