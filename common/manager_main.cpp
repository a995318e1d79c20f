#include <cstdio>

#include "front_end.h"
#include "manager_support.h"

int manager_main(const ManagerFrontEnd &manager, int argc, char **argv)
{
    const char *name = argc > 0 ? argv[0] : manager.program_name;
    if (argc < 2) {
        usage(name);
        return 255;
    }
    if (long_options_present(argv))
        return 0;
    int code = manager.get_command(argv[1]);
    const ManagerCommand *command = nullptr;
    for (size_t i = 0; i < manager.command_count; i++) {
        if (manager.commands[i].code == code)
            command = &manager.commands[i];
    }
    // The database is loaded before the command word is judged: one that
    // cannot be loaded is reported first, whatever the word.
    int status;
    *manager.records =
        load_database(manager.database, command != nullptr && command->changes, &status);
    if (status != SPF_OK) {
        fputs(manager.not_accessible, stderr);
        return 255;
    }
    // An unknown word has its options read too, in a manager that reads
    // options: a refused option is reported before the word.
    bool with_options = command != nullptr ? command->with_options : manager.get_options != nullptr;
    if (with_options && manager.get_options(argv, argc) != 0)
        return 255;
    if (command == nullptr) {
        fputs("Invalid command\n", stderr);
        usage(name);
        return 0;
    }
    command->run(argv, argc);
    return 0;
}
