// make_apo_db N PATH: writes an APO database of N realistic records to PATH,
// for the command-line benchmarks of the managers.
#include <cstdio>
#include <cstdlib>

#include "apo_records.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "Usage:   %s RECORDS PATH\n", argv[0]);
        return 1;
    }
    long records = strtol(argv[1], nullptr, 10);
    SPFNode *first = nullptr;
    SPFNode *last = nullptr;
    for (long i = 0; i < records; i++) {
        SPFNode *record = bench::make_record(static_cast<size_t>(i));
        if (record == nullptr) {
            fprintf(stderr, "%s: out of memory\n", argv[0]);
            return 1;
        }
        (last != nullptr ? last->next : first) = record;
        last = record;
    }
    int status = write_SPFNodes(argv[2], first);
    SPFNode_deleteSiblings(first);
    if (status != SPF_OK) {
        fprintf(stderr, "%s: cannot store %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
