/* The floor of an apply that checks its paths, in bench/policy_bench.sh:
 * one lstat of every path named in the file given (one a line), the least
 * that any apply must do to know that the policy's paths are there. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    FILE *in = fopen(argv[1], "r");
    if (in == NULL)
        return 1;
    static char line[65536];
    unsigned long missing = 0;
    struct stat st;
    while (fgets(line, sizeof line, in) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        if (lstat(line, &st) != 0)
            missing++;
    }
    fclose(in);
    return missing == 0 ? 0 : 1;
}
