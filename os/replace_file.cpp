#include "replace_file.h"
#include "qv_unix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Paths live in fixed buffers on the stack: a store may run when memory has
// already run out, and must then fail by status, never end the program.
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
    // An empty view may have no data at all, and memcpy must not get null.
    if (!a.empty())
        memcpy(out->text, a.data(), a.size());
    if (!b.empty())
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

int open_directory_in(std::string_view path)
{
    PathBuf dir;
    std::string_view prefix = directory_part(path);
    if (!join(&dir, prefix.empty() ? "." : prefix, "")) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return open(dir.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Where the content really goes: the file that symbolic links at path name.
// Returns 0 or an error number.
int replace_target(const char *path, PathBuf *target)
{
    if (!join(target, path, ""))
        return ENAMETOOLONG;
    for (int depth = 0; depth < 40; depth++) {
        struct stat st;
        if (lstat(target->text, &st) != 0)
            return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode))
            return 0;
        char link[PATH_MAX];
        ssize_t n = readlink(target->text, link, sizeof link);
        if (n < 0)
            return errno;
        if (n == 0 || static_cast<size_t>(n) >= sizeof link)
            return ENAMETOOLONG;
        std::string_view to(link, static_cast<size_t>(n));
        // A relative link is resolved from the directory that holds it.
        PathBuf next;
        if (!join(&next, to[0] == '/' ? std::string_view() : directory_part(target->view()), to))
            return ENAMETOOLONG;
        *target = next;
    }
    return ELOOP;
}

// The part of a file's name that the name of a new file beside it holds.
std::string_view stem_of(std::string_view name)
{
    return name.substr(0, new_file_stem_length(name.size()));
}

// Sets *name to the new file beside target (a path, or a name in a
// directory) with the suffix given; false when it does not fit.
bool name_beside(std::string_view target, std::string_view suffix, PathBuf *name)
{
    PathBuf prefix;
    return join(&prefix, directory_part(target), ".") &&
           join(name, prefix.view(), stem_of(name_part(target))) &&
           join(&prefix, name->view(), ".") && join(name, prefix.view(), suffix);
}

const int new_file_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Creates the new, empty file beside target (a path, or a name in the open
// directory dir), its suffix at random, with the permission bits given
// (less the umask). Returns its descriptor and name, or -1 with errno set.
int create_beside(int dir, std::string_view target, mode_t mode, PathBuf *name)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[new_file_suffix_length];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        char suffix[new_file_suffix_length];
        for (size_t i = 0; i < new_file_suffix_length; i++)
            suffix[i] = new_file_letters[random[i] % (sizeof new_file_letters - 1)];
        if (!name_beside(target, std::string_view(suffix, sizeof suffix), name)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = openat(dir, name->text, new_file_flags, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;  // errno is EEXIST
}

// Gives the new file the owner and mode of the file it replaces. Returns 0
// or the error number.
int take_over_attributes(int fd, const struct stat &old)
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        return errno;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        return errno;
    return fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

// Fills the new file and makes it durable unless the caller flushes it
// later; 0 or the error number.
int fill(int fd, const struct stat *old, replace_file_writer write_content, const void *context,
         bool flush = true)
{
    int error = old != nullptr ? take_over_attributes(fd, *old) : 0;
    if (error == 0)
        error = write_content(fd, context);
    if (error == 0 && flush && fsync(fd) != 0)
        error = errno;
    // Closing is where a delayed write error shows.
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

}  // namespace

size_t new_file_stem_length(size_t name_length)
{
    return std::min<size_t>(name_length, NAME_MAX - 2 - new_file_suffix_length);
}

bool has_new_file_form(std::string_view entry)
{
    const size_t n = entry.size();
    if (n < 3 + new_file_suffix_length || entry[0] != '.' ||
        entry[n - new_file_suffix_length - 1] != '.')
        return false;
    for (char c : entry.substr(n - new_file_suffix_length))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

bool is_new_file_of(std::string_view entry, std::string_view name)
{
    name = stem_of(name);
    return has_new_file_form(entry) && entry.size() == name.size() + 2 + new_file_suffix_length &&
           entry.substr(1, name.size()) == name;
}

int replace_file_prepare(const char *path, mode_t new_mode, replace_file_writer write_content,
                         const void *context, PreparedReplacement *prepared)
{
    replace_file_abandon(prepared);
    PathBuf target;
    int error = replace_target(path, &target);
    if (error != 0)
        return error;
    struct stat old;
    bool replacing = stat(target.text, &old) == 0;
    if (!replacing && errno != ENOENT)
        return errno;
    PathBuf name;
    int fd = create_beside(AT_FDCWD, target.view(), replacing ? 0600 : new_mode, &name);
    if (fd < 0)
        return errno;
    error = fill(fd, replacing ? &old : nullptr, write_content, context);
    if (error != 0) {
        unlink(name.text);
        return error;
    }
    // Both fit: they were PathBufs of the same size.
    memcpy(prepared->target, target.text, target.length + 1);
    memcpy(prepared->new_file, name.text, name.length + 1);
    prepared->ready = true;
    return 0;
}

int replace_file_commit(PreparedReplacement *prepared)
{
    if (!prepared->ready)
        return EINVAL;
    prepared->ready = false;
    if (rename(prepared->new_file, prepared->target) != 0) {
        int error = errno;
        unlink(prepared->new_file);
        return error;
    }
    PathBuf target;
    join(&target, prepared->target, "");
    Fd dir{open_directory_in(target.view())};
    if (dir.get() < 0)
        return errno;
    return flush_directory(dir.get());
}

PreparedReplacement::PreparedReplacement(PreparedReplacement &&other) noexcept : ready(other.ready)
{
    if (ready) {
        memcpy(target, other.target, sizeof target);
        memcpy(new_file, other.new_file, sizeof new_file);
    }
    other.ready = false;
}

PreparedReplacement::~PreparedReplacement()
{
    replace_file_abandon(this);
}

void replace_file_abandon(PreparedReplacement *prepared)
{
    if (prepared->ready)
        unlink(prepared->new_file);
    prepared->ready = false;
}

int replace_file(const char *path, mode_t new_mode, replace_file_writer write_content,
                 const void *context)
{
    PreparedReplacement prepared;
    int error = replace_file_prepare(path, new_mode, write_content, context, &prepared);
    return error != 0 ? error : replace_file_commit(&prepared);
}

namespace {

// The new file that replace_file_at is writing, for abandon_replacement.
int pending_dir = -1;
const char *pending_name = nullptr;

}  // namespace

void abandon_replacement()
{
    if (pending_name != nullptr)
        unlinkat(pending_dir, pending_name, 0);
    pending_name = nullptr;
}

int replace_file_prepare_at(int dir, const char *name, const ReplaceAtSteps &steps,
                            PreparedReplacementAt *prepared)
{
    replace_file_abandon(prepared);
    if (strchr(name, '/') != nullptr)
        return EINVAL;
    if (strlen(name) > NAME_MAX)
        return ENAMETOOLONG;
    struct stat old;
    bool replacing = false;
    if (fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) == 0)
        replacing = S_ISREG(old.st_mode);
    else if (errno != ENOENT)
        return errno;
    if (steps.vet != nullptr) {
        if (int error = steps.vet(replacing ? &old : nullptr, steps.context); error != 0)
            return error;
    }
    PathBuf temporary;
    const mode_t mode = replacing ? 0600 : steps.new_mode;
    int fd;
    if (steps.new_file == nullptr)
        fd = create_beside(dir, name, mode, &temporary);
    else if (!join(&temporary, steps.new_file, "") || temporary.length > NAME_MAX)
        fd = (errno = ENAMETOOLONG, -1);
    else
        fd = openat(dir, temporary.text, new_file_flags, mode);
    if (fd < 0)
        return errno;
    pending_dir = dir;
    pending_name = temporary.text;
    int error =
        fill(fd, replacing ? &old : nullptr, steps.write_content, steps.context, steps.flush);
    pending_name = nullptr;
    if (error != 0) {
        unlinkat(dir, temporary.text, 0);
        return error;
    }
    prepared->dir = dir;
    memcpy(prepared->name, name, strlen(name) + 1);
    memcpy(prepared->new_file, temporary.text, temporary.length + 1);
    prepared->ready = true;
    return 0;
}

int replace_file_commit_at(PreparedReplacementAt *prepared, bool flush_dir)
{
    if (!prepared->ready)
        return EINVAL;
    prepared->ready = false;
    if (renameat(prepared->dir, prepared->new_file, prepared->dir, prepared->name) != 0) {
        int error = errno;
        unlinkat(prepared->dir, prepared->new_file, 0);
        return error;
    }
    return flush_dir ? flush_directory(prepared->dir) : 0;
}

void replace_file_abandon(PreparedReplacementAt *prepared)
{
    if (prepared->ready)
        unlinkat(prepared->dir, prepared->new_file, 0);
    prepared->ready = false;
}

PreparedReplacementAt::~PreparedReplacementAt()
{
    replace_file_abandon(this);
}

int replace_file_at(int dir, const char *name, mode_t new_mode, replace_file_writer write_content,
                    const void *context, replace_file_vet vet)
{
    PreparedReplacementAt prepared;
    int error = replace_file_prepare_at(
        dir, name,
        {.new_mode = new_mode, .write_content = write_content, .context = context, .vet = vet},
        &prepared);
    return error != 0 ? error : replace_file_commit_at(&prepared);
}

void new_file_name(std::string_view name, size_t number, char (&out)[NAME_MAX + 1])
{
    char suffix[new_file_suffix_length];
    for (size_t i = 0; i < new_file_suffix_length; i++, number /= 36)
        suffix[new_file_suffix_length - 1 - i] = new_file_letters[number % 36];
    PathBuf beside;
    // The stem is cut so that the name fits.
    name_beside(name, std::string_view(suffix, sizeof suffix), &beside);
    memcpy(out, beside.text, beside.length + 1);
}

int flush_file_system(int fd)
{
    return syncfs(fd) == 0 ? 0 : errno;
}

int flush_directory(int dir)
{
    return fsync(dir) == 0 || errno == EINVAL ? 0 : errno;
}

void remove_replace_leftovers(const char *path)
{
    PathBuf target;
    if (replace_target(path, &target) != 0)
        return;
    std::string_view name = name_part(target.view());
    Fd dir{open_directory_in(target.view())};
    if (dir.get() < 0)
        return;
    alignas(8) char entries[4096];
    for (;;) {
        ssize_t n = getdents64(dir.get(), entries, sizeof entries);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            if (entry->d_type != DT_DIR && is_new_file_of(entry->d_name, name))
                unlinkat(dir.get(), entry->d_name, 0);
            at += entry->d_reclen;
        }
    }
}

int open_directory_of(const char *path)
{
    return open_directory_in(path);
}
