/*
 * Fault injection for program tests, loaded with LD_PRELOAD after the
 * kernel stand-in. Counts calls from the start of the process and makes one
 * of them fail, as when memory runs out or a disk fails:
 *
 *   QV_FAULT_ALLOC=N    the N-th allocation (malloc, calloc, realloc,
 *                       reallocarray, aligned_alloc, posix_memalign,
 *                       memalign) fails with ENOMEM
 *   QV_FAULT_WRITE=N    the N-th write-side call fails: an open that may
 *                       create or write, write, pwrite, writev, ftruncate,
 *                       fsync, fdatasync, rename, link, unlink, mkdir,
 *                       chown, chmod and their descriptor and "at" forms,
 *                       copy_file_range, openat2 (through syscall), and
 *                       the close of a descriptor that a counted open
 *                       gave (where a delayed write error shows; the
 *                       descriptor is closed all the same). Writes to standard input, output
 *                       and error are not counted: they carry the
 *                       program's messages, which the tests read.
 *   QV_FAULT_ERRNO=E    the error number of a failed write-side call
 *                       (default EIO)
 *   QV_FAULT_KILL=1     instead of failing it, the process is killed with
 *                       SIGKILL just before the N-th write-side call
 *   QV_FAULT_REPORT=F   when the fault is injected, a line naming the call
 *                       ("alloc malloc 17", "write rename 5") is appended
 *                       to the file F: a run whose report stays empty met
 *                       no fault
 *
 * Only the N-th call fails; the calls after it work again, so that a test
 * sees how the program carries on after one failure. For a program that
 * must not get any of a kind:
 *
 *   QV_FAIL_CALLOC=1    every calloc fails
 *   QV_FAIL_REALLOC=1   every realloc fails
 *
 * Built without sanitizers: it is preloaded into sanitized programs and
 * forwards to the sanitizer's own definitions.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "raw_append.h"

/* Read by hand: the first allocations come before a sanitizer has set up
 * its versions of the C library's functions, strtol among them. */
static long env_number(const char *name)
{
    const char *v = getenv(name);
    long n = 0;
    while (v != NULL && *v >= '0' && *v <= '9' && n < 100000000)
        n = n * 10 + (*v++ - '0');
    return n;
}

/* Raw system calls: the report must not go through the calls it counts. */
static void report(const char *kind, const char *call, long n)
{
    const char *path = getenv("QV_FAULT_REPORT");
    if (path == NULL || *path == '\0')
        return;
    char line[96];
    int len = snprintf(line, sizeof line, "%s %s %ld\n", kind, call, n);
    raw_append(path, line, (size_t)len);
}

/* ---- allocations ---- */

static long alloc_count;

/* The symbol lookup may itself ask for memory; it gets a little of this,
 * which is never freed (nothing frees what dlsym keeps). */
static char early[4096];
static size_t early_used;
static int looking_up;

static void *early_memory(size_t size)
{
    size = (size + 15) & ~(size_t)15;
    if (early_used + size > sizeof early)
        return NULL;
    void *p = early + early_used;
    early_used += size;
    return p;
}

static int is_early(const void *p)
{
    return (const char *)p >= early && (const char *)p < early + sizeof early;
}

static void *next(const char *name)
{
    looking_up = 1;
    void *sym = dlsym(RTLD_NEXT, name);
    looking_up = 0;
    if (sym == NULL)
        abort();
    return sym;
}

/* Calls made before the C library has set up the environment (a
 * sanitizer starts before it) are neither counted nor failed. */
extern char **environ;

/* Whether this allocation is the one to fail. */
static int alloc_fails(const char *call)
{
    static long target = -1;
    if (environ == NULL)
        return 0;
    if ((strcmp(call, "calloc") == 0 && env_number("QV_FAIL_CALLOC") == 1) ||
        (strcmp(call, "realloc") == 0 && env_number("QV_FAIL_REALLOC") == 1)) {
        errno = ENOMEM;
        return 1;
    }
    if (target < 0)
        target = env_number("QV_FAULT_ALLOC");
    if (++alloc_count != target || target == 0)
        return 0;
    report("alloc", call, alloc_count);
    errno = ENOMEM;
    return 1;
}

/* The next definition of the function being defined. */
#define NEXT(fn)                                                                                   \
    static __typeof__(&fn) next_fn;                                                                \
    if (next_fn == NULL)                                                                           \
    next_fn = (__typeof__(&fn))next(#fn)

void *malloc(size_t size)
{
    if (looking_up)
        return early_memory(size);
    NEXT(malloc);
    return alloc_fails("malloc") ? NULL : next_fn(size);
}

void *calloc(size_t count, size_t size)
{
    if (looking_up)
        return count != 0 && size > sizeof early / count ? NULL : early_memory(count * size);
    NEXT(calloc);
    return alloc_fails("calloc") ? NULL : next_fn(count, size);
}

void *realloc(void *ptr, size_t size)
{
    if (is_early(ptr)) {
        /* Out of the lookups' memory: moved to the real heap. */
        void *moved = malloc(size);
        if (moved != NULL)
            memcpy(moved, ptr,
                   size < (size_t)(early + sizeof early - (char *)ptr)
                       ? size
                       : (size_t)(early + sizeof early - (char *)ptr));
        return moved;
    }
    NEXT(realloc);
    return alloc_fails("realloc") ? NULL : next_fn(ptr, size);
}

void *reallocarray(void *ptr, size_t count, size_t size)
{
    NEXT(reallocarray);
    return alloc_fails("reallocarray") ? NULL : next_fn(ptr, count, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    NEXT(aligned_alloc);
    return alloc_fails("aligned_alloc") ? NULL : next_fn(alignment, size);
}

void *memalign(size_t alignment, size_t size)
{
    NEXT(memalign);
    return alloc_fails("memalign") ? NULL : next_fn(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    NEXT(posix_memalign);
    return alloc_fails("posix_memalign") ? ENOMEM : next_fn(out, alignment, size);
}

void free(void *ptr)
{
    if (ptr == NULL || is_early(ptr))
        return;
    static __typeof__(&free) next_fn;
    if (next_fn == NULL) {
        /* Finding the next free may free memory itself (the lookup's error
         * text, under a sanitizer's own lookups): that little is kept. */
        if (looking_up)
            return;
        next_fn = (__typeof__(&free))next("free");
    }
    next_fn(ptr);
}

/* ---- write-side calls ---- */

static long write_count;

/* Whether this call is the one to fail (errno set); kills the process
 * instead when asked to. */
static int write_fails(const char *call)
{
    static long target = -1;
    if (environ == NULL)
        return 0;
    if (target < 0)
        target = env_number("QV_FAULT_WRITE");
    if (++write_count != target || target == 0)
        return 0;
    report("write", call, write_count);
    if (env_number("QV_FAULT_KILL") == 1)
        kill(getpid(), SIGKILL);
    long e = env_number("QV_FAULT_ERRNO");
    errno = e > 0 ? (int)e : EIO;
    return 1;
}

static int opens_for_writing(int flags)
{
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 ||
           (flags & O_TMPFILE) == O_TMPFILE;
}

static mode_t mode_argument(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

#define FAIL_IF(call, failed)                                                                      \
    if (write_fails(call))                                                                         \
    return failed

/* The descriptors that counted opens gave, whose close is counted too. */
static unsigned char written_fds[4096 / 8];

static int remember_written(int fd)
{
    if (fd >= 0 && fd < 4096)
        written_fds[fd / 8] |= (unsigned char)(1u << (fd % 8));
    return fd;
}

int close(int fd)
{
    NEXT(close);
    int counted = fd >= 0 && fd < 4096 && (written_fds[fd / 8] & (1u << (fd % 8))) != 0;
    if (counted)
        written_fds[fd / 8] &= (unsigned char)~(1u << (fd % 8));
    if (counted && write_fails("close")) {
        int e = errno;
        next_fn(fd);
        errno = e;
        return -1;
    }
    return next_fn(fd);
}

/* openat2 has no wrapper in the C library: programs reach it through
 * syscall(), which the kernel stand-in, loaded first, forwards here. */
typedef long (*syscall_fn)(long, ...);
long syscall(long number, ...)
{
    long a[6];
    va_list ap;
    va_start(ap, number);
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);
    static syscall_fn next_fn;
    if (next_fn == NULL)
        next_fn = (syscall_fn)next("syscall");
    if (number == SYS_openat2) {
        const unsigned long long *how_flags = (const unsigned long long *)a[2];
        if (how_flags != NULL && opens_for_writing((int)*how_flags)) {
            FAIL_IF("openat2", -1);
            return remember_written((int)next_fn(number, a[0], a[1], a[2], a[3], a[4], a[5]));
        }
    }
    return next_fn(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    NEXT(open);
    if (opens_for_writing(flags)) {
        FAIL_IF("open", -1);
        return remember_written(next_fn(path, flags, mode));
    }
    return next_fn(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    NEXT(open64);
    if (opens_for_writing(flags)) {
        FAIL_IF("open", -1);
        return remember_written(next_fn(path, flags, mode));
    }
    return next_fn(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    NEXT(openat);
    if (opens_for_writing(flags)) {
        FAIL_IF("openat", -1);
        return remember_written(next_fn(dir, path, flags, mode));
    }
    return next_fn(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    NEXT(openat64);
    if (opens_for_writing(flags)) {
        FAIL_IF("openat", -1);
        return remember_written(next_fn(dir, path, flags, mode));
    }
    return next_fn(dir, path, flags, mode);
}

int creat(const char *path, mode_t mode)
{
    NEXT(creat);
    FAIL_IF("creat", -1);
    return remember_written(next_fn(path, mode));
}

ssize_t write(int fd, const void *buf, size_t count)
{
    NEXT(write);
    if (fd > STDERR_FILENO) {
        FAIL_IF("write", -1);
    }
    return next_fn(fd, buf, count);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    NEXT(pwrite);
    FAIL_IF("pwrite", -1);
    return next_fn(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset)
{
    NEXT(pwrite64);
    FAIL_IF("pwrite", -1);
    return next_fn(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
    NEXT(writev);
    if (fd > STDERR_FILENO) {
        FAIL_IF("writev", -1);
    }
    return next_fn(fd, iov, count);
}

ssize_t copy_file_range(int in, off_t *in_off, int out, off_t *out_off, size_t len, unsigned flags)
{
    NEXT(copy_file_range);
    FAIL_IF("copy_file_range", -1);
    return next_fn(in, in_off, out, out_off, len, flags);
}

int ftruncate(int fd, off_t length)
{
    NEXT(ftruncate);
    FAIL_IF("ftruncate", -1);
    return next_fn(fd, length);
}

int fsync(int fd)
{
    NEXT(fsync);
    FAIL_IF("fsync", -1);
    return next_fn(fd);
}

int fdatasync(int fd)
{
    NEXT(fdatasync);
    FAIL_IF("fdatasync", -1);
    return next_fn(fd);
}

int rename(const char *from, const char *to)
{
    NEXT(rename);
    FAIL_IF("rename", -1);
    return next_fn(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    NEXT(renameat);
    FAIL_IF("renameat", -1);
    return next_fn(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    NEXT(renameat2);
    FAIL_IF("renameat2", -1);
    return next_fn(from_dir, from, to_dir, to, flags);
}

int link(const char *from, const char *to)
{
    NEXT(link);
    FAIL_IF("link", -1);
    return next_fn(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    NEXT(linkat);
    FAIL_IF("linkat", -1);
    return next_fn(from_dir, from, to_dir, to, flags);
}

int unlink(const char *path)
{
    NEXT(unlink);
    FAIL_IF("unlink", -1);
    return next_fn(path);
}

int unlinkat(int dir, const char *path, int flags)
{
    NEXT(unlinkat);
    FAIL_IF("unlinkat", -1);
    return next_fn(dir, path, flags);
}

int mkdir(const char *path, mode_t mode)
{
    NEXT(mkdir);
    FAIL_IF("mkdir", -1);
    return next_fn(path, mode);
}

int fchown(int fd, uid_t uid, gid_t gid)
{
    NEXT(fchown);
    FAIL_IF("fchown", -1);
    return next_fn(fd, uid, gid);
}

int chown(const char *path, uid_t uid, gid_t gid)
{
    NEXT(chown);
    FAIL_IF("chown", -1);
    return next_fn(path, uid, gid);
}

int fchownat(int dir, const char *path, uid_t uid, gid_t gid, int flags)
{
    NEXT(fchownat);
    FAIL_IF("fchownat", -1);
    return next_fn(dir, path, uid, gid, flags);
}

int fchmod(int fd, mode_t mode)
{
    NEXT(fchmod);
    FAIL_IF("fchmod", -1);
    return next_fn(fd, mode);
}

int chmod(const char *path, mode_t mode)
{
    NEXT(chmod);
    FAIL_IF("chmod", -1);
    return next_fn(path, mode);
}

int fchmodat(int dir, const char *path, mode_t mode, int flags)
{
    NEXT(fchmodat);
    FAIL_IF("fchmodat", -1);
    return next_fn(dir, path, mode, flags);
}
