// What the commands of qv-app-perm-orders-manager share: the loaded
// database, the options of this run, the reading of path and address
// arguments, and the messages more than one command prints. Each command
// lives in a file of its own (apo_list_view.cpp, apo_add.cpp,
// apo_del_remove.cpp, apo_mod.cpp); the front end and the options are in
// qv-app-perm-orders-manager.cpp, the record of each change in
// apo_change.cpp.
#pragma once

#include "SPF_helper_functions.h"
#include "change_record.h"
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

// The 1-based number of a record of the chain.
int number_of(const SPFNode *record);

// The record of a changing command's run: one entry, sent by change_send
// when the command returns, whatever it did before it stopped. A command
// begins it once its arguments are counted; a run that changed nothing and
// stopped on an argument that does not parse (change_unparsed) sends none.
void change_begin(ChangeKind kind);
// The record the command works on (none: no record has the number); its
// program is copied as it is now.
void change_target(const SPFNode *record, int number);
// A record an add made, or one a del took out: noted whole.
void change_created(const SPFNode *record, int number);
void change_deleted(const SPFNode *record, int number);
// The program of a record that is not in the database, as the command has it.
void change_program(const char *path);
// An entry as it was (before it was changed or taken out) and as it is now.
void change_old_entry(uint16_t type, const void *bytes, uint64_t length);
void change_new_entry(uint16_t type, const void *bytes, uint64_t length);
// Why the command stopped, in a few words; only the first reason is kept.
void change_refused(const char *format, ...) __attribute__((format(printf, 1, 2)));
void change_unparsed(const char *reason);
// Memory ran out, or the like: the change could not be made whole.
void change_failed(const char *reason);
// Stores the database (store_database) and notes how that went.
void store_change(const char *failure_message);
void change_send();

// The commands, as the front end calls them.
void list_command(char **argv, int argc);
void view_command(char **argv, int argc);
void add_command(char **argv, int argc);
void del_command(char **argv, int argc);
void remove_command(char **argv, int argc);
void mod_command(char **argv, int argc);
