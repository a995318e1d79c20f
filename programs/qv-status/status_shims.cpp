// The shims and their interpreters.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "qv_paths.h"
#include "status.h"

namespace status {

// ---------------------------------------------------------------------------
// Shims

// Why the interpreter cannot serve, in words, or none.
static const char *interpreter_problem(const InterpreterCheck &check, char *words)
{
    // Fixed reasons are returned as literals; only those that carry an error text or a shim name
    // are written into words. The result may therefore point into the caller's buffer, which must
    // hold 128 bytes and outlive its use.
    switch (check.file) {
    case InterpreterFile::SOUND: return nullptr;
    case InterpreterFile::TOO_LONG: return "cannot name a file: too long";
    case InterpreterFile::NOT_ABSOLUTE: return "is not an absolute path";
    case InterpreterFile::MISSING: return "does not exist";
    case InterpreterFile::NOT_EXAMINED:
        snprintf(words, 128, "cannot be examined (%s)", strerror(check.error));
        return words;
    case InterpreterFile::NOT_REGULAR: return "is not a regular file";
    case InterpreterFile::NOT_EXECUTABLE: return "is not executable";
    case InterpreterFile::OWN_SHIM:
        snprintf(words, 128, "is the %s shim itself, which would start itself again and again",
                 check.shim);
        return words;
    case InterpreterFile::OTHER_SHIM:
        snprintf(words, 128, "is the %s shim, not an interpreter", check.shim);
        return words;
    }
    return nullptr;
}

// What each shim starts, as the shims take it: the first record of its
// type.
static void check_shim_type(Report &report, const ShimInterpreter &shim)
{
    const char *name = shim.type->name;
    if (shim.records == 0) {
        add(report, SHIMS, FINE, nullptr, "%s: not configured", name);
        return;
    }
    // No return here: with two records the report gets this warning and also the finding about the
    // first record's interpreter.
    if (shim.records > 1)
        add(report, SHIMS, WARNING, nullptr, "%s: %" PRIu64 " records; the %s shim uses the first",
            name, shim.records, shim.type->shim);
    // Must come before the path is read below, which dereferences interpreter.
    if (shim.interpreter == nullptr) {
        add(report, SHIMS, PROBLEM, nullptr, "%s: the record holds no interpreter path", name);
        return;
    }
    // Once this flag is set, add() drops every further finding, so a check cut short by lack of
    // memory yields no verdict on the interpreter. The || keeps a failure noted earlier.
    report.out_of_memory = report.out_of_memory || shim.check.out_of_memory;
    Shown shown(shim.interpreter->data, shim.interpreter->data_length);
    char words[128];
    const char *problem = interpreter_problem(shim.check, words);
    if (problem != nullptr)
        add(report, SHIMS, PROBLEM, &shown, "%s: interpreter %s %s", name, shown.c_str(), problem);
    else
        add(report, SHIMS, FINE, &shown, "%s: interpreter %s", name, shown.c_str());
}

// Goes over the records once for types that no shim knows, then reports once for each shim type,
// configured or not.
void check_shims(Report &report, const SPFNode *shim_records)
{
    uint64_t number = 0;
    for (const SPFNode *record = shim_records; record != nullptr; record = record->next) {
        // Counts records of known types too, so the number is the place in the database: an
        // unknown type after two known ones is record 3.
        number++;
        if (interpreter_type_of(record->type) == nullptr)
            add(report, SHIMS, WARNING, nullptr,
                "record %" PRIu64 " is of the unknown interpreter type %u; no shim reads it",
                number, record->type);
    }
    ShimInterpreter shims[kShimTypes];
    check_shim_interpreters(shim_records, shims);
    for (const ShimInterpreter &shim : shims)
        check_shim_type(report, shim);
}

}  // namespace status
