/*
 * Sets, clears and reads the immutable attribute over the lockdown set, which is the program paths
 * in the APO database followed by a fixed list. The two kinds of path differ in how they are
 * opened: a fixed file with plain open, a program through open_no_symlinks. Both then go through
 * the same two helpers, which take over the descriptor and close it. Walks over the database share
 * protected_program_name as their filter, so freezing and listing agree on which records count.
 */
#include "protected_files.h"
#include "qv_unix.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "SPF_helper_functions.h"
#include "apo_record.h"
#include "open_no_symlinks.h"
#include "qv_paths.h"

// The attribute word's immutable bit (FS_IMMUTABLE_FL).
constexpr int IMMUTABLE_ATTRIBUTE = 0x10;
static_assert(IMMUTABLE_ATTRIBUTE == FS_IMMUTABLE_FL);

static const char *const MSG_NOT_ACCESSIBLE =
    "APO database could not be accessed! Please contact the Quorvane administrator.\n";
static const char *const MSG_NO_BUFFER = "Could not allocate memory for program name buffer\n";

// Sets or clears the immutable bit of the open file fd and closes it.
static int change_attribute(int fd, int on)
{
    // errno is still that of the failed open here, so the caller can tell a missing file from a
    // refused one.
    if (fd < 0)
        return -1;
    int flags = 0;  // the attribute word is 32 bits wide, whatever the request's type says
    int result = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : -1;
    // Kept aside because close may overwrite errno before the caller sees it.
    int error = result == 0 ? 0 : errno;
    if (result == 0) {
        // With flags 0x80000 and on = 1, wanted is 0x80010 and is written; a second call reads
        // 0x80010, finds wanted equal and writes nothing. With on = 0 only the 0x10 goes, and
        // 0x80000 is left.
        int wanted = on ? (flags | IMMUTABLE_ATTRIBUTE) : (flags & ~IMMUTABLE_ATTRIBUTE);
        // A file already as wanted is left alone: writing the same word back
        // would cost a journal transaction per file and change nothing.
        if (wanted != flags && ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0)
            error = errno;
    }
    close(fd);
    // On success this stores 0, clearing whatever an earlier call left, since a refused change
    // shows in errno alone: the result is 0 for it too.
    errno = error;
    return result;
}

// Read-only and non-blocking: a FIFO or a device must never hold the run
// up, nor become the controlling terminal.
constexpr int ATTRIBUTE_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int change_immutable_attribute(const char *path, int on)
{
    return change_attribute(open(path, ATTRIBUTE_OPEN_FLAGS), on);
}

int change_program_immutable_attribute(const char *path, int on)
{
    return change_attribute(open_program(path, ATTRIBUTE_OPEN_FLAGS), on);
}

// Reads the immutable bit of the open file fd and closes it.
static int read_attribute(int fd)
{
    Fd file(fd);
    int flags = 0;
    if (file.get() < 0 || ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return -1;
    return (flags & IMMUTABLE_ATTRIBUTE) != 0 ? 1 : 0;
}

int read_immutable_attribute(const char *path)
{
    return read_attribute(open(path, ATTRIBUTE_OPEN_FLAGS));
}

int read_program_immutable_attribute(const char *path)
{
    return read_attribute(open_program(path, ATTRIBUTE_OPEN_FLAGS));
}

int open_program(const char *path, int flags)
{
    return open_no_symlinks(path, flags, 0);
}

bool is_fixed_protected_file(const char *path)
{
    // The match is byte for byte: "/.qv//sys/QV_lockdown.sh" is not found, although it leads to
    // the same file, and would be handled as a program.
    for (const char *fixed : protected_files) {
        if (strcmp(path, fixed) == 0)
            return true;
    }
    return false;
}

int change_protected_immutable_attribute(const char *path, int on)
{
    return is_fixed_protected_file(path) ? change_immutable_attribute(path, on)
                                         : change_program_immutable_attribute(path, on);
}

int read_protected_immutable_attribute(const char *path)
{
    return is_fixed_protected_file(path) ? read_immutable_attribute(path)
                                         : read_program_immutable_attribute(path);
}

bool lockdown_in_force()
{
    bool any = false;
    for (const char *path : protected_files) {
        const int frozen = read_immutable_attribute(path);
        // One file without the attribute settles the answer. A -1 neither settles it nor counts as
        // frozen: results of 1, -1, 1 give true, and -1 throughout gives false.
        if (frozen == 0)
            return false;
        any = any || frozen == 1;
    }
    return any;
}

bool protected_program_name(const SPFNode *record, char *name)
{
    const SPFNode *entry = apo_program(record);
    if (entry == nullptr)
        return false;
    // The buffer must also hold the NUL: a path of 4095 bytes fits, with its NUL at name[4095],
    // and one of 4096 is refused.
    if (entry->data_length >= PROGRAM_NAME_BUFFER_SIZE)
        return false;
    size_t length = static_cast<size_t>(entry->data_length);
    // A length of 0 passes even with null data and gives an empty string; the length tests keep
    // that null pointer away from memchr and memcpy.
    if (length > 0 && entry->data == nullptr)
        return false;
    if (length > 0 && memchr(entry->data, '\0', length) != nullptr)
        return false;
    if (length > 0)
        memcpy(name, entry->data, length);
    name[length] = '\0';
    return true;
}

std::vector<std::string_view> lockdown_set_paths(const SPFNode *apo_records)
{
    std::vector<std::string_view> paths;
    // Scratch space for the check alone. The views added below point into the records, so the
    // caller must keep the chain alive for as long as it uses the result.
    char name[PROGRAM_NAME_BUFFER_SIZE];
    for (const SPFNode *record = apo_records; record != nullptr; record = record->next) {
        if (protected_program_name(record, name))
            paths.emplace_back(apo_program(record)->data, apo_program(record)->data_length);
    }
    paths.insert(paths.end(), std::begin(protected_files), std::end(protected_files));
    return paths;
}

int for_each_protected_program(int (*handle)(const char *path))
{
    // Read-only use: no update lock, and the database is never written.
    int status;
    SPFChain records = load_chain(sandboxes_file_name, &status);
    if (status != SPF_OK) {
        fputs(MSG_NOT_ACCESSIBLE, stderr);
        return -1;
    }
    CharBuffer name(static_cast<char *>(calloc(1, PROGRAM_NAME_BUFFER_SIZE)));
    if (name == nullptr) {
        fputs(MSG_NO_BUFFER, stderr);
        return -1;
    }
    for (const SPFNode *record = records.first; record != nullptr; record = record->next) {
        // The one buffer is overwritten for the next record, so handle must copy a path that it
        // wants to keep.
        if (protected_program_name(record, name.get()))
            handle(name.get());
    }
    return 0;
}

// Fixes on at 1, since for_each_protected_program takes a function of the path alone.
static int freeze_program(const char *path)
{
    return change_program_immutable_attribute(path, 1);
}

int freeze_protected_set()
{
    int result = for_each_protected_program(freeze_program);
    // Runs even when the database could not be loaded: the fixed list is frozen all the same, and
    // the -1 is still returned.
    for (const char *path : protected_files)
        change_immutable_attribute(path, 1);
    return result;
}
