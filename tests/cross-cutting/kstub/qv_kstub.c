/*
 * Stand-in for the Quorvane kernel component, preloaded into every program
 * that the test harness runs.
 *
 * The component's calls 451-454 do not exist on a test machine; there the
 * same numbers are other, real system calls. This library takes over the
 * generic syscall() entry: 451-454 are written to a log and answered from
 * the environment, every other number goes to the C library untouched.
 * It also takes over sleep(), so tests of waiting programs need not wait.
 *
 *   QV_KSTUB_LOG              log file (no log when unset)
 *   QV_KSTUB_RESULT_451..454  answer of each call (default 0); -N fails with errno N
 *   QV_KSTUB_EXEC_452=1       452 really executes the interpreter
 *   QV_KSTUB_FAST_SLEEP=1     sleep() returns at once
 *   QV_KSTUB_OPENAT2_ERRNO=N  openat2 fails with errno N (38 ENOSYS: an older
 *                             kernel; 1 EPERM: a system-call filter), so that
 *                             a program's way round it is tried
 *   QV_KSTUB_AUDIT_LOG        the kernel's audit log as the programs would
 *                             write it: audit_log_user_message() appends
 *                             "TYPE res=0|1 MESSAGE" there instead, so no
 *                             test reaches the host's audit log
 *   QV_KSTUB_SAY=1            each call 451-454 is also told on standard error
 *                             in plain words, for a person trying the suite:
 *                             "kernel: activate(monitor state 7, cache size 25) -> 0"
 *
 * Built without sanitizers: it is also preloaded into programs that are not
 * sanitized, such as the shell.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "raw_append.h"

typedef long (*syscall_fn)(long, ...);
typedef unsigned int (*sleep_fn)(unsigned int);

/* Lets a probe make sure it is talking to the stand-in before it makes a
 * call that would otherwise reach the real kernel. */
int qv_kstub_present(void)
{
    return 1;
}

static void *next_symbol(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == NULL) {
        static const char msg[] = "qv_kstub: the C library has no next definition to forward to\n";
        if (write(STDERR_FILENO, msg, sizeof msg - 1) < 0) {
        }
        abort();
    }
    return sym;
}

static int env_flag(const char *name)
{
    const char *v = getenv(name);
    return v != NULL && strcmp(v, "1") == 0;
}

static long configured_result(long number)
{
    char name[32];
    snprintf(name, sizeof name, "QV_KSTUB_RESULT_%ld", number);
    const char *v = getenv(name);
    if (v == NULL || *v == '\0')
        return 0;
    char *end;
    errno = 0;
    long r = strtol(v, &end, 10);
    if (errno != 0 || *end != '\0') {
        dprintf(STDERR_FILENO, "qv_kstub: %s is not a number: %s\n", name, v);
        return 0;
    }
    return r;
}

/* A positive error number from the environment, or 0. */
static long configured_errno(const char *name)
{
    const char *v = getenv(name);
    long n = 0;
    while (v != NULL && *v >= '0' && *v <= '9' && n < 4096)
        n = n * 10 + (*v++ - '0');
    return n;
}

/* The C library's wrapper turns a kernel answer in [-4095, -1] into -1 and
 * errno; every other value is returned as it is. */
static long as_libc_result(long r)
{
    if (r < 0 && r >= -4095) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

/* One write per line with O_APPEND keeps lines whole and in order even when
 * a call is followed by an exec that logs from the new image. */
static void log_line(const char *line, size_t len)
{
    const char *path = getenv("QV_KSTUB_LOG");
    if (path == NULL || *path == '\0')
        return;
    int saved = errno;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int ok = fd >= 0;
    while (ok && len > 0) {
        ssize_t n = write(fd, line, len);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            line += n;
            len -= (size_t)n;
        }
    }
    if (fd >= 0 && close(fd) != 0)
        ok = 0;
    if (!ok)
        dprintf(STDERR_FILENO, "qv_kstub: cannot write the log %s: %s\n", path, strerror(errno));
    errno = saved;
}

/* Tells a call and its answer on standard error, in one write so that the
 * line stays whole between the program's own messages. Formatted on the
 * stack: like the log, it allocates nothing. */
static void say(const char *call, const char *answer)
{
    if (!env_flag("QV_KSTUB_SAY"))
        return;
    int saved = errno;
    char line[1024];
    int n = snprintf(line, sizeof line, "kernel: %s -> %s\n", call, answer);
    if (n < 0)
        n = 0;
    if ((size_t)n >= sizeof line) {
        n = sizeof line;
        memcpy(line + sizeof line - 4, "...\n", 4);
    }
    const char *p = line;
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, (size_t)n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        p += w;
        n -= (int)w;
    }
    errno = saved;
}

static void say_result(const char *call, long result)
{
    char answer[32];
    snprintf(answer, sizeof answer, "%ld", result);
    say(call, answer);
}

/* The description of a call is built in a buffer of its own, so that the
 * stand-in allocates nothing: a test that makes the program's N-th
 * allocation fail must meet the program's allocations only. A description
 * that does not fit ends in "...". */
static char line_buf[1 << 16];
static size_t line_len;

static void put_char(char c)
{
    if (line_len < sizeof line_buf)
        line_buf[line_len] = c;
    line_len++;
}

static void put_text(const char *s)
{
    while (*s != '\0')
        put_char(*s++);
}

static void put_string(const char *s)
{
    if (s == NULL) {
        put_text("NULL");
        return;
    }
    static const char hex[] = "0123456789abcdef";
    put_char('"');
    for (const unsigned char *p = (const unsigned char *)s; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') {
            put_char('\\');
            put_char((char)*p);
        } else if (*p < 0x20 || *p > 0x7e) {
            put_text("\\x");
            put_char(hex[*p >> 4]);
            put_char(hex[*p & 15]);
        } else {
            put_char((char)*p);
        }
    }
    put_char('"');
}

static void put_vector(char *const *v)
{
    if (v == NULL) {
        put_text("NULL");
        return;
    }
    put_char('[');
    for (size_t i = 0; v[i] != NULL; ++i) {
        if (i > 0)
            put_char(',');
        put_string(v[i]);
    }
    put_char(']');
}

static void log_452(const char *script, const char *interp, char *const *argv, char *const *envp)
{
    const char *log = getenv("QV_KSTUB_LOG");
    if (log == NULL || *log == '\0')
        return;
    int saved = errno;
    line_len = 0;
    put_text("452 ");
    put_string(script);
    put_char(' ');
    put_string(interp);
    put_char(' ');
    put_vector(argv);
    put_char(' ');
    put_vector(envp);
    put_char('\n');
    if (line_len > sizeof line_buf)
        memcpy(line_buf + sizeof line_buf - 4, "...\n", 4);
    log_line(line_buf, line_len < sizeof line_buf ? line_len : sizeof line_buf);
    errno = saved;
}

static long call_452(long a[6])
{
    const char *script = (const char *)a[0];
    const char *interp = (const char *)a[1];
    char *const *argv = (char *const *)a[2];
    char *const *envp = (char *const *)a[3];
    log_452(script, interp, argv, envp);
    char call[768];
    snprintf(call, sizeof call, "shim execve(script %s, interpreter %s)", script ? script : "none",
             interp ? interp : "none");
    if (env_flag("QV_KSTUB_EXEC_452")) {
        say(call, "starts the interpreter");
        execve(interp, argv, envp);
        int error = errno;
        say(call, strerror(error));
        errno = error;
        return -1; /* errno from execve */
    }
    long result = configured_result(452);
    say_result(call, result);
    return as_libc_result(result);
}

long syscall(long number, ...)
{
    /* Like the C library's own entry, take six arguments whatever the call
     * needs, so that any call can be forwarded with all of them. */
    long a[6];
    va_list ap;
    va_start(ap, number);
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);

    char line[96];
    switch (number) {
    case 451:
        /* Only the low 32 bits of a 32-bit argument are defined in its
         * register; an 8-bit value that was sign- instead of zero-extended
         * still shows here as a number above 255. */
        {
            snprintf(line, sizeof line, "451 %u %u\n", (unsigned)a[0], (unsigned)a[1]);
            log_line(line, strlen(line));
            long result = configured_result(451);
            snprintf(line, sizeof line, "activate(monitor state %u, cache size %u)", (unsigned)a[0],
                     (unsigned)a[1]);
            say_result(line, result);
            return as_libc_result(result);
        }
    case 452: return call_452(a);
    case 453:
    case 454: {
        snprintf(line, sizeof line, "%ld\n", number);
        log_line(line, strlen(line));
        long result = configured_result(number);
        say_result(number == 453 ? "lockdown()" : "stop backup()", result);
        return as_libc_result(result);
    }
    case SYS_openat2: {
        long refused = configured_errno("QV_KSTUB_OPENAT2_ERRNO");
        if (refused > 0) {
            errno = (int)refused;
            return -1;
        }
    }
    /* fall through */
    default: {
        static syscall_fn real;
        syscall_fn fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
        if (fn == NULL) {
            fn = (syscall_fn)next_symbol("syscall");
            __atomic_store_n(&real, fn, __ATOMIC_RELEASE);
        }
        return fn(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    }
}

unsigned int sleep(unsigned int seconds)
{
    char line[32];
    snprintf(line, sizeof line, "sleep %u\n", seconds);
    log_line(line, strlen(line));
    if (env_flag("QV_KSTUB_FAST_SLEEP"))
        return 0;
    static sleep_fn real;
    sleep_fn fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (fn == NULL) {
        fn = (sleep_fn)next_symbol("sleep");
        __atomic_store_n(&real, fn, __ATOMIC_RELEASE);
    }
    return fn(seconds);
}

/* Stands in for libaudit's sender: the audit subsystem is the host's, and
 * shared by every namespace. The programs load libaudit themselves when
 * they record a change, and look each call up in the process first, so
 * this definition is the one they call. Raw system calls, so that the fault injector
 * does not count the stand-in's own writes. */
int audit_log_user_message(int audit_fd, int type, const char *message, const char *hostname,
                           const char *addr, const char *tty, int result)
{
    (void)audit_fd, (void)hostname, (void)addr, (void)tty;
    const char *path = getenv("QV_KSTUB_AUDIT_LOG");
    if (path == NULL || *path == '\0')
        return 1;
    char line[9000];
    int len = snprintf(line, sizeof line, "%d res=%d %s\n", type, result ? 1 : 0, message);
    if (len < 0 || (size_t)len >= sizeof line)
        len = (int)sizeof line - 1, line[len - 1] = '\n';
    raw_append(path, line, (size_t)len);
    return 1;
}
