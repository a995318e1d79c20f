// The checks that qv-status and qv-package-hook post share. Each is
// computed here once, as facts: what the file that an APO record's program
// entry names is, what the interpreter that each shim starts is, and which
// of the programs the server needs have no record. qv-status words every
// fact in its report; the hook tells, after an upgrade, those that mean the
// upgrade took something away. Files are looked at as lockdown_QV and the
// shims open them, so that what is told is what they will meet.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "baseline.h"
#include "qv_paths.h"

struct SPFNode;

// The facts of the file a path leads to (links followed, unless nofollow):
// its type, mode and owner, and the immutable attribute where the file
// system tells it. 0, or -1 with errno saying why not.
int examine(const char *path, struct statx *st, bool nofollow = false);
// Whether an error of examine says only that nothing is there.
bool missing_error(int error);

// What lockdown_QV did or could do to a file that it covers.
enum LockState : uint8_t {
    LOCK_NO_FILE,  // no such file: lockdown_QV passes it over
    LOCK_OPEN,     // the file is not immutable
    LOCK_FROZEN,   // the file is immutable
};

// From the facts already taken (st; none when the file is not there) where
// the file system reports the attribute in them, else from the attribute
// word as lockdown_QV reads it: for an APO program (program) opened as
// lockdown_QV opens its programs, else as it opens the fixed list.
LockState lock_state(const char *path, const struct statx *st, bool program);

// The last directory found free of symbolic links, and whether there is
// one: the programs of a database lie together in a few directories, and
// one that was found free is not walked again for the next program in it.
struct CheckedDirectory {
    char path[PATH_MAX];
    size_t length = 0;
    bool known = false;
};

// ---------------------------------------------------------------------------
// The APO programs

// Whether a record's first child is a program entry.
bool is_program_entry(const SPFNode *entry);

// What the file that a record's program entry names is.
enum class ProgramFile : uint8_t {
    SOUND,           // an executable regular file
    NO_ENTRY,        // the record has no program entry
    UNNAMED,         // its path is too long, or holds a zero byte
    THROUGH_LINK,    // a symbolic link on the way: lockdown_QV skips it
    MISSING,         // nothing there (a link on the way that leads nowhere too)
    NOT_EXAMINED,    // error says why
    NOT_REGULAR,     // not a regular file
    NOT_EXECUTABLE,  // a regular file without an execute bit
};

struct ProgramCheck {
    ProgramFile file = ProgramFile::SOUND;
    int error = 0;                  // for NOT_EXAMINED
    LockState lock = LOCK_NO_FILE;  // what the lockdown made of it
};

// The program of RECORD, looked at once for both its facts and its lock.
// NAME (PROGRAM_NAME_BUFFER_SIZE bytes) holds its path as a C string after,
// when the path names a file; CHECKED is kept from one record to the next.
ProgramCheck check_program_file(const SPFNode *record, CheckedDirectory *checked, char *name);

// ---------------------------------------------------------------------------
// The shims' interpreters

// What the interpreter at a shim record's path is.
enum class InterpreterFile : uint8_t {
    SOUND,           // an executable regular file that is no shim
    TOO_LONG,        // the path cannot name a file
    NOT_ABSOLUTE,    // it would be taken from wherever a script is started
    MISSING,         // nothing there
    NOT_EXAMINED,    // error says why
    NOT_REGULAR,     // not a regular file
    NOT_EXECUTABLE,  // a regular file without an execute bit
    OWN_SHIM,        // the shim itself, which would start itself again and again
    OTHER_SHIM,      // another shim, not an interpreter
};

struct InterpreterCheck {
    InterpreterFile file = InterpreterFile::SOUND;
    int error = 0;               // for NOT_EXAMINED
    const char *shim = nullptr;  // for OWN_SHIM and OTHER_SHIM: the shim's name
    bool out_of_memory = false;  // the shim could not be told for want of memory
};

// The shims in the order of their codes, each with what it starts: like
// the shims themselves, the first record of its type.
struct ShimInterpreter {
    const InterpreterTypeName *type = nullptr;
    uint64_t records = 0;                  // of the type; the shim uses the first
    const SPFNode *first = nullptr;        // that first record; none when there is none
    const SPFNode *interpreter = nullptr;  // the first's path; none when it holds none
    InterpreterCheck check;                // of that path, when there is one
};
inline constexpr size_t kShimTypes = 4;

// Fills SHIMS with every shim's interpreter in the database from
// SHIM_RECORDS on. The shim starts its path as far as the first zero byte,
// and so is it looked at.
void check_shim_interpreters(const SPFNode *shim_records, ShimInterpreter shims[kShimTypes]);

// ---------------------------------------------------------------------------
// The programs the server needs to start up, let an administrator in and
// shut down

// Whether the next activation uses DENIAL state, as it reads the monitor
// state: in monitor state nothing is denied.
bool next_activation_denies();

// The programs that the running system needs (its baseline, with what kept
// it from being known) and those of them that no record of the database
// from APO_RECORDS on names: they would not start in DENIAL state. None
// are told when memory ran out for the baseline (its error is ENOMEM).
struct StartupCheck {
    Baseline baseline;
    std::vector<const BaselineProgram *> lacking;  // in baseline's order, into it

    StartupCheck() = default;
    StartupCheck(const StartupCheck &) = delete;
    StartupCheck &operator=(const StartupCheck &) = delete;
};
void check_startup_programs(const SPFNode *apo_records, StartupCheck *check);
