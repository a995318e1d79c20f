/*
 * Moves bytes through descriptors until the count asked for is reached, and closes the descriptors
 * it owns. The public read and write functions differ only in the offset they hand to one of two
 * static loops, where -1 selects the descriptor's own offset. read_regular_file builds on
 * read_all, so it starts wherever the descriptor's offset stands.
 */
#include "qv_unix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

Fd &Fd::operator=(Fd &&other) noexcept
{
    // Without this test a self-move would close the descriptor and go on holding its number.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int Fd::close()
{
    // fd_ is already -1 when the close runs, so the destructor cannot close the number a second
    // time, even after an error.
    return ::close(release());
}

// One loop for both kinds of write; at < 0 writes at the descriptor's
// offset.
static bool write_loop(int fd, const void *bytes, size_t count, off_t at)
{
    const char *p = static_cast<const char *>(bytes);
    while (count > 0) {
        ssize_t n = at < 0 ? write(fd, p, count) : pwrite(fd, p, count, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        count -= static_cast<size_t>(n);
        if (at >= 0)
            at += n;
    }
    return true;
}

static ssize_t read_loop(int fd, void *bytes, size_t count, off_t at)
{
    char *p = static_cast<char *>(bytes);
    size_t done = 0;
    while (done < count) {
        ssize_t n = at < 0 ? read(fd, p + done, count - done)
                           : pread(fd, p + done, count - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // With 10 bytes asked for and 6 left, one read gives 6, the next gives 0, and 6 is
        // returned.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool write_all(int fd, const void *bytes, size_t count)
{
    return write_loop(fd, bytes, count, -1);
}

bool pwrite_all(int fd, const void *bytes, size_t count, off_t offset)
{
    // A negative offset must stop here, since the loop would take it as the descriptor's own
    // offset.
    return offset >= 0 ? write_loop(fd, bytes, count, offset) : (errno = EINVAL, false);
}

ssize_t read_all(int fd, void *bytes, size_t count)
{
    return read_loop(fd, bytes, count, -1);
}

ssize_t pread_all(int fd, void *bytes, size_t count, off_t offset)
{
    return offset >= 0 ? read_loop(fd, bytes, count, offset) : (errno = EINVAL, -1);
}

FileRead read_regular_file(int fd, size_t limit, WholeFile *file)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return FileRead::Failed;
    if (!S_ISREG(st.st_mode))
        return FileRead::NotRegular;
    if (static_cast<uint64_t>(st.st_size) > limit)
        return FileRead::TooLarge;
    // Not zeroed first: every byte kept is one that was read.
    file->bytes.reset(new char[static_cast<size_t>(st.st_size)]);
    ssize_t got = read_all(fd, file->bytes.get(), static_cast<size_t>(st.st_size));
    if (got < 0)
        return FileRead::Failed;
    // This is less than st_size when the file shrank after fstat; bytes appended since then are
    // not read.
    file->size = static_cast<size_t>(got);
    return FileRead::Read;
}
