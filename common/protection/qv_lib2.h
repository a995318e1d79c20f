// Wrapper of the kernel component's call 453. Returns the call's result when
// it is 0 or more, else the negated error number. It prints nothing.
#pragma once

#include <cstdint>

// The kernel component's error number for "the protection is not active".
constexpr int64_t QV_ERR_NOT_ACTIVE = 247;

// Locks the protection down.
int64_t qv_lockdown_qv();
