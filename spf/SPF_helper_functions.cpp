// Whole-file load and store, lookup, edit and dump helpers for SPF chains.
#include "SPF_helper_functions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <dirent.h>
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

// The store and lock steps keep paths in fixed buffers on the stack: they
// run when memory may already be short, and must then fail by status, never
// end the program.
struct PathBuf {
    char text[PATH_MAX];
    size_t length = 0;
    std::string_view view() const { return {text, length}; }
};

// Sets *out to the bytes of a followed by b; false when they do not fit.
// Neither may lie inside *out.
bool join(PathBuf *out, std::string_view a, std::string_view b)
{
    if (a.size() + b.size() >= sizeof out->text)
        return false;
    memcpy(out->text, a.data(), a.size());
    memcpy(out->text + a.size(), b.data(), b.size());
    out->length = a.size() + b.size();
    out->text[out->length] = '\0';
    return true;
}

// The path up to and including its last "/" ("" when it has none), and the
// name after it.
std::string_view directory_part(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string_view name_part(std::string_view path)
{
    return path.substr(directory_part(path).size());
}

// Opens the directory that holds path, for flushing, scanning or locking.
int open_directory_of(std::string_view path)
{
    PathBuf dir;
    std::string_view prefix = directory_part(path);
    if (!join(&dir, prefix.empty() ? "." : prefix, ""))
        return -1;
    return open(dir.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Where a store really goes: symbolic links are followed, so that the file
// they name is replaced (or created) and the links stay.
bool store_target(const char *path, PathBuf *target)
{
    if (!join(target, path, ""))
        return false;
    for (int depth = 0; depth < 40; depth++) {
        struct stat st;
        if (lstat(target->text, &st) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(st.st_mode))
            return true;
        char link[PATH_MAX];
        ssize_t n = readlink(target->text, link, sizeof link);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof link)
            return false;
        std::string_view to(link, static_cast<size_t>(n));
        PathBuf next;
        if (!join(&next, to[0] == '/' ? std::string_view() : directory_part(target->view()), to))
            return false;
        *target = next;
    }
    return false;  // a loop of links
}

// New content is written to ".<name>.<8 letters or digits>" beside the file.
constexpr size_t TEMP_SUFFIX_LENGTH = 8;
constexpr char TEMP_LETTERS[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Whether entry is the new-content file of a store of the file called name.
bool is_temp_file_of(std::string_view entry, std::string_view name)
{
    if (entry.size() != name.size() + 2 + TEMP_SUFFIX_LENGTH || entry[0] != '.' ||
        entry.substr(1, name.size()) != name || entry[name.size() + 1] != '.')
        return false;
    for (char c : entry.substr(name.size() + 2))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

// Creates a new, empty file beside target with the permission bits given
// (less the umask). Returns its descriptor and name, or -1.
int create_sibling(std::string_view target, mode_t mode, PathBuf *temp_name)
{
    std::string_view name = name_part(target);
    PathBuf prefix;
    if (!join(&prefix, directory_part(target), ".") ||
        !join(temp_name, prefix.view(), name) || !join(&prefix, temp_name->view(), "."))
        return -1;
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[TEMP_SUFFIX_LENGTH];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        char suffix[TEMP_SUFFIX_LENGTH];
        for (size_t i = 0; i < TEMP_SUFFIX_LENGTH; i++)
            suffix[i] = TEMP_LETTERS[random[i] % (sizeof TEMP_LETTERS - 1)];
        if (!join(temp_name, prefix.view(), std::string_view(suffix, sizeof suffix)))
            return -1;
        int fd = open(temp_name->text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Removes what stores of the database killed before their rename left
// beside it. Only called under the update lock, when no store is under way.
void remove_leftovers_of(const char *path)
{
    PathBuf target;
    if (!store_target(path, &target))
        return;
    std::string_view name = name_part(target.view());
    Fd dir{open_directory_of(target.view())};
    if (dir.fd < 0)
        return;
    alignas(8) char entries[4096];
    for (;;) {
        ssize_t n = getdents64(dir.fd, entries, sizeof entries);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            if (entry->d_type != DT_DIR && is_temp_file_of(entry->d_name, name))
                unlinkat(dir.fd, entry->d_name, 0);
            at += entry->d_reclen;
        }
    }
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

// Makes the rename durable. A file system that cannot flush a directory
// (EINVAL) has nothing more to make durable.
bool sync_directory_of(std::string_view target)
{
    Fd dir{open_directory_of(target)};
    return dir.fd >= 0 && (fsync(dir.fd) == 0 || errno == EINVAL);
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
    PathBuf target;
    if (!store_target(path, &target))
        return SPF_CANNOT_OPEN;
    struct stat old;
    bool replacing = stat(target.text, &old) == 0;
    if (!replacing && errno != ENOENT)
        return SPF_CANNOT_OPEN;
    // A file that replaces another is private until it has the old one's
    // owner and mode; a new database gets the usual 0664 less the umask.
    PathBuf temp_name;
    Fd temp{create_sibling(target.view(), replacing ? 0600 : 0664, &temp_name)};
    if (temp.fd < 0)
        return SPF_CANNOT_OPEN;
    bool ok = (!replacing || take_over_attributes(temp.fd, old)) &&
              write_chain(temp.fd, first, bytes);
    ok = close(temp.release()) == 0 && ok;
    if (!ok || rename(temp_name.text, target.text) != 0) {
        unlink(temp_name.text);
        return SPF_CANNOT_OPEN;
    }
    // The new content is in place, but until the directory is flushed a
    // power cut may still bring back the old one: not yet stored.
    return sync_directory_of(target.view()) ? SPF_OK : SPF_CANNOT_OPEN;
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
    remove_leftovers_of(path);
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
