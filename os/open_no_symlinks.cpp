#include "open_no_symlinks.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

int open_no_symlinks(const char *path, int flags, mode_t mode)
{
    struct open_how how = {};
    how.flags = static_cast<unsigned long long>(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2 refuses a mode without a file to create.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do
        fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return static_cast<int>(fd);
    // EPERM is also what an open that is not allowed answers; the walk then
    // meets the same refusal and reports it.
    return open_no_symlinks_by_walk(path, flags, mode);
}

// Opens the directory name in dir without following a link: O_PATH|O_NOFOLLOW
// opens a link itself, which is then told apart by its type. Closes dir.
static int step_into(int dir, const char *name)
{
    int next = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    if (dir != AT_FDCWD)
        close(dir);
    if (next < 0) {
        errno = error;
        return -1;
    }
    struct stat st;
    if (fstat(next, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        return next;
    else
        error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    close(next);
    errno = error;
    return -1;
}

int open_no_symlinks_by_walk(const char *path, int flags, mode_t mode)
{
    if (*path == '\0') {
        errno = ENOENT;
        return -1;
    }
    int dir = AT_FDCWD;
    const char *rest = path;
    if (*rest == '/') {
        dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return -1;
    }
    char name[NAME_MAX + 1];
    for (;;) {
        while (*rest == '/')
            rest++;
        const char *end = strchrnul(rest, '/');
        size_t length = static_cast<size_t>(end - rest);
        const char *after = end;
        while (*after == '/')
            after++;
        if (length > NAME_MAX) {
            if (dir != AT_FDCWD)
                close(dir);
            errno = ENAMETOOLONG;
            return -1;
        }
        // The last component, or the directory itself for "/" or a path
        // that ends in "/".
        if (*after == '\0') {
            if (length > 0 && *end == '/')
                flags |= O_DIRECTORY;
            memcpy(name, length == 0 ? "." : rest, length == 0 ? 1 : length);
            name[length == 0 ? 1 : length] = '\0';
            int fd = openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
            int error = errno;
            // With O_DIRECTORY a link is "not a directory"; it is a link.
            struct stat st;
            if (fd < 0 && error == ENOTDIR && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                error = ELOOP;
            if (dir != AT_FDCWD)
                close(dir);
            errno = error;
            return fd;
        }
        memcpy(name, rest, length);
        name[length] = '\0';
        dir = step_into(dir, name);
        if (dir < 0)
            return -1;
        rest = after;
    }
}
