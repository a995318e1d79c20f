// What prune's walk and its command share.
#pragma once

#include <cstddef>

#include "qv_versioning_functions.h"

enum : int { PRUNE_DONE = 0, PRUNE_INCOMPLETE = 1, PRUNE_BAD_ARGUMENTS = 255 };

// How long a run waits for the lock of a mirror directory that another
// run holds before it leaves that directory for the next run: the backup
// writer holds it while it copies a file, but a run that is stuck must not
// stop every later one. Nor may writers stuck in many directories hold the
// run past the time its unit gives it: it waits an hour in all, and then
// passes at once a directory that is locked.
inline constexpr int lock_wait_seconds = 300;
inline constexpr int run_lock_wait_seconds = 3600;

struct PruneRun {
    KeepRules rules;
    bool all = false, dry_run = false, json = false, verbose = false;
    unsigned long long versions = 0, files = 0, bytes = 0;
    MirrorLockWait lock_wait = {lock_wait_seconds, run_lock_wait_seconds};
    bool failed = false;
    bool json_first = true;  // no file written into the JSON document yet
};

// A file as reports show it: the directory as shown (with its slash) and
// the name in it.
struct FilePlace {
    const char *directory;
    const char *name;
    size_t length;
};

// Names a file that could not be pruned, with the reason, in words and in
// the JSON document.
void report_failure(PruneRun *run, const FilePlace &place, const char *reason, int error);

// Prunes the list of one file given by its absolute path.
void prune_path(const char *path, PruneRun *run);

// Prunes every list of the tree below top, the open /.qv/b/.
void prune_tree(int top, PruneRun *run);
