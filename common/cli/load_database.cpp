#include "manager_support.h"

SPFChain load_database(const char *path, int for_update, int *status)
{
    // The descriptor is never closed: the lock must outlive every store of
    // this run, and it ends with the process.
    if (for_update && lock_database_for_update(path) == -1) {
        *status = -1;
        return {};
    }
    SPFChain chain = load_chain(path, status);
    if (*status != SPF_OK)
        return {};
    return chain;
}
