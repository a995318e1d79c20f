// The shims and their interpreters.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protected_files.h"
#include "qv_paths.h"
#include "shim_record.h"
#include "status.h"

namespace status {

// ---------------------------------------------------------------------------
// Shims

// The shim that the file at path finally is, by the name of the file that
// every link on the way leads to; none when it is no shim (or when memory
// runs out on the way, which is remembered).
static const char *resolved_shim(Report &report, const char *path)
{
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) {
        if (errno == ENOMEM)
            report.out_of_memory = true;
        return nullptr;
    }
    return shim_behind(resolved);
}

// Why the interpreter at path cannot serve, or none. The path must be
// absolute (a relative one would be taken from wherever a script is
// started), and lead to an executable regular file that is no shim.
static const char *interpreter_problem(Report &report, const char *path, const char *own_shim,
                                       char *words)
{
    if (path[0] != '/')
        return "is not an absolute path";
    struct statx st;
    if (examine(path, &st) != 0) {
        if (missing(errno))
            return "does not exist";
        snprintf(words, 128, "cannot be examined (%s)", strerror(errno));
        return words;
    }
    if (!S_ISREG(st.stx_mode))
        return "is not a regular file";
    if ((st.stx_mode & 0111) == 0)
        return "is not executable";
    const char *shim = resolved_shim(report, path);
    if (shim != nullptr && strcmp(shim, own_shim) == 0)
        snprintf(words, 128, "is the %s shim itself, which would start itself again and again",
                 shim);
    else if (shim != nullptr)
        snprintf(words, 128, "is the %s shim, not an interpreter", shim);
    return shim != nullptr ? words : nullptr;
}

// The shim starts the interpreter path as far as its first NUL; so is it
// checked here.
void check_interpreter(Report &report, const char *type, const char *own_shim, const SPFNode *entry)
{
    Shown shown(entry->data, entry->data_length);
    char path[PROGRAM_NAME_BUFFER_SIZE];
    char words[128];
    size_t length = strnlen(entry->data, entry->data_length);
    const char *problem = "cannot name a file: too long";
    if (length < sizeof path) {
        memcpy(path, entry->data, length);
        path[length] = '\0';
        problem = interpreter_problem(report, path, own_shim, words);
    }
    if (problem != nullptr)
        add(report, SHIMS, PROBLEM, &shown, "%s: interpreter %s %s", type, shown.c_str(), problem);
    else
        add(report, SHIMS, FINE, &shown, "%s: interpreter %s", type, shown.c_str());
}

// Like the shims themselves, takes the first record of each type.
void check_shim_type(Report &report, const SPFNode *shim_records, uint16_t code, const char *name,
                     const char *shim)
{
    const SPFNode *first = nullptr;
    uint64_t count = 0;
    for (const SPFNode *record = shim_records; record != nullptr; record = record->next) {
        if (record->type == code && count++ == 0)
            first = record;
    }
    if (first == nullptr) {
        add(report, SHIMS, FINE, nullptr, "%s: not configured", name);
        return;
    }
    if (count > 1)
        add(report, SHIMS, WARNING, nullptr, "%s: %" PRIu64 " records; the %s shim uses the first",
            name, count, shim);
    const SPFNode *entry = shim_interpreter_entry(first);
    if (entry == nullptr || entry->data == nullptr || entry->data_length == 0)
        add(report, SHIMS, PROBLEM, nullptr, "%s: the record holds no interpreter path", name);
    else
        check_interpreter(report, name, shim, entry);
}

void check_shims(Report &report, const SPFNode *shim_records)
{
    uint64_t number = 0;
    for (const SPFNode *record = shim_records; record != nullptr; record = record->next) {
        number++;
        if (interpreter_type_of(record->type) == nullptr)
            add(report, SHIMS, WARNING, nullptr,
                "record %" PRIu64 " is of the unknown interpreter type %u; no shim reads it",
                number, record->type);
    }
    // In the order of their codes.
    for (InterpreterType code : {PYTHON2, PYTHON3, PHP, PERL}) {
        const InterpreterTypeName *type = interpreter_type_of(code);
        check_shim_type(report, shim_records, type->type, type->name, type->shim);
    }
}

}  // namespace status
