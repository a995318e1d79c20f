#include "qv_lib.h"

#include <unistd.h>

#include "qv_kernel_calls.h"

int64_t qv_activate_qv(uint32_t monitor_state, uint8_t cache_size)
{
    // Passed as full-width unsigned arguments: the cache size zero-extended.
    return qv_call_result(syscall(QV_SYS_ACTIVATE, static_cast<unsigned long>(monitor_state),
                                  static_cast<unsigned long>(cache_size)));
}

int64_t qv_execve(const char *script, const char *interpreter, char *const argv[],
                  char *const envp[])
{
    return qv_call_result(syscall(QV_SYS_SHIM_EXECVE, script, interpreter, argv, envp));
}

int64_t qv_stop_backup()
{
    return qv_call_result(syscall(QV_SYS_STOP_BACKUP));
}
