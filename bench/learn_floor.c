/* The floor of the learner's tracing: a tracer that makes the same stops as
 * the learner (forks, execs, and the entry and exit of the calls its filter
 * stops) and does nothing at them, so that what the learner adds to a
 * workload can be told apart from what the kernel's stops cost.
 *
 *   learn_floor COMMAND [ARGS...]   runs COMMAND so traced, exits with 0 */
#define _GNU_SOURCE
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

static int install_filter(void)
{
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    const int calls[] = {
        SCMP_SYS(execve),   SCMP_SYS(execveat), SCMP_SYS(connect), SCMP_SYS(sendmsg),
        SCMP_SYS(sendmmsg), SCMP_SYS(bind),     SCMP_SYS(accept),  SCMP_SYS(accept4),
    };
    int r = ctx ? seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) : -1;
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; i++)
        r = r ? r : seccomp_rule_add(ctx, SCMP_ACT_TRACE(1), calls[i], 0);
    r = r ? r : seccomp_load(ctx);
    seccomp_release(ctx);
    return r;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    pid_t child = fork();
    if (child == 0) {
        raise(SIGSTOP);
        if (install_filter() != 0)
            _exit(125);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    waitpid(child, NULL, WSTOPPED);
    ptrace(PTRACE_SEIZE, child, 0,
           PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
               PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    kill(child, SIGCONT);
    int status;
    pid_t tid;
    while ((tid = waitpid(-1, &status, __WALL)) > 0) {
        if (!WIFSTOPPED(status))
            continue;
        int event = status >> 16, sig = WSTOPSIG(status);
        if (event == PTRACE_EVENT_SECCOMP)
            ptrace(PTRACE_SYSCALL, tid, 0, 0);
        else if (event != 0 || sig == (SIGTRAP | 0x80))
            ptrace(PTRACE_CONT, tid, 0, 0);
        else
            ptrace(PTRACE_CONT, tid, 0, sig);
    }
    return 0;
}
