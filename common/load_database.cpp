#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "manager_support.h"

namespace {

// A large database becomes hundreds of thousands of small nodes. Letting
// the heap grow for them page by page, each page faulted in on its own, is
// most of what a load costs (several times the building itself on a virtual
// machine). So the heap is grown once to the size the tree will take, made
// present in one go and backed by huge pages where the system allows them,
// and handed back to the allocator's free space, where the nodes then find
// it. Only hints: when any step is refused the load goes on as usual.
void prepare_heap_for(const char *path)
{
#if !defined(__SANITIZE_ADDRESS__)
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size < (1 << 20))
        return;
    // A loaded tree takes about four and a half times its file. The region
    // is made present at once, so it is bounded: a huge or hostile file
    // gets no more than the largest real database needs.
    const size_t most = size_t{1} << 30;
    size_t room = static_cast<uint64_t>(st.st_size) < most / 5
                      ? static_cast<size_t>(st.st_size) * 5
                      : most;
    // From the main heap, not a mapping of its own, and kept when freed.
    if (mallopt(M_MMAP_THRESHOLD, 1 << 30) != 1 || mallopt(M_TRIM_THRESHOLD, 1 << 30) != 1)
        return;
    char *block = static_cast<char *>(malloc(room));
    if (block == nullptr)
        return;
    const uintptr_t page = 4096;
    uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    size_t length = (room - (start - reinterpret_cast<uintptr_t>(block))) & ~(page - 1);
    madvise(reinterpret_cast<void *>(start), length, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void *>(start), length, MADV_POPULATE_WRITE);
    free(block);
#else
    (void)path;
#endif
}

}  // namespace

SPFNode *load_database(const char *path, int for_update, int *status)
{
    // The descriptor is never closed: the lock must outlive every store of
    // this run, and it ends with the process.
    if (for_update && lock_database_for_update(path) == -1) {
        *status = -1;
        return nullptr;
    }
    prepare_heap_for(path);
    SPFNode *first = create_top_level_nodes(path, status);
    if (*status != SPF_OK) {
        SPFNode_deleteSiblings(first);
        return nullptr;
    }
    return first;
}
