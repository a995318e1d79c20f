// qv-shim-manager: the administrator's tool for the shim configuration, the
// file that says which real interpreter program each interpreter shim
// (qv_python2, qv_python3, qv_php, qv_perl) starts.
//
// The database holds at most one record per interpreter type: a meta node
// whose type code is the interpreter type, with one data child of type 1
// holding the interpreter's path exactly as the administrator typed it.
// One run loads the whole database, carries out one command, stores the
// whole database again when the command changed it, and exits.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <string_view>

#include "SPF_helper_functions.h"
#include "change_record.h"
#include "front_end.h"
#include "manager_support.h"
#include "qv_paths.h"
#include "shim_record.h"

// ---------------------------------------------------------------------------
// Globals: the loaded database.

// The loaded chain's owner gives it back at exit; the commands work on its
// head under the old name.
SPFChain shim_data_chain;
SPFNode *&shim_data = shim_data_chain.first;
const char *const version_number = "1.0";

static const char *const MSG_NOT_ACCESSIBLE =
    "Shim program configuration database could not be accessed! Please contact the Quorvane "
    "administrator.\n";
static const char *const MSG_BOTH_REQUIRED =
    "Both interpreter type and interpreter program path are required\n";
static const char *const MSG_NO_RECORD = "No record for this interpreter type exists\n";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("--Generally\n");
    printf("   %s <command> [options]\n", name);
    printf("    commands: add, del, list, mod\n");
    printf("--Specifically, by command\n");
    printf("   %s add -t <interpreter type> -i <interpreter program path>\n", name);
    printf("   %s del -t <interpreter type>\n", name);
    printf("   %s list\n", name);
    printf("   %s mod -t <interpreter type> -i <modified interpreter\n      program path>\n", name);
    printf("   NOTE: Interpreter types:\n");
    printf("     PYTHON3\n");
    printf("     PYTHON2\n");
    printf("     PHP\n");
    printf("     PERL\n");
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane Shim Configuration Manager -- server edition; ver. %s\n", version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

// ---------------------------------------------------------------------------
// Interpreter types and records

// Upper-cases the text in place and returns its type code, or 0. The text
// must begin with a whole name; PYTHON3 and PYTHON2 come before the shorter
// names so that a version suffix such as "3.11" is simply ignored.
int get_interpreter_type(char *text)
{
    capitalize(text);
    for (const auto &type : interpreter_types) {
        if (starts_with_substring(text, type.name, static_cast<int>(strlen(type.name))))
            return type.type;
    }
    return 0;
}

void print_shim_type(uint16_t code)
{
    switch (code) {
    case PYTHON2: fputs("PYTHON2     ", stdout); break;
    case PYTHON3: fputs("PYTHON3     ", stdout); break;
    case PHP: fputs("PHP         ", stdout); break;
    case PERL: fputs("PERL        ", stdout); break;
    default: fputs("(unknown)", stdout); break;
    }
}

void append_node(SPFNode *record)
{
    if (shim_data == nullptr)
        shim_data = record;
    else
        get_node(-1, shim_data)->next = record;
}

// ---------------------------------------------------------------------------
// The record of a change

// The shim as the record names it: its type's name, whatever the case it was
// typed in; the word as typed when it names no type.
static const char *shim_name(const char *typed)
{
    for (const auto &type : interpreter_types) {
        if (strncasecmp(typed, type.name, strlen(type.name)) == 0)
            return type.name;
    }
    return typed;
}

// The record's interpreter path, copied: a mod overwrites it in place and a
// del frees it before the record is sent.
static std::string_view copied_interpreter(const SPFNode *record)
{
    static char copy[4096];
    const SPFNode *entry = record != nullptr ? shim_interpreter_entry(record) : nullptr;
    if (entry == nullptr || entry->is_meta)
        return {};
    size_t size = entry->data_length < sizeof copy ? entry->data_length : sizeof copy;
    if (size > 0)  // an empty entry may have no data at all
        memcpy(copy, entry->data, size);
    return {copy, size};
}

// One command's record: QV_OBJECT the shim's name, QV_OLD the interpreter
// it had, QV_NEW the one it has (or was to have). The reason is given for
// a change that was not made.
static void record_shim_change(ChangeKind kind, ChangeResult result, const char *name,
                               std::string_view was, std::string_view now,
                               const char *reason = nullptr)
{
    static const char *const done[] = {"added", "deleted", "changed"};
    static const char *const asked[] = {"add", "delete", "change"};
    const int verb = kind == CHANGE_SHIM_ADD ? 0 : kind == CHANGE_SHIM_DELETE ? 1 : 2;
    Change change(kind, result);
    change.object = name;
    change.old_value = was;
    change.new_value = now;
    change_words(&change, "%s shim ", result == CHANGE_DONE ? done[verb] : asked[verb]);
    change_shown(&change, name);
    std::string_view shown = kind == CHANGE_SHIM_DELETE ? was : now;
    if (!shown.empty()) {
        change_words(&change, ", interpreter ");
        change_shown(&change, shown);
    }
    if (kind == CHANGE_SHIM_MODIFY && result == CHANGE_DONE && !was.empty()) {
        change_words(&change, ", was ");
        change_shown(&change, was);
    }
    if (result != CHANGE_DONE)
        change_words(&change, " %s: %s", result == CHANGE_REFUSED ? "refused" : "failed", reason);
    record_change(change);
}

// ---------------------------------------------------------------------------
// Checks shared by the commands

// The -t and -i values of one command line; none when not given.
struct ShimOptions {
    char *type = nullptr;
    char *path = nullptr;
};

// Reads the options of the option string; false on an unknown option or a
// missing value. A repeated option keeps its last value.
static bool read_options(char **argv, int argc, const char *option_string, ShimOptions *options)
{
    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, option_string)) != -1) {
        switch (option) {
        case 1: break;  // a word that is not an option
        case 't': options->type = optarg; break;
        case 'i': options->path = optarg; break;
        default: return false;
        }
    }
    return true;
}

static bool count_is(int argc, int wanted, const char *too_few, const char *too_many)
{
    if (argc < wanted)
        fputs(too_few, stderr);
    else if (argc > wanted)
        fputs(too_many, stderr);
    return argc == wanted;
}

// The type code of an add or mod, or 0 after a message. Only an absolute
// path is taken: the shims run it later from the working directory of
// whoever starts a script, so a relative one would let any directory choose
// the interpreter.
static uint16_t checked_type_and_path(const ShimOptions &options)
{
    if (options.type == nullptr || options.path == nullptr) {
        fputs(MSG_BOTH_REQUIRED, stderr);
        return 0;
    }
    if (options.path[0] != '/') {
        fputs("Invalid interpreter program path\n", stderr);
        return 0;
    }
    int type = get_interpreter_type(options.type);
    if (type == 0)
        fputs("Invalid interpreter type\n", stderr);
    return static_cast<uint16_t>(type);
}

// Whether the path, its symbolic links followed, is a regular file; false
// after a message, with *reason the record's words for it.
static bool is_regular_program(const char *path, const char **reason)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr,
                "Could not access interpreter program path; is the name correct? error code: "
                "%d\n",
                errno);
        *reason = "interpreter not found";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        fputs("Interpreter program path is not a regular file\n", stderr);
        *reason = "interpreter not a regular file";
        return false;
    }
    return true;
}

// The refusal of a relative interpreter path, which checked_type_and_path
// reported; a missing option or an unknown type is no attempt at a change.
static void record_relative_path(ChangeKind kind, const ShimOptions &options)
{
    if (options.type != nullptr && options.path != nullptr && options.path[0] != '/')
        record_shim_change(kind, CHANGE_REFUSED, shim_name(options.type), {}, options.path,
                           "interpreter path not absolute");
}

// ---------------------------------------------------------------------------
// Commands

void add_command(char **argv, int argc)
{
    if (!count_is(argc, 6, "too few arguments for the add command\n",
                  "too many arguments for the add command\n"))
        return;
    ShimOptions options;
    if (!read_options(argv, argc, "-t:i:", &options)) {
        fputs("Invalid argument for add command\n", stderr);
        return;
    }
    uint16_t type = checked_type_and_path(options);
    if (type == 0) {
        record_relative_path(CHANGE_SHIM_ADD, options);
        return;
    }
    const char *name = interpreter_type_of(type)->name;
    int64_t position;
    const SPFNode *existing = get_matching_node_by_type(type, shim_data, &position);
    if (existing != nullptr) {
        fputs("Record for this interpreter type already exists; use mod function to change it\n",
              stderr);
        record_shim_change(CHANGE_SHIM_ADD, CHANGE_REFUSED, name, copied_interpreter(existing),
                           options.path, "shim already set");
        return;
    }
    const char *reason;
    if (!is_regular_program(options.path, &reason)) {
        record_shim_change(CHANGE_SHIM_ADD, CHANGE_REFUSED, name, {}, options.path, reason);
        return;
    }
    SPFNode *record = shim_new_record(type, options.path, strlen(options.path));
    if (record == nullptr) {
        fputs("Operation could not be completed due to lack of memory\n", stderr);
        record_shim_change(CHANGE_SHIM_ADD, CHANGE_FAILED, name, {}, options.path, "out of memory");
        return;
    }
    append_node(record);
    int status = write_SPFNodes(shim_config_file_name, shim_data);
    if (status != SPF_OK) {
        fprintf(stderr,
                "An error occurred while trying to save the new record to the\nshim program "
                "configuration database; error code: %d\n",
                status);
        record_shim_change(CHANGE_SHIM_ADD, CHANGE_FAILED, name, {}, options.path,
                           "database not written");
        return;
    }
    record_shim_change(CHANGE_SHIM_ADD, CHANGE_DONE, name, {}, options.path);
}

void del_command(char **argv, int argc)
{
    if (!count_is(argc, 4, "too few arguments for the del command\n",
                  "too many arguments for the del command\n"))
        return;
    ShimOptions options;
    if (!read_options(argv, argc, "-t:", &options)) {
        fputs("Invalid argument for del command\n", stderr);
        return;
    }
    if (options.type == nullptr) {
        fputs("Interpreter type is required\n", stderr);
        return;
    }
    int type = get_interpreter_type(options.type);
    if (type == 0) {
        fputs("Invalid interpreter type\n", stderr);
        return;
    }
    const char *name = interpreter_type_of(static_cast<uint16_t>(type))->name;
    int64_t position;
    SPFNode *record = get_matching_node_by_type(static_cast<uint16_t>(type), shim_data, &position);
    if (record == nullptr) {
        fputs(MSG_NO_RECORD, stderr);
        record_shim_change(CHANGE_SHIM_DELETE, CHANGE_REFUSED, name, {}, {}, "no such shim");
        return;
    }
    std::string_view was = copied_interpreter(record);
    SPFNode_free(unlink_node(&shim_data, position));
    int status = write_SPFNodes(shim_config_file_name, shim_data);
    if (status != SPF_OK) {
        fprintf(stderr,
                "An error occurred while trying to delete the record from the\nshim program "
                "configuration database; error code: %d\n",
                status);
        record_shim_change(CHANGE_SHIM_DELETE, CHANGE_FAILED, name, was, {},
                           "database not written");
        return;
    }
    record_shim_change(CHANGE_SHIM_DELETE, CHANGE_DONE, name, was, {});
}

void modify_command(char **argv, int argc)
{
    if (!count_is(argc, 6, "too few arguments for the mod command\n",
                  "too many arguments for the mod command\n"))
        return;
    ShimOptions options;
    if (!read_options(argv, argc, "-t:i:", &options)) {
        fputs("Invalid argument for mod command\n", stderr);
        return;
    }
    uint16_t type = checked_type_and_path(options);
    if (type == 0) {
        record_relative_path(CHANGE_SHIM_MODIFY, options);
        return;
    }
    const char *name = interpreter_type_of(type)->name;
    int64_t position;
    SPFNode *record = get_matching_node_by_type(type, shim_data, &position);
    if (record == nullptr) {
        fputs("No record for this interpreter type exists; use add function to create it\n",
              stderr);
        record_shim_change(CHANGE_SHIM_MODIFY, CHANGE_REFUSED, name, {}, options.path,
                           "no such shim");
        return;
    }
    std::string_view was = copied_interpreter(record);
    const char *reason;
    if (!is_regular_program(options.path, &reason)) {
        record_shim_change(CHANGE_SHIM_MODIFY, CHANGE_REFUSED, name, was, options.path, reason);
        return;
    }
    // A meta child would take the bytes in memory but never store them, so
    // it counts as no path entry at all.
    SPFNode *entry = shim_interpreter_entry(record);
    if (entry != nullptr && entry->is_meta)
        entry = nullptr;
    if (replace_data(entry, options.path, strlen(options.path)) != SPF_OK) {
        fputs("Out of memory; could not complete this operation\n", stderr);
        // A record without a path entry fails here too, with the same message.
        record_shim_change(CHANGE_SHIM_MODIFY, CHANGE_FAILED, name, was, options.path,
                           entry == nullptr ? "record has no interpreter entry" : "out of memory");
        return;
    }
    int status = write_SPFNodes(shim_config_file_name, shim_data);
    if (status != SPF_OK) {
        fprintf(stderr,
                "An error occurred while trying to modify the record in the\nshim program "
                "configuration database; error code: %d\n",
                status);
        record_shim_change(CHANGE_SHIM_MODIFY, CHANGE_FAILED, name, was, options.path,
                           "database not written");
        return;
    }
    record_shim_change(CHANGE_SHIM_MODIFY, CHANGE_DONE, name, was, options.path);
}

void list_command(char **, int argc)
{
    if (argc > 2) {
        fputs("too many arguments for the list command\n", stderr);
        return;
    }
    fputs("\n", stdout);
    fputs("TYPE        Interpreter Program\n", stdout);
    fputs("----        -------------------\n", stdout);
    if (shim_data == nullptr) {
        fputs("(There are no interpreter program records yet)\n\n", stdout);
        return;
    }
    for (const SPFNode *record = shim_data; record != nullptr; record = record->next) {
        print_shim_type(record->type);
        const SPFNode *entry = shim_interpreter_entry(record);
        if (entry != nullptr && entry->data_length > 0)
            print_data_as_text(entry->data, entry->data_length);
        else
            fputs("(INTERPRETER PROGRAM MISSING!)", stdout);
        fputs("\n", stdout);
    }
    fputs("\n", stdout);
}

// ---------------------------------------------------------------------------
// Front end

static ChangeKind change_kind(const ProgramCommand &command)
{
    return command.run == add_command   ? CHANGE_SHIM_ADD
           : command.run == del_command ? CHANGE_SHIM_DELETE
                                        : CHANGE_SHIM_MODIFY;
}

int main(int argc, char **argv)
{
    // Each command reads its own options; what a command did is told by
    // its messages.
    static const ProgramCommand commands[] = {
        {"add", 1, add_command, true, false},
        {"del", 1, del_command, true, false},
        {"list", 1, list_command, false, false},
        {"mod", 3, modify_command, true, false},
    };
    const ManagerFrontEnd manager = {
        "qv-shim-manager",   {usage, version}, shim_config_file_name, MSG_NOT_ACCESSIBLE, commands,
        std::size(commands), nullptr,          &shim_data_chain,      change_kind};
    return manager_main(manager, argc, argv);
}
