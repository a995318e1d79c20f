// qv-backup-config-manager: the administrator's tool for the list of backup
// root directories.
//
// Each record is one backup root (backup_root.h), the canonical path of a
// directory; a record's number is its 1-based position. One run loads the whole database, carries
// out one command, stores the whole database again when the command changed it, and exits.
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include <string_view>

#include "SPF_helper_functions.h"
#include "backup_root.h"
#include "change_record.h"
#include "front_end.h"
#include "manager_support.h"
#include "qv_paths.h"
#include "path_support_functions.h"

// ---------------------------------------------------------------------------
// Globals: the loaded database and the parsed options. The text option
// points into the argument vector.

// The loaded chain's owner gives it back at exit; the commands work on its
// head under the old name.
SPFChain config_records_chain;
SPFNode *&config_records = config_records_chain.first;
const char *const version_number = "1.0";

char *backup_root_dir = nullptr;
int record_number = -1;

static const char *const MSG_NOT_ACCESSIBLE =
    "Backup configuration database could not be accessed! Please contact the Quorvane "
    "administrator.\n";
static const char *const MSG_NOT_STORED =
    "Record could not be stored in backup configuration database; please contact the Quorvane "
    "administrator\n";
static const char *const MSG_NOT_DELETED =
    "Record could not be deleted from backup configuration database; please contact the "
    "Quorvane administrator\n";
static const char *const MSG_NO_RECORDS = "There are no backup directory records yet\n";
static const char *const MSG_NO_MEMORY = "Insufficient memory to complete this operation\n";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("--Generally\n");
    printf("   %s <command> [options]\n", name);
    printf("    commands: add, del, list\n");
    printf("--Specifically, by command\n");
    printf("   %s add -d <backup root dir>\n", name);
    printf("   %s del (-r <record number>|-d <backup root dir>)\n", name);
    printf("   %s list\n", name);
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane Backup Configuration Manager -- server edition; ver. %s\n", version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

// ---------------------------------------------------------------------------
// The record of a change

// One command's record: QV_OBJECT the backup root's path (none when the
// command named it by a number it has no record for), QV_RECORD its number
// when known. The reason is given for a change that was not made.
static void record_root_change(ChangeKind kind, ChangeResult result, std::string_view path,
                               int number, const char *reason = nullptr)
{
    const bool add = kind == CHANGE_BACKUP_ROOT_ADD;
    Change change(kind, result);
    change.object = path;
    if (result == CHANGE_DONE)
        change_words(&change, "%s backup root", add ? "added" : "deleted");
    else
        change_words(&change, "%s backup root", add ? "add" : "delete");
    if (!path.empty()) {
        change_words(&change, " ");
        change_shown(&change, path);
    }
    char text[16] = "";
    if (number > 0) {
        snprintf(text, sizeof text, "%d", number);
        change.more[0] = {"QV_RECORD", text};
        change_words(&change, ", record %d", number);
    }
    if (result != CHANGE_DONE)
        change_words(&change, " %s: %s", result == CHANGE_REFUSED ? "refused" : "failed", reason);
    record_change(change);
}

// ---------------------------------------------------------------------------
// add

void qv_add_backup_dir(const char *path, uint64_t length)
{
    const std::string_view shown(path, length);
    SPFNode *record = backup_root_new(path, length);
    if (record == nullptr) {
        fputs(MSG_NO_MEMORY, stderr);
        record_root_change(CHANGE_BACKUP_ROOT_ADD, CHANGE_FAILED, shown, 0, "out of memory");
        return;
    }
    if (config_records == nullptr)
        config_records = record;
    else
        get_node(-1, config_records)->next = record;
    const int number = static_cast<int>(SPFNode_siblingCount(config_records));
    if (store_database(backup_config_file_name, config_records, MSG_NOT_STORED) == SPF_OK)
        record_root_change(CHANGE_BACKUP_ROOT_ADD, CHANGE_DONE, shown, number);
    else
        record_root_change(CHANGE_BACKUP_ROOT_ADD, CHANGE_FAILED, shown, number,
                           "database not written");
}

void add_command(char **, int argc)
{
    if (argc <= 3) {
        fputs("too few arguments for the add command\n", stderr);
        return;
    }
    if (argc >= 10) {
        fputs("too many arguments for the add command\n", stderr);
        return;
    }
    if (backup_root_dir == nullptr) {
        fputs("Backup root directory is missing\n", stderr);
        return;
    }
    // Stored canonical, so that every spelling of one directory is one record.
    // Resolved into a buffer of its own: out of memory is then told apart
    // from a path that does not resolve.
    char dir[PATH_MAX];
    bool resolved = realpath(backup_root_dir, dir) != nullptr;
    if (!resolved && errno == ENOMEM) {
        fputs(MSG_NO_MEMORY, stderr);
        record_root_change(CHANGE_BACKUP_ROOT_ADD, CHANGE_FAILED, backup_root_dir, 0,
                           "out of memory");
        return;
    }
    if (!resolved || !path_is_valid_dir(dir)) {
        fputs("Backup root directory path is invalid\n", stderr);
        record_root_change(CHANGE_BACKUP_ROOT_ADD, CHANGE_REFUSED, resolved ? dir : backup_root_dir,
                           0, "directory path invalid");
        return;
    }
    uint64_t length = strlen(dir);
    int64_t position;
    if (get_matching_data_node(config_records, length, dir, &position) != nullptr) {
        fputs("This record already exists\n", stderr);
        record_root_change(CHANGE_BACKUP_ROOT_ADD, CHANGE_REFUSED, dir,
                           static_cast<int>(position + 1), "already a backup root");
        return;
    }
    qv_add_backup_dir(dir, length);
}

// ---------------------------------------------------------------------------
// del

void qv_del_backup_dir()
{
    int64_t position = record_number - 1;
    // The path is matched exactly as typed, not resolved: the administrator
    // names a record as list shows it, even one whose directory is gone.
    if (record_number == -1 && get_matching_data_node(config_records, strlen(backup_root_dir),
                                                      backup_root_dir, &position) == nullptr) {
        fputs("This record does not exist\n", stderr);
        record_root_change(CHANGE_BACKUP_ROOT_DELETE, CHANGE_REFUSED, backup_root_dir, 0,
                           "no such backup root");
        return;
    }
    SPFNode *record = unlink_node(&config_records, position);
    if (record == nullptr) {
        fputs("Predecessor record does not exist\n", stderr);
        record_root_change(CHANGE_BACKUP_ROOT_DELETE, CHANGE_REFUSED, {},
                           static_cast<int>(position + 1), "no such record");
        return;
    }
    // Copied: the record is freed before it is recorded.
    static char path[4096];
    size_t size = record->data_length < sizeof path ? record->data_length : sizeof path;
    if (size > 0)
        memcpy(path, record->data, size);
    const std::string_view was(path, size);
    const int number = static_cast<int>(position + 1);
    SPFNode_free(record);
    if (store_database(backup_config_file_name, config_records, MSG_NOT_DELETED) == SPF_OK)
        record_root_change(CHANGE_BACKUP_ROOT_DELETE, CHANGE_DONE, was, number);
    else
        record_root_change(CHANGE_BACKUP_ROOT_DELETE, CHANGE_FAILED, was, number,
                           "database not written");
}

// Why the -d and -r options of a del cannot select a record; none when they
// can. (A number past the last record is refused by del_command.)
static const char *del_selection_refusal()
{
    if (backup_root_dir == nullptr && record_number == -1)
        return "Both directory path argument and record number are missing; one is needed for "
               "del command\n";
    if (backup_root_dir != nullptr && record_number != -1)
        return "Both directory path argument and record number are present; only *one* may be "
               "used for del command\n";
    if (backup_root_dir != nullptr)
        return nullptr;
    if (record_number < 1)
        return "Record number must be 1 or greater\n";
    return nullptr;
}

void del_command(char **, int argc)
{
    if (argc <= 3) {
        fputs("too few arguments for the del command\n", stderr);
        return;
    }
    if (argc >= 5) {
        fputs("too many arguments for the del command\n", stderr);
        return;
    }
    if (config_records == nullptr) {
        fputs(MSG_NO_RECORDS, stdout);
        record_root_change(CHANGE_BACKUP_ROOT_DELETE, CHANGE_REFUSED,
                           backup_root_dir != nullptr ? backup_root_dir : "",
                           record_number > 0 ? record_number : 0, "no backup roots yet");
        return;
    }
    const char *refusal = del_selection_refusal();
    if (refusal != nullptr) {
        fputs(refusal, stderr);
        return;
    }
    if (backup_root_dir == nullptr &&
        static_cast<uint64_t>(record_number) > SPFNode_siblingCount(config_records)) {
        fputs("Record number exceeds record count\n", stderr);
        record_root_change(CHANGE_BACKUP_ROOT_DELETE, CHANGE_REFUSED, {}, record_number,
                           "no such record");
        return;
    }
    qv_del_backup_dir();
}

// ---------------------------------------------------------------------------
// list

void list_command(char **, int argc)
{
    if (argc >= 3) {
        fputs("too many arguments for the list command\n", stderr);
        return;
    }
    if (config_records == nullptr) {
        fputs(MSG_NO_RECORDS, stdout);
        return;
    }
    fputs("Record # => backup root directory\n", stdout);
    int number = 1;
    for (const SPFNode *record = config_records; record != nullptr; record = record->next) {
        printf("%d   ", number++);
        print_data_as_text(record->data, record->data_length);
        fputs("\n", stdout);
    }
}

// ---------------------------------------------------------------------------
// Front end

int get_options(char **argv, int argc)
{
    backup_root_dir = nullptr;
    record_number = -1;
    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, "-d:r:")) != -1) {
        switch (option) {
        case 1: break;  // a word that is not an option
        case 'd': backup_root_dir = optarg; break;
        case 'r': record_number = read_decimal_number(optarg); break;
        default: fputs("Invalid command line argument\n", stderr); return -1;
        }
    }
    return 0;
}

static ChangeKind change_kind(const ProgramCommand &command)
{
    return command.run == add_command ? CHANGE_BACKUP_ROOT_ADD : CHANGE_BACKUP_ROOT_DELETE;
}

int main(int argc, char **argv)
{
    static const ProgramCommand commands[] = {
        {"add", 1, add_command, true, true},
        {"del", 1, del_command, true, true},
        {"list", 1, list_command, false, false},
    };
    const ManagerFrontEnd manager = {"qv-backup-config-manager",
                                     {usage, version},
                                     backup_config_file_name,
                                     MSG_NOT_ACCESSIBLE,
                                     commands,
                                     std::size(commands),
                                     get_options,
                                     &config_records_chain,
                                     change_kind};
    return manager_main(manager, argc, argv);
}
