// The files that a package upgrade unfroze, and on a locked-down server
// those of the lockdown set that it installs: qv-package-hook pre names
// them here, written whole and flushed, before it clears the immutable
// attribute of the first, so no file is ever left unfrozen that this list
// does not name; qv-package-hook post freezes again what it names, or lockdown_QV
// the whole lockdown set, and then removes the list. One that is left
// behind (apt killed, the power lost, a later hook failing) is a problem
// that qv-status names, until one of them runs or qv-unlock-progs, which
// unlocks all, removes it.
//
// The file holds the paths one after another, each ended by a NUL byte,
// since a path may hold any other byte (tr '\0' '\n' shows them).
#pragma once

#include <ctime>
#include <string>
#include <vector>

// Reads the list into *paths and its time into *since. 1 when there is one,
// 0 when there is none, -1 (errno set) when it cannot be read.
int read_package_pending(std::vector<std::string> *paths, struct timespec *since);

// Replaces the list whole with PATHS (each without a NUL). 0 or an error
// number.
int write_package_pending(const std::vector<std::string> &paths);

// Removes the list, and flushes its directory. 0 (also when there was
// none) or an error number.
int remove_package_pending();
