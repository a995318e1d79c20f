// The suite's update lock on the databases of a directory.
#include "SPF_helper_functions.h"

#include "qv_unix.h"
#include "replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

int lock_database_for_update(const char *path)
{
    Fd dir{open_directory_of(path)};
    if (dir.get() < 0)
        return -1;
    // Read-only is enough to lock, and only those who may write here can
    // create it: no other user can hold up a change by locking it.
    Fd lock{openat(dir.get(), SPF_LOCK_FILE_NAME,
                   O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (lock.get() < 0)
        return errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC ||
                       errno == EDQUOT
                   ? SPF_NO_LOCK_POSSIBLE
                   : -1;
    struct stat st;
    if (fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    int rc;
    do {
        rc = flock(lock.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return -1;
    remove_replace_leftovers(path);
    return lock.release();
}
