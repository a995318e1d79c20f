/* Appends a line to the file at PATH with raw system calls, errno kept:
 * the preloaded libraries log through it without passing through the calls
 * that the fault injector counts (or fails). */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>

static inline void raw_append(const char *path, const char *line, size_t len)
{
    int saved = errno;
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (syscall(SYS_write, fd, line, len) < 0) {
        }
        syscall(SYS_close, fd);
    }
    errno = saved;
}
