// qv-backup: saves the present content of one file as a new version in the
// backup tree.
//
// Started with the file's absolute path /R, it copies the file to
// /.qv/b/R.<stamp of its modification time>, makes the copy read-only and
// appends the stamp to the version list /.qv/b/R.versions, which makes the
// copy the current version. A file whose stamp is already the current
// version gets no new one. It prints nothing: the exit status is its whole
// answer. A version is either whole and recorded, or not there at all.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "open_no_symlinks.h"
#include "qv_versioning_functions.h"
#include "qv_unix.h"
#include "replace_file.h"

// ---------------------------------------------------------------------------
// Results; the exit status is the low 8 bits.

enum BackupResult {
    BACKUP_DONE = 0,  // a new version, a file under /.qv/, or an unchanged file
    NO_ARGUMENT = -1,
    NOT_ABSOLUTE = -2,  // also a path with an empty, "." or ".." component
    NO_NAME_BUFFER = -3,
    CANNOT_OPEN = -4,  // also anything but a regular file
    CANNOT_LOCK = -5,  // also a file that changed while it was copied
    CANNOT_MAKE_MIRROR = -6,
    NO_STATUS = -7,
    NO_STAMP = -8,
    UNREADABLE_LIST = -9,
    CANNOT_WRITE_VERSION = -10,  // the copy could not be created, written whole or recorded
    NO_DATA_BUFFER = -11,
};

// The pause lets a writer that has just closed the file finish with it
// (a rename, a second write) before the copy is taken.
static const unsigned int pause_seconds = 2;
// The fallback copy's buffer, when the kernel cannot copy by itself.
static const size_t data_buffer_size = size_t{1} << 20;

// ---------------------------------------------------------------------------
// Helpers

// 1 when text begins with the whole of prefix.
static int starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

// Opens the file to back up and locks it. Never through a symbolic link,
// anywhere on the path: the kernel component names a file by its real
// path, so a link there only serves whoever made it, to have root copy a
// file that they cannot read. Non-blocking, so that a FIFO without a writer
// cannot hold the run up; only a regular file goes on.
static int open_source(const char *path, Fd *source)
{
    *source = Fd(open_no_symlinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (source->get() < 0)
        return CANNOT_OPEN;
    struct stat st;
    if (fstat(source->get(), &st) != 0)
        return NO_STATUS;
    if (!S_ISREG(st.st_mode))
        return CANNOT_OPEN;
    if (flock(source->get(), LOCK_EX | LOCK_NB) != 0)
        return CANNOT_LOCK;
    return BACKUP_DONE;
}

// Whether the file is as it was: its data and its size are unchanged
// exactly when its change time is.
static bool same_state(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Turns the mirror path /.qv/b/R of mirror_length characters in name into
// the copy's name /.qv/b/R.<stamp>.
static void name_copy(char *name, size_t mirror_length, const char *stamp)
{
    name[mirror_length] = '.';
    memcpy(name + mirror_length + 1, stamp, QV_STAMP_LENGTH + 1);
}

// Creates the copy's file, named in name, which must be new: a recorded
// version is never rewritten. A file of that name that the list does not
// name is what a run stopped before recording it left behind; it is
// removed and made anew. Returns the descriptor, or -1; *named is 1 when
// the copy is there and recorded, -1 when the list cannot be read.
static int create_copy(char *name, size_t mirror_length, size_t size, const char *stamp, int *named)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(name, flags, 0600);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    name[mirror_length] = '\0';
    *named = list_names_version(name, size, stamp);
    name_copy(name, mirror_length, stamp);
    if (*named != 0 || unlink(name) != 0)
        return -1;
    return open(name, flags, 0600);
}

// Fills the new copy: whole, read-only and on disk, or removed.
static int write_copy(int source, const struct stat &before, Fd *copy, const char *name, char *data)
{
    int result = CANNOT_WRITE_VERSION;
    if (copy_file_data(source, copy->get(), data, data_buffer_size) == 0) {
        result = BACKUP_DONE;
        // A file changed while it was copied is no version of anything: it
        // is in use, as if it were locked, and the next run takes it. Its
        // owner could also punch holes in what was already measured as
        // data, to have root's copy take room that theirs does not.
        struct stat after;
        if (fstat(source, &after) != 0 || !same_state(before, after))
            result = CANNOT_LOCK;
    }
    if (result == BACKUP_DONE && fchmod(copy->get(), 0400) == 0 && fsync(copy->get()) == 0 &&
        copy->close() == 0 && flush_directory_of(name) == 0)
        return BACKUP_DONE;
    unlink(name);
    return result == BACKUP_DONE ? CANNOT_WRITE_VERSION : result;
}

// The file's time was set back to a recorded stamp (by touch -d, cp -p, an
// archive restored, or an hour repeated when the clocks go back). The same
// content makes that version current again; other content cannot be kept
// under a stamp that is taken, and the recorded copy stays as it is.
static int record_again(int source, char *name, size_t mirror_length, size_t size,
                        const char *stamp, char *data)
{
    Fd copy(open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (copy.get() < 0 || fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        files_have_same_data(source, copy.get(), data, data_buffer_size) != 1)
        return CANNOT_WRITE_VERSION;
    name[mirror_length] = '\0';
    return write_new_version(name, size, stamp) == 0 ? BACKUP_DONE : CANNOT_WRITE_VERSION;
}

// Copies the file and records the copy's stamp. name holds the mirror path
// /.qv/b/R.
static int make_version(int source, const struct stat &st, char *name, size_t size,
                        const char *stamp)
{
    CharBuffer data(static_cast<char *>(malloc(data_buffer_size)));
    if (data == nullptr)
        return NO_DATA_BUFFER;
    size_t mirror_length = strlen(name);
    name_copy(name, mirror_length, stamp);
    int named = 0;
    Fd copy(create_copy(name, mirror_length, size, stamp, &named));
    if (copy.get() < 0)
        return named == 1 ? record_again(source, name, mirror_length, size, stamp, data.get())
                          : CANNOT_WRITE_VERSION;
    int result = write_copy(source, st, &copy, name, data.get());
    if (result != BACKUP_DONE)
        return result;
    name[mirror_length] = '\0';
    int recorded = write_new_version(name, size, stamp);
    if (recorded == 0)
        return BACKUP_DONE;
    // The copy goes only while the list is known not to name it: a copy
    // that nobody names is harmless, but a recorded stamp whose copy is
    // gone would hide every later change of the file.
    if (recorded == -1) {
        name_copy(name, mirror_length, stamp);
        unlink(name);
    }
    return CANNOT_WRITE_VERSION;
}

// Everything after the pause, with the name buffer holding /.qv/b/R.
static int back_up(const char *path, char *name, size_t size)
{
    Fd source;
    int result = open_source(path, &source);
    if (result != BACKUP_DONE)
        return result;
    if (containing_dir_exists(name) != 0 && create_backup_path(name) != 0)
        return CANNOT_MAKE_MIRROR;
    struct stat st;
    if (fstat(source.get(), &st) != 0)
        return NO_STATUS;
    char stamp[QV_STAMP_BUFFER_SIZE];
    if (create_timestamp(st.st_mtime, stamp) != 0)
        return NO_STAMP;
    // From the list's reading to the record, nobody else changes the
    // mirror directory. Where it cannot be opened, no copy can be made.
    Fd mirror(open_directory_of(name));
    if (mirror.get() < 0 || lock_mirror_directory(mirror.get()) != 0)
        return CANNOT_WRITE_VERSION;
    char current[QV_STAMP_LENGTH];
    int listed = get_current_version(name, size, current);
    if (listed == -1)
        return UNREADABLE_LIST;
    if (listed == 0 && versions_match(stamp, current))
        return BACKUP_DONE;
    return make_version(source.get(), st, name, size, stamp);
}

// ---------------------------------------------------------------------------

static int run(int argc, char **argv)
{
    if (argc < 2)
        return NO_ARGUMENT;
    const char *path = argv[1];
    if (!path_is_plain_absolute(path))
        return NOT_ABSOLUTE;
    if (starts_with(path, QV_prefix))
        return BACKUP_DONE;
    size_t size = strlen(path) + QV_NAME_BUFFER_EXTRA;
    CharBuffer name(static_cast<char *>(calloc(size, 1)));
    if (name == nullptr)
        return NO_NAME_BUFFER;
    create_backup_filename(path + 1, name.get(), size);
    sleep(pause_seconds);
    return back_up(path, name.get(), size);
}

int main(int argc, char **argv)
{
    // A failed write of the copy removes it; the limit's signal would end
    // the run with a partial copy left behind.
    make_file_size_limit_a_write_error();
    return run(argc, argv) & 0xff;
}
