// Helpers shared by the front ends of the command-line programs.
#pragma once

#include <cstddef>

// 1 when both texts have at least n characters and their first n characters
// are equal, else 0.
int starts_with_substring(const char *text, const char *prefix, int n);

// Upper-cases the ASCII letters a to z in place; returns the text's length.
int capitalize(char *text);

// A program's --help and --version texts; the usage text names the program
// as it was invoked.
struct ProgramTexts {
    void (*usage)(const char *program_name);
    void (*version)();
};

// Looks at the first argument only: "--h..." prints the usage text,
// "--v..." the version text, and the result is 1; else 0.
int long_options_present(char **argv, const ProgramTexts &texts);

// One command of a program that takes a command word.
struct ProgramCommand {
    const char *word;  // the command's full word
    int letters;       // how many of its first letters a given word must match
    void (*run)(char **argv, int argc);
    bool changes;       // loads under the update lock: it stores the database
    bool with_options;  // the manager's get_options reads the command line first
};

// The first command, in the table's order, whose first letters the word
// matches; none when no command does.
const ProgramCommand *find_command(const ProgramCommand *commands, size_t count, const char *word);
