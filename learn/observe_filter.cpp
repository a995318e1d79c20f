// The seccomp filter of a command's tree: the calls the tracer must look at
// stop, every other call runs at full speed.
#include "observe_internal.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/syscall.h>

#include <cerrno>

namespace learn_observe {

namespace {

// Opens that may write: fanotify tells that a file was opened, not how.
// openat2 keeps its flags in memory the filter cannot see, so it always
// stops (few programs use it).
int add_writing_opens(scmp_filter_ctx ctx, uint32_t trace)
{
    int r = 0;
    for (int nr : {SCMP_SYS(open), SCMP_SYS(openat)}) {
        unsigned flags = nr == SCMP_SYS(open) ? 1 : 2;
        for (uint64_t mode : {uint64_t(O_WRONLY), uint64_t(O_RDWR)})
            r = r ? r
                  : seccomp_rule_add(ctx, trace, nr, 1,
                                     SCMP_CMP(flags, SCMP_CMP_MASKED_EQ, O_ACCMODE, mode));
        r = r ? r
              : seccomp_rule_add(ctx, trace, nr, 1,
                                 SCMP_CMP(flags, SCMP_CMP_MASKED_EQ, O_TRUNC, O_TRUNC));
    }
    return r;
}

}  // namespace

int filter_install(bool by_calls)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx)
        return -ENOMEM;
    // The learner is root: no_new_privs would strip set-user-ID programs of
    // their rights, and the filter is allowed without it.
    int r = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0);
    // A program of another ABI (a 32-bit one) runs, not killed as the
    // filter's default would have it; its execs and files are still seen
    // by ptrace and fanotify, its addresses are not.
    r = r ? r : seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
    const uint32_t trace = SCMP_ACT_TRACE(kFilterMark);
    const int always[] = {
        SCMP_SYS(execve),         SCMP_SYS(execveat), SCMP_SYS(connect), SCMP_SYS(sendmsg),
        SCMP_SYS(sendmmsg),       SCMP_SYS(bind),     SCMP_SYS(accept),  SCMP_SYS(accept4),
        SCMP_SYS(io_uring_setup), SCMP_SYS(openat2),  SCMP_SYS(creat),
    };
    for (int nr : always)
        r = r ? r : seccomp_rule_add(ctx, trace, nr, 0);
    // sendto without an address is a connected socket's: its connect told.
    r = r ? r : seccomp_rule_add(ctx, trace, SCMP_SYS(sendto), 1, SCMP_A4(SCMP_CMP_NE, 0));
    if (by_calls) {
        const int files[] = {
            SCMP_SYS(open),      SCMP_SYS(openat),    SCMP_SYS(mkdir),
            SCMP_SYS(mkdirat),   SCMP_SYS(unlink),    SCMP_SYS(unlinkat),
            SCMP_SYS(rmdir),     SCMP_SYS(rename),    SCMP_SYS(renameat),
            SCMP_SYS(renameat2), SCMP_SYS(link),      SCMP_SYS(linkat),
            SCMP_SYS(symlink),   SCMP_SYS(symlinkat), SCMP_SYS(mknod),
            SCMP_SYS(mknodat),   SCMP_SYS(truncate),  SCMP_SYS(open_by_handle_at),
        };
        for (int nr : files)
            r = r ? r : seccomp_rule_add(ctx, trace, nr, 0);
    } else {
        r = r ? r : add_writing_opens(ctx, trace);
    }
    r = r ? r : seccomp_load(ctx);
    seccomp_release(ctx);
    return r;
}

}  // namespace learn_observe
