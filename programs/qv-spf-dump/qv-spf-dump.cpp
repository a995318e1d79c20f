// qv-spf-dump FILE: prints an SPF database as an indented tree, for
// administrators who want to see exactly what a database holds, and says in
// words why a file that does not load cannot be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "SPF_helper_functions.h"
#include "front_end.h"

const char *const version_number = "1.0";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("--Generally\n");
    printf("   %s <SPF file>\n", name);
    printf("    prints the file's fields as an indented tree\n");
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane SPF Dump -- server edition; ver. %s\n", version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

// ---------------------------------------------------------------------------
// Why a file cannot be opened: the loader's 202 stands for every reason,
// and the file itself tells which.

static const char *why_not_opened(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    close(fd);
    return SPF_status_text(SPF_CANNOT_OPEN);
}

int main(int argc, char **argv)
{
    const char *name = argc > 0 ? argv[0] : "qv-spf-dump";
    if (argc > 1 && long_options_present(argv, {usage, version}))
        return 0;
    if (argc != 2) {
        usage(name);
        return 1;
    }
    const char *path = argv[1];
    int status;
    SPFChain chain = load_chain(path, &status);
    if (status != SPF_OK) {
        const char *words =
            status == SPF_CANNOT_OPEN ? why_not_opened(path) : SPF_status_text(status);
        fprintf(stderr, "qv-spf-dump: %s: %s (%d)\n", path, words, status);
        return 1;
    }
    SPFNode_printSPFNodes(chain.first, 0, 0);
    return fflush(stdout) == 0 ? 0 : 1;
}
