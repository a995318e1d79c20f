// Steps that the database managers repeat: reading a number argument, and
// loading and storing their database under the update lock.
#pragma once

#include "SPF_helper_functions.h"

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
// status; on any failure returns none (a partly loaded chain is freed).
SPFNode *load_database(const char *path, int for_update, int *status);

// Stores the chain as the whole database; when that fails (the old file is
// then left as it was) writes failure_message to standard error. Returns
// the store's status.
int store_database(const char *path, const SPFNode *first, const char *failure_message);
