#include "checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "apo_record.h"
#include "protected_files.h"
#include "qv_settings.h"
#include "qv_unix.h"
#include "shim_record.h"

int examine(const char *path, struct statx *st, bool nofollow)
{
    const unsigned wanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID;
    return statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT | (nofollow ? AT_SYMLINK_NOFOLLOW : 0),
                 wanted, st);
}

bool missing_error(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

LockState lock_state(const char *path, const struct statx *st, bool program)
{
    if (st == nullptr)
        return LOCK_NO_FILE;
    if ((st->stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0)
        return (st->stx_attributes & STATX_ATTR_IMMUTABLE) != 0 ? LOCK_FROZEN : LOCK_OPEN;
    int immutable =
        program ? read_program_immutable_attribute(path) : read_immutable_attribute(path);
    return immutable == 1 ? LOCK_FROZEN : LOCK_OPEN;
}

bool is_program_entry(const SPFNode *entry)
{
    return entry != nullptr && !entry->is_meta && apo_is_program_type(entry->type);
}

// ---------------------------------------------------------------------------
// The APO programs

namespace {

// examine for an APO program, whose path an ordinary user may shape: as
// lockdown_QV opens it, with no symbolic link anywhere on the path (ELOOP).
int examine_program(const char *path, struct statx *st, CheckedDirectory *checked)
{
    if (examine(path, st, true) != 0)
        return -1;
    if (S_ISLNK(st->stx_mode)) {
        errno = ELOOP;
        return -1;
    }
    const char *slash = strrchr(path, '/');
    if (slash == nullptr || slash == path)
        return 0;
    size_t length = static_cast<size_t>(slash - path);
    if (checked->known && checked->length == length && memcmp(checked->path, path, length) == 0)
        return 0;
    checked->known = false;
    if (length >= sizeof checked->path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(checked->path, path, length);
    checked->path[length] = '\0';
    // O_PATH opens a link in the last place itself, which is told by its
    // type.
    Fd dir(open_program(checked->path, O_PATH));
    if (dir.get() < 0)
        return -1;
    struct stat st_dir;
    int error = fstat(dir.get(), &st_dir) != 0 ? errno : S_ISLNK(st_dir.st_mode) ? ELOOP : 0;
    dir.close();
    if (error != 0) {
        errno = error;
        return -1;
    }
    checked->length = length;
    checked->known = true;
    return 0;
}

// st is none when the path could not be examined (error then says why).
ProgramFile program_file(const SPFNode *record, bool named, const struct statx *st, int error)
{
    if (!is_program_entry(apo_program(record)))
        return ProgramFile::NO_ENTRY;
    if (!named)
        return ProgramFile::UNNAMED;
    if (st == nullptr && error == ELOOP)
        return ProgramFile::THROUGH_LINK;
    if (st == nullptr && missing_error(error))
        return ProgramFile::MISSING;
    if (st == nullptr)
        return ProgramFile::NOT_EXAMINED;
    if (!S_ISREG(st->stx_mode))
        return ProgramFile::NOT_REGULAR;
    return (st->stx_mode & 0111) == 0 ? ProgramFile::NOT_EXECUTABLE : ProgramFile::SOUND;
}

}  // namespace

ProgramCheck check_program_file(const SPFNode *record, CheckedDirectory *checked, char *name)
{
    // The set that the lockdown takes: a record without a program entry
    // still has its first child's path frozen.
    bool named = protected_program_name(record, name);
    struct statx st;
    bool examined = named && examine_program(name, &st, checked) == 0;
    // name holds nothing of this record's when it is not named.
    int error = examined || !named ? 0 : errno;
    // A link that leads nowhere is a program that does not exist.
    if (error == ELOOP && examine(name, &st) != 0)
        error = errno;
    ProgramCheck check;
    check.lock = lock_state(name, examined ? &st : nullptr, true);
    check.file = program_file(record, named, examined ? &st : nullptr, error);
    check.error = check.file == ProgramFile::NOT_EXAMINED ? error : 0;
    return check;
}

// ---------------------------------------------------------------------------
// The shims' interpreters

namespace {

// The shim that the file at path finally is, by the name of the file that
// every link on the way leads to; none when it is no shim (or when memory
// runs out on the way, which is told).
const char *resolved_shim(const char *path, bool *out_of_memory)
{
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) {
        *out_of_memory = *out_of_memory || errno == ENOMEM;
        return nullptr;
    }
    return shim_behind(resolved);
}

// The path must be absolute, and lead to an executable regular file that
// is no shim.
InterpreterCheck check_interpreter_path(const SPFNode *entry, const char *own_shim)
{
    InterpreterCheck check;
    char path[PROGRAM_NAME_BUFFER_SIZE];
    size_t length = strnlen(entry->data, entry->data_length);
    if (length >= sizeof path) {
        check.file = InterpreterFile::TOO_LONG;
        return check;
    }
    memcpy(path, entry->data, length);
    path[length] = '\0';
    struct statx st;
    if (path[0] != '/') {
        check.file = InterpreterFile::NOT_ABSOLUTE;
    } else if (examine(path, &st) != 0) {
        check.error = missing_error(errno) ? 0 : errno;
        check.file = check.error == 0 ? InterpreterFile::MISSING : InterpreterFile::NOT_EXAMINED;
    } else if (!S_ISREG(st.stx_mode)) {
        check.file = InterpreterFile::NOT_REGULAR;
    } else if ((st.stx_mode & 0111) == 0) {
        check.file = InterpreterFile::NOT_EXECUTABLE;
    } else if ((check.shim = resolved_shim(path, &check.out_of_memory)) != nullptr) {
        check.file = strcmp(check.shim, own_shim) == 0 ? InterpreterFile::OWN_SHIM
                                                       : InterpreterFile::OTHER_SHIM;
    }
    return check;
}

}  // namespace

void check_shim_interpreters(const SPFNode *shim_records, ShimInterpreter shims[kShimTypes])
{
    const InterpreterType codes[kShimTypes] = {PYTHON2, PYTHON3, PHP, PERL};
    for (size_t i = 0; i < kShimTypes; i++) {
        ShimInterpreter &shim = shims[i];
        shim = {};
        shim.type = interpreter_type_of(codes[i]);
        for (const SPFNode *record = shim_records; record != nullptr; record = record->next) {
            if (record->type == codes[i] && shim.records++ == 0)
                shim.first = record;
        }
        const SPFNode *entry = shim.first != nullptr ? shim_interpreter_entry(shim.first) : nullptr;
        if (entry == nullptr || entry->data == nullptr || entry->data_length == 0)
            continue;
        shim.interpreter = entry;
        shim.check = check_interpreter_path(entry, shim.type->shim);
    }
}

// ---------------------------------------------------------------------------
// The programs the server needs

bool next_activation_denies()
{
    uint8_t byte;
    int error;
    return read_setting(monitor_state_data_file_name, &byte, &error) != SETTING_READ ||
           monitor_state_for(byte) != MONITOR_STATE_ON;
}

void check_startup_programs(const SPFNode *apo_records, StartupCheck *check)
{
    find_baseline("/", true, &check->baseline);
    // Memory that ran out leaves nothing to tell.
    if (check->baseline.error != ENOMEM)
        check->lacking = programs_without_record(check->baseline, apo_records);
}
