// What every part of the suite holds and moves: a descriptor that closes
// itself, a buffer from malloc that frees itself, and reads and writes that
// go on until all their bytes are moved. The store uses them, so they live
// at its level and depend on nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

// Owns a descriptor: closes it when it goes out of scope, unless released.
// The descriptor is its own: it is read with get(), and ownership moves only
// through release() or a move, never by writing -1 into it from outside.
class Fd {
public:
    Fd() = default;
    explicit Fd(int f) : fd_(f) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes it now; closing is where a delayed write error can show.
    int close();

private:
    int fd_ = -1;
};

// Owns what malloc, calloc or strdup gave.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using CharBuffer = std::unique_ptr<char, FreeDeleter>;

// Writes all count bytes, at the descriptor's offset or at offset, going
// on after an interruption or a short write. False with errno set when a
// write fails (EIO for one that moves nothing).
bool write_all(int fd, const void *bytes, size_t count);
bool pwrite_all(int fd, const void *bytes, size_t count, off_t offset);

// Reads count bytes, or as many as there are before the end of the file, at
// the descriptor's offset or at offset, going on after an interruption or a
// short read. The number read, or -1 with errno set.
ssize_t read_all(int fd, void *bytes, size_t count);
ssize_t pread_all(int fd, void *bytes, size_t count, off_t offset);

// The whole of a regular file, read at once.
struct WholeFile {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    std::string_view text() const { return {bytes.get(), size}; }
};
enum class FileRead { Read, NotRegular, TooLarge, Failed };

// Reads the regular file open at fd, of at most limit bytes, into *file;
// Failed with errno set when it cannot be read.
FileRead read_regular_file(int fd, size_t limit, WholeFile *file);
