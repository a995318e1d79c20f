// qv-monitor-state: records whether the protection runs in monitor state
// (on) or in DENIAL state (off); activate_QV passes the recorded state to
// the kernel component at its next run. Turning monitor state off needs a
// typed confirmation: in DENIAL state a start-up or shutdown program
// without an APO record keeps the server from starting or stopping.
//
// The state is one byte in its own file, 7 for on and 0 for off. It is
// never lost: an empty or missing file would be read as DENIAL state, so a
// new file is written beside the old one and renamed over it only when it
// is complete and on disk.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "front_end.h"

const char *const monitor_state_data_file_name = "/.qv/sys/qv_monitor_state.bin";

enum : unsigned char { MONITOR_STATE_OFF = 0, MONITOR_STATE_ON = 7 };

// The answers of accept_risk.
enum : int { RISK_REFUSED = 0, RISK_ACCEPTED = 7 };

static const char *const MSG_INVALID_STATE =
    "The monitor state must be either 'on' or 'off' (without the quote marks)\n";
static const char *const MSG_NOT_WRITTEN = "Could not open qv_monitor_state.bin file; errno: %d\n";

// ---------------------------------------------------------------------------
// Usage

void usage(const char *name)
{
    fprintf(stderr, "Usage:   %s (on|off)\n", name);
}

// ---------------------------------------------------------------------------
// Confirmation

static void warn()
{
    fputs("WARNING! By turning off monitor state, you will enter DENIAL state.\n", stderr);
    fputs("If an essential startup or shutdown program does *not* have an APO record,\n", stderr);
    fputs("DENIAL mode will prevent this server from starting up or shutting down!\n", stderr);
    fputs("Are you certain that you wish to enter DENIAL mode?\n", stderr);
    fputs("If so, please type YES in capital letters: ", stderr);
}

// Takes at most the first 3 characters of the answer's line: they must be
// YES, in capitals. End of input is a refusal.
static int accept_risk()
{
    char answer[4];
    if (fgets(answer, sizeof answer, stdin) == nullptr)
        return RISK_REFUSED;
    return strcmp(answer, "YES") == 0 ? RISK_ACCEPTED : RISK_REFUSED;
}

// ---------------------------------------------------------------------------
// Writing the state

// Where the state really goes: symbolic links are followed, so that the
// file they name is replaced (or created) and the links stay. Returns 0 or
// the error number.
static int resolve_target(const char *path, char *target)
{
    snprintf(target, PATH_MAX, "%s", path);
    for (int depth = 0; depth < 40; depth++) {
        struct stat st;
        if (lstat(target, &st) != 0)
            return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode))
            return 0;
        char link[PATH_MAX];
        ssize_t n = readlink(target, link, sizeof link);
        if (n < 0)
            return errno;
        if (n == 0 || static_cast<size_t>(n) >= sizeof link)
            return ENAMETOOLONG;
        link[n] = '\0';
        if (link[0] == '/') {
            memcpy(target, link, static_cast<size_t>(n) + 1);
            continue;
        }
        // A relative link is resolved from the directory that holds it.
        char *slash = strrchr(target, '/');
        size_t dir_length = slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
        if (dir_length + static_cast<size_t>(n) >= PATH_MAX)
            return ENAMETOOLONG;
        memcpy(target + dir_length, link, static_cast<size_t>(n) + 1);
    }
    return ELOOP;
}

// The directory part of path ("." when there is none), for the directory
// flush after the rename.
static void directory_of(const char *path, char *dir)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        snprintf(dir, PATH_MAX, ".");
        return;
    }
    size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    snprintf(dir, PATH_MAX, "%.*s", static_cast<int>(length), path);
}

// A new, empty file beside target, named after it with a random suffix,
// with the permission bits given (less the umask). Returns its descriptor
// and name, or -1 with errno set.
static int create_beside(const char *target, mode_t mode, char *name)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const char *slash = strrchr(target, '/');
    int dir_length = slash == nullptr ? 0 : static_cast<int>(slash - target) + 1;
    const char *base = target + dir_length;
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        char suffix[sizeof random + 1];
        for (size_t i = 0; i < sizeof random; i++)
            suffix[i] = digits[random[i] % 36];
        suffix[sizeof random] = '\0';
        int n = snprintf(name, PATH_MAX, "%.*s.%s.%s", dir_length, target, base, suffix);
        if (n < 0 || n >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;  // errno is EEXIST
}

// The new file until it has taken the old one's place: on every path that
// does not get there, it is closed and removed again.
struct NewFile {
    int fd = -1;
    char name[PATH_MAX] = "";
    bool placed = false;
    ~NewFile()
    {
        if (fd >= 0)
            close(fd);
        if (!placed && name[0] != '\0')
            unlink(name);
    }
};

// Gives the new file the old one's owner and mode, writes the byte and
// makes it durable. Returns 0 or the error number.
static int fill_new_file(NewFile *file, const struct stat *old, unsigned char byte)
{
    if (old != nullptr) {
        struct stat now;
        if (fstat(file->fd, &now) != 0)
            return errno;
        if ((now.st_uid != old->st_uid || now.st_gid != old->st_gid) &&
            fchown(file->fd, old->st_uid, old->st_gid) != 0)
            return errno;
        if (fchmod(file->fd, old->st_mode & 07777) != 0)
            return errno;
    }
    ssize_t n;
    do {
        n = write(file->fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1)
        return n < 0 ? errno : EIO;
    if (fsync(file->fd) != 0)
        return errno;
    // Closing is where a delayed write error shows.
    int fd = file->fd;
    file->fd = -1;
    return close(fd) == 0 ? 0 : errno;
}

// Replaces the content of the file at path with the one byte, or leaves the
// old file exactly as it was. Returns 0 or the error number of the step
// that failed.
static int replace_with_byte(const char *path, unsigned char byte)
{
    char target[PATH_MAX];
    int error = resolve_target(path, target);
    if (error != 0)
        return error;
    struct stat old;
    bool replacing = stat(target, &old) == 0;
    if (!replacing && errno != ENOENT)
        return errno;
    // A file that replaces another stays private until it has the old one's
    // owner and mode; a new one gets 0666 less the umask.
    NewFile file;
    file.fd = create_beside(target, replacing ? 0600 : 0666, file.name);
    if (file.fd < 0) {
        file.name[0] = '\0';  // nothing was created
        return errno;
    }
    error = fill_new_file(&file, replacing ? &old : nullptr, byte);
    if (error != 0)
        return error;
    if (rename(file.name, target) != 0)
        return errno;
    file.placed = true;
    // The rename is the change: both the old and the new file are whole, so
    // a flush of the directory that fails risks no loss, only which of the
    // two a crash right now would leave.
    char dir[PATH_MAX];
    directory_of(target, dir);
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return 0;
}

static void set_monitor_state_file(unsigned char state)
{
    int error = replace_with_byte(monitor_state_data_file_name, state);
    if (error != 0)
        fprintf(stderr, MSG_NOT_WRITTEN, error);
}

// ---------------------------------------------------------------------------

// 1 when text is the first n characters of word.
static int is_start_of(const char *word, const char *text, int n)
{
    size_t length = static_cast<size_t>(n);
    return length <= strlen(word) && strncmp(text, word, length) == 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage(argc > 0 ? argv[0] : "qv-monitor-state");
        return 255;
    }
    int n = capitalize(argv[1]);
    if (is_start_of("ON", argv[1], n)) {
        set_monitor_state_file(MONITOR_STATE_ON);
    } else if (is_start_of("OFF", argv[1], n)) {
        warn();
        if (accept_risk() == RISK_ACCEPTED)
            set_monitor_state_file(MONITOR_STATE_OFF);
    } else {
        fputs(MSG_INVALID_STATE, stderr);
    }
    return 0;
}
