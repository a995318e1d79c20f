// What prune's walk and its command share.
#pragma once

#include <cstddef>

#include "qv_versioning_functions.h"

enum : int { PRUNE_DONE = 0, PRUNE_INCOMPLETE = 1, PRUNE_BAD_ARGUMENTS = 255 };

struct PruneRun {
    KeepRules rules;
    bool all = false, dry_run = false, json = false, verbose = false;
    unsigned long long versions = 0, files = 0, bytes = 0;
    int lock_waited = 0;  // seconds, in all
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
