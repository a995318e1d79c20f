// The Quorvane kernel component's system calls, by number. On a kernel
// without the component these numbers are unknown (or belong to other
// calls), so nothing but the wrappers below may ever issue them.
#pragma once

enum : long {
    QV_SYS_ACTIVATE = 451,
    QV_SYS_SHIM_EXECVE = 452,
    QV_SYS_LOCKDOWN = 453,
    QV_SYS_STOP_BACKUP = 454,
};
