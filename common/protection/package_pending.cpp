/*
 * Keeps a list of paths in one NUL-separated file: writes it whole, reads it back with its
 * modification time, and removes it. The writer passes its vector through replace_file's untyped
 * context pointer to write_paths, which builds the bytes that the reader later splits. The reader
 * reports a failure as -1 with errno set, while the writer and the remover return the error number
 * itself.
 */
#include "package_pending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qv_paths.h"
#include "qv_unix.h"
#include "replace_file.h"

namespace {

// The list is root's alone: it says which files are open to change.
constexpr mode_t kPendingMode = 0600;
constexpr size_t kPendingLimit = size_t{256} << 20;

int write_paths(int fd, const void *context)
{
    const auto *paths = static_cast<const std::vector<std::string> *>(context);
    std::string bytes;
    for (const std::string &path : *paths) {
        bytes += path;
        bytes.push_back('\0');
    }
    return write_all(fd, bytes.data(), bytes.size()) ? 0 : errno;
}

}  // namespace

int read_package_pending(std::vector<std::string> *paths, struct timespec *since)
{
    Fd fd(open(package_pending_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat st;
    WholeFile file;
    if (fstat(fd.get(), &st) != 0)
        return -1;
    switch (read_regular_file(fd.get(), kPendingLimit, &file)) {
    case FileRead::Read: break;
    case FileRead::NotRegular: errno = EINVAL; return -1;
    case FileRead::TooLarge: errno = EFBIG; return -1;
    case FileRead::Failed: return -1;
    }
    *since = st.st_mtim;
    // Cleared only once the read has succeeded, so a failure leaves the caller's vector as it was.
    paths->clear();
    std::string_view text = file.text();
    while (!text.empty()) {
        size_t end = text.find('\0');
        if (end == std::string_view::npos)
            end = text.size();  // a last path without its NUL is still named
        // Two NULs in a row enclose an empty name, which is dropped: "/a", NUL, NUL, "/b" gives
        // two paths.
        if (end > 0)
            paths->emplace_back(text.substr(0, end));
        // After a last path without its NUL, end + 1 is one more than what is left, and
        // remove_prefix must not be given more than the view holds.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return 1;
}

int write_package_pending(const std::vector<std::string> &paths)
{
    return replace_file(package_pending_file_name, kPendingMode, write_paths, &paths);
}

int remove_package_pending()
{
    if (unlink(package_pending_file_name) != 0)
        return errno == ENOENT ? 0 : errno;
    Fd dir(open_directory_of(package_pending_file_name));
    if (dir.get() < 0)
        return errno;
    // EINVAL is how a file system says that it cannot sync a directory; the unlink itself is done,
    // so this counts as success.
    return fsync(dir.get()) == 0 || errno == EINVAL ? 0 : errno;
}
