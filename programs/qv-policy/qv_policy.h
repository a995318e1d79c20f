// What qv-policy's front end shares with its commands.
#pragma once

#include <vector>

#include "policy_text.h"

// Exit statuses.
enum : int { EXIT_DONE = 0, EXIT_REFUSED = 1, EXIT_PENDING = 2, EXIT_BAD_ARGUMENTS = 255 };

extern const char *const program_name;

// Running out of memory ends the run with the suite's words, before any
// file is changed: everything apply writes is read and built before the
// first write, and the new file that export writes as it goes goes.
[[noreturn]] void out_of_memory();
// Says what a step came to, once; whether it succeeded.
bool told(const PolicyResult &result);
// Standard output is the product: a write that did not reach it in full is
// a failure, never a silent half file.
int finish_output(int status);

int apply_command(int argc, char **argv);
