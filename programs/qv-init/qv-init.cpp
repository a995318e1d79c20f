// qv-init: sets up /.qv/ on a new installation, with what the suite expects
// and none of its programs creates: the directories, the three databases
// (empty), the two settings files (with the values a first activation
// should use) and the backup tree.
//
// It never changes what is there already, so it can be run at any time: an
// item that exists with the right type is kept as it is, one with the wrong
// type (or a database that does not load) is refused and left alone for the
// administrator to look at. One line per item says what happened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "SPF_helper_functions.h"
#include "change_record.h"
#include "front_end.h"
#include "qv_paths.h"
#include "qv_unix.h"
#include "qv_settings.h"

// ---------------------------------------------------------------------------
// What is set up, in order: each directory before what lies in it.

const char *const version_number = "1.0";

enum ItemKind { DIRECTORY, DATABASE, SETTING };

struct Item {
    const char *path;  // without a trailing slash
    ItemKind kind;
    unsigned value;    // a directory's mode; a setting's byte
    const char *what;  // shown after the path
    bool holds_rest;   // a directory that the later items lie in
};

// Monitor state 7 (on): in it nothing is denied, so a first activation
// before any APO record exists cannot keep the server from starting. 25 is
// the cache size that activation uses when it has none.
static const Item items[] = {
    {qv_directory, DIRECTORY, 0755, nullptr, true},
    {qv_system_directory, DIRECTORY, 0755, nullptr, true},
    {sandboxes_file_name, DATABASE, 0, "APO database", false},
    {shim_config_file_name, DATABASE, 0, "shim configuration", false},
    {backup_config_file_name, DATABASE, 0, "backup configuration", false},
    {monitor_state_data_file_name, SETTING, MONITOR_STATE_ON, "monitor state", false},
    {cache_size_file_name, SETTING, DEFAULT_CACHE_SIZE, "cache size", false},
    {qv_backup_tree, DIRECTORY, 0700, "backup tree", false},
};

// The databases' directory: its update lock, taken through any database's
// path, serialises qv-init with every program that changes a database.
static const char *const database_dir = qv_system_directory;
static const char *const lock_path = sandboxes_file_name;

// REFUSED: something of the wrong kind stands there, left as it is;
// FAILED: the item was missing and could not be created.
enum Outcome { CREATED, KEPT, REFUSED, FAILED };

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("--Generally\n");
    printf("   %s\n", name);
    printf("    creates /.qv/, /.qv/sys/, the three databases (empty), the monitor state\n");
    printf("    (7, on) and cache size (25) files and /.qv/b/; keeps whatever exists\n");
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane Setup -- server edition; ver. %s\n", version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

// ---------------------------------------------------------------------------
// Helpers

static const char *slash_if_directory(const Item &item)
{
    return item.kind == DIRECTORY ? "/" : "";
}

static Outcome refuse(const Item &item, const char *reason)
{
    fprintf(stderr, "qv-init: %s%s %s; it is left as it is\n", item.path, slash_if_directory(item),
            reason);
    return REFUSED;
}

static Outcome could_not_create(const Item &item, int error)
{
    fprintf(stderr, "qv-init: could not create %s%s: %s\n", item.path, slash_if_directory(item),
            strerror(error));
    return FAILED;
}

// Flushes a directory, so that a name just made in it survives a power cut.
static bool sync_directory(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// Looks at what stands at the item's path, following symbolic links as the
// programs do. Answers 1 when something of the item's type is there, 0 when
// nothing is, and -1 after a refusal (the wrong type, a link to nothing).
static int look_at(const Item &item)
{
    struct stat st;
    if (stat(item.path, &st) == 0) {
        bool right = item.kind == DIRECTORY ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
        if (right)
            return 1;
        refuse(item, item.kind == DIRECTORY ? "exists but is not a directory"
                                            : "exists but is not a regular file");
        return -1;
    }
    if (errno == ENOENT) {
        struct stat link;
        if (lstat(item.path, &link) == 0) {
            // Creating through it would put the file wherever it points.
            refuse(item, "is a symbolic link to nothing");
            return -1;
        }
        return 0;
    }
    fprintf(stderr, "qv-init: cannot look at %s%s: %s\n", item.path, slash_if_directory(item),
            strerror(errno));
    return -1;
}

// ---------------------------------------------------------------------------
// The three kinds of item

static Outcome set_up_directory(const Item &item)
{
    int found = look_at(item);
    if (found != 0)
        return found > 0 ? KEPT : REFUSED;
    if (mkdir(item.path, item.value) != 0) {
        if (errno != EEXIST)
            return could_not_create(item, errno);
        found = look_at(item);  // made meanwhile by someone else
        return found > 0 ? KEPT : REFUSED;
    }
    // Exactly the mode asked for, whatever the umask: the backup tree must
    // stay private to root.
    int fd = open(item.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && fchmod(fd, item.value) == 0;
    int error = errno;
    if (fd >= 0)
        close(fd);
    if (!ok)
        return could_not_create(item, error);
    return CREATED;
}

// A database that exists must load: the managers refuse one that does not,
// and qv-init must not call that set up.
static Outcome set_up_database(const Item &item, uint64_t *records)
{
    int found = look_at(item);
    if (found < 0)
        return REFUSED;
    if (found > 0) {
        int status;
        SPFChain chain = load_chain(item.path, &status);
        *records = SPFNode_siblingCount(chain.first);
        if (status == SPF_OK)
            return KEPT;
        fprintf(stderr,
                "qv-init: %s does not load as a database: %s (%d); it is left as it is (see "
                "qv-spf-dump %s)\n",
                item.path, SPF_status_text(status), status, item.path);
        return REFUSED;
    }
    *records = 0;
    errno = 0;
    if (write_SPFNodes(item.path, nullptr) != SPF_OK)
        return could_not_create(item, errno != 0 ? errno : EIO);
    return CREATED;
}

// The byte goes into a new file beside the target, which is flushed and
// then linked under the target's name: a link never replaces a file, and a
// crash leaves no file or the whole one, never an empty one. The temporary
// name is fixed because qv-init runs under the update lock, so a leftover
// of a killed run (even one killed after the link) is removed first.
static Outcome set_up_setting(const Item &item)
{
    char temp[64];
    snprintf(temp, sizeof temp, "%s.qv-init", item.path);
    unlink(temp);
    int found = look_at(item);
    if (found != 0)
        return found > 0 ? KEPT : REFUSED;
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, SETTINGS_FILE_MODE);
    if (fd < 0)
        return could_not_create(item, errno);
    unsigned char byte = static_cast<unsigned char>(item.value);
    bool ok = write_all(fd, &byte, 1) && fsync(fd) == 0;
    int error = errno;
    ok = close(fd) == 0 && ok;
    bool linked = ok && link(temp, item.path) == 0;
    if (ok && !linked)
        error = errno;
    unlink(temp);
    if (linked)
        return sync_directory(database_dir) ? CREATED : could_not_create(item, errno);
    if (ok && error == EEXIST) {
        found = look_at(item);  // made meanwhile by someone else
        return found > 0 ? KEPT : REFUSED;
    }
    return could_not_create(item, error);
}

// ---------------------------------------------------------------------------
// Report

static void report(const Item &item, Outcome outcome, uint64_t records)
{
    if (outcome == REFUSED || outcome == FAILED)
        return;
    printf("%s %s%s", outcome == CREATED ? "created" : "kept", item.path, slash_if_directory(item));
    if (item.kind == DATABASE) {
        printf(" (%s, %llu record%s)", item.what, static_cast<unsigned long long>(records),
               records == 1 ? "" : "s");
    } else if (item.kind == SETTING && outcome == CREATED) {
        printf(" (%s %u)", item.what, item.value);
    } else if (item.what != nullptr) {
        printf(" (%s)", item.what);
    }
    printf("\n");
}

// ---------------------------------------------------------------------------
// The record of the run

// The items of one outcome, as the report shows their paths, after the
// words: "created /.qv/sys/qv_app_perm_orders.spf, /.qv/b/". None: no words.
static void outcome_words(Change *change, const Outcome *outcomes, Outcome which, const char *words)
{
    bool first = true;
    for (size_t i = 0; i < std::size(items); i++) {
        if (outcomes[i] != which)
            continue;
        change_words(change, "%s%s%s%s", first && change->message_size > 0 ? "; " : "",
                     first ? words : ", ", items[i].path, slash_if_directory(items[i]));
        first = false;
    }
}

// One entry for a run that created something, or that met something it
// could not set up; none when everything was there. QV_NEW lists what was
// created, a path a line.
static void record_run(const Outcome *outcomes, bool lock_failed)
{
    int created = 0, refused = 0, failed = lock_failed ? 1 : 0;
    char made[512];
    size_t made_size = 0;
    for (size_t i = 0; i < std::size(items); i++) {
        refused += outcomes[i] == REFUSED;
        failed += outcomes[i] == FAILED;
        if (outcomes[i] != CREATED)
            continue;
        int n = snprintf(made + made_size, sizeof made - made_size, "%s%s%s",
                         created > 0 ? "\n" : "", items[i].path, slash_if_directory(items[i]));
        if (n > 0 && static_cast<size_t>(n) < sizeof made - made_size)
            made_size += static_cast<size_t>(n);
        created++;
    }
    if (created == 0 && refused == 0 && failed == 0)
        return;
    Change change(CHANGE_INIT, failed > 0    ? CHANGE_FAILED
                               : created > 0 ? CHANGE_DONE
                                             : CHANGE_REFUSED);
    change.object = "/.qv/";
    change.new_value = std::string_view(made, made_size);
    outcome_words(&change, outcomes, CREATED, "created ");
    outcome_words(&change, outcomes, REFUSED, "refused ");
    outcome_words(&change, outcomes, FAILED, "could not create ");
    if (lock_failed)
        change_words(&change, "%scould not take the update lock in %s/",
                     change.message_size > 0 ? "; " : "", database_dir);
    record_change(change);
}

// ---------------------------------------------------------------------------
// main

int main(int argc, char **argv)
{
    const char *name = argc > 0 ? argv[0] : "qv-init";
    if (argc > 1) {
        if (long_options_present(argv, {usage, version}))
            return 0;
        fputs("Invalid argument\n", stderr);
        usage(name);
        return 255;
    }
    bool all_set_up = true;
    bool locked = false;
    // Items not reached count as kept: the record tells only what was done.
    Outcome outcomes[std::size(items)];
    for (Outcome &outcome : outcomes)
        outcome = KEPT;
    for (size_t i = 0; i < std::size(items); i++) {
        const Item &item = items[i];
        // Taken once, before the first file in the databases' directory is
        // looked at, and held to the end: no manager changes a database
        // between qv-init's look at it and its creation.
        if (item.kind != DIRECTORY && !locked) {
            if (lock_database_for_update(lock_path) == -1) {
                fprintf(stderr, "qv-init: cannot take the update lock in %s/: %s\n", database_dir,
                        strerror(errno));
                record_run(outcomes, true);
                return 1;
            }
            locked = true;
        }
        uint64_t records = 0;
        Outcome outcome;
        switch (item.kind) {
        case DIRECTORY: outcome = set_up_directory(item); break;
        case DATABASE: outcome = set_up_database(item, &records); break;
        default: outcome = set_up_setting(item); break;
        }
        report(item, outcome, records);
        outcomes[i] = outcome;
        if (outcome == REFUSED || outcome == FAILED) {
            all_set_up = false;
            // Nothing can be set up inside a directory that is not there.
            if (item.holds_rest)
                break;
        }
    }
    record_run(outcomes, false);
    if (fflush(stdout) != 0)
        return 1;
    return all_set_up ? 0 : 1;
}
