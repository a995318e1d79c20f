/*
 * Both tests ask stat, so a failed lookup, such as a dangling link, gives 0.
 */
#include "path_support_functions.h"

#include <sys/stat.h>

int path_is_valid_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int path_is_valid_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
