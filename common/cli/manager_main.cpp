#include <cstdio>

#include "change_record.h"
#include "front_end.h"
#include "manager_support.h"

int manager_main(const ManagerFrontEnd &manager, int argc, char **argv)
{
    const char *name = argc > 0 ? argv[0] : manager.program_name;
    if (argc < 2) {
        manager.texts.usage(name);
        return 255;
    }
    if (long_options_present(argv, manager.texts))
        return 0;
    const ProgramCommand *command = find_command(manager.commands, manager.command_count, argv[1]);
    // The database is loaded before the command word is judged: one that
    // cannot be loaded is reported first, whatever the word.
    int status;
    *manager.records =
        load_database(manager.database, command != nullptr && command->changes, &status);
    if (status != SPF_OK) {
        fputs(manager.not_accessible, stderr);
        if (command != nullptr && command->changes && manager.change_kind != nullptr) {
            Change change(manager.change_kind(*command), CHANGE_REFUSED);
            change_words(&change, "%s refused: %s could not be %s", command->word, manager.database,
                         status == -1 ? "locked" : "read");
            record_change(change);
        }
        return 255;
    }
    // An unknown word has its options read too, in a manager that reads
    // options: a refused option is reported before the word.
    bool with_options = command != nullptr ? command->with_options : manager.get_options != nullptr;
    if (with_options && manager.get_options(argv, argc) != 0)
        return 255;
    if (command == nullptr) {
        fputs("Invalid command\n", stderr);
        manager.texts.usage(name);
        return 0;
    }
    command->run(argv, argc);
    return 0;
}
