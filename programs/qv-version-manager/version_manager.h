// What qv-version-manager's files share: prune lives in a file of its own.
#pragma once

#include <cstddef>

#include "qv_unix.h"

inline constexpr const char *MSG_LOW_MEMORY = "low computer memory has stopped this operation\n";

// A zero-filled name buffer holding /.qv/b/R for the absolute path /R, with
// its size; none when memory is short.
CharBuffer mirror_name(const char *path, size_t *size);

// Runs prune with the command line from its command word on; the exit
// status: 0 done, 1 some files could not be pruned, 255 bad arguments.
int prune_versions(char **argv, int argc);
