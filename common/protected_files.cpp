#include "protected_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "SPF_helper_functions.h"

static const char *const sandboxes_file_name = "/.qv/sys/qv_app_perm_orders.spf";

// The attribute word's immutable bit (FS_IMMUTABLE_FL).
constexpr int IMMUTABLE_ATTRIBUTE = 0x10;
static_assert(IMMUTABLE_ATTRIBUTE == FS_IMMUTABLE_FL);

// One program path and its terminating NUL: a path of at most 4095 bytes,
// the most that the system takes as a file name.
constexpr size_t PROGRAM_NAME_BUFFER_SIZE = 4096;

static const char *const MSG_NOT_ACCESSIBLE =
    "APO database could not be accessed! Please contact the Quorvane administrator.\n";
static const char *const MSG_NO_BUFFER = "Could not allocate memory for program name buffer\n";

int change_immutable_attribute(const char *path, int on)
{
    // Read-only and non-blocking: a FIFO or a device in the list must never
    // hold the run up, nor become the controlling terminal.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int flags = 0;  // the attribute word is 32 bits wide, whatever the request's type says
    int result = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : -1;
    if (result == 0) {
        int wanted = on ? (flags | IMMUTABLE_ATTRIBUTE) : (flags & ~IMMUTABLE_ATTRIBUTE);
        // A file already as wanted is left alone: writing the same word back
        // would cost a journal transaction per file and change nothing.
        if (wanted != flags)
            ioctl(fd, FS_IOC_SETFLAGS, &wanted);
    }
    close(fd);
    return result;
}

// Copies a record's program path into the name buffer as a C string; false
// when it cannot name a file: too long for the buffer, or holding a NUL,
// which would cut it short and name another file.
static bool copy_program_name(const SPFNode *entry, char *name)
{
    if (entry->data_length >= PROGRAM_NAME_BUFFER_SIZE)
        return false;
    size_t length = static_cast<size_t>(entry->data_length);
    if (length > 0 && entry->data == nullptr)
        return false;
    if (length > 0 && memchr(entry->data, '\0', length) != nullptr)
        return false;
    if (length > 0)
        memcpy(name, entry->data, length);
    name[length] = '\0';
    return true;
}

int for_each_protected_program(int (*handle)(const char *path))
{
    // Read-only use: no update lock, and the database is never written.
    int status;
    SPFNode *records = create_top_level_nodes(sandboxes_file_name, &status);
    if (status != SPF_OK) {
        SPFNode_deleteSiblings(records);  // a partly built chain is ours
        fputs(MSG_NOT_ACCESSIBLE, stderr);
        return -1;
    }
    std::unique_ptr<char, decltype(&free)> name(
        static_cast<char *>(calloc(1, PROGRAM_NAME_BUFFER_SIZE)), &free);
    if (name == nullptr) {
        SPFNode_deleteSiblings(records);
        fputs(MSG_NO_BUFFER, stderr);
        return -1;
    }
    // A record's first child is its program entry.
    for (const SPFNode *record = records; record != nullptr; record = record->next) {
        const SPFNode *entry = record->first_child;
        if (entry != nullptr && copy_program_name(entry, name.get()))
            handle(name.get());
    }
    SPFNode_deleteSiblings(records);
    return 0;
}
