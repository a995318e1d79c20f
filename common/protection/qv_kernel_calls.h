// The Quorvane kernel component's system calls, by number. On a kernel
// without the component these numbers are unknown (or belong to other
// calls), so nothing but the wrappers below may ever issue them.
#pragma once

#include <cerrno>
#include <cstdint>

enum : long {
    QV_SYS_ACTIVATE = 451,
    QV_SYS_SHIM_EXECVE = 452,
    QV_SYS_LOCKDOWN = 453,
    QV_SYS_STOP_BACKUP = 454,
};

// What a wrapper returns for a call's result RC: the result when it is 0 or
// more, else the negated error number (read right after the call).
inline int64_t qv_call_result(long rc)
{
    return rc < 0 ? -static_cast<int64_t>(errno) : rc;
}
