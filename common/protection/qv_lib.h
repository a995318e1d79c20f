// Wrappers of the kernel component's calls 451, 452 and 454. Each returns
// the call's result when it is 0 or more, else the negated error number.
// They print nothing.
#pragma once

#include <cstdint>

// Switches the protection on with the monitor state and the cache size.
int64_t qv_activate_qv(uint32_t monitor_state, uint8_t cache_size);

// Starts the interpreter like execve, telling the kernel component which
// script it runs (none: script is null). Does not return on success.
int64_t qv_execve(const char *script, const char *interpreter, char *const argv[],
                  char *const envp[]);

int64_t qv_stop_backup();
