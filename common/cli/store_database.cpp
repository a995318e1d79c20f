/*
 * Stores through write_SPFNodes; failure_message is printed verbatim, so it must bring its own
 * newline.
 */
#include <cstdio>

#include "manager_support.h"

int store_database(const char *path, const SPFNode *first, const char *failure_message)
{
    int status = write_SPFNodes(path, first);
    if (status != SPF_OK)
        fputs(failure_message, stderr);
    return status;
}
