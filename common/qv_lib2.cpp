#include "qv_lib2.h"

#include <unistd.h>

#include <cerrno>

#include "qv_kernel_calls.h"

int64_t qv_lockdown_qv()
{
    long rc = syscall(QV_SYS_LOCKDOWN);
    return rc < 0 ? -static_cast<int64_t>(errno) : rc;
}
