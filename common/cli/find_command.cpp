/*
 * Looks a command word up by its required leading letters; whatever follows them is ignored.
 */
#include "front_end.h"

const ProgramCommand *find_command(const ProgramCommand *commands, size_t count, const char *word)
{
    for (size_t i = 0; i < count; i++) {
        if (starts_with_substring(word, commands[i].word, commands[i].letters))
            return &commands[i];
    }
    return nullptr;
}
