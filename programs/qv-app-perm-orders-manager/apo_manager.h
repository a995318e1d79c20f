// What the commands of qv-app-perm-orders-manager share: the loaded
// database, the options of this run, the reading of path and address
// arguments, and the messages more than one command prints. Each command
// lives in a file of its own (apo_list_view.cpp, apo_add.cpp,
// apo_del_remove.cpp, apo_mod.cpp); the front end and the options are in
// qv-app-perm-orders-manager.cpp.
#pragma once

#include "SPF_helper_functions.h"
#include "qv_unix.h"

// The head of the loaded chain; the front end's chain owner gives it back
// at exit.
extern SPFNode *&sandboxes;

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
extern ApoOptions options;

enum : int { SHOW_FILES = 2, SHOW_NETWORK = 4 };

inline constexpr const char *MSG_NO_MEMORY = "Insufficient memory to complete this operation\n";
inline constexpr const char *MSG_NO_RECORDS = "There are no records yet\n";
inline constexpr const char *MSG_NO_SUCH_RECORD = "No record exists for this record number\n";
inline constexpr const char *MSG_MALFORMED_RECORD =
    "Permission orders record is malformed; please contact the Quorvane administrator\n";

// The path in canonical form, or none when it does not resolve; *no_memory
// tells the two causes of none apart, since they have different messages.
CharBuffer resolve(const char *path, bool *no_memory);

// A [W]directory argument in canonical form, or none when it names no
// directory.
CharBuffer resolve_dir(const char *arg, int *writable, bool *no_memory);

// A [W]file argument in canonical form; a path that does not resolve is
// kept as typed after a warning. None only when memory runs out.
CharBuffer resolve_file(const char *arg, int *writable);

// The address's bytes in network order into buffer (16 bytes); their
// number, 4 or 16, or -1 when the text is no address.
int convert_IP_address(const char *text, unsigned char *buffer);

// The record with the 1-based number, or none.
SPFNode *record_at(int number);

// The commands, as the front end calls them.
void list_command(char **argv, int argc);
void view_command(char **argv, int argc);
void add_command(char **argv, int argc);
void del_command(char **argv, int argc);
void remove_command(char **argv, int argc);
void mod_command(char **argv, int argc);
