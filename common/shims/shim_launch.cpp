#include "shim_launch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "SPF_helper_functions.h"
#include "qv_unix.h"
#include "front_end.h"
#include "qv_lib.h"
#include "qv_paths.h"
#include "shim_record.h"

static const char *const MSG_NOT_CONFIGURED =
    "%s program was not found in the shim program configuration database!\n"
    "Please contact the Quorvane administrator.\n";

namespace {

// What the scan found: the script the interpreter will run, and whether the
// start goes through call 452. found can be set with no script (an option
// that names the script came last); then 452 is told of a null script.
struct ShimScan {
    const char *script = nullptr;
    int found = 0;
};

}  // namespace

static bool rule_matches(const ShimRule &rule, const char *argument)
{
    int n = static_cast<int>(rule.text.size());
    if (!starts_with_substring(argument, rule.text.data(), n))
        return false;
    return rule.match == SHIM_PREFIX || argument[n] == '\0';
}

static const ShimRule *find_rule(std::span<const ShimRule> rules, const char *argument)
{
    for (const ShimRule &rule : rules) {
        if (rule_matches(rule, argument))
            return &rule;
    }
    return nullptr;
}

// Looks at the arguments only up to the script: what follows it belongs to
// the script. argv[argc] is null, so "the next argument" of the last one is
// a null script.
static ShimScan scan_arguments(std::span<const ShimRule> rules, int argc, char **argv)
{
    ShimScan scan;
    for (int i = 1; i < argc && scan.found == 0; i++) {
        const char *argument = argv[i];
        if (argument[0] != '-') {
            // A script that an option chose before stays the script.
            if (scan.script == nullptr)
                scan.script = argument;
            scan.found = 1;
            continue;
        }
        const ShimRule *rule = find_rule(rules, argument);
        switch (rule == nullptr ? SHIM_IGNORE : rule->effect) {
        case SHIM_IGNORE: break;
        case SHIM_SKIP_VALUE: i++; break;
        case SHIM_STOP_NO_SCRIPT: scan.script = nullptr; return scan;
        case SHIM_STOP: return scan;
        case SHIM_SCRIPT_NEXT:
            scan.script = argv[i + 1];
            scan.found = 1;
            break;
        case SHIM_SCRIPT_NEXT_GO_ON: scan.script = argv[i + 1]; break;
        }
    }
    return scan;
}

static int failed_start_status(bool no_such_file)
{
    return no_such_file ? SHIM_EXIT_NOT_FOUND : SHIM_EXIT_CANNOT_RUN;
}

int shim_main(const ShimProgram &shim, int argc, char **argv)
{
    // Every reason for a missing record (no database, a damaged one, no
    // record of the type) gets the same message, so the status is not needed.
    int status;
    // The shim ends either by becoming the interpreter or by exiting soon
    // after, so the owners here matter only where a start failed (and to
    // keep the leak checker of the sanitizer builds quiet there).
    SPFNodeOwner record(generate_node_by_type(shim.type, shim_config_file_name, &status));
    const SPFNode *entry = record ? shim_interpreter_entry(record.get()) : nullptr;
    if (entry == nullptr || entry->data == nullptr || entry->data_length == 0) {
        fprintf(stderr, MSG_NOT_CONFIGURED, shim.interpreter_name);
        return 255;
    }
    // The database keeps the path without a terminator; calloc adds it.
    CharBuffer interpreter(static_cast<char *>(calloc(entry->data_length + 1, 1)));
    if (!interpreter) {
        fputs("Out of memory\n", stderr);
        return 255;
    }
    memcpy(interpreter.get(), entry->data, entry->data_length);
    record.reset();

    ShimScan scan = scan_arguments(shim.rules, argc, argv);
    // A script chosen by an option whose scan was then stopped still runs.
    if (scan.script != nullptr)
        scan.found = 1;

    // An empty argument vector has no own name to replace; the interpreter
    // still gets its path as its name.
    char *own_name_only[] = {nullptr, nullptr};
    char **args = argc > 0 ? argv : own_name_only;
    args[0] = interpreter.get();

    if (scan.found != 0) {
        int64_t rc = qv_execve(scan.script, interpreter.get(), args, environ);
        if (rc == 0)
            return 0;
        fprintf(stderr, "Unknown error code: %d\n", static_cast<int32_t>(rc));
        return failed_start_status(rc == -ENOENT);
    }
    execve(interpreter.get(), args, environ);
    bool no_such_file = errno == ENOENT;
    perror("execve");
    return failed_start_status(no_such_file);
}
