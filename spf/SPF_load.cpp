// Whole-file load of SPF databases: the file's bytes mapped where no one
// else can change them, or read once, and built into a chain.
#include "SPF_helper_functions.h"

#include "SPF_io_buffer.h"
#include "SPF_load.h"
#include "qv_unix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// The load's memory

// Large pages, where the system has them: the region of a large load is
// aligned to one.
constexpr uint64_t SPF_LARGE_PAGE = uint64_t{2} << 20;

// An anonymous region of size bytes (rounded up to whole pages) that
// starts on a large page, with large pages asked for: its first touch then
// costs one trap into the kernel (and, on a virtual machine, into the host)
// for each 2 MiB instead of each 4 KiB (about 1.5 ms a MB here), which turns
// it from most of a load into a small part of one. A system without them
// uses small pages as before. extra_flags: MAP_NORESERVE for address space
// that may never be touched.
static void *SPFLoad__mapAligned(uint64_t size, int extra_flags)
{
    const uint64_t mapped = size + SPF_LARGE_PAGE;
    void *memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    auto start = reinterpret_cast<uintptr_t>(memory);
    uintptr_t aligned = (start + SPF_LARGE_PAGE - 1) & ~(SPF_LARGE_PAGE - 1);
    // The unused ends go back at once; what is left is exactly the region.
    if (aligned > start)
        munmap(memory, aligned - start);
    uintptr_t end = aligned + ((size + 4095) & ~uint64_t{4095});
    if (start + mapped > end)
        munmap(reinterpret_cast<void *>(end), start + mapped - end);
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void *SPFLoad_allocate(uint64_t size)
{
    if (size < SPF_LOAD_MAPPING_THRESHOLD)
        return malloc(size == 0 ? 1 : size);
    // Every byte of it is written at once, in order.
    return SPFLoad__mapAligned(size, 0);
}

char *SPFLoad_mapFile(int fd, uint64_t size)
{
    if (size < SPF_LOAD_MAPPING_THRESHOLD)
        return nullptr;
    // Populated while it is read-only, the mapping takes the pages of the
    // cache as they are (a writable private mapping would copy each one at
    // once). A program may still change a name or a datum in place: the
    // page is then copied for this process alone, and the file never sees
    // it.
    void *memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    if (mprotect(memory, size, PROT_READ | PROT_WRITE) != 0) {
        munmap(memory, size);
        return nullptr;
    }
    return static_cast<char *>(memory);
}

void SPFLoad_free(void *memory, uint64_t size)
{
    if (memory == nullptr)
        return;
    if (size < SPF_LOAD_MAPPING_THRESHOLD)
        free(memory);
    else
        munmap(memory, size);
}

SPFNode *SPFLoad__reserveNodes(uint64_t size, uint8_t width, uint64_t *bytes)
{
    if (size < 8 || (width != 1 && width != 2 && width != 4 && width != 8))
        return nullptr;
    uint64_t most = (size - 8) / (2 + (width < 4 ? width : 4)) + 1;
    if (most > SPF_MAX_NODES)
        most = SPF_MAX_NODES;
    const uint64_t wanted = (most * sizeof(SPFNode) + SPF_LARGE_PAGE - 1) & ~(SPF_LARGE_PAGE - 1);
    void *memory = SPFLoad__mapAligned(wanted, MAP_NORESERVE);
    if (memory == nullptr)
        return nullptr;
    *bytes = wanted;
    return static_cast<SPFNode *>(memory);
}

uint64_t SPFLoad__trimNodes(SPFNode *nodes, uint64_t reserved, uint64_t count)
{
    uint64_t used = (count * sizeof(SPFNode) + 4095) & ~uint64_t{4095};
    if (used < reserved)
        munmap(reinterpret_cast<char *>(nodes) + used, reserved - used);
    return used;
}

// Every load that has not been given back: its memory stays reachable for
// as long as its nodes may be in use.
static SPFLoad *spf_loads;

void SPFLoad__enlist(SPFLoad *load)
{
    load->newer = nullptr;
    load->older = spf_loads;
    if (spf_loads != nullptr)
        spf_loads->newer = load;
    spf_loads = load;
}

const SPFLoad *SPFLoad__holding(const void *p)
{
    for (const SPFLoad *load = spf_loads; load != nullptr; load = load->older) {
        if (load->as_written && p >= load->bytes + 8 && p < load->bytes + load->size)
            return load;
    }
    return nullptr;
}

// Frees the nodes, names and data of the chain that are not the load's.
static void SPFLoad__freeAdded(SPFNode *first)
{
    // Iterative along the chain, recursive only into children.
    for (SPFNode *node = first; node != nullptr;) {
        SPFNode *next = node->next;
        if (node->owns != 0) {
            SPFNode_free(node);  // what a program made, or a node it changed
        } else {
            SPFLoad__freeAdded(node->first_child);
        }
        node = next;
    }
}

void SPFLoad_release(SPFLoad *load, SPFNode *first)
{
    if (load == nullptr)
        return;
    SPFLoad__freeAdded(first);
    if (load->newer != nullptr)
        load->newer->older = load->older;
    else
        spf_loads = load->older;
    if (load->older != nullptr)
        load->older->newer = load->newer;
    if (load->nodes_mapped > 0)
        munmap(load->nodes, load->nodes_mapped);
    else
        SPFLoad_free(load->nodes, load->node_count * sizeof(SPFNode));
    SPFLoad_free(load->bytes, load->size);
    free(load);
}

// ---------------------------------------------------------------------------
// Loading a file

// Reads count bytes from offset on; what the file no longer holds (it
// shrank after it was opened) reads as zeros. False on a read error.
static bool read_whole(int fd, char *bytes, uint64_t count, uint64_t offset)
{
    ssize_t got = pread_all(fd, bytes, count, static_cast<off_t>(offset));
    if (got < 0)
        return false;
    memset(bytes + got, 0, count - static_cast<uint64_t>(got));
    return true;
}

SPFNode *create_top_level_nodes(const char *path, int *status)
{
    SPFChain chain = load_chain(path, status);
    // The caller's from here; the load stays on the list of loads.
    SPFNode *first = chain.first;
    chain.first = nullptr;
    chain.load = nullptr;
    return first;
}

// Larger files are read as a stream (below): a real database is a few tens
// of MB, and a file far larger is damaged or hostile, and must not cost its
// whole size in memory and time when its declared records end early.
constexpr uint64_t SPF_WHOLE_LOAD_LIMIT = uint64_t{1} << 30;

// The tree builder reading the open file as a stream, each node allocated
// on its own: for a file above the limit, or when the memory or the read of
// a whole-file load cannot be had. It stops where the declared records end
// and keeps the records built whole before a fault. Takes the descriptor.
static SPFChain load_streaming(int fd, uint64_t size, int *status)
{
    SPFFile file;
    file.fd = fd;
    file.size = static_cast<int64_t>(size);
    SPFNode_Gen gen;
    SPFIoBuffer buffer(size);
    int rc = SPFNode_Gen__startBuffered(&gen, &file, &buffer);
    if (rc != SPF_OK) {
        *status = rc;  // the reader has let the file go
        return {};
    }
    SPFNode *first = SPFNode_Gen_createTopLevelNodes(&gen, status);
    SPFFile_release(&file);
    return SPFChain{first, nullptr};
}

// Whether the file's bytes may be mapped rather than read. The nodes of a
// mapped file point into the file itself: whoever could write it could
// change a name or a datum after it was checked, or cut the file short
// under the mapping and end the process with SIGBUS when it next reads a
// node. So only where no one else can:
//  - a local disk or memory file system, whose mode bits decide who writes
//    (not a network or user-space one, nor a special file);
//  - owned by root or this process's user, with no write bit for group or
//    others (write access by ACL shows in the group bits, which hold the
//    ACL's mask);
//  - open for writing nowhere: a read lease is granted only then (and only
//    to the owner, or to root).
// What is left is root or the owner rewriting the file in place while it is
// loaded, which the suite never does.
static bool may_map(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC: break;
    default: return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
        return false;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

// Opens the file and checks its header; then its bytes, had whole, in
// *bytes: mapped where they lie when no one else can change them
// (may_map), else, or where they cannot be mapped, read once into memory
// of their own. *bytes is none where the file is to be read as a stream
// (above the limit, or where the memory or the read cannot be had). SPF_OK
// or the status; *fd is the open file either way.
static int open_whole(const char *path, Fd *fd, uint64_t *size, char **bytes)
{
    *bytes = nullptr;
    SPFFile file;
    int rc = SPFFile_open_read(&file, path);
    if (rc != SPF_OK)
        return rc;
    *fd = Fd{file.fd};
    *size = static_cast<uint64_t>(file.size);
    // The header first, so that a file that is no database costs nothing.
    uint8_t header[8];
    if (*size <= 7)
        return SPF_TOO_SHORT;
    if (!read_whole(fd->get(), reinterpret_cast<char *>(header), 8, 0))
        return SPF_BAD_HEADER;
    if (header[0] > 1)
        return SPF_BAD_VERSION;
    if (*size > SPF_WHOLE_LOAD_LIMIT)
        return SPF_OK;
    char *whole = may_map(fd->get()) ? SPFLoad_mapFile(fd->get(), *size) : nullptr;
    if (whole == nullptr) {
        whole = static_cast<char *>(SPFLoad_allocate(*size));
        if (whole != nullptr && !read_whole(fd->get(), whole, *size, 0)) {
            SPFLoad_free(whole, *size);
            whole = nullptr;
        }
    }
    *bytes = whole;
    return SPF_OK;
}

SPFChain load_chain(const char *path, int *status)
{
    Fd fd;
    uint64_t size;
    char *bytes;
    *status = open_whole(path, &fd, &size, &bytes);
    if (*status != SPF_OK)
        return {};
    // One read of the whole file; the nodes keep pointing into it.
    if (bytes == nullptr)
        return load_streaming(fd.release(), size, status);
    SPFNode *first;
    bool no_memory;
    SPFLoad *load = SPFLoad_build(bytes, size, &first, status, &no_memory);
    if (no_memory)
        return load_streaming(fd.release(), size, status);
    return SPFChain{first, load};
}

int walk_chain(const char *path, SPFWalkBytes *kept, SPFVisit visit, void *context)
{
    Fd fd;
    uint64_t size;
    char *bytes;
    int status = open_whole(path, &fd, &size, &bytes);
    if (status != SPF_OK)
        return status;
    if (bytes == nullptr) {
        kept->chain = load_streaming(fd.release(), size, &status);
        const uint64_t count = SPFNode_siblingCount(kept->chain.first);
        for (const SPFNode *field = kept->chain.first; field != nullptr; field = field->next)
            visit(context, field, count);
        return status;
    }
    kept->bytes = bytes;
    kept->size = size;
    return SPFLoad_walk(bytes, size, visit, context);
}
