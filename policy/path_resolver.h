// Paths resolved as realpath resolves them, with what was found on the way
// remembered: the one cache of canonical paths, for the policy's checks
// and for the package hook, which both resolve many paths in few
// directories.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "name_index.h"
#include "qv_unix.h"

// The entries of a directory, read once: the type of each by its name.
// The names are a directory's that anyone may have chosen: they are found
// by search in their sorted order, which no choice of names slows.
class Listing {
public:
    // Reads the entries of the directory open at FD (which it takes), as
    // long as they are at most MOST; false when there are more, or when
    // they cannot be read.
    bool read(int fd, size_t most)
    {
        DIR *dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
            return false;
        }
        bool whole = true;
        for (;;) {
            errno = 0;
            struct dirent *e = readdir(dir);
            if (e == nullptr) {
                whole = errno == 0;
                break;
            }
            const std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            if (entries_.size() == most || names_.size() + name.size() > UINT32_MAX) {
                whole = false;
                break;
            }
            entries_.push_back({NameHead(name), static_cast<uint32_t>(names_.size()),
                                static_cast<uint16_t>(name.size()), e->d_type});
            names_.append(name);
        }
        closedir(dir);
        if (!whole)
            return false;
        std::sort(entries_.begin(), entries_.end(), [&](const Entry &a, const Entry &b) {
            return compare(a, name_of(b), b.head) < 0;
        });
        return true;
    }

    static constexpr unsigned char kNoType = DT_UNKNOWN;

    // The type (DT_*) of the entry NAME; DT_UNKNOWN when there is none.
    unsigned char type_of(std::string_view name)
    {
        const size_t at = position_of(name);
        next_ = at;
        return at < entries_.size() && name_of(entries_[at]) == name ? entries_[at].type : kNoType;
    }

private:
    // The first 16 bytes of a name, and zeros after a shorter one, as two
    // numbers that order as the bytes do: a name holds no NUL byte, so
    // names order as their heads do where these differ, and most names in
    // a directory are told apart by them without reading the rest.
    struct NameHead {
        uint64_t high = 0, low = 0;
        explicit NameHead(std::string_view name)
        {
            unsigned char bytes[16] = {};
            memcpy(bytes, name.data(), std::min(name.size(), sizeof bytes));
            memcpy(&high, bytes, 8);
            memcpy(&low, bytes + 8, 8);
            high = be64toh(high);
            low = be64toh(low);
        }
        auto operator<=>(const NameHead &) const = default;
    };
    struct Entry {
        NameHead head;
        uint32_t at;  // in names_
        uint16_t size;
        unsigned char type;
    };
    std::string_view name_of(const Entry &e) const
    {
        return std::string_view(names_).substr(e.at, e.size);
    }
    // How entry E orders against NAME, whose head is HEAD: by the heads,
    // and where they agree, by what follows them.
    int compare(const Entry &e, std::string_view name, const NameHead &head) const
    {
        if (e.head != head)
            return e.head < head ? -1 : 1;
        const std::string_view own = name_of(e);
        return own.substr(std::min(own.size(), size_t{16}))
            .compare(name.substr(std::min(name.size(), size_t{16})));
    }

    // The position of the first entry not before NAME. A policy names the
    // paths of a directory in their order more often than not, so the
    // search starts where the last one ended and widens from there, step
    // by doubled step: a few names are compared for the next name along,
    // and never more than about twice a binary search's for any other.
    size_t position_of(std::string_view name) const
    {
        const size_t count = entries_.size();
        const NameHead head(name);
        auto before = [&](size_t i) { return compare(entries_[i], name, head) < 0; };
        size_t low = 0, high = count;  // the answer lies in [low, high]
        if (next_ < count && before(next_)) {
            low = next_ + 1;
            for (size_t step = 1; low + step - 1 < count; step *= 2) {
                if (!before(low + step - 1)) {
                    high = low + step - 1;
                    break;
                }
                low += step;
            }
        } else {
            high = std::min(next_, count);
            for (size_t step = 1; step <= high; step *= 2) {
                if (before(high - step)) {
                    low = high - step + 1;
                    break;
                }
                high -= step;
            }
        }
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            if (before(middle))
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }

    std::string names_;
    std::vector<Entry> entries_;
    size_t next_ = 0;  // where the last search ended
};

// Resolves paths as realpath does, in one lookup a path at most: the
// directories above them are resolved once and remembered, so a policy of
// many paths in few directories does not walk each of them from the root
// again; and a directory in which many paths are looked up has its entries
// read once, which tells the type of each without a lookup of its own (a
// link, or a type the listing does not tell, is still looked up). Within
// one run the answer is realpath's, as a file system that does not change
// under it would give it.
class Resolver {
public:
    Resolver() = default;
    // Its index reads the names of its own list of directories.
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    // The canonical form of PATH (absolute, without NUL) into *out and what
    // it names into *st (its type only, when a listing told it); false when
    // it does not exist.
    bool lookup(std::string_view path, std::string *out, struct stat *st)
    {
        bool listed;
        Start start;
        return lookup(path, out, st, &listed, &start);
    }

    // How many directories it keeps: whoever resolves paths that a user
    // chose without end starts a new resolver past a bound.
    size_t directories_kept() const { return directories_.size(); }

    // The canonical form of the directory PATH (absolute) into *out,
    // remembered for the next time it is asked for; false when it names
    // no directory.
    bool directory(std::string_view path, std::string *out)
    {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        Directory *known;
        Start start;
        return directory_into(path, out, &known, &start);
    }

private:
    // A directory that paths were looked up in: its canonical form (empty
    // for a path that names no directory) and, once enough paths were
    // looked up in it, its entries and (for the first kMostOpen of them) a
    // descriptor of it, from which the paths below it are looked up.
    struct Directory {
        std::string path;  // as it was looked up
        std::string canonical;
        uint32_t lookups = 0;
        uint32_t next_listing = kFirstListing;
        std::unique_ptr<Listing> listing;
        Fd fd;
    };
    // Where the lookup of a canonical form being built may start: at the
    // descriptor of FROM, with the rest from position AT; at the root when
    // FROM is null. From a directory held open, the system walks only what
    // lies below it, not every directory from the root again.
    struct Start {
        const Directory *from = nullptr;
        size_t at = 0;
    };
    // The lookups in a directory after which its entries are read; a
    // directory of more than kEntriesPerLookup entries for each lookup is
    // not read yet, but again after twice the lookups, so that what is read
    // and not used stays a small part of what the lookups would cost.
    static constexpr uint32_t kFirstListing = 64;
    static constexpr size_t kEntriesPerLookup = 16;
    // The descriptors held open, well within what a process may have.
    static constexpr size_t kMostOpen = 64;

    // *listed tells that the answer came from a listing, without a lookup;
    // *start, where a lookup of *out may start.
    bool lookup(std::string_view path, std::string *out, struct stat *st, bool *listed,
                Start *start)
    {
        *listed = false;
        *start = {};
        size_t slash = path.find_last_of('/');
        std::string_view name = path.substr(slash + 1);
        if (name.empty() || name == "." || name == ".." ||
            path.find("/./") != std::string_view::npos ||
            path.find("/../") != std::string_view::npos)
            return slow_lookup(path, out, st);
        std::string_view parent = path.substr(0, slash);
        while (!parent.empty() && parent.back() == '/')
            parent.remove_suffix(1);
        Directory *directory;
        Start above;
        if (!directory_into(parent, out, &directory, &above))
            return false;
        if (out->back() != '/')
            out->push_back('/');
        const size_t name_at = out->size();
        out->append(name);
        // A path too long for the system is one no lookup finds, from
        // wherever it starts.
        const bool fits = out->size() < PATH_MAX;
        const unsigned char type = fits ? listed_type(directory, name) : Listing::kNoType;
        *start =
            directory != nullptr && directory->fd.get() >= 0 ? Start{directory, name_at} : above;
        if (type == DT_DIR || type == DT_REG) {
            *st = {};
            st->st_mode = type == DT_DIR ? S_IFDIR : S_IFREG;
            *listed = true;
            return true;
        }
        const int looked =
            fits && start->from != nullptr
                ? fstatat(start->from->fd.get(), out->c_str() + start->at, st, AT_SYMLINK_NOFOLLOW)
                : lstat(out->c_str(), st);
        if (looked != 0)
            return false;
        if (!S_ISLNK(st->st_mode))
            return true;
        // A link is followed where it leads, wherever that is.
        *start = {};
        return slow_lookup(*out, out, st);
    }

    // The canonical form of the directory PATH ("" for the root) into *out
    // and its entry, when it has one, into *known; false when it names no
    // directory. A directory that its parent's listing told is not kept:
    // it is told again as cheaply, and *start tells where a lookup below
    // it may start.
    bool directory_into(std::string_view path, std::string *out, Directory **known, Start *start)
    {
        *known = nullptr;
        *start = {};
        if (path.empty()) {
            out->assign("/");
            *known = &root_;
            return true;
        }
        const size_t at = by_path_.find(path);
        if (at != NameTable<PathOf>::kNone) {
            Directory &found = directories_[at];
            if (found.canonical.empty())
                return false;
            out->assign(found.canonical);
            *known = &found;
            return true;
        }
        struct stat st;
        bool listed;
        const bool is_directory = lookup(path, out, &st, &listed, start) && S_ISDIR(st.st_mode);
        if (listed)
            return is_directory;
        *start = {};
        Directory &added = directories_.emplace_back();
        added.path = path;
        by_path_.insert(added.path, directories_.size() - 1);
        if (!is_directory)
            return false;
        added.canonical = *out;
        *known = &added;
        return true;
    }

    // The type of NAME in DIRECTORY as its listing tells it, once it has
    // one; DT_UNKNOWN when it has none, or when the listing does not hold
    // the name (a lookup then tells, as on a file system that folds case).
    unsigned char listed_type(Directory *directory, std::string_view name)
    {
        if (directory == nullptr)
            return Listing::kNoType;
        if (directory->listing == nullptr && ++directory->lookups >= directory->next_listing) {
            directory->next_listing = UINT32_MAX;  // unless it is worth trying again
            const size_t most = size_t{directory->lookups} * kEntriesPerLookup;
            const int fd =
                open(directory->canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Read only where its entries may be looked up ("." is looked
            // up in it, as every lookup would be). Its size tells about how
            // many entries it has (some 32 bytes each on the usual file
            // systems): one that looks far too large is not read now, and
            // one that is, is given up once it shows; both are tried again
            // after twice the lookups.
            struct stat st;
            if (fd < 0 || fstatat(fd, ".", &st, 0) != 0) {
                if (fd >= 0)
                    close(fd);
            } else if (static_cast<uint64_t>(st.st_size) / 32 > most) {
                close(fd);
                directory->next_listing = retry_after(directory->lookups);
            } else {
                // Held open, it is where the lookups below it start.
                Fd kept(open_ < kMostOpen ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
                auto listing = std::make_unique<Listing>();
                if (listing->read(fd, most)) {
                    directory->listing = std::move(listing);
                    if (kept.get() >= 0) {
                        directory->fd = std::move(kept);
                        open_++;
                    }
                } else {
                    directory->next_listing = retry_after(directory->lookups);
                }
            }
        }
        return directory->listing != nullptr ? directory->listing->type_of(name) : Listing::kNoType;
    }

    static uint32_t retry_after(uint32_t lookups)
    {
        return lookups < UINT32_MAX / 2 ? 2 * lookups : UINT32_MAX;
    }

    static bool slow_lookup(std::string_view path, std::string *out, struct stat *st)
    {
        char resolved[PATH_MAX];
        if (realpath(std::string(path).c_str(), resolved) == nullptr || stat(resolved, st) != 0)
            return false;
        *out = resolved;
        return true;
    }

    struct PathOf {
        const std::deque<Directory> *directories;
        std::string_view operator()(size_t at) const { return (*directories)[at].path; }
    };

    Directory root_{"", "/", 0, kFirstListing, nullptr, Fd()};
    // The directories looked up, where each stays as the next are added.
    std::deque<Directory> directories_;
    NameTable<PathOf> by_path_{PathOf{&directories_}, 0};
    size_t open_ = 0;  // directories held open
};
