/*
 * Answers help and version requests by printing, leaving the exit to the caller.
 */
#include "front_end.h"

int long_options_present(char **argv, const ProgramTexts &texts)
{
    const char *first = argv[1];
    // With no arguments, argv[1] is the terminating null pointer.
    if (first == nullptr)
        return 0;
    if (starts_with_substring(first, "--help", 3)) {
        texts.usage(argv[0]);
        return 1;
    }
    if (starts_with_substring(first, "--version", 3)) {
        texts.version();
        return 1;
    }
    return 0;
}
