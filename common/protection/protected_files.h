// What a lockdown freezes and an unlock thaws: every program named in the
// APO database, then a fixed list of the protection's own databases,
// settings files and administration scripts. lockdown_QV and
// qv-unlock-progs both take the set from here, so that an unlock always
// covers every file that a lockdown covered; whoever reports on a lockdown
// reads the attribute here too, opening each file as they do.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "qv_paths.h"
#include "qv_settings.h"

struct SPFNode;

// The fixed list, in the order in which both programs handle it. The
// scripts are not part of this suite; they are only locked and unlocked.
inline constexpr const char *protected_files[] = {
    backup_config_file_name,
    cache_size_file_name,
    monitor_state_data_file_name,
    sandboxes_file_name,
    shim_config_file_name,
    "/.qv/sys/add_start_and_shutdown_programs.py",
    "/.qv/sys/batch_record_add.py",
    "/.qv/sys/batch_record_add_root.py",
    "/.qv/sys/extract_program_names.py",
    "/.qv/sys/realpath_generator.py",
    "/.qv/sys/empty_QV_log.sh",
    "/.qv/sys/QV_lockdown.sh",
    "/.qv/sys/QV_unlock.sh",
    "/.qv/sys/QV_startup.sh",
    "/.qv/sys/init_base_records.sh",
};

// Sets (on = 1) or clears (on = 0) the immutable attribute of the file at
// path; every other attribute bit is written back as it was. Returns 0 when
// the file's attributes could be read, -1 when the file cannot be opened or
// has none; whether the change itself was allowed is not in the result,
// but errno tells why it was not (0 when it was made, or not needed). For
// the fixed list, under /.qv/sys/, which only root can write.
int change_immutable_attribute(const char *path, int on);

// The same for a program of the APO database. Such a program may lie in a
// directory that an ordinary user can write, who could put a symbolic link
// on its path and so have a lockdown freeze, or an unlock thaw, any file of
// the system: a path with a link on it is passed over like a missing file.
int change_program_immutable_attribute(const char *path, int on);

// Reads, and changes nothing, whether the file at path has the immutable
// attribute, opening it as change_immutable_attribute does: 1 when it has,
// 0 when it has not, -1 when the file cannot be opened or has no
// attributes.
int read_immutable_attribute(const char *path);

// The same for a program of the APO database, opened as
// change_program_immutable_attribute opens it: a path with a symbolic link
// on it is -1, like a missing file.
int read_program_immutable_attribute(const char *path);

// Opens an APO program as the four functions above do (flags as for open;
// a symbolic link on the path is ELOOP), for whoever reports on them.
int open_program(const char *path, int flags);

// Whether path is a file of the fixed list. The lockdown set is the fixed
// list and the APO programs: whoever handles a path of it that it did not
// take from the database itself tells the two kinds apart by this, and the
// two functions below do it for them.
bool is_fixed_protected_file(const char *path);

// change_immutable_attribute, read_immutable_attribute for a file of the
// fixed list, the program's functions for any other path: a path of the
// lockdown set opened as lockdown_QV opens it.
int change_protected_immutable_attribute(const char *path, int on);
int read_protected_immutable_attribute(const char *path);

// Whether the server is locked down, as the fixed list tells: its files
// belong to no package, so that no upgrade thaws them. True when each of
// them that is there is immutable, and one is there.
bool lockdown_in_force();

// A program path and its terminating NUL: a path of at most 4095 bytes,
// the most that the system takes as a file name.
constexpr size_t PROGRAM_NAME_BUFFER_SIZE = 4096;

// Copies the program path of an APO record (the data of its first child)
// into name, which holds PROGRAM_NAME_BUFFER_SIZE bytes, as a C string.
// False when the record has no first child or its path cannot name a file:
// too long for the buffer, or holding a NUL, which would cut it short and
// name another file. Whoever reports on a lockdown takes the same set.
bool protected_program_name(const SPFNode *record, char *name);

// The lockdown set as paths, for whoever looks paths up in it: the program
// path of every record from APO_RECORDS on that protected_program_name
// takes, in file order, then the fixed list. Views of the records' bytes.
std::vector<std::string_view> lockdown_set_paths(const SPFNode *apo_records);

// Freezes what a lockdown freezes, without asking the kernel component to
// lock down: every program of the APO database, then the fixed list. A
// file that is missing or cannot take the attribute is passed over.
// Returns for_each_protected_program's result.
int freeze_protected_set();

// Calls handle with the program path of every record of the APO database,
// in file order; a path that cannot be a file name is skipped. Prints the
// reason and returns -1 when the database cannot be loaded or the name
// buffer cannot be had; else 0. handle's results are not looked at.
int for_each_protected_program(int (*handle)(const char *path));
