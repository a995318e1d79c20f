// qv-spf-dump FILE: prints an SPF database as an indented tree, for
// administrators who want to see exactly what a database holds.
#include <cstdio>

#include "SPF_helper_functions.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage:   %s FILE\n", argv[0]);
        return 1;
    }
    int status;
    SPFNode *first = create_top_level_nodes(argv[1], &status);
    if (status != SPF_OK) {
        SPFNode_deleteSiblings(first);
        fprintf(stderr, "%d\n", status);
        return 1;
    }
    SPFNode_printSPFNodes(first, 0, 0);
    SPFNode_deleteSiblings(first);
    return fflush(stdout) == 0 ? 0 : 1;
}
