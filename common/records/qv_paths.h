// The suite's fixed places and the interpreter types of its shims. Every
// program takes them from here, so that no two can ever name a different
// file or number a type differently. The settings files are in
// qv_settings.h, with their rules.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr const char *qv_directory = "/.qv";
inline constexpr const char *qv_system_directory = "/.qv/sys";
inline constexpr const char *qv_backup_tree = "/.qv/b";

// The three databases.
inline constexpr const char *sandboxes_file_name = "/.qv/sys/qv_app_perm_orders.spf";
inline constexpr const char *shim_config_file_name = "/.qv/sys/shim_config.spf";
inline constexpr const char *backup_config_file_name = "/.qv/sys/qv_backup_config.spf";

// The files that a package upgrade unfroze, from qv-package-hook pre until
// they are frozen again (package_pending.h).
inline constexpr const char *package_pending_file_name = "/.qv/sys/qv_package_pending";

// The interpreter types: the record types of the shim configuration.
enum InterpreterType : uint16_t { PYTHON2 = 2, PYTHON3 = 3, PHP = 4, PERL = 5 };

// Each type's name, as the shim manager reads and prints it, and its shim,
// in the order in which names are tried: PYTHON3 and PYTHON2 before the
// shorter names, so that a version suffix such as "3.11" is passed over.
struct InterpreterTypeName {
    InterpreterType type;
    const char *name;
    const char *shim;
};
inline constexpr InterpreterTypeName interpreter_types[] = {
    {PYTHON3, "PYTHON3", "qv_python3"},
    {PYTHON2, "PYTHON2", "qv_python2"},
    {PHP, "PHP", "qv_php"},
    {PERL, "PERL", "qv_perl"},
};

// The name and shim of a type; none for a type that is not one.
inline const InterpreterTypeName *interpreter_type_of(uint16_t type)
{
    for (const InterpreterTypeName &known : interpreter_types) {
        if (known.type == type)
            return &known;
    }
    return nullptr;
}

// The shim that the file at PATH is, by its name, the last of PATH: the
// path every link on the way leads to, so that a link named otherwise that
// leads to a shim is known as one. None when it is no shim.
inline const char *shim_behind(std::string_view path)
{
    path.remove_prefix(path.find_last_of('/') + 1);
    for (const InterpreterTypeName &type : interpreter_types) {
        if (path == type.shim)
            return type.shim;
    }
    return nullptr;
}
