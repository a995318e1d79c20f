/* Write-failure injection for program tests, loaded with LD_PRELOAD. With
 * QV_FAIL_WRITE=N every write() to a descriptor above standard error fails
 * with error number N, with QV_FAIL_FSYNC=N every fsync(), as on a disk
 * that is failing or full. The standard streams still work, so that the
 * program's messages arrive. Otherwise both pass on to the next definition
 * (the C library's, or the sanitizer's). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static int injected(const char *name)
{
    const char *value = getenv(name);
    return value != NULL ? atoi(value) : 0;
}

ssize_t write(int fd, const void *bytes, size_t count)
{
    static ssize_t (*next_write)(int, const void *, size_t);
    int error = injected("QV_FAIL_WRITE");
    if (error != 0 && fd > STDERR_FILENO) {
        errno = error;
        return -1;
    }
    if (next_write == NULL)
        next_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    return next_write(fd, bytes, count);
}

int fsync(int fd)
{
    static int (*next_fsync)(int);
    int error = injected("QV_FAIL_FSYNC");
    if (error != 0) {
        errno = error;
        return -1;
    }
    if (next_fsync == NULL)
        next_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return next_fsync(fd);
}
