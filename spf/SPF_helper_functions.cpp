// Whole-file load and store, lookup, edit and dump helpers for SPF chains.
#include "SPF_helper_functions.h"

#include "qv_unix.h"
#include "replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// ---------------------------------------------------------------------------
// Load and store

namespace {

// A read-ahead or write-behind buffer sized to the file, up to
// SPF_IO_BUFFER_SIZE, in an anonymous mapping of its own: it neither burdens
// the stack nor disturbs the heap that holds the nodes, and its pages are
// made present in one go rather than faulted in one by one. When it cannot
// be had, the stream works unbuffered.
struct IoBuffer {
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    explicit IoBuffer(uint64_t wanted)
    {
        uint32_t want =
            wanted < SPF_IO_BUFFER_SIZE ? static_cast<uint32_t>(wanted) : SPF_IO_BUFFER_SIZE;
        if (want == 0)
            return;
        void *memory = mmap(nullptr, want, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (memory != MAP_FAILED) {
            bytes = static_cast<uint8_t *>(memory);
            size = want;
        }
    }
    ~IoBuffer()
    {
        if (bytes != nullptr)
            munmap(bytes, size);
    }
    IoBuffer(const IoBuffer &) = delete;
    IoBuffer &operator=(const IoBuffer &) = delete;
};

// Adds the size of the chain as stored with width 4 to *bytes; false when
// a count is too large for the format.
bool chain_size(const SPFNode *first, uint64_t *bytes)
{
    uint64_t count = 0;
    for (const SPFNode *node = first; node != nullptr; node = node->next, ++count) {
        *bytes += 2 + (node->is_named ? 4 + node->name_length : 0);
        if (node->is_meta) {
            if (!chain_size(node->first_child, bytes))
                return false;
            *bytes += 4;
        } else {
            *bytes += 4 + node->data_length;
        }
    }
    return count <= UINT32_MAX;
}

// Whether the process may write the chain: beyond its file size limit a
// write would fail part way, or end the process by the limit's signal. The
// size is only worked out when there is a limit.
bool size_allowed(const SPFNode *first)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    uint64_t bytes = 8;
    return chain_size(first, &bytes) && bytes <= limit.rlim_cur;
}

// Writes the chain into the new file; 0 or an error number.
int write_chain(int fd, const void *context)
{
    const auto *first = static_cast<const SPFNode *>(context);
    SPFNode_Writer w;
    SPFNode_Writer_init_fd(&w, fd, 4);
    IoBuffer buffer(SPF_IO_BUFFER_SIZE);
    SPFWriter_useBuffer(&w.writer, buffer.bytes, buffer.size);
    bool ok = SPFNode_Writer_writeNodes(&w, first);
    // The writer does not own this descriptor.
    w.file.fd = -1;
    return ok ? 0 : EIO;
}

int start_builder(SPFNode_Gen *gen, SPFFile *file, IoBuffer *buffer)
{
    SPFReader_useBuffer(&gen->reader, buffer->bytes, buffer->size);
    return SPFNode_Gen_init(gen, file);
}

}  // namespace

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
    IoBuffer buffer(size);
    int rc = start_builder(&gen, &file, &buffer);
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

int prepare_SPFNodes(const char *path, const SPFNode *first, PreparedReplacement *prepared)
{
    if (!size_allowed(first))
        return SPF_CANNOT_OPEN;
    return replace_file_prepare(path, 0664, write_chain, first, prepared) == 0 ? SPF_OK
                                                                               : SPF_CANNOT_OPEN;
}

int write_SPFNodes(const char *path, const SPFNode *first)
{
    if (!size_allowed(first))
        return SPF_CANNOT_OPEN;
    // A new database gets the usual 0664 less the umask. What a loader
    // would refuse (a name or a datum too long, a count too large) fails
    // the write, and the old file stays.
    return replace_file(path, 0664, write_chain, first) == 0 ? SPF_OK : SPF_CANNOT_OPEN;
}

int lock_database_for_update(const char *path)
{
    Fd dir{open_directory_of(path)};
    if (dir.fd < 0)
        return -1;
    // Read-only is enough to lock, and only those who may write here can
    // create it: no other user can hold up a change by locking it.
    Fd lock{openat(dir.fd, SPF_LOCK_FILE_NAME,
                   O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (lock.fd < 0)
        return errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC ||
                       errno == EDQUOT
                   ? SPF_NO_LOCK_POSSIBLE
                   : -1;
    struct stat st;
    if (fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    int rc;
    do {
        rc = flock(lock.fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return -1;
    remove_replace_leftovers(path);
    return lock.release();
}

const char *SPF_status_text(int status)
{
    switch (status) {
    case SPF_OK: return "no error";
    case SPF_CANNOT_OPEN: return "cannot be opened, or is not a regular file";
    case SPF_TOO_SHORT: return "too short for the 8-byte header";
    case SPF_NOT_OPEN: return "no file is open";
    case SPF_BAD_HEADER: return "the header cannot be read";
    case SPF_BAD_VERSION: return "unknown format version (only 0 and 1 are read)";
    case SPF_MALFORMED:
        return "damaged: its fields do not form the records that its header declares (or nest "
               "too deep, are too many, or did not fit in memory)";
    case SPF_NO_TOP_LEVEL: return "holds no records";
    case SPF_NO_NODE: return "no node to change";
    case SPF_TYPE_NOT_FOUND: return "holds no record of the type looked for";
    default: break;
    }
    // The positive codes beside 202 are system error numbers.
    return status > 0 ? strerror(status) : "unknown status";
}

// ---------------------------------------------------------------------------
// Lookup and edit

SPFNode *get_node(int64_t index, SPFNode *first)
{
    if (first == nullptr || index < -1)
        return nullptr;
    if (index == -1) {
        while (first->next != nullptr)
            first = first->next;
        return first;
    }
    for (; first != nullptr && index > 0; index--)
        first = first->next;
    return first;
}

SPFNode *get_matching_node_by_type(uint16_t type, SPFNode *first, int64_t *position)
{
    int64_t i = 0;
    for (SPFNode *node = first; node != nullptr; node = node->next, i++) {
        if (node->type == type) {
            *position = i;
            return node;
        }
    }
    *position = -1;
    return nullptr;
}

SPFNode *get_matching_data_node(SPFNode *first, uint64_t length, const void *bytes,
                                int64_t *position)
{
    int64_t i = 0;
    for (SPFNode *node = first; node != nullptr; node = node->next, i++) {
        if (node->data_length == length &&
            (length == 0 || memcmp(node->data, bytes, length) == 0)) {
            *position = i;
            return node;
        }
    }
    *position = -1;
    return nullptr;
}

int data_matches(const void *a, const void *b, int32_t length)
{
    if (length <= 0)
        return 1;
    return memcmp(a, b, static_cast<size_t>(length)) == 0 ? 1 : 0;
}

SPFNode *copy_data_and_create_node(uint16_t type, uint64_t length, const void *bytes)
{
    char *copy = SPFNode_create_data_copy(bytes, length);
    if (copy == nullptr)
        return nullptr;
    SPFNode *node = SPFNode_new_data_node(type, 0, nullptr, length, copy);
    if (node == nullptr)
        free(copy);
    return node;
}

int replace_data(SPFNode *node, const void *bytes, uint64_t length)
{
    if (node == nullptr)
        return SPF_NO_NODE;
    // Data that still lies in the loaded file's bytes gets a buffer of its
    // own; data of its own grows where it must.
    const bool owned = (node->owns & SPF_OWNS_DATA) != 0;
    if (!owned || node->data_length < length) {
        char *grown =
            static_cast<char *>(realloc(owned ? node->data : nullptr, length == 0 ? 1 : length));
        if (grown == nullptr)
            return SPF_MALFORMED;
        node->data = grown;
        node->owns |= SPF_OWNS_DATA;
    }
    if (length > 0)
        memmove(node->data, bytes, length);
    node->data_length = length;
    return SPF_OK;
}

SPFNode *generate_node_by_type(uint16_t type, const char *path, int *status)
{
    SPFFile file;
    int rc = SPFFile_open_read(&file, path);
    if (rc != SPF_OK) {
        *status = rc;
        return nullptr;
    }
    SPFNode_Gen builder;
    SPFNode_Gen *gen = &builder;
    IoBuffer buffer(static_cast<uint64_t>(file.size));
    rc = start_builder(gen, &file, &buffer);
    if (rc != SPF_OK) {
        SPFFile_release(&file);
        *status = rc;
        return nullptr;
    }
    uint32_t declared = SPFNode_Gen_topLevelFieldsCount(gen);
    if (declared == 0) {
        SPFFile_release(&file);
        *status = SPF_NO_TOP_LEVEL;
        return nullptr;
    }
    *status = SPF_TYPE_NOT_FOUND;
    SPFNode *found = nullptr;
    for (uint32_t i = 0; i < declared; i++) {
        int node_status;
        SPFNode *node = SPFNode_Gen_getNextTopLevelNode(gen, &node_status);
        if (node == nullptr) {
            *status = node_status;
            break;
        }
        if (node->type == type) {
            found = node;
            break;
        }
        SPFNode_free(node);
    }
    SPFFile_release(&file);
    if (found != nullptr)
        *status = SPF_OK;
    return found;
}

// ---------------------------------------------------------------------------
// Dump

void print_data_as_text(const char *data, uint64_t length)
{
    if (data != nullptr)
        fwrite(data, 1, length, stdout);
}

void print_data_as_hex(const char *data, uint64_t length)
{
    if (data == nullptr)
        return;
    fputs("[", stdout);
    for (uint64_t i = 0; i < length; i++)
        printf("%02x", static_cast<unsigned char>(data[i]));
    fputs("]", stdout);
}

static const char *type_name(uint16_t type)
{
    switch (type) {
    case QV_REG_PROG_PATH: return "QV_REG_PROG_PATH";
    case QV_INTERPRETER_PATH: return "QV_INTERPRETER_PATH";
    case QV_PID: return "QV_PID";
    case QV_TIMESTAMP: return "QV_TIMESTAMP";
    case QV_SANDBOX_RECORD: return "QV_SANDBOX_RECORD";
    case QV_SANDBOX_ROOT_DIR: return "QV_SANDBOX_ROOT_DIR";
    case QV_SANDBOX_FILE: return "QV_SANDBOX_FILE";
    case QV_SANDBOX_W_ROOT_DIR: return "QV_SANDBOX_W_ROOT_DIR";
    case QV_SANDBOX_W_FILE: return "QV_SANDBOX_W_FILE";
    case QV_SANDBOX_FILES: return "QV_SANDBOX_FILES";
    case QV_SANDBOX_PROCESS_RECORD: return "QV_SANDBOX_PROCESS_RECORD";
    case QV_SANDBOX_PID_LIST: return "QV_SANDBOX_PID_LIST";
    case QV_SANDBOX_INTERP_CODE_LOOKUP: return "QV_SANDBOX_INTERP_CODE_LOOKUP";
    case QV_PID_WAIT2X: return "QV_PID_WAIT2X";
    case QV_NET_LOCATIONS: return "QV_NET_LOCATIONS";
    case QV_NET_IP_ADDRESS: return "QV_NET_IP_ADDRESS";
    case QV_BACKUP_ROOT_DIR: return "QV_BACKUP_ROOT_DIR";
    default: return nullptr;
    }
}

void SPFNode_print_node_type(uint16_t type)
{
    const char *name = type_name(type);
    if (name != nullptr)
        printf("%s, ", name);
    else
        printf("(%hu), ", type);
}

static bool dumped_as_text(uint16_t type)
{
    switch (type) {
    case QV_REG_PROG_PATH:
    case QV_INTERPRETER_PATH:
    case QV_SANDBOX_ROOT_DIR:
    case QV_SANDBOX_FILE:
    case QV_SANDBOX_W_ROOT_DIR:
    case QV_SANDBOX_W_FILE:
    case QV_BACKUP_ROOT_DIR: return true;
    default: return false;
    }
}

void SPFNode_print_data_node(const SPFNode *node)
{
    fputs("DATA: type: ", stdout);
    SPFNode_print_node_type(node->type);
    if (dumped_as_text(node->type))
        print_data_as_text(node->data, node->data_length);
    else
        print_data_as_hex(node->data, node->data_length);
    fputs("\n", stdout);
}

void SPFNode_printSPFNodes(const SPFNode *first, int depth, int spare)
{
    for (const SPFNode *node = first; node != nullptr; node = node->next) {
        for (int i = 0; i < depth; i++)
            fputs("   ", stdout);
        if (!node->is_meta) {
            SPFNode_print_data_node(node);
            continue;
        }
        fputs("METAFIELD: type: ", stdout);
        SPFNode_print_node_type(node->type);
        if (node->name != nullptr) {
            fputs(", name: ", stdout);
            print_data_as_text(node->name, node->name_length);
        }
        fputs("\n", stdout);
        SPFNode_printSPFNodes(node->first_child, depth + 1, spare);
    }
}
