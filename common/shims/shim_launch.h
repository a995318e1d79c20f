// The launch sequence that the interpreter shims (qv_php, qv_python2,
// qv_python3, qv_perl) share. A shim is started with exactly the arguments
// meant for its interpreter; it looks up the real interpreter for its type
// in the shim configuration, finds the script among the arguments, and
// becomes the interpreter: through the kernel component's call 452 when
// there is a script (so that the component learns which script runs), with
// plain execve when there is none.
//
// The argument scan is the one thing that differs between the shims. Each
// gives it as a table of option rules; the arguments that do not begin with
// "-" are the script in every shim and need no rule.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// What a matched option means for the scan.
enum ShimEffect : uint8_t {
    SHIM_IGNORE,             // an option without a value of its own
    SHIM_SKIP_VALUE,         // the next argument is the option's value, never looked at
    SHIM_STOP,               // no more options are looked at; the script stays as it is
    SHIM_STOP_NO_SCRIPT,     // as SHIM_STOP, and no script runs
    SHIM_SCRIPT_NEXT,        // the next argument is the script (null when there is
                             // none), and the scan is over
    SHIM_SCRIPT_NEXT_GO_ON,  // the next argument is the script, and the scan goes on
                             // with that argument
};

// How an argument is compared with a rule's text.
enum ShimMatch : uint8_t {
    SHIM_EXACT,   // the whole argument
    SHIM_PREFIX,  // the argument begins with the text (a value may be attached)
};

struct ShimRule {
    std::string_view text;
    ShimMatch match;
    ShimEffect effect;
};

// One shim: the interpreter type code it looks up, the name its messages
// give, and its option rules, tested in their order; the first that
// matches counts, and an option that none matches is ignored.
struct ShimProgram {
    uint16_t type;
    const char *interpreter_name;
    std::span<const ShimRule> rules;
};

// Exit statuses of a start that failed, as the shells give them: whoever
// started the shim must not take a script that never ran for a success.
constexpr int SHIM_EXIT_NOT_FOUND = 127;   // the interpreter does not exist
constexpr int SHIM_EXIT_CANNOT_RUN = 126;  // any other reason

// Runs the launch sequence. Returns only when no interpreter was started (or
// call 452 returned 0), with the shim's exit status: 255 without a usable
// configuration, else 0, 126 or 127 as above.
int shim_main(const ShimProgram &shim, int argc, char **argv);
