// Helpers shared by the front ends of the command-line programs.
#pragma once

// 1 when both texts have at least n characters and their first n characters
// are equal, else 0.
int starts_with_substring(const char *text, const char *prefix, int n);

// Looks at the first argument only: "--h..." prints the usage text,
// "--v..." the version text, and the result is 1; else 0.
int long_options_present(char **argv);

// Upper-cases the ASCII letters a to z in place; returns the text's length.
int capitalize(char *text);

// Defined by each program that links long_options_present; the usage text
// names the program as it was invoked.
void usage(const char *program_name);
void version();
