/*
 * Stands in for an interpreter that a shim starts: writes the argument
 * count, then every argument and every environment entry, each ended by a
 * zero byte, to standard output, so that a test sees exactly what it was
 * given. Exits with status 0.
 */
#include <stdio.h>
#include <string.h>

extern char **environ;

int main(int argc, char **argv)
{
    printf("%d\n", argc);
    for (int i = 0; i < argc; i++)
        fwrite(argv[i], 1, strlen(argv[i]) + 1, stdout);
    for (char **e = environ; *e != NULL; e++)
        fwrite(*e, 1, strlen(*e) + 1, stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
