// qv-version-manager: the administrator's tool for the versions that the
// backup writer keeps of a file.
//
// list shows the stamps of a file's version list (/.qv/b/R.versions),
// oldest first, the current version last, at most 100 from a start index.
// replace copies one version (/.qv/b/R.<stamp>) over the file and records
// it as the current version. The backup copies themselves are never
// changed. prune thins version lists out by keep rules and removes the
// copies that no list names any more.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "change_record.h"
#include "front_end.h"
#include "manager_support.h"
#include "open_no_symlinks.h"
#include "qv_versioning_functions.h"
#include "qv_unix.h"
#include "replace_file.h"
#include "version_manager.h"

// ---------------------------------------------------------------------------
// Globals

const char *const version_number = "1.0";
const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One read of the list shows at most 100 records.
static const size_t list_window_size = 100 * QV_STAMP_LENGTH;
// The fallback copy's buffer, when the kernel cannot copy by itself.
static const size_t copy_buffer_size = size_t{1} << 20;

static const char *const MSG_INVALID_FILE_NAME =
    "invalid file name; NOTE: path must be absolute, not relative\n";
static const char *const MSG_NO_VERSIONS =
    "no backup versions of this file exist or can be accessed; possibly, the name of the file "
    "is incorrect\n";
static const char *const MSG_LIST_NOT_ACCESSIBLE =
    "information regarding backup versions of this file cannot be accessed; please contact the "
    "Quorvane administrator\n";
static const char *const MSG_START_TOO_HIGH =
    "the start index exceeds the number of records; please reduce the starting index\n";
static const char *const MSG_UNKNOWN_READ_ERROR =
    "an unknown processing error occured while trying to read backup version data; please "
    "contact the Quorvane administrator\n";
static const char *const MSG_NO_SUCH_VERSION =
    "the specified version of this file does not exist or cannot be accessed; possibly, the "
    "name of the file or the version is incorrect\n";
static const char *const MSG_FILE_NOT_ACCESSIBLE =
    "this file cannot be accessed; please contact the Quorvane administrator\n";
static const char *const MSG_NOT_RECORDED =
    "the version was restored, but could not be recorded as the current version; please "
    "contact the Quorvane administrator\n";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("--Generally\n");
    printf("   %s <command> [options]\n", name);
    printf("    commands: list, replace, prune\n");
    printf("--Specifically, by command\n");
    printf("   %s list <file name> [-s <version start index>]\n", name);
    printf("   %s replace <file name> <version>\n", name);
    printf("   %s prune (<file name>... | --all) <keep rules> [--dry-run] [--json] [-v]\n", name);
    printf("       keep rules, one or more: --keep-last N, --keep-within SPAN (36h, 14d, 8w,\n");
    printf("       6m, 1y), --keep-hourly N, --keep-daily N, --keep-weekly N,\n");
    printf("       --keep-monthly N, --keep-yearly N\n");
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane Version Manager -- server edition; ver. %s\n", version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

// ---------------------------------------------------------------------------
// Helpers

// A zero-filled name buffer holding /.qv/b/R for the absolute path /R, with
// its size; none when memory is short.
CharBuffer mirror_name(const char *path, size_t *size)
{
    *size = strlen(path + 1) + QV_NAME_BUFFER_EXTRA;
    CharBuffer name(static_cast<char *>(calloc(*size, 1)));
    if (name != nullptr)
        create_backup_filename(path + 1, name.get(), *size);
    return name;
}

// ---------------------------------------------------------------------------
// list

// The date fields of one record, in the order print_versions shows them.

static void print_month(const char *record)
{
    int month = (record[2] - '0') * 10 + (record[3] - '0');
    bool digits = record[2] >= '0' && record[2] <= '9' && record[3] >= '0' && record[3] <= '9';
    // A damaged record has no month name; it is marked, not guessed.
    printf("%s ", digits && month >= 1 && month <= 12 ? months[month - 1] : "???");
}

static void print_day(const char *record)
{
    if (record[4] != '0')
        putchar(record[4]);
    printf("%c, ", record[5]);
}

static void print_year(const char *record)
{
    printf("%s%c%c", record[0] > '6' ? "19" : "20", record[0], record[1]);
}

static void print_hour(const char *record)
{
    printf("%c%c:", record[7], record[8]);
}
static void print_minutes(const char *record)
{
    printf("%c%c:", record[9], record[10]);
}
static void print_seconds(const char *record)
{
    printf("%c%c", record[11], record[12]);
}
static void print_meridian(const char *record)
{
    printf("%cM", record[13]);
}

static void print_versions(const char *records, int start_index, int count)
{
    fputs("Versions available (last one is the current version)\n", stdout);
    fputs("Index  Version        (date)\n", stdout);
    for (int i = 0; i < count; i++) {
        const char *record = records + static_cast<size_t>(i) * QV_STAMP_LENGTH;
        printf("  %lld    ", static_cast<long long>(start_index) + i);
        fwrite(record, 1, QV_STAMP_LENGTH, stdout);
        fputs(" (", stdout);
        print_month(record);
        print_day(record);
        print_year(record);
        putchar(' ');
        print_hour(record);
        print_minutes(record);
        print_seconds(record);
        print_meridian(record);
        fputs(")\n", stdout);
    }
}

// Reads -s and the file path, the first word that is neither an option nor
// an option's value, in any order. 0, or -1 for an option refused.
static int get_list_options(char **argv, int argc, const char **path, int *start_index)
{
    // Parsed from the command word on, so that it stands where the program
    // name would; "-" keeps every other word in place, in its order,
    // whatever POSIXLY_CORRECT says.
    opterr = 0;
    optind = 1;
    int option;
    while ((option = getopt(argc - 1, argv + 1, "-s:")) != -1) {
        switch (option) {
        case 1:
            if (*path == nullptr)
                *path = optarg;
            break;
        case 's': *start_index = read_decimal_number(optarg); break;
        default: return -1;
        }
    }
    if (*path == nullptr && optind < argc - 1)
        *path = argv[1 + optind];
    return 0;
}

// Lists the records of the open list from start_index on.
static void list_records(int list, off_t list_size, int start_index)
{
    if (start_index != 0) {
        off_t offset = static_cast<off_t>(start_index) * QV_STAMP_LENGTH;
        if (offset >= list_size) {
            fputs(MSG_START_TOO_HIGH, stderr);
            return;
        }
        if (lseek(list, offset, SEEK_SET) < 0) {
            fputs(MSG_UNKNOWN_READ_ERROR, stderr);
            return;
        }
    }
    CharBuffer window(static_cast<char *>(calloc(list_window_size, 1)));
    if (window == nullptr) {
        fputs(MSG_LOW_MEMORY, stderr);
        return;
    }
    ssize_t got = read_all(list, window.get(), list_window_size);
    if (got < QV_STAMP_LENGTH) {
        fputs(MSG_UNKNOWN_READ_ERROR, stderr);
        return;
    }
    print_versions(window.get(), start_index, static_cast<int>(got / QV_STAMP_LENGTH));
}

static void list_command(char **argv, int argc)
{
    if (argc > 5) {
        fputs("too many arguments for the list command\n", stderr);
        return;
    }
    const char *path = nullptr;
    int start_index = 0;
    if (get_list_options(argv, argc, &path, &start_index) != 0) {
        fputs("Invalid argument for list command\n", stderr);
        return;
    }
    if (path == nullptr || !path_is_plain_absolute(path)) {
        fputs(MSG_INVALID_FILE_NAME, stderr);
        return;
    }
    if (start_index < 0) {
        fputs("start index must be a positive number; if no start index is specified, zero is "
              "assumed\n",
              stderr);
        return;
    }
    size_t size;
    CharBuffer name = mirror_name(path, &size);
    if (name == nullptr) {
        fputs(MSG_LOW_MEMORY, stderr);
        return;
    }
    strcat(name.get(), versions_extension);
    Fd list(open(name.get(), O_RDONLY | O_CLOEXEC));
    if (list.get() < 0) {
        fputs(MSG_NO_VERSIONS, stderr);
        return;
    }
    struct stat st;
    if (fstat(list.get(), &st) != 0 || st.st_size < QV_STAMP_LENGTH) {
        fputs(MSG_LIST_NOT_ACCESSIBLE, stderr);
        return;
    }
    list_records(list.get(), st.st_size, start_index);
}

// ---------------------------------------------------------------------------
// replace

// Opens the file to restore for writing, or creates it with mode 0600
// (less the umask). A restore, often run as root, must write the file it
// names: symbolic links are refused on the whole path, and a file with
// another name (a hard link, which another user may have made to any file
// of the system) is refused too. The checks are made on what was opened,
// before anything is cut. Non-blocking, so that a FIFO cannot hold the run
// up; only a regular file is written.
static int open_for_restore(const char *path)
{
    Fd file(open_no_symlinks(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat st;
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        ftruncate(file.get(), 0) != 0)
        return -1;
    return file.release();
}

// Copies the open backup copy over the file: 0 when the file holds all of
// it, on disk; -1 otherwise.
static int restore(int backup, const char *path, char *buffer)
{
    Fd file(open_for_restore(path));
    if (file.get() < 0)
        return -1;
    if (copy_file_data(backup, file.get(), buffer, copy_buffer_size) != 0 ||
        fsync(file.get()) != 0 || file.close() != 0)
        return -1;
    return 0;
}

// The record of a restore: the file, the version put in place and the one
// the list named before.
static void record_replace(const char *path, const char *stamp, std::string_view was,
                           ChangeResult result, const char *why)
{
    Change change(CHANGE_VERSION_REPLACE, result);
    change.object = path;
    change.new_value = std::string_view(stamp, strnlen(stamp, QV_STAMP_LENGTH));
    change.old_value = was;
    if (result == CHANGE_DONE) {
        change_words(&change, "restored ");
        change_shown(&change, path);
        change_words(&change, " to version ");
        change_shown(&change, change.new_value);
    } else {
        change_words(&change, "restore of ");
        change_shown(&change, path);
        change_words(&change, " to version ");
        change_shown(&change, change.new_value);
        change_words(&change, " %s: %s", result == CHANGE_REFUSED ? "refused" : "failed", why);
    }
    record_change(change);
}

static void replace_command(char **argv, int argc)
{
    if (argc == 3) {
        fputs("too few arguments for the replace command\n", stdout);
        return;
    }
    if (argc > 4) {
        fputs("too many arguments for the replace command\n", stdout);
        return;
    }
    const char *path = argv[2];
    const char *stamp = argv[3];
    if (!path_is_plain_absolute(path)) {
        fputs(MSG_INVALID_FILE_NAME, stderr);
        return;
    }
    // Only a stamp can name a version: anything else could name some other
    // file of the backup tree.
    if (!stamp_is_well_formed(stamp)) {
        fputs(MSG_NO_SUCH_VERSION, stderr);
        record_replace(path, stamp, {}, CHANGE_REFUSED, "no such version");
        return;
    }
    size_t size;
    CharBuffer name = mirror_name(path, &size);
    if (name == nullptr) {
        fputs(MSG_LOW_MEMORY, stderr);
        record_replace(path, stamp, {}, CHANGE_FAILED, "out of memory");
        return;
    }
    // The backup writer changes this directory only under the lock, so the
    // version found recorded stays so until it is restored and recorded.
    Fd mirror(open_directory_of(name.get()));
    if (mirror.get() < 0 || lock_mirror_directory(mirror.get()) != 0) {
        fputs(MSG_NO_SUCH_VERSION, stderr);
        record_replace(path, stamp, {}, CHANGE_REFUSED, "no such version");
        return;
    }
    strcat(name.get(), ".");
    strncat(name.get(), stamp, QV_STAMP_LENGTH);
    Fd backup(open(name.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    // The backup writer makes a copy read-only once it is whole: one that
    // is still writable was left by a run stopped half way, and may be cut
    // short.
    if (backup.get() < 0 || fstat(backup.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 0222) != 0) {
        fputs(MSG_NO_SUCH_VERSION, stderr);
        record_replace(path, stamp, {}, CHANGE_REFUSED, "no such version");
        return;
    }
    CharBuffer data(static_cast<char *>(malloc(copy_buffer_size)));
    if (data == nullptr) {
        fputs(MSG_LOW_MEMORY, stderr);
        record_replace(path, stamp, {}, CHANGE_FAILED, "out of memory");
        return;
    }
    if (restore(backup.get(), path, data.get()) != 0) {
        fputs(MSG_FILE_NOT_ACCESSIBLE, stderr);
        record_replace(path, stamp, {}, CHANGE_REFUSED, "the file cannot be accessed");
        return;
    }
    remove_extension(name.get());
    char current[QV_STAMP_LENGTH];
    const bool known = get_current_version(name.get(), size, current) == 0;
    const std::string_view was =
        known ? std::string_view(current, QV_STAMP_LENGTH) : std::string_view();
    // Silence would pass for success, while the list still named another
    // version as the one the file holds.
    if ((!known || !versions_match(stamp, current)) &&
        write_new_version(name.get(), size, stamp) != 0) {
        fputs(MSG_NOT_RECORDED, stderr);
        record_replace(path, stamp, was, CHANGE_FAILED,
                       "restored, but not recorded as the current version");
        return;
    }
    record_replace(path, stamp, was, CHANGE_DONE, "");
}

// prune, in prune.cpp: its status is the program's.
static int exit_status = 0;

static void prune_command(char **argv, int argc)
{
    exit_status = prune_versions(argv, argc);
}

// ---------------------------------------------------------------------------
// Front end

int main(int argc, char **argv)
{
    const char *name = argc > 0 ? argv[0] : "qv-version-manager";
    if (argc < 3) {
        usage(name);
        return 255;
    }
    if (long_options_present(argv, {usage, version}))
        return 0;
    make_file_size_limit_a_write_error();
    static const ProgramCommand commands[] = {
        {"list", 1, list_command, false, false},
        {"replace", 1, replace_command, false, false},
        {"prune", 1, prune_command, false, false},
    };
    const ProgramCommand *command = find_command(commands, std::size(commands), argv[1]);
    if (command == nullptr) {
        fputs("Invalid command\n", stdout);
        usage(name);
        return 0;
    }
    command->run(argv, argc);
    return exit_status;
}
