// Opening a path that an ordinary user may shape, from a program that runs
// as root. A symbolic link anywhere on the path, its last component
// included, is refused: whoever can write a directory on the way could
// otherwise point root at any file of the system. The /proc magic links are
// refused too. What the path leads to must still be checked on the
// descriptor (its type, its link count), never on the path.
#pragma once

#include <sys/types.h>

// Opens path with flags (O_NOFOLLOW and O_CLOEXEC are added) and, with
// O_CREAT, mode. Returns the descriptor, or -1 with errno set; ELOOP when a
// symbolic link is on the path. Uses openat2 with RESOLVE_NO_SYMLINKS, and
// where the kernel or a system-call filter does not offer it (ENOSYS,
// EPERM), open_no_symlinks_by_walk. Allocates nothing. With O_PATH, a link
// as the last component is opened itself (as O_PATH|O_NOFOLLOW does): the
// caller must look at the type.
int open_no_symlinks(const char *path, int flags, mode_t mode);

// The same, by opening the path one component at a time from the root (or
// from the working directory, for a relative path), each directory with
// O_NOFOLLOW. A component longer than NAME_MAX is ENAMETOOLONG.
int open_no_symlinks_by_walk(const char *path, int flags, mode_t mode);
