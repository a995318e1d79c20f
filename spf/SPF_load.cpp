// Whole-file load of SPF databases: the file's bytes mapped where no one
// else can change them, or read once, and built into a chain.
#include "SPF_helper_functions.h"

#include "SPF_io_buffer.h"
#include "qv_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cstring>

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

SPFChain load_chain(const char *path, int *status)
{
    *status = SPF_OK;
    SPFFile file;
    int rc = SPFFile_open_read(&file, path);
    if (rc != SPF_OK) {
        *status = rc;
        return {};
    }
    Fd fd{file.fd};
    const uint64_t size = static_cast<uint64_t>(file.size);
    // The header first, so that a file that is no database costs nothing.
    uint8_t header[8];
    if (size <= 7) {
        *status = SPF_TOO_SHORT;
        return {};
    }
    if (!read_whole(fd.fd, reinterpret_cast<char *>(header), 8, 0)) {
        *status = SPF_BAD_HEADER;
        return {};
    }
    if (header[0] > 1) {
        *status = SPF_BAD_VERSION;
        return {};
    }
    if (size > SPF_WHOLE_LOAD_LIMIT)
        return load_streaming(fd.release(), size, status);
    // One read of the whole file; the nodes keep pointing into it.
    // The bytes are mapped where they lie when no one else can change them
    // (may_map); else, or where they cannot be mapped, they are read once
    // into memory of the load's own.
    char *bytes = may_map(fd.fd) ? SPFLoad_mapFile(fd.fd, size) : nullptr;
    if (bytes == nullptr) {
        bytes = static_cast<char *>(SPFLoad_allocate(size));
        if (bytes != nullptr && !read_whole(fd.fd, bytes, size, 0)) {
            SPFLoad_free(bytes, size);
            bytes = nullptr;
        }
    }
    if (bytes == nullptr)
        return load_streaming(fd.release(), size, status);
    SPFNode *first;
    bool no_memory;
    SPFLoad *load = SPFLoad_build(bytes, size, &first, status, &no_memory);
    if (no_memory)
        return load_streaming(fd.release(), size, status);
    return SPFChain{first, load};
}
