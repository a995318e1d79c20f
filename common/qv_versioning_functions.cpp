#include "qv_versioning_functions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char *const QV_prefix = "/.qv/";
const char *const qv_backup_prefix = "/.qv/b/";
const char *const versions_extension = ".versions";

// Stamps are formatted in the C locale (no program sets another), where %p
// is AM or PM; the M is cut, leaving A or P.
static const char *const stamp_format = "%y%m%d_%I%M%S%p";

void create_backup_filename(const char *relative_path, char *buffer, size_t n)
{
    if (n < QV_BACKUP_PREFIX_LENGTH + 1)
        return;
    memcpy(buffer, qv_backup_prefix, QV_BACKUP_PREFIX_LENGTH);
    strncat(buffer, relative_path, n - QV_BACKUP_PREFIX_LENGTH - 1);
}

int path_is_valid_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int containing_dir_exists(char *path)
{
    char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return -1;
    *slash = '\0';
    int result = path_is_valid_dir(path) == 0 ? 0 : -2;
    *slash = '/';
    return result;
}

int find_next_component_end(const char *path, int length, int start)
{
    for (int i = start; i < length; i++) {
        if (path[i] == '/')
            return i;
    }
    return -1;
}

// Makes one directory of a mirror path. Another backup writer may make the
// same directory at the same moment; that is no failure.
static int make_mirror_dir(const char *path)
{
    if (path_is_valid_dir(path) == 0)
        return 0;
    if (mkdir(path, 0700) == 0)
        return 0;
    return errno == EEXIST && path_is_valid_dir(path) == 0 ? 0 : -1;
}

int create_backup_path(char *path)
{
    int length = static_cast<int>(strlen(path));
    int end = QV_BACKUP_PREFIX_LENGTH;
    while ((end = find_next_component_end(path, length, end)) != -1) {
        path[end] = '\0';
        int made = make_mirror_dir(path);
        path[end] = '/';
        if (made != 0)
            return -1;
        end++;
    }
    return 0;
}

int create_timestamp(time_t when, char *stamp)
{
    struct tm local;
    tzset();
    if (localtime_r(&when, &local) == nullptr)
        return -1;
    size_t formatted = strftime(stamp, QV_STAMP_BUFFER_SIZE, stamp_format, &local);
    if (formatted != QV_STAMP_LENGTH + 1)
        return -1;
    stamp[QV_STAMP_LENGTH] = '\0';
    return 0;
}

void remove_extension(char *text)
{
    char *dot = strrchr(text, '.');
    if (dot != nullptr)
        *dot = '\0';
}

// Appends ".versions" to the mirror path in buffer; 0, or -1 when it does
// not fit (the buffer is then unchanged).
static int append_versions_extension(char *buffer, size_t n)
{
    size_t length = strlen(buffer);
    if (length + QV_VERSIONS_EXTENSION_LENGTH >= n)
        return -1;
    memcpy(buffer + length, versions_extension, QV_VERSIONS_EXTENSION_LENGTH + 1);
    return 0;
}

// Reads exactly size bytes unless the file ends first; the count read, or
// -1 on an error.
static ssize_t read_full(int fd, char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

int get_current_version(char *buffer, size_t n, char *stamp)
{
    if (append_versions_extension(buffer, n) != 0)
        return -1;
    int result = -1;
    Fd list(open(buffer, O_RDONLY | O_CLOEXEC));
    if (list.fd < 0)
        result = 1;
    else if (lseek(list.fd, -QV_STAMP_LENGTH, SEEK_END) >= 0 &&
             read_full(list.fd, stamp, QV_STAMP_LENGTH) == QV_STAMP_LENGTH)
        result = 0;
    remove_extension(buffer);
    return result;
}

int versions_match(const char *a, const char *b)
{
    for (int i = 0; i < QV_STAMP_LENGTH; i++) {
        if (a[i] != b[i])
            return 0;
    }
    return -1;
}

int write_new_version(char *buffer, size_t n, const char *stamp)
{
    if (append_versions_extension(buffer, n) != 0)
        return -1;
    Fd list(open(buffer, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (list.fd < 0)
        return -1;
    // One write, so that a record is never interleaved with another
    // writer's.
    ssize_t written = write(list.fd, stamp, QV_STAMP_LENGTH);
    if (written == QV_STAMP_LENGTH)
        return list.close() == 0 ? 0 : -1;
    if (written > 0) {
        off_t end = lseek(list.fd, 0, SEEK_CUR);
        if (end < written || ftruncate(list.fd, end - written) != 0) {
            // Nothing more can be done: the list now ends in part of a record.
        }
    }
    return -1;
}

int path_is_plain_absolute(const char *path)
{
    if (path[0] != '/')
        return 0;
    const char *component = path + 1;
    for (;;) {
        const char *end = strchrnul(component, '/');
        size_t length = static_cast<size_t>(end - component);
        if (length == 0 || (length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.'))
            return 0;
        if (*end == '\0')
            return 1;
        component = end + 1;
    }
}

int stamp_is_well_formed(const char *text)
{
    // yymmdd_hhmmssX: '_' at 6, A or P at 13, digits elsewhere.
    for (int i = 0; i < QV_STAMP_LENGTH; i++) {
        char c = text[i];
        bool ok = i == 6 ? c == '_' : i == 13 ? c == 'A' || c == 'P' : c >= '0' && c <= '9';
        if (!ok)
            return 0;
    }
    return 1;
}

static int write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            return -1;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return 0;
}

static int copy_through_buffer(int from, int to, char *buffer, size_t n)
{
    if (buffer == nullptr || n == 0) {
        errno = ENOMEM;
        return -1;
    }
    for (;;) {
        ssize_t got = read(from, buffer, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        if (write_all(to, buffer, static_cast<size_t>(got)) != 0)
            return -1;
    }
}

int copy_file_data(int from, int to, char *buffer, size_t n)
{
    // The kernel moves the data without a trip through this process, and
    // shares blocks where the file system can. Both offsets advance, so a
    // copy that has to fall back part way goes on where it stopped.
    const size_t chunk = size_t{1} << 30;
    for (;;) {
        ssize_t copied = copy_file_range(from, nullptr, to, nullptr, chunk, 0);
        if (copied > 0)
            continue;
        if (copied == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            break;
        return -1;
    }
    return copy_through_buffer(from, to, buffer, n);
}
