// qv-app-perm-orders-manager: the administrator's tool for the Application
// Permission Orders database, the file that says which programs may run and
// which directories, files and network addresses each of them may reach.
//
// One run loads the whole database, carries out one command on it in memory,
// stores the whole database again after each completed change, and exits.
// This file is the front end: the options, the usage, and the reading of
// path and address arguments that the commands share.
#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "SPF_helper_functions.h"
#include "apo_manager.h"
#include "change_record.h"
#include "front_end.h"
#include "manager_support.h"
#include "path_support_functions.h"
#include "qv_paths.h"
#include "qv_unix.h"

// ---------------------------------------------------------------------------
// The loaded database and the options of this run

SPFChain sandboxes_chain;
SPFNode *&sandboxes = sandboxes_chain.first;
const char *const version_number = "2.0";

ApoOptions options;

static const char *const MSG_NOT_ACCESSIBLE =
    "APO database could not be accessed! Please contact the Quorvane administrator.\n";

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

CharBuffer resolve(const char *path, bool *no_memory)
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

CharBuffer resolve_dir(const char *arg, int *writable, bool *no_memory)
{
    CharBuffer dir = resolve(strip_write_marker(arg, writable), no_memory);
    if (dir != nullptr && !path_is_valid_dir(dir.get()))
        dir.reset();
    return dir;
}

CharBuffer resolve_file(const char *arg, int *writable)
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
// Records

SPFNode *record_at(int number)
{
    return number < 1 ? nullptr : get_node(number - 1, sandboxes);
}

int number_of(const SPFNode *record)
{
    int number = 1;
    for (const SPFNode *node = sandboxes; node != nullptr && node != record; node = node->next)
        number++;
    return number;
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

static ChangeKind change_kind(const ProgramCommand &command)
{
    return command.run == add_command   ? CHANGE_APO_ADD
           : command.run == del_command ? CHANGE_APO_DELETE
           : command.run == mod_command ? CHANGE_APO_MODIFY
                                        : CHANGE_APO_REMOVE;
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
                                     &sandboxes_chain,
                                     change_kind};
    return manager_main(manager, argc, argv);
}
