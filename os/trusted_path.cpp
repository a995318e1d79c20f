#include "trusted_path.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "replace_file.h"

namespace {

bool on_procfs(int dir)
{
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool same_file(const struct stat &a, const char *path)
{
    struct stat b;
    return stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a link in the directory DIR of /proc is: a plain one of the top
// (self, mounts), to be read and followed like any other; one of this
// process's own descriptors, which only the kernel can follow; or any other
// (a descriptor, working or root directory of some process), refused.
enum class ProcLink { Plain, OwnDescriptor, Other };
ProcLink proc_link(int dir)
{
    constexpr ino_t kProcRoot = 1;
    struct stat st;
    if (fstat(dir, &st) != 0)
        return ProcLink::Other;
    if (st.st_ino == kProcRoot)
        return ProcLink::Plain;
    return same_file(st, "/proc/self/fd") || same_file(st, "/proc/thread-self/fd")
               ? ProcLink::OwnDescriptor
               : ProcLink::Other;
}

// ".." leads where the directory now is: out of one that another user
// could move elsewhere (theirs, or one that others may write), it could
// lead anywhere they like.
bool parent_is_fixed(int dir, PathRefusal *refusal)
{
    struct stat st;
    if (fstat(dir, &st) != 0)
        return false;
    if (trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    refusal->kind = PathRefusal::MovableParent;
    refusal->uid = st.st_uid;
    return false;
}

int refuse(PathRefusal *refusal, PathRefusal::Kind kind, uid_t uid = 0)
{
    refusal->kind = kind;
    refusal->uid = uid;
    return -1;
}

// The directory a path starts from: the root for an absolute one.
int start_of(int start, std::string_view path)
{
    return openat(start, path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// What a replaced regular file gets: the text, and its mode when it is
// not to keep the old file's.
// What is written: a text held whole, or one that a producer writes into
// a stream.
struct OutputProduct {
    std::string_view text;
    const TrustedProducer *producer;
};

// Tells the producer, if any, what the output is (TrustedProducer::
// prepare); 0, or ECANCELED when it stops there.
int prepare_product(const OutputProduct &product, bool replaced)
{
    const TrustedProducer *producer = product.producer;
    if (producer == nullptr || producer->prepare == nullptr)
        return 0;
    return producer->prepare(producer->context, replaced) ? 0 : ECANCELED;
}

// Writes the product to FD; 0 or an error number.
int put_product(int fd, const OutputProduct &product)
{
    if (product.producer == nullptr)
        return write_all(fd, product.text.data(), product.text.size()) ? 0 : errno;
    // A stream of its own over the descriptor, with a large buffer, so
    // that the product goes out in few writes (without one, where it
    // cannot be had, in the stream's own pieces).
    Fd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    FILE *out = copy.get() >= 0 ? fdopen(copy.get(), "w") : nullptr;
    if (out == nullptr)
        return errno;
    copy.release();
    constexpr size_t kBuffer = size_t{1} << 20;
    CharBuffer buffer(static_cast<char *>(malloc(kBuffer)));
    if (buffer != nullptr)
        setvbuf(out, buffer.get(), _IOFBF, kBuffer);
    errno = 0;
    bool produced = product.producer->produce(product.producer->context, out);
    int error = fflush(out) != 0 || ferror(out) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (fclose(out) != 0 && error == 0)
        error = errno;
    return error != 0 ? error : produced ? 0 : EIO;
}

struct OutputFile {
    OutputProduct product;
    mode_t mode;
    bool shared_directory;  // group or other may write in it
    PathRefusal *refusal;
};

// The new file takes the owner and group of the one it replaces, and its
// mode where no mode is given. In a directory that others may write,
// whoever put that file there chose them: a file of another user's is not
// replaced, nor, where the mode is taken, one that group or other may
// write (a file of root's that a user may write, linked in) or one with
// other links (root's set-user-ID program, linked in), lest what root
// wrote be theirs or run as root. Vetted as replace_file_at finds it, so
// that a file put there after a look of our own cannot slip by.
int vet_replaced(const struct stat *old, const void *context)
{
    const auto *file = static_cast<const OutputFile *>(context);
    if (old == nullptr || !file->shared_directory)
        return 0;
    if (!trusted_owner(old->st_uid))
        return refuse(file->refusal, PathRefusal::ForeignOwner, old->st_uid);
    if (file->mode == 0 && (old->st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse(file->refusal, PathRefusal::WritableByOthers);
    if (file->mode == 0 && old->st_nlink > 1)
        return refuse(file->refusal, PathRefusal::HardLinked);
    return 0;
}

// The mode is set here: the writer runs after the old file's owner and
// mode have been taken over, which would undo it if it came first.
int write_text(int fd, const void *context)
{
    const auto *file = static_cast<const OutputFile *>(context);
    if (file->mode != 0 && fchmod(fd, file->mode) != 0)
        return errno;
    return put_product(fd, file->product);
}

// Writes the product to a FIFO or a device of root's or the caller's,
// waiting for its reader from now on.
int write_stream(Fd fd, const OutputProduct &product)
{
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return errno;
    if (int error = put_product(fd.get(), product); error != 0)
        return error;
    return fd.close() == 0 ? 0 : errno;
}

}  // namespace

bool trusted_owner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

std::string path_refusal_text(const PathRefusal &refusal)
{
    const std::string uid = std::to_string(refusal.uid);
    switch (refusal.kind) {
    case PathRefusal::ForeignLink:
        return "refused: a symbolic link on the way is owned by uid " + uid;
    case PathRefusal::ForeignOwner: return "refused: owned by uid " + uid;
    case PathRefusal::WritableByOthers: return "refused: is writable by group or other";
    case PathRefusal::NoReader: return "refused: a FIFO that nobody reads";
    case PathRefusal::NotWritable: return "refused: not a regular file, FIFO or character device";
    case PathRefusal::ProcessLink:
        return "refused: a link of /proc to what a process holds, not one of our descriptors";
    case PathRefusal::MovableParent:
        return "refused: .. out of a directory that uid " + uid + " owns or others may write";
    case PathRefusal::HardLinked: return "refused: has other hard links";
    case PathRefusal::None: break;
    }
    return "refused";
}

int find_trusted(int start, std::string_view path, TrustedName *out, PathRefusal *refusal)
{
    if (path.empty())
        return ENOENT;
    if (path.size() >= PATH_MAX)
        return ENAMETOOLONG;
    std::string rest(path);  // what is left to walk, links spliced in
    size_t at = 0;
    Fd dir(start_of(start, rest));
    if (dir.get() < 0)
        return errno;
    int links = 0;
    for (;;) {
        while (at < rest.size() && rest[at] == '/')
            at++;
        size_t end = std::min(rest.find('/', at), rest.size());
        size_t after = end;
        while (after < rest.size() && rest[after] == '/')
            after++;
        const bool last = after == rest.size();
        std::string name = end > at ? rest.substr(at, end - at) : ".";
        if (name.size() > NAME_MAX)
            return ENAMETOOLONG;
        if (name == ".." && !parent_is_fixed(dir.get(), refusal))
            return -1;
        // The node itself, so that what is checked is what is read or
        // entered: a name swapped in between is not looked at again.
        Fd node(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (node.get() < 0 || fstat(node.get(), &st) != 0) {
            if (errno != ENOENT || !last)
                return errno;
            out->dir = std::move(dir);
            out->name = std::move(name);
            return 0;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!trusted_owner(st.st_uid))
                return refuse(refusal, PathRefusal::ForeignLink, st.st_uid);
            if (++links > TRUSTED_LINK_LIMIT)
                return ELOOP;
            const ProcLink proc = on_procfs(dir.get()) ? proc_link(dir.get()) : ProcLink::Plain;
            if (proc == ProcLink::Other)
                return refuse(refusal, PathRefusal::ProcessLink, st.st_uid);
            if (proc == ProcLink::OwnDescriptor) {
                if (last) {
                    out->dir = std::move(dir);
                    out->name = std::move(name);
                    out->magic = true;
                    return 0;
                }
                // Its target is no path to splice in: the kernel takes
                // this one step.
                Fd next(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (next.get() < 0)
                    return errno;
                dir = std::move(next);
                at = after;
                continue;
            }
            char target[PATH_MAX];
            ssize_t n = readlinkat(node.get(), "", target, sizeof target);
            if (n < 0)
                return errno;
            if (n == 0 || static_cast<size_t>(n) >= sizeof target)
                return ENAMETOOLONG;
            std::string spliced(target, static_cast<size_t>(n));
            if (!last)
                spliced.append("/").append(rest, after, std::string::npos);
            rest = std::move(spliced);
            at = 0;
            if (rest[0] == '/') {
                Fd root(start_of(AT_FDCWD, rest));
                if (root.get() < 0)
                    return errno;
                dir = std::move(root);
            }
            continue;
        }
        if (last) {
            out->dir = std::move(dir);
            out->name = std::move(name);
            return 0;
        }
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        dir = std::move(node);
        at = after;
    }
}

int open_trusted_input(int start, std::string_view path, Fd *out, PathRefusal *refusal)
{
    TrustedName where;
    int error = find_trusted(start, path, &where, refusal);
    if (error != 0)
        return error;
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (where.magic ? 0 : O_NOFOLLOW);
    Fd fd(openat(where.dir.get(), where.name.c_str(), flags));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return errno;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        if (!trusted_owner(st.st_uid))
            return refuse(refusal, PathRefusal::ForeignOwner, st.st_uid);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return refuse(refusal, PathRefusal::WritableByOthers);
    }
    *out = std::move(fd);
    return 0;
}

static int write_output(const char *path, const OutputProduct &product, PathRefusal *refusal,
                        mode_t mode)
{
    TrustedName where;
    int error = find_trusted(AT_FDCWD, path, &where, refusal);
    if (error != 0)
        return error;
    const char *name = where.name.c_str();
    if (where.magic) {
        // The caller's own descriptor, as it stands: a shell's >> appends.
        char *end;
        long number = strtol(name, &end, 10);
        if (*end != '\0' || number < 0 || number > INT_MAX)
            return EBADF;
        Fd fd(fcntl(static_cast<int>(number), F_DUPFD_CLOEXEC, 0));
        if (fd.get() < 0)
            return errno;
        if (int error = prepare_product(product, false); error != 0)
            return error;
        if (int error = put_product(fd.get(), product); error != 0)
            return error;
        return fd.close() == 0 ? 0 : errno;
    }
    struct stat st;
    const bool there = fstatat(where.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT)
        return errno;
    if (!there || S_ISREG(st.st_mode)) {
        Fd dir(openat(where.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat dir_st;
        if (dir.get() < 0 || fstat(dir.get(), &dir_st) != 0)
            return errno;
        if (int error = prepare_product(product, true); error != 0)
            return error;
        const OutputFile file = {product, mode, (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0,
                                 refusal};
        return replace_file_at(dir.get(), name, 0644, write_text, &file, vet_replaced);
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
        return refuse(refusal, PathRefusal::NotWritable);
    if (!trusted_owner(st.st_uid))
        return refuse(refusal, PathRefusal::ForeignOwner, st.st_uid);
    if (int error = prepare_product(product, false); error != 0)
        return error;
    const int stream_flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
    Fd fd(openat(where.dir.get(), name, stream_flags));
    if (fd.get() < 0)
        return errno == ENXIO ? refuse(refusal, PathRefusal::NoReader) : errno;
    struct stat now;
    if (fstat(fd.get(), &now) != 0)
        return errno;
    if ((now.st_mode & S_IFMT) != (st.st_mode & S_IFMT))
        return refuse(refusal, PathRefusal::NotWritable);
    if (!trusted_owner(now.st_uid))
        return refuse(refusal, PathRefusal::ForeignOwner, now.st_uid);
    return write_stream(std::move(fd), product);
}

int write_trusted_output(const char *path, std::string_view text, PathRefusal *refusal, mode_t mode)
{
    return write_output(path, {text, nullptr}, refusal, mode);
}

int write_trusted_output(const char *path, const TrustedProducer &producer, PathRefusal *refusal,
                         mode_t mode)
{
    return write_output(path, {{}, &producer}, refusal, mode);
}
