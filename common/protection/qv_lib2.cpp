#include "qv_lib2.h"

#include <unistd.h>

#include "qv_kernel_calls.h"

int64_t qv_lockdown_qv()
{
    return qv_call_result(syscall(QV_SYS_LOCKDOWN));
}
