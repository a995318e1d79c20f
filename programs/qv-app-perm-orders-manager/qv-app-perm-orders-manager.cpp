// qv-app-perm-orders-manager: the administrator's tool for the Application
// Permission Orders database, the file that says which programs may run and
// which directories, files and network addresses each of them may reach.
//
// One run loads the whole database, carries out one command on it in memory,
// stores the whole database again after each completed change, and exits.
#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "SPF_helper_functions.h"
#include "qv_unix.h"
#include "front_end.h"
#include "manager_support.h"
#include "qv_paths.h"
#include "path_support_functions.h"

// ---------------------------------------------------------------------------
// The loaded database and the options of this run

// The loaded chain's owner gives it back at exit; the commands work on its
// head under the old name.
SPFChain sandboxes_chain;
SPFNode *&sandboxes = sandboxes_chain.first;
const char *const version_number = "2.0";

// What the command line asks for, as get_options reads it. The texts point
// into the argument vector; none, -1 (or 0 for the two view options) mean
// that the option was not given.
struct ApoOptions {
    const char *prog_path = nullptr;                  // -x
    const char *sandbox_root_dir = nullptr;           // -d
    const char *sandbox_file = nullptr;               // -f
    const char *network_location = nullptr;           // -n
    const char *changed_sandbox_root_dir = nullptr;   // -c
    const char *exchanged_sandbox_file = nullptr;     // -e
    const char *modified_network_location = nullptr;  // -m
    int record_number = -1;                           // -r
    int is_interpreter = -1;                          // -i, -I
    int record_types_requested = 0;                   // -D, -N: SHOW_ bits
    int all_records = 0;                              // -a
    int dir_is_writable = -1;                         // -w
    int file_is_writable = -1;                        // -y
};

// The front end calls get_options and then the command through plain
// function pointers, so the options of this run have to meet here. Only
// get_options and the command functions touch this instance; everything
// below a command is handed the options, or the values it needs.
static ApoOptions options;

enum : int { SHOW_FILES = 2, SHOW_NETWORK = 4 };

static const char *const MSG_NOT_ACCESSIBLE =
    "APO database could not be accessed! Please contact the Quorvane administrator.\n";
static const char *const MSG_NOT_STORED =
    "Record could not be stored in APO database; please contact the Quorvane administrator\n";
static const char *const MSG_NO_MEMORY = "Insufficient memory to complete this operation\n";
static const char *const MSG_NO_RECORDS = "There are no records yet\n";
static const char *const MSG_NO_SUCH_RECORD = "No record exists for this record number\n";
static const char *const LIST_HEADER = "Record # => program :: is interpreter?\n";
static const char *const MSG_CHANGES_NOT_STORED =
    "Changes to this record could not be stored in APO database; please contact the Quorvane "
    "administrator\n";
static const char *const MSG_NO_DIR_IN_RECORD =
    "Permitted directory does not exist in this record\n";
static const char *const MSG_NO_FILE_IN_RECORD = "Permitted file does not exist in this record\n";
static const char *const MSG_NO_ADDRESS_IN_RECORD =
    "Network address does not exist in this record\n";
static const char *const MSG_DUPLICATE_LOCATION =
    "Requested modification would create a duplicate directory record for this permitted "
    "orders record\n";
static const char *const MSG_MALFORMED_RECORD =
    "Permission orders record is malformed; please contact the Quorvane administrator\n";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    static const char *const write_note =
        "       note: placing a capital 'W' before the dir/file grants write access; the\n"
        "       default is read-only\n";
    printf("Usage: \n");
    printf("--Generally\n");
    printf("   %s <command> [options]\n", name);
    printf("    commands: add, del, list, mod, remove, view\n");
    printf("--Specifically, by command\n");
    printf("   %s add -x <program name, including path>\n"
           "       [-I (is an interpreter program)] [-d [W]<permitted root dir>]\n"
           "       [-f [W]<permitted file>] [-n <network location>]\n",
           name);
    fputs(write_note, stdout);
    printf("   %s add (-r <record number> | -x <program name,\n"
           "       including path>) -d [W]<permitted root dir> | -f [W]<permitted file> |\n"
           "       -n <network location>\n",
           name);
    fputs(write_note, stdout);
    printf("   %s del <record number>\n", name);
    printf("   %s list\n", name);
    printf("   %s mod -r <record number>\n"
           "       -x <new program name, including path> | -i (0|1) |\n"
           "       -d <current permitted root dir> (-c [W]<changed permitted root dir> |\n"
           "       -w (R|W)) | -f <current permitted file> (-e [W]<exchanged permitted file>\n"
           "       | -y (R|W)) | -n <network location> -m <modified network location>\n",
           name);
    printf("       note: setting the interpreter option to 1 designates program as an\n"
           "       interpreter, setting it to 0 designates it as an ordinary program\n");
    printf("   %s remove -r <record number>\n"
           "       -d <permitted root dir> | -f <permitted file> | -n <network location>\n",
           name);
    printf("   %s view (-r <record number> | -a) [(-D|-N)]\n", name);
    printf("       notes: -r displays the selected record, -a displays all records;\n");
    printf("       -D displays only permitted root directories, -N displays only\n"
           "       network locations, the default is to display both\n");
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane Application Permission Orders Manager -- server edition; ver. %s\n",
           version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

// ---------------------------------------------------------------------------
// Paths and addresses

// The path in canonical form, or none when it does not resolve; *no_memory
// tells the two causes of none apart, since they have different messages.
static CharBuffer resolve(const char *path, bool *no_memory)
{
    char canonical[PATH_MAX];
    *no_memory = false;
    if (realpath(path, canonical) == nullptr) {
        *no_memory = errno == ENOMEM;
        return CharBuffer(nullptr);
    }
    CharBuffer copy(strdup(canonical));
    *no_memory = copy == nullptr;
    return copy;
}

// Takes the W marker off a path argument; returns the rest.
static const char *strip_write_marker(const char *arg, int *writable)
{
    *writable = arg[0] == 'W';
    return *writable ? arg + 1 : arg;
}

// A [W]directory argument in canonical form, or none when it names no
// directory.
static CharBuffer resolve_dir(const char *arg, int *writable, bool *no_memory)
{
    CharBuffer dir = resolve(strip_write_marker(arg, writable), no_memory);
    if (dir != nullptr && !path_is_valid_dir(dir.get()))
        dir.reset();
    return dir;
}

// A [W]file argument in canonical form; a path that does not resolve is
// kept as typed after a warning. None only when memory runs out.
static CharBuffer resolve_file(const char *arg, int *writable)
{
    const char *typed = strip_write_marker(arg, writable);
    bool no_memory;
    CharBuffer file = resolve(typed, &no_memory);
    if (no_memory)
        return file;
    if (file == nullptr) {
        fprintf(stderr, "WARNING: file path is invalid: %s\n", typed);
        file = CharBuffer(strdup(typed));
    }
    return file;
}

int convert_IP_address(const char *text, unsigned char *buffer)
{
    if (inet_pton(AF_INET, text, buffer) == 1)
        return 4;
    if (inet_pton(AF_INET6, text, buffer) == 1)
        return 16;
    return -1;
}

// ---------------------------------------------------------------------------
// Records and their entries

// The record with the 1-based number, or none.
static SPFNode *record_at(int number)
{
    return number < 1 ? nullptr : get_node(number - 1, sandboxes);
}

// The group of the type among the record's children: groups are found by
// type, never by position.
static SPFNode *group_of(const SPFNode *record, uint16_t type)
{
    int64_t position;
    return get_matching_node_by_type(type, record->first_child, &position);
}

static bool same_bytes(const SPFNode *node, uint64_t length, const void *bytes)
{
    return node->data_length == length && (length == 0 || memcmp(node->data, bytes, length) == 0);
}

SPFNode *get_node_by_name(const char *path, uint64_t length)
{
    for (SPFNode *record = sandboxes; record != nullptr; record = record->next) {
        if (record->first_child != nullptr && same_bytes(record->first_child, length, path))
            return record;
    }
    return nullptr;
}

// The entry of the read-only or writable type that holds the path. With the
// writable wish a writable match wins; failing that, the last read-only one.
static SPFNode *get_matching_entry(SPFNode *first, uint64_t length, const char *path,
                                   int wants_writable, int64_t *position, uint16_t read_only_type,
                                   uint16_t writable_type)
{
    SPFNode *read_only_match = nullptr;
    int64_t read_only_position = -1;
    int64_t i = 0;
    for (SPFNode *node = first; node != nullptr; node = node->next, i++) {
        if (node->type != read_only_type && node->type != writable_type)
            continue;
        if (!same_bytes(node, length, path))
            continue;
        if (!wants_writable || node->type == writable_type) {
            *position = i;
            return node;
        }
        read_only_match = node;
        read_only_position = i;
    }
    *position = read_only_position;
    return read_only_match;
}

SPFNode *get_matching_dir(SPFNode *first, uint64_t length, const char *path, int wants_writable,
                          int64_t *position)
{
    return get_matching_entry(first, length, path, wants_writable, position, QV_SANDBOX_ROOT_DIR,
                              QV_SANDBOX_W_ROOT_DIR);
}

SPFNode *get_matching_file(SPFNode *first, uint64_t length, const char *path, int wants_writable,
                           int64_t *position)
{
    return get_matching_entry(first, length, path, wants_writable, position, QV_SANDBOX_FILE,
                              QV_SANDBOX_W_FILE);
}

// Whether the directory entry covers the path: it is "/", or a whole-component
// prefix of the path.
static bool is_parent_of(const SPFNode *entry, const char *path, uint64_t length)
{
    uint64_t e = entry->data_length;
    const char *dir = entry->data;
    if (e == 1 && dir[0] == '/')
        return true;
    if (e >= length || (e > 0 && memcmp(path, dir, e) != 0))
        return false;
    return (e > 0 && dir[e - 1] == '/') || path[e] == '/';
}

SPFNode *get_matching_parent_dir(SPFNode *first, uint64_t length, const char *path,
                                 int wants_writable, int64_t *position)
{
    int64_t i = 0;
    for (SPFNode *node = first; node != nullptr; node = node->next, i++) {
        bool considered = node->type == QV_SANDBOX_W_ROOT_DIR ||
                          (!wants_writable && node->type == QV_SANDBOX_ROOT_DIR);
        if (considered && is_parent_of(node, path, length)) {
            *position = i;
            return node;
        }
    }
    *position = -1;
    return nullptr;
}

// Stores the whole database after a change; when that fails the old file
// stays as it was and the message says so.
static void store_sandboxes_or_complain()
{
    store_database(sandboxes_file_name, sandboxes, MSG_NOT_STORED);
}

// ---------------------------------------------------------------------------
// list and view

void print_record_name(const SPFNode *record)
{
    const SPFNode *program = record->first_child;
    if (program == nullptr)
        return;
    print_data_as_text(program->data, program->data_length);
    if (program->type == QV_INTERPRETER_PATH)
        fputs("  *", stdout);
    fputs("\n", stdout);
}

void display_IP_address(const unsigned char *bytes, uint64_t length)
{
    if (length == 4) {
        printf("%hhu.%hhu.%hhu.%hhu", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else if (length == 16) {
        for (int group = 0; group < 8; group++)
            printf(group == 0 ? "%.2hhx%.2hhx" : ":%.2hhx%.2hhx", bytes[2 * group],
                   bytes[2 * group + 1]);
    } else {
        fputs("(unknown network format)", stdout);
    }
}

static void view_files_group(const SPFNode *record)
{
    const SPFNode *group = group_of(record, QV_SANDBOX_FILES);
    if (group == nullptr) {
        fputs("  (no permitted root directories/files)\n", stdout);
        return;
    }
    fputs("  Permitted root directories/files:\n", stdout);
    for (const SPFNode *entry = group->first_child; entry != nullptr; entry = entry->next) {
        bool writable = entry->type == QV_SANDBOX_W_ROOT_DIR || entry->type == QV_SANDBOX_W_FILE;
        bool directory = entry->type == QV_SANDBOX_ROOT_DIR || entry->type == QV_SANDBOX_W_ROOT_DIR;
        fputs(writable ? "    W" : "    ", stdout);
        print_data_as_text(entry->data, entry->data_length);
        fputs(directory ? "  (d)\n" : "\n", stdout);
    }
}

static void view_network_group(const SPFNode *record)
{
    const SPFNode *group = group_of(record, QV_NET_LOCATIONS);
    if (group == nullptr) {
        fputs("  (no network locations)\n", stdout);
        return;
    }
    fputs("  Network locations:\n", stdout);
    for (const SPFNode *entry = group->first_child; entry != nullptr; entry = entry->next) {
        fputs("    ", stdout);
        display_IP_address(reinterpret_cast<const unsigned char *>(entry->data),
                           entry->data_length);
        fputs("\n", stdout);
    }
}

// Shows the record's name and the parts that the SHOW_ bits in shown ask for.
void view_record(SPFNode *record, int number, int shown)
{
    printf("%d   ", number);
    print_record_name(record);
    if (shown & SHOW_FILES)
        view_files_group(record);
    if (shown & SHOW_NETWORK)
        view_network_group(record);
}

void view_all_records(int shown)
{
    int number = 1;
    for (SPFNode *record = sandboxes; record != nullptr; record = record->next)
        view_record(record, number++, shown);
}

void list_command(char **, int argc)
{
    if (argc >= 3) {
        fputs("too many arguments for the list command\n", stderr);
        return;
    }
    if (sandboxes == nullptr) {
        fputs(MSG_NO_RECORDS, stdout);
        return;
    }
    fputs(LIST_HEADER, stdout);
    int number = 1;
    for (SPFNode *record = sandboxes; record != nullptr; record = record->next) {
        printf("%d   ", number++);
        print_record_name(record);
    }
}

void view_command(char **, int argc)
{
    if (argc <= 2) {
        fputs("too few arguments for the view command\n", stderr);
        return;
    }
    if (argc >= 6) {
        fputs("too many arguments for the view command\n", stderr);
        return;
    }
    // Neither -D nor -N shows both.
    int shown = options.record_types_requested != 0 ? options.record_types_requested
                                                    : SHOW_FILES | SHOW_NETWORK;
    if (options.record_number != -1 && options.all_records) {
        fputs("-r and -a are mutually exclusive; either select a record number or -a, which "
              "will view all records\n",
              stderr);
        return;
    }
    if (!options.all_records && options.record_number <= 0) {
        fputs("Record number must be 1 or greater\n", stderr);
        return;
    }
    if (sandboxes == nullptr) {
        fputs(MSG_NO_RECORDS, stdout);
        return;
    }
    fputs(LIST_HEADER, stdout);
    if (options.all_records) {
        view_all_records(shown);
        return;
    }
    SPFNode *record = get_node(options.record_number - 1, sandboxes);
    if (record == nullptr)
        fputs(MSG_NO_SUCH_RECORD, stderr);
    else
        view_record(record, options.record_number, shown);
}

// ---------------------------------------------------------------------------
// add

// What one add asks for, its paths resolved and its address parsed; a
// path or address not asked for is none (length 0).
struct AddRequest {
    CharBuffer program{};
    CharBuffer dir{};
    int dir_writable = 0;
    CharBuffer file{};
    int file_writable = 0;
    unsigned char address[16] = {};
    int address_length = 0;
};

// Whether the command line has what an add needs; false after the message.
static bool add_arguments_are_usable(const ApoOptions &opts, int argc)
{
    const char *message = nullptr;
    if (argc <= 3)
        message = "too few arguments for the add command\n";
    else if (argc >= 10)
        message = "too many arguments for the add command\n";
    else if (opts.prog_path == nullptr && opts.record_number == -1)
        message = "Both program path argument and record number are missing; one is needed for "
                  "add command\n";
    else if (opts.prog_path != nullptr && opts.record_number != -1)
        message = "Both program path argument and record number are present; only *one* may be "
                  "used for add command\n";
    else if (opts.record_number != -1 && opts.sandbox_root_dir == nullptr &&
             opts.sandbox_file == nullptr && opts.network_location == nullptr)
        message = "Needs at least one argument: permitted directory, permitted file, or network "
                  "location\n";
    if (message != nullptr)
        fputs(message, stderr);
    return message == nullptr;
}

// Resolves what the options name; false after the message.
static bool resolve_add_request(const ApoOptions &opts, AddRequest *req)
{
    bool no_memory = false;
    if (opts.prog_path != nullptr) {
        req->program = resolve(opts.prog_path, &no_memory);
        if (no_memory) {
            fputs(MSG_NO_MEMORY, stderr);
            return false;
        }
        if (req->program == nullptr || !path_is_valid_file(req->program.get())) {
            fprintf(stderr, "Program path is invalid: %s\n",
                    req->program != nullptr ? req->program.get() : opts.prog_path);
            return false;
        }
    }
    if (opts.sandbox_root_dir != nullptr) {
        req->dir = resolve_dir(opts.sandbox_root_dir, &req->dir_writable, &no_memory);
        if (req->dir == nullptr) {
            fputs(no_memory ? MSG_NO_MEMORY : "Permitted directory path is invalid\n", stderr);
            return false;
        }
    }
    if (opts.sandbox_file != nullptr) {
        req->file = resolve_file(opts.sandbox_file, &req->file_writable);
        if (req->file == nullptr) {
            fputs(MSG_NO_MEMORY, stderr);
            return false;
        }
    }
    if (opts.network_location != nullptr) {
        req->address_length = convert_IP_address(opts.network_location, req->address);
        if (req->address_length == -1) {
            fputs("Network address is invalid\n", stderr);
            return false;
        }
    }
    return true;
}

// New unnamed data node holding a copy of the path's bytes.
static SPFNode *new_path_entry(uint16_t type, const char *path)
{
    return copy_data_and_create_node(type, strlen(path), path);
}

// A files group for a new record: the directory goes in first and the
// file in front of it. None when memory runs out.
static SPFNode *new_files_group(const AddRequest &req)
{
    SPFNodeOwner group(SPFNode_new_meta_node(QV_SANDBOX_FILES, 0, nullptr));
    if (group == nullptr)
        return nullptr;
    if (req.dir != nullptr) {
        group->first_child = new_path_entry(
            req.dir_writable ? QV_SANDBOX_W_ROOT_DIR : QV_SANDBOX_ROOT_DIR, req.dir.get());
        if (group->first_child == nullptr)
            return nullptr;
    }
    if (req.file != nullptr) {
        SPFNode *entry =
            new_path_entry(req.file_writable ? QV_SANDBOX_W_FILE : QV_SANDBOX_FILE, req.file.get());
        if (entry == nullptr)
            return nullptr;
        entry->next = group->first_child;
        group->first_child = entry;
    }
    return group.release();
}

// A network group holding the request's address; none when memory runs out.
static SPFNode *new_network_group(const AddRequest &req)
{
    SPFNodeOwner group(SPFNode_new_meta_node(QV_NET_LOCATIONS, 0, nullptr));
    if (group == nullptr)
        return nullptr;
    group->first_child =
        copy_data_and_create_node(QV_NET_IP_ADDRESS, req.address_length, req.address);
    return group->first_child == nullptr ? nullptr : group.release();
}

// A record for the request's program: its program entry, then a files group
// and a network group when the request has locations of those kinds. None
// when memory runs out.
static SPFNode *new_record(const AddRequest &req, bool interpreter)
{
    SPFNodeOwner record(SPFNode_new_meta_node(QV_SANDBOX_RECORD, 0, nullptr));
    if (record == nullptr)
        return nullptr;
    const char *program = req.program.get();
    SPFNode *last = record->first_child = copy_data_and_create_node(
        interpreter ? QV_INTERPRETER_PATH : QV_REG_PROG_PATH, strlen(program), program);
    if (last == nullptr)
        return nullptr;
    if (req.dir != nullptr || req.file != nullptr) {
        last = last->next = new_files_group(req);
        if (last == nullptr)
            return nullptr;
    }
    if (req.address_length != 0) {
        last->next = new_network_group(req);
        if (last->next == nullptr)
            return nullptr;
    }
    return record.release();
}

// Appends a new record for the request's program, with its locations, and
// stores the database.
void qv_sandbox_add_program(const AddRequest &req, bool interpreter)
{
    SPFNode *record = new_record(req, interpreter);
    if (record == nullptr) {
        fputs(MSG_NO_MEMORY, stderr);
        return;
    }
    if (sandboxes == nullptr)
        sandboxes = record;
    else
        get_node(-1, sandboxes)->next = record;
    store_sandboxes_or_complain();
}

// Links a new group of the type, holding the chain of entries, directly
// after the record's program entry. Returns the group, or none (with the
// entries still the caller's) when it cannot be made.
static SPFNode *link_new_group(SPFNode *record, uint16_t type, SPFNode *entries)
{
    SPFNode *group = SPFNode_new_meta_node(type, 0, nullptr);
    if (group == nullptr)
        return nullptr;
    group->first_child = entries;
    group->next = record->first_child->next;
    record->first_child->next = group;
    return group;
}

// The directory then the file entry of an add to an existing record, as one
// chain, and its last node; none when memory runs out.
static SPFNode *new_files_run(const AddRequest &req, SPFNode **last)
{
    SPFNode *dir = nullptr;
    if (req.dir != nullptr) {
        dir = new_path_entry(req.dir_writable ? QV_SANDBOX_W_ROOT_DIR : QV_SANDBOX_ROOT_DIR,
                             req.dir.get());
        if (dir == nullptr)
            return nullptr;
    }
    SPFNode *file = nullptr;
    if (req.file != nullptr) {
        file =
            new_path_entry(req.file_writable ? QV_SANDBOX_W_FILE : QV_SANDBOX_FILE, req.file.get());
        if (file == nullptr) {
            SPFNode_free(dir);
            return nullptr;
        }
    }
    if (dir != nullptr)
        dir->next = file;
    *last = file != nullptr ? file : dir;
    return dir != nullptr ? dir : file;
}

// How putting entries into a record went.
enum class Put { Done, NoMemory, Malformed };

// Puts the chain first..last in front of the record's group of the type,
// making the group, right after the program entry, when there is none. A
// record without a program entry has no place for a new group. On failure
// the chain is still the caller's.
static Put put_in_group(SPFNode *record, uint16_t type, SPFNode *first, SPFNode *last)
{
    SPFNode *group = group_of(record, type);
    if (group != nullptr) {
        last->next = group->first_child;
        group->first_child = first;
        return Put::Done;
    }
    if (record->first_child == nullptr)
        return Put::Malformed;
    return link_new_group(record, type, first) != nullptr ? Put::Done : Put::NoMemory;
}

// Adds the request's directory and file entries (either may be none) in
// front of the record's files group. Returns 1 when something was added, 0
// when nothing was asked, -1 after a message.
static int add_files_entries(SPFNode *record, const AddRequest &req)
{
    if (req.dir == nullptr && req.file == nullptr)
        return 0;
    SPFNode *last;
    SPFNode *run = new_files_run(req, &last);
    Put put = run == nullptr ? Put::NoMemory : put_in_group(record, QV_SANDBOX_FILES, run, last);
    if (put == Put::Done)
        return 1;
    SPFNode_deleteSiblings(run);
    fputs(put == Put::Malformed ? MSG_MALFORMED_RECORD : MSG_NO_MEMORY, stderr);
    return -1;
}

// Adds the request's address in front of the record's network group.
// Results as for add_files_entries, but -2 when the record is malformed,
// which alone also stops the store of what was added before.
static int add_network_entry(SPFNode *record, const AddRequest &req)
{
    if (req.address_length == 0)
        return 0;
    SPFNode *entry = copy_data_and_create_node(QV_NET_IP_ADDRESS, req.address_length, req.address);
    Put put =
        entry == nullptr ? Put::NoMemory : put_in_group(record, QV_NET_LOCATIONS, entry, entry);
    if (put == Put::Done)
        return 1;
    SPFNode_free(entry);
    if (put == Put::Malformed) {
        fputs("APO record is malformed; please contact the Quorvane administrator\n", stderr);
        return -2;
    }
    fputs(MSG_NO_MEMORY, stderr);
    return -1;
}

// Adds what is left of the request to the existing record and stores the
// database when anything was added.
void qv_sandbox_add_location(SPFNode *record, const AddRequest &req)
{
    int files = add_files_entries(record, req);
    if (files < 0)
        return;
    int network = add_network_entry(record, req);
    if (network == -2)
        return;
    if (files > 0 || network > 0)
        store_sandboxes_or_complain();
}

// Meets the directory of an add to an existing record with the record's
// files group. Not a mere check: a read-only entry asked for again as
// writable is made writable and the database stored at once, and the
// directory leaves the request, its part of the add done. The same entry
// otherwise, or a listed parent of the directory, refuses the add: false
// after the message.
static bool upgrade_or_refuse_directory(SPFNode *files, AddRequest *req)
{
    if (req->dir == nullptr || files == nullptr)
        return true;
    const char *dir = req->dir.get();
    int64_t position;
    SPFNode *found =
        get_matching_dir(files->first_child, strlen(dir), dir, req->dir_writable, &position);
    if (found != nullptr) {
        if (req->dir_writable && found->type == QV_SANDBOX_ROOT_DIR) {
            found->type = QV_SANDBOX_W_ROOT_DIR;
            store_sandboxes_or_complain();
            req->dir.reset();
            return true;
        }
        fputs("Permitted directory path already exists\n", stderr);
        return false;
    }
    if (get_matching_parent_dir(files->first_child, strlen(dir), dir, req->dir_writable,
                                &position) != nullptr) {
        fputs("Parent directory of permitted directory path already exists\n", stderr);
        return false;
    }
    return true;
}

// The same for the file of the add; a listed parent directory does not
// refuse a file.
static bool upgrade_or_refuse_file(SPFNode *files, AddRequest *req)
{
    if (req->file == nullptr || files == nullptr)
        return true;
    const char *file = req->file.get();
    int64_t position;
    SPFNode *found =
        get_matching_file(files->first_child, strlen(file), file, req->file_writable, &position);
    if (found == nullptr)
        return true;
    if (req->file_writable && found->type == QV_SANDBOX_FILE) {
        found->type = QV_SANDBOX_W_FILE;
        store_sandboxes_or_complain();
        req->file.reset();
        return true;
    }
    fputs("Permitted file path already exists\n", stderr);
    return false;
}

// Whether the address of the add is not in the record yet; false after the
// message. Only a check: an address has no kinds to upgrade.
static bool address_is_new(SPFNode *record, const AddRequest &req)
{
    SPFNode *group = group_of(record, QV_NET_LOCATIONS);
    if (req.address_length <= 0 || group == nullptr)
        return true;
    int64_t position;
    if (get_matching_data_node(group->first_child, req.address_length, req.address, &position) !=
        nullptr) {
        fputs("Network location already exists\n", stderr);
        return false;
    }
    return true;
}

// Where an add goes: nowhere (refused, its message printed), into a new
// record for a program that no record holds yet, or into an existing record.
enum class AddTargetKind { Refused, NewRecord, ExistingRecord };
struct AddTarget {
    AddTargetKind kind;
    SPFNode *record;  // the existing record; none for the other kinds
};

static AddTarget add_target(const ApoOptions &opts, const AddRequest &req)
{
    if (opts.prog_path == nullptr) {
        SPFNode *record = record_at(opts.record_number);
        if (record == nullptr) {
            fputs(MSG_NO_SUCH_RECORD, stderr);
            return {AddTargetKind::Refused, nullptr};
        }
        return {AddTargetKind::ExistingRecord, record};
    }
    const char *program = req.program.get();
    SPFNode *record = get_node_by_name(program, strlen(program));
    if (record == nullptr)
        return {AddTargetKind::NewRecord, nullptr};
    bool has_locations = opts.sandbox_root_dir != nullptr || opts.sandbox_file != nullptr ||
                         opts.network_location != nullptr;
    if (!has_locations) {
        fputs("This record already exists; please use the modify command to change it\n", stderr);
        return {AddTargetKind::Refused, nullptr};
    }
    return {AddTargetKind::ExistingRecord, record};
}

// The locations of an add to an existing record; the entries already there
// decide first what is left to add.
static void add_to_record(SPFNode *record, AddRequest *req)
{
    SPFNode *files = group_of(record, QV_SANDBOX_FILES);
    if (!upgrade_or_refuse_directory(files, req) || !upgrade_or_refuse_file(files, req) ||
        !address_is_new(record, *req))
        return;
    qv_sandbox_add_location(record, *req);
}

void add_command(char **, int argc)
{
    if (!add_arguments_are_usable(options, argc))
        return;
    AddRequest req;
    if (!resolve_add_request(options, &req))
        return;
    AddTarget target = add_target(options, req);
    switch (target.kind) {
    case AddTargetKind::Refused: break;
    case AddTargetKind::NewRecord: qv_sandbox_add_program(req, options.is_interpreter == 1); break;
    case AddTargetKind::ExistingRecord: add_to_record(target.record, &req); break;
    }
}

// ---------------------------------------------------------------------------
// del and remove

void qv_sandbox_del(int number)
{
    if (sandboxes == nullptr) {
        fputs("No records exist yet\n", stderr);
        return;
    }
    SPFNode *record = unlink_node(&sandboxes, number - 1);
    if (record == nullptr) {
        fputs("This record does not exist\n", stderr);
        return;
    }
    SPFNode_free(record);
    store_database(sandboxes_file_name, sandboxes,
                   "Record could not be deleted from APO database; please contact the Quorvane "
                   "administrator\n");
}

void del_command(char **argv, int argc)
{
    if (argc <= 2) {
        fputs("too few arguments for the del command\n", stderr);
        return;
    }
    if (argc >= 4) {
        fputs("too many arguments for the del command\n", stderr);
        return;
    }
    int number = read_decimal_number(argv[2]);
    if (number < 1) {
        fputs("record number must be 1 or greater\n", stderr);
        return;
    }
    qv_sandbox_del(number);
}

// Takes the entry with the bytes out of the record's group of the type.
// Returns 0, or -1 when the record has no such entry.
int remove_location(SPFNode *record, uint16_t group_type, const void *data, uint64_t length)
{
    int64_t group_position;
    SPFNode *group = get_matching_node_by_type(group_type, record->first_child, &group_position);
    if (group == nullptr)
        return -1;
    int64_t position;
    SPFNode *entry = get_matching_data_node(group->first_child, length, data, &position);
    if (entry == nullptr)
        return -1;
    SPFNode_free(unlink_node(&group->first_child, position));
    // A group never stays empty.
    if (group->first_child == nullptr) {
        SPFNode_free(unlink_node(&record->first_child, group_position));
    }
    return 0;
}

// remove_location, with the message for an entry that is not there; true
// when it was taken out.
static bool remove_or_complain(SPFNode *record, uint16_t group_type, const void *data,
                               uint64_t length, const char *missing)
{
    if (remove_location(record, group_type, data, length) == 0)
        return true;
    fputs(missing, stderr);
    return false;
}

// Takes the directory, file and address (each may be none) out of the
// record, and stores the database when any of them was there.
void qv_sandbox_remove_location(SPFNode *record, const char *dir, const char *file,
                                const char *address_text)
{
    bool removed = false;
    if (dir != nullptr)
        removed |= remove_or_complain(record, QV_SANDBOX_FILES, dir, strlen(dir),
                                      "Permitted root directory does not exist\n");
    if (file != nullptr)
        removed |= remove_or_complain(record, QV_SANDBOX_FILES, file, strlen(file),
                                      "Permitted file does not exist\n");
    if (address_text != nullptr) {
        unsigned char address[16];
        int length = convert_IP_address(address_text, address);
        if (length == -1)
            fputs("Network address is invalid\n", stderr);
        else
            removed |= remove_or_complain(record, QV_NET_LOCATIONS, address, length,
                                          "Network location does not exist\n");
    }
    if (removed)
        store_database(sandboxes_file_name, sandboxes,
                       "Location(s) could not be removed from record in APO database; please "
                       "contact the Quorvane administrator\n");
}

void remove_command(char **, int argc)
{
    const char *message = nullptr;
    if (argc <= 5)
        message = "too few arguments for the remove command\n";
    else if (argc >= 11)
        message = "too many arguments for the remove command\n";
    else if (options.record_number < 1)
        message = "record number must be 1 or greater\n";
    else if (options.sandbox_root_dir == nullptr && options.sandbox_file == nullptr &&
             options.network_location == nullptr)
        message = "At least one permitted root directory, file, or network location must be "
                  "present for remove command\n";
    SPFNode *record = message == nullptr ? record_at(options.record_number) : nullptr;
    if (message == nullptr && record == nullptr)
        message = MSG_NO_SUCH_RECORD;
    if (message != nullptr) {
        fputs(message, stderr);
        return;
    }
    qv_sandbox_remove_location(record, options.sandbox_root_dir, options.sandbox_file,
                               options.network_location);
}

// ---------------------------------------------------------------------------
// mod

// Stores the database after one change of a mod, with the mod's message.
static void store_changes_or_complain()
{
    store_database(sandboxes_file_name, sandboxes, MSG_CHANGES_NOT_STORED);
}

// The files-group entry, of any kind, that holds the path bytes.
static SPFNode *files_entry(SPFNode *record, const char *path)
{
    SPFNode *group = group_of(record, QV_SANDBOX_FILES);
    int64_t position;
    return group == nullptr
               ? nullptr
               : get_matching_data_node(group->first_child, strlen(path), path, &position);
}

// Gives the entry new data; false after the memory message.
static bool replace_or_complain(SPFNode *entry, const void *bytes, uint64_t length)
{
    if (replace_data(entry, bytes, length) == SPF_OK)
        return true;
    fputs(MSG_NO_MEMORY, stderr);
    return false;
}

// Gives the record's program entry the new path (none: kept) and the new
// kind (-1: kept; 1 an interpreter, else an ordinary program).
void qv_sandbox_mod_program(SPFNode *record, const char *path, uint64_t length, int is_interpreter)
{
    SPFNode *program = record->first_child;
    if (program == nullptr) {
        fputs(MSG_MALFORMED_RECORD, stderr);
        return;
    }
    if (path != nullptr && !replace_or_complain(program, path, length))
        return;
    if (is_interpreter != -1)
        program->type = is_interpreter == 1 ? QV_INTERPRETER_PATH : QV_REG_PROG_PATH;
    store_changes_or_complain();
}

// Changes the path and kind of the entry named by current; message is the
// one for a missing entry.
static void mod_entry(SPFNode *record, const char *current, const char *path, uint64_t length,
                      uint16_t type, const char *message)
{
    SPFNode *entry = files_entry(record, current);
    if (entry == nullptr) {
        fputs(message, stderr);
        return;
    }
    if (path != nullptr && !replace_or_complain(entry, path, length))
        return;
    entry->type = type;
    store_changes_or_complain();
}

// The changes of a files entry, named by current as stored: a new path and
// kind, or a new kind alone.
void qv_sandbox_mod_dir_loc(SPFNode *record, const char *current, const char *path, uint64_t length,
                            int writable)
{
    mod_entry(record, current, path, length, writable ? QV_SANDBOX_W_ROOT_DIR : QV_SANDBOX_ROOT_DIR,
              MSG_NO_DIR_IN_RECORD);
}

void qv_sandbox_mod_file_loc(SPFNode *record, const char *current, const char *path,
                             uint64_t length, int writable)
{
    mod_entry(record, current, path, length, writable ? QV_SANDBOX_W_FILE : QV_SANDBOX_FILE,
              MSG_NO_FILE_IN_RECORD);
}

void qv_sandbox_mod_dir_writability(SPFNode *record, const char *current, int writable)
{
    mod_entry(record, current, nullptr, 0, writable ? QV_SANDBOX_W_ROOT_DIR : QV_SANDBOX_ROOT_DIR,
              MSG_NO_DIR_IN_RECORD);
}

void qv_sandbox_mod_file_writability(SPFNode *record, const char *current, int writable)
{
    mod_entry(record, current, nullptr, 0, writable ? QV_SANDBOX_W_FILE : QV_SANDBOX_FILE,
              MSG_NO_FILE_IN_RECORD);
}

// Replaces the address typed as current with the new one. The current one
// is judged only after the record is known to have addresses, as before.
void qv_sandbox_mod_net_loc(SPFNode *record, const char *current_text, const unsigned char *address,
                            int length)
{
    SPFNode *group = group_of(record, QV_NET_LOCATIONS);
    if (group == nullptr) {
        fputs(MSG_NO_ADDRESS_IN_RECORD, stderr);
        return;
    }
    unsigned char current[16];
    int current_length = convert_IP_address(current_text, current);
    if (current_length == -1) {
        fputs("Network address is invalid\n", stderr);
        return;
    }
    int64_t position;
    SPFNode *entry = get_matching_data_node(group->first_child, current_length, current, &position);
    if (entry == nullptr) {
        fputs(MSG_NO_ADDRESS_IN_RECORD, stderr);
        return;
    }
    if (!replace_or_complain(entry, address, length))
        return;
    store_changes_or_complain();
}

// What one mod command asks for, after its option sets were checked.
struct ModRequest {
    bool program = false;
    bool dir_path = false;
    bool dir_access = false;
    bool file_path = false;
    bool file_access = false;
    bool address = false;
};

// Sorts a current/new/access option triple into a path change or an access
// change; false when the options form neither.
static bool mod_option_set(const char *current, const char *changed, int access, bool *path_change,
                           bool *access_change)
{
    bool has_access = access != -1;
    *path_change = current != nullptr && changed != nullptr && !has_access;
    *access_change = current != nullptr && has_access && changed == nullptr;
    bool any = current != nullptr || changed != nullptr || has_access;
    return !any || *path_change || *access_change;
}

static bool check_mod_options(const ApoOptions &opts, int argc, ModRequest *req)
{
    const char *message = nullptr;
    if (argc <= 5)
        message = "too few arguments for the mod command\n";
    else if (argc >= 15)
        message = "too many arguments for the mod command\n";
    else if (opts.record_number < 1)
        message = "record number must be 1 or greater\n";
    else if (opts.is_interpreter != -1 && opts.is_interpreter != 0 && opts.is_interpreter != 1)
        message = "the interpreter option must be 0 or 1\n";
    else if (!mod_option_set(opts.sandbox_root_dir, opts.changed_sandbox_root_dir,
                             opts.dir_is_writable, &req->dir_path, &req->dir_access))
        message = "Incorrect arguments present for modifying a permitted root directory\n";
    else if (!mod_option_set(opts.sandbox_file, opts.exchanged_sandbox_file, opts.file_is_writable,
                             &req->file_path, &req->file_access))
        message = "Incorrect arguments present for modifying a permitted file\n";
    else if ((opts.network_location == nullptr) != (opts.modified_network_location == nullptr))
        message = "Both the current and modified location data must be present to modify a "
                  "location\n";
    req->program = opts.prog_path != nullptr || opts.is_interpreter != -1;
    req->address = opts.network_location != nullptr && opts.modified_network_location != nullptr;
    if (message == nullptr && !req->program && !req->dir_path && !req->dir_access &&
        !req->file_path && !req->file_access && !req->address)
        message = "Sufficient data for at least one modification must be present for mod "
                  "command\n";
    if (message != nullptr)
        fputs(message, stderr);
    return message == nullptr;
}

// The program change; false when the command ends here.
static bool mod_program(SPFNode *record, const char *prog_path, int is_interpreter)
{
    if (prog_path == nullptr) {
        qv_sandbox_mod_program(record, nullptr, 0, is_interpreter);
        return true;
    }
    bool no_memory;
    CharBuffer path = resolve(prog_path, &no_memory);
    if (path == nullptr || !path_is_valid_file(path.get())) {
        fputs(no_memory ? MSG_NO_MEMORY : "Program path is invalid\n", stderr);
        return false;
    }
    uint64_t length = strlen(path.get());
    SPFNode *holder = get_node_by_name(path.get(), length);
    // Naming the record's own program changes nothing, and ends the command.
    if (holder == record)
        return false;
    if (holder != nullptr) {
        fputs("Requested modification would create a duplicate permission orders record for "
              "this program!\n",
              stderr);
        return false;
    }
    qv_sandbox_mod_program(record, path.get(), length, is_interpreter);
    return true;
}

static bool mod_dir_path(SPFNode *record, const char *current, const char *changed)
{
    int writable;
    bool no_memory;
    CharBuffer path = resolve_dir(changed, &writable, &no_memory);
    if (path == nullptr) {
        fputs(no_memory ? MSG_NO_MEMORY : "Modified permitted directory path is invalid\n", stderr);
        return false;
    }
    if (files_entry(record, path.get()) != nullptr) {
        fputs(MSG_DUPLICATE_LOCATION, stderr);
        return false;
    }
    qv_sandbox_mod_dir_loc(record, current, path.get(), strlen(path.get()), writable);
    return true;
}

static bool mod_file_path(SPFNode *record, const char *current, const char *exchanged)
{
    int writable;
    CharBuffer path = resolve_file(exchanged, &writable);
    if (path == nullptr) {
        fputs(MSG_NO_MEMORY, stderr);
        return false;
    }
    if (files_entry(record, path.get()) != nullptr) {
        fputs(MSG_DUPLICATE_LOCATION, stderr);
        return false;
    }
    qv_sandbox_mod_file_loc(record, current, path.get(), strlen(path.get()), writable);
    return true;
}

static bool mod_address(SPFNode *record, const char *current, const char *modified)
{
    unsigned char address[16];
    int length = convert_IP_address(modified, address);
    if (length == -1) {
        fputs("Modified network address is invalid\n", stderr);
        return false;
    }
    SPFNode *group = group_of(record, QV_NET_LOCATIONS);
    int64_t position;
    if (group != nullptr &&
        get_matching_data_node(group->first_child, length, address, &position) != nullptr) {
        fputs("Requested modification would create a duplicate network address record for "
              "this permitted orders record\n",
              stderr);
        return false;
    }
    qv_sandbox_mod_net_loc(record, current, address, length);
    return true;
}

void mod_command(char **, int argc)
{
    ModRequest req;
    if (!check_mod_options(options, argc, &req))
        return;
    SPFNode *record = record_at(options.record_number);
    if (record == nullptr) {
        fputs(MSG_NO_SUCH_RECORD, stderr);
        return;
    }
    // Each change is stored as it is made; a refusal here ends the rest.
    if (req.program && !mod_program(record, options.prog_path, options.is_interpreter))
        return;
    if (req.dir_path &&
        !mod_dir_path(record, options.sandbox_root_dir, options.changed_sandbox_root_dir))
        return;
    if (req.file_path &&
        !mod_file_path(record, options.sandbox_file, options.exchanged_sandbox_file))
        return;
    if (req.dir_access)
        qv_sandbox_mod_dir_writability(record, options.sandbox_root_dir, options.dir_is_writable);
    if (req.file_access)
        qv_sandbox_mod_file_writability(record, options.sandbox_file, options.file_is_writable);
    if (req.address)
        mod_address(record, options.network_location, options.modified_network_location);
}

// ---------------------------------------------------------------------------
// Front end

// R or W, by the first character only; false after a message.
static bool read_access(int option, const char *arg, int *access)
{
    if (arg[0] != 'R' && arg[0] != 'W') {
        fprintf(stderr, "-%c option requires an argument of either 'R' or 'W' (case sensitive)\n",
                option);
        return false;
    }
    *access = arg[0] == 'W';
    return true;
}

int get_options(char **argv, int argc)
{
    options = ApoOptions{};
    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, "-x:d:n:c:f:e:m:r:i:w:y:IDNa")) != -1) {
        switch (option) {
        case 1: break;  // a word that is not an option
        case 'x': options.prog_path = optarg; break;
        case 'd': options.sandbox_root_dir = optarg; break;
        case 'f': options.sandbox_file = optarg; break;
        case 'n': options.network_location = optarg; break;
        case 'c': options.changed_sandbox_root_dir = optarg; break;
        case 'e': options.exchanged_sandbox_file = optarg; break;
        case 'm': options.modified_network_location = optarg; break;
        case 'r': options.record_number = read_decimal_number(optarg); break;
        case 'i': options.is_interpreter = read_decimal_number(optarg); break;
        case 'I': options.is_interpreter = 1; break;
        // A bit set: naming a part twice still shows just that part.
        case 'D': options.record_types_requested |= SHOW_FILES; break;
        case 'N': options.record_types_requested |= SHOW_NETWORK; break;
        case 'a': options.all_records = 1; break;
        case 'w':
            if (!read_access('w', optarg, &options.dir_is_writable))
                return -1;
            break;
        case 'y':
            if (!read_access('y', optarg, &options.file_is_writable))
                return -1;
            break;
        default: fputs("Invalid command line argument\n", stderr); return -1;
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    // Commands that change the database hold the update lock from before the
    // load to the exit, so that no concurrent change is lost.
    static const ProgramCommand commands[] = {
        {"add", 1, add_command, true, true},     {"del", 1, del_command, true, false},
        {"list", 1, list_command, false, false}, {"mod", 1, mod_command, true, true},
        {"view", 1, view_command, false, true},  {"remove", 3, remove_command, true, true},
    };
    const ManagerFrontEnd manager = {"qv-app-perm-orders-manager",
                                     {usage, version},
                                     sandboxes_file_name,
                                     MSG_NOT_ACCESSIBLE,
                                     commands,
                                     std::size(commands),
                                     get_options,
                                     &sandboxes_chain};
    return manager_main(manager, argc, argv);
}
