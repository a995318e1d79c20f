// Whole-file load and store, lookup, edit and dump helpers for SPF chains.
#include "SPF_helper_functions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
        uint32_t want = wanted < SPF_IO_BUFFER_SIZE ? static_cast<uint32_t>(wanted)
                                                    : SPF_IO_BUFFER_SIZE;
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

// Closes a descriptor on scope exit unless released.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

// Where a store really goes: symbolic links are followed, so that the file
// they name is replaced (or created) and the links stay.
bool store_target(const char *path, std::string *target)
{
    *target = path;
    for (int depth = 0; depth < 40; depth++) {
        struct stat st;
        if (lstat(target->c_str(), &st) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(st.st_mode))
            return true;
        std::string link(PATH_MAX, '\0');
        ssize_t n = readlink(target->c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size())
            return false;
        link.resize(static_cast<size_t>(n));
        *target = link[0] == '/' ? link : directory_of(*target) + "/" + link;
    }
    return false;  // a loop of links
}

// Creates a new, empty file beside target with the permission bits given
// (less the umask). Returns its descriptor and name, or -1.
int create_sibling(const std::string &target, mode_t mode, std::string *temp_name)
{
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        std::string name = dir + "." + base + ".";
        for (unsigned char r : random)
            name += digits[r % 36];
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            *temp_name = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Gives the new file the owner and mode of the file it replaces.
bool take_over_attributes(int fd, const struct stat &old)
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

void sync_directory_of(const std::string &target)
{
    int fd = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Adds the size of the chain as stored with width 4 to *bytes; false when a
// name, a datum or a count is too large for the format (a loader would
// refuse the file, so it must never replace a good one).
bool chain_size(const SPFNode *first, uint64_t *bytes)
{
    for (const SPFNode *node = first; node != nullptr; node = node->next) {
        if ((node->is_named && node->name_length >= SPF_MAX_FIELD_LENGTH) ||
            (!node->is_meta && node->data_length >= SPF_MAX_FIELD_LENGTH))
            return false;
        *bytes += 2 + (node->is_named ? 4 + node->name_length : 0);
        if (node->is_meta) {
            if (SPFNode_childCount(node) > UINT32_MAX || !chain_size(node->first_child, bytes))
                return false;
            *bytes += 4;
        } else {
            *bytes += 4 + node->data_length;
        }
    }
    return true;
}

// Whether the process may write a file of this size: beyond its size limit
// a write would fail part way (or end the process by the limit's signal).
bool size_allowed(uint64_t bytes)
{
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           bytes <= limit.rlim_cur;
}

// Writes the chain into the open file and makes it durable.
bool write_chain(int fd, const SPFNode *first, uint64_t bytes)
{
    SPFNode_Writer w;
    SPFNode_Writer_init_fd(&w, fd, 4);
    IoBuffer buffer(bytes);
    SPFWriter_useBuffer(&w.writer, buffer.bytes, buffer.size);
    bool ok = SPFNode_Writer_writeNodes(&w, first);
    // The writer does not own this descriptor: the caller closes it.
    w.file.fd = -1;
    return ok && fsync(fd) == 0;
}

// Starts a builder on the open file, with a read-ahead buffer sized to it.
int start_builder(SPFNode_Gen *gen, SPFFile *file, IoBuffer *buffer)
{
    SPFReader_useBuffer(&gen->reader, buffer->bytes, buffer->size);
    return SPFNode_Gen_init(gen, file);
}

}  // namespace

SPFNode *create_top_level_nodes(const char *path, int *status)
{
    *status = SPF_OK;
    SPFFile file;
    int rc = SPFFile_open_read(&file, path);
    if (rc != SPF_OK) {
        *status = rc;
        return nullptr;
    }
    SPFNode_Gen gen;
    IoBuffer buffer(static_cast<uint64_t>(file.size));
    rc = start_builder(&gen, &file, &buffer);
    if (rc != SPF_OK) {
        SPFFile_release(&file);
        *status = rc;
        return nullptr;
    }
    SPFNode *first = SPFNode_Gen_createTopLevelNodes(&gen, status);
    SPFFile_release(&file);
    return first;
}

int write_SPFNodes(const char *path, const SPFNode *first)
{
    uint64_t bytes = 8;
    if (SPFNode_siblingCount(first) > UINT32_MAX || !chain_size(first, &bytes) ||
        !size_allowed(bytes))
        return SPF_CANNOT_OPEN;
    std::string target;
    if (!store_target(path, &target))
        return SPF_CANNOT_OPEN;
    struct stat old;
    bool replacing = stat(target.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT)
        return SPF_CANNOT_OPEN;
    // A file that replaces another is private until it has the old one's
    // owner and mode; a new database gets the usual 0664 less the umask.
    std::string temp_name;
    Fd temp{create_sibling(target, replacing ? 0600 : 0664, &temp_name)};
    if (temp.fd < 0)
        return SPF_CANNOT_OPEN;
    bool ok = (!replacing || take_over_attributes(temp.fd, old)) &&
              write_chain(temp.fd, first, bytes);
    ok = close(temp.release()) == 0 && ok;
    if (ok && rename(temp_name.c_str(), target.c_str()) == 0) {
        sync_directory_of(target);
        return SPF_OK;
    }
    unlink(temp_name.c_str());
    return SPF_CANNOT_OPEN;
}

int lock_database_for_update(const char *path)
{
    int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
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
    if (node->data_length < length) {
        char *grown = static_cast<char *>(realloc(node->data, length));
        if (grown == nullptr)
            return SPF_MALFORMED;
        node->data = grown;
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
    case QV_BACKUP_ROOT_DIR:
        return true;
    default:
        return false;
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
