// Steps that the database managers repeat: their front end, reading a
// number argument, and loading and storing their database under the update
// lock.
#pragma once

#include "SPF_helper_functions.h"
#include "change_record.h"
#include "front_end.h"

// The decimal value of the text's leading digits, an optional sign allowed,
// 0 when there are none. Values beyond the int range saturate, so that a
// huge record number can never wrap round to a small valid one.
int read_decimal_number(const char *text);

// Loads the database at path. With for_update set, first takes the update
// lock of the database's directory and keeps it until the process ends, so
// that no other change can fall between this load and the last store (a
// directory that takes no new file cannot be locked: the load goes on, and
// its stores will fail).
// Sets *status to 0, -1 when the lock cannot be taken, or the loader's
// status; on any failure the chain is empty (a partly loaded one is freed).
SPFChain load_database(const char *path, int for_update, int *status);

// Stores the chain as the whole database; when that fails (the old file is
// then left as it was) writes failure_message to standard error. Returns
// the store's status.
int store_database(const char *path, const SPFNode *first, const char *failure_message);

// Takes the node at the 0-based position out of the chain that starts at
// *first and returns it, its next cleared; none when the chain has no node
// there.
SPFNode *unlink_node(SPFNode **first, int64_t position);

// What the front end of a database manager needs.
struct ManagerFrontEnd {
    const char *program_name;  // when the argument vector names none
    ProgramTexts texts;
    const char *database;
    const char *not_accessible;  // the could-not-be-accessed message
    const ProgramCommand *commands;
    size_t command_count;
    int (*get_options)(char **argv, int argc);  // none: no command reads options first;
                                                // else an unknown word has them read too
    SPFChain *records;                          // the owner of the loaded chain
    // The kind of change a changing command makes, for the record of its
    // refusal when the database cannot be loaded: the front end refuses it
    // before the command sees its arguments. None: nothing is recorded.
    ChangeKind (*change_kind)(const ProgramCommand &command);
};

// The front end that the managers share: the usage when no command word is
// given (255), the long options (0), the database loaded (under the update
// lock for a command that changes it; 255 with the message when it cannot
// be), the options, and the command; an unknown word gets its message and
// the usage. Returns the exit status. The chain stays with its owner.
int manager_main(const ManagerFrontEnd &manager, int argc, char **argv);
