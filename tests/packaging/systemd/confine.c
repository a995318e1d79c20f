// Runs a program under a system call filter of the kind that a unit's
// SystemCallFilter=, SystemCallErrorNumber= and RestrictAddressFamilies=
// build, so that a test can show the program still works with only what
// its unit lets it call:
//   confine ALLOWED ERRNO FAMILIES PROGRAM [ARG...]
// ALLOWED is a file of system call names, one a line, that are let
// through; any other call fails with the error number ERRNO. FAMILIES is a
// comma-separated list of address family numbers that socket(2) may take
// ("none": no socket at all); another family fails with EAFNOSUPPORT, as
// the service manager has it. Calls of another architecture kill the
// process. Names this libseccomp does not know (another architecture's
// calls) are passed over.
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { MAX_FAMILIES = 16 };

static int fail(const char *what, int error)
{
    fprintf(stderr, "confine: %s: %s\n", what, strerror(error));
    return 126;
}

static int allow_listed(scmp_filter_ctx filter, const char *path)
{
    FILE *list = fopen(path, "re");
    if (list == NULL)
        return -errno;
    char name[128];
    int rc = 0;
    while (rc == 0 && fgets(name, sizeof name, list) != NULL) {
        name[strcspn(name, "\n")] = '\0';
        int call = seccomp_syscall_resolve_name(name);
        if (name[0] == '\0' || call == __NR_SCMP_ERROR || strcmp(name, "socket") == 0)
            continue;
        rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    }
    fclose(list);
    return rc;
}

// socket(2) by its first argument: each family given is let through, any
// other refused.
static int restrict_families(scmp_filter_ctx filter, char *families)
{
    struct scmp_arg_cmp others[MAX_FAMILIES];
    unsigned count = 0;
    if (strcmp(families, "none") != 0) {
        for (char *word = strtok(families, ","); word != NULL; word = strtok(NULL, ",")) {
            if (count == MAX_FAMILIES)
                return -E2BIG;
            unsigned long family = strtoul(word, NULL, 10);
            int rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1,
                                      SCMP_A0(SCMP_CMP_EQ, family));
            if (rc != 0)
                return rc;
            others[count++] = SCMP_A0(SCMP_CMP_NE, family);
        }
    }
    return seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), count,
                                  others);
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fputs("usage: confine ALLOWED ERRNO FAMILIES PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    int error_number = atoi(argv[2]);
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO((unsigned)error_number));
    if (filter == NULL)
        return fail("seccomp_init", ENOMEM);
    int rc = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (rc == 0)
        rc = allow_listed(filter, argv[1]);
    if (rc == 0)
        rc = restrict_families(filter, argv[3]);
    if (rc == 0)
        rc = seccomp_load(filter);
    seccomp_release(filter);
    if (rc != 0)
        return fail("the filter", -rc);
    execv(argv[4], argv + 4);
    return fail(argv[4], errno);
}
