// Fuzz target for loading SPF files: whatever the bytes, loading must end
// in a status without crashing, leaking or hanging, and a file that loads
// must store and load again to the same tree.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "SPF_builder.h"
#include "SPF_helper_functions.h"

namespace {

// The directory that the round trip stores into, made and removed by the
// script that runs the fuzzer.
std::string scratch_dir()
{
    const char *dir = getenv("SPF_FUZZ_SCRATCH");
    if (dir == nullptr || *dir == '\0')
        abort();
    return dir;
}

bool same_chain(const SPFNode *a, const SPFNode *b)
{
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        if (a->is_meta != b->is_meta || a->type != b->type || a->is_named != b->is_named ||
            a->data_length != b->data_length ||
            (a->is_named &&
             (a->name_length != b->name_length || memcmp(a->name, b->name, a->name_length) != 0)) ||
            (a->data_length > 0 && memcmp(a->data, b->data, a->data_length) != 0) ||
            !same_chain(a->first_child, b->first_child))
            return false;
    }
    return a == nullptr && b == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("spf", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    int status;
    SPFChain chain = load_chain(path, &status);
    const SPFNode *first = chain.first;
    if (status == SPF_OK) {
        std::string stored = scratch_dir() + "/db.spf";
        if (write_SPFNodes(stored.c_str(), first) != SPF_OK)
            abort();
        int again_status;
        SPFChain again = load_chain(stored.c_str(), &again_status);
        if (again_status != SPF_OK || !same_chain(first, again.first))
            abort();
    }
    // The load in one pass, which large files take, must agree with it.
    if (size >= 8 && data[0] <= 1) {
        char *copy = static_cast<char *>(SPFLoad_allocate(size));
        if (copy == nullptr)
            abort();
        memcpy(copy, data, size);
        SPFNode *one_pass_first;
        int one_pass_status;
        bool no_memory;
        SPFLoad *load =
            SPFLoad_buildIn(copy, size, &one_pass_first, &one_pass_status, &no_memory, true);
        SPFChain one_pass(one_pass_first, load);
        if (no_memory || one_pass_status != status || !same_chain(first, one_pass.first))
            abort();
    }
    chain.reset();

    uint16_t wanted = size > 0 ? data[0] : 3;
    SPFNode_free(generate_node_by_type(wanted, path, &status));
    close(fd);
    return 0;
}
