/*
 * Makes one kernel-component call through syscall(), the way the programs
 * do, and prints what came back; used by the stand-in's tests.
 *
 *   kstub_probe 451 STATE CACHE
 *   kstub_probe 452 SCRIPT INTERPRETER [ARG...] -- [ENV...]   (NULL: a null pointer)
 *   kstub_probe 453 | 454
 *   kstub_probe passthrough      other numbers reach the C library unchanged
 *   kstub_probe sleep SECONDS
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static int usage(void)
{
    fputs(
        "usage: kstub_probe 451 STATE CACHE | 452 SCRIPT INTERP [ARG...] -- [ENV...] | 453 | 454 |"
        " passthrough | sleep SECONDS\n",
        stderr);
    return 2;
}

static int report(long r)
{
    printf("result=%ld errno=%d\n", r, r == -1 ? errno : 0);
    return 0;
}

static char *null_or(char *s)
{
    return strcmp(s, "NULL") == 0 ? NULL : s;
}

static int call_452(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    int sep = 4;
    while (sep < argc && strcmp(argv[sep], "--") != 0)
        ++sep;
    if (sep == argc)
        return usage();
    argv[sep] = NULL; /* argv[4..sep) is the argument vector, argv[sep+1..] the environment */
    errno = 0;
    return report(syscall(452, null_or(argv[2]), null_or(argv[3]), &argv[4], &argv[sep + 1]));
}

/* mmap takes six arguments; mapping the second page of a file shows that
 * the offset, the last of them, arrived. */
static int six_arguments_arrive(void)
{
    long page = sysconf(_SC_PAGESIZE);
    int fd = memfd_create("probe", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 2 * page) != 0 || pwrite(fd, "second", 6, page) != 6) {
        perror("memfd");
        return 0;
    }
    long addr = syscall(SYS_mmap, 0L, page, (long)PROT_READ, (long)MAP_PRIVATE, (long)fd, page);
    int ok = addr != -1 && memcmp((const void *)addr, "second", 6) == 0;
    if (addr != -1 && munmap((void *)addr, (size_t)page) != 0)
        perror("munmap");
    close(fd);
    return ok;
}

static int passthrough(void)
{
    printf("getpid %s\n", syscall(SYS_getpid) == getpid() ? "same" : "different");
    printf("mmap offset %s\n", six_arguments_arrive() ? "arrived" : "lost");
    errno = 0;
    long r = syscall(SYS_close, -1L);
    printf("close(-1) result=%ld errno=%d\n", r, errno);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *cmd = argv[1];
    if (strcmp(cmd, "passthrough") == 0)
        return passthrough();
    if (strcmp(cmd, "sleep") == 0 && argc == 3)
        return report((long)sleep((unsigned)strtoul(argv[2], NULL, 10)));
    /* Without the stand-in these numbers are real, unrelated system calls. */
    if (dlsym(RTLD_DEFAULT, "qv_kstub_present") == NULL) {
        fputs("kstub_probe: the kernel stand-in is not loaded; refusing to make the call\n",
              stderr);
        return 99;
    }
    errno = 0;
    if (strcmp(cmd, "451") == 0 && argc == 4)
        return report(syscall(451, strtoul(argv[2], NULL, 10), strtoul(argv[3], NULL, 10)));
    if (strcmp(cmd, "452") == 0)
        return call_452(argc, argv);
    if (strcmp(cmd, "453") == 0 && argc == 2)
        return report(syscall(453));
    if (strcmp(cmd, "454") == 0 && argc == 2)
        return report(syscall(454));
    return usage();
}
