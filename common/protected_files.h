// What a lockdown freezes and an unlock thaws: every program named in the
// APO database, then a fixed list of the protection's own databases,
// settings files and administration scripts. lockdown_QV and
// qv-unlock-progs both take the set from here, so that an unlock always
// covers every file that a lockdown covered.
#pragma once

#include <cstddef>

// The fixed list, in the order in which both programs handle it. The
// scripts are not part of this suite; they are only locked and unlocked.
inline constexpr const char *protected_files[] = {
    "/.qv/sys/qv_backup_config.spf",
    "/.qv/sys/qv_cache_size.bin",
    "/.qv/sys/qv_monitor_state.bin",
    "/.qv/sys/qv_app_perm_orders.spf",
    "/.qv/sys/shim_config.spf",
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
// has none; whether the change itself was allowed is not reported.
int change_immutable_attribute(const char *path, int on);

// Calls handle with the program path of every record of the APO database,
// in file order; a path that cannot be a file name is skipped. Prints the
// reason and returns -1 when the database cannot be loaded or the name
// buffer cannot be had; else 0. handle's results are not looked at.
int for_each_protected_program(int (*handle)(const char *path));
