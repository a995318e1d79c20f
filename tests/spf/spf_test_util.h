// Small fixtures for the SPF library tests: byte builders for hand-made
// files, tree builders, a self-cleaning temporary directory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SPF_helper_functions.h"

namespace spftest {

// Builds the bytes of an SPF file in a chosen byte order and length width.
struct Bytes {
    // Every append reads big and width as it runs, so set both before the first call; bytes
    // already in b are never rewritten.
    bool big = false;
    uint8_t width = 4;
    std::string b;

    Bytes &raw(std::string_view s)
    {
        b.append(s);
        return *this;
    }
    // Writes the low n bytes of v and drops the rest: uint(0x0102, 2) appends 02 01, or 01 02 when
    // big is set. n may be at most 8, as a larger shift is undefined.
    Bytes &uint(uint64_t v, int n)
    {
        for (int i = 0; i < n; i++) {
            int shift = big ? (n - 1 - i) * 8 : i * 8;
            b.push_back(static_cast<char>((v >> shift) & 0xFF));
        }
        return *this;
    }
    // Eight bytes whatever the width: the defaults with count 1 give 01 00 FE 04 01 00 00 00. The
    // count is written as given, never checked against the fields appended later.
    Bytes &header(uint32_t count, uint8_t version = 1)
    {
        b.push_back(static_cast<char>(version));
        if (big) {
            b.push_back('\xFE');
            b.push_back('\x00');
        } else {
            b.push_back('\x00');
            b.push_back('\xFE');
        }
        b.push_back(static_cast<char>(width));
        return uint(count, 4);
    }
    // A length too large for the width is cut: 300 in width 1 is stored as 44.
    Bytes &len(uint64_t v) { return uint(v, width); }
    Bytes &data(uint16_t type, std::string_view d) { return uint(type, 2).len(d.size()).raw(d); }
    Bytes &named_data(uint16_t type, std::string_view name, std::string_view d)
    {
        // Bit 0x4000 of the type says that a name, with its own length, comes before the data.
        return uint(type | 0x4000, 2).len(name.size()).raw(name).len(d.size()).raw(d);
    }
    // Bit 0x8000 marks a meta field. Its child count takes 4 bytes even when lengths use another
    // width, and the caller appends the children right after it.
    Bytes &meta(uint16_t type, uint32_t children)
    {
        return uint(type | 0x8000, 2).uint(children, 4);
    }
    Bytes &named_meta(uint16_t type, std::string_view name, uint32_t children)
    {
        return uint(type | 0xC000, 2).len(name.size()).raw(name).uint(children, 4);
    }
};

// An empty name or data becomes a null pointer with length 0. The views need to last only for the
// call; the caller frees the node.
inline SPFNode *data_node(uint16_t type, std::string_view d, std::string_view name = {})
{
    char *n = name.empty() ? nullptr : SPFNode_create_data_copy(name.data(), name.size());
    char *v = d.empty() ? nullptr : SPFNode_create_data_copy(d.data(), d.size());
    return SPFNode_new_data_node(type, name.size(), n, d.size(), v);
}

// Links the children in list order by overwriting next, so each must be non-null and not yet part
// of another chain.
inline SPFNode *meta_node(uint16_t type, std::initializer_list<SPFNode *> children,
                          std::string_view name = {})
{
    char *n = name.empty() ? nullptr : SPFNode_create_data_copy(name.data(), name.size());
    SPFNode *node = SPFNode_new_meta_node(type, name.size(), n);
    SPFNode *last = nullptr;
    for (SPFNode *c : children) {
        (last ? last->next : node->first_child) = c;
        last = c;
    }
    return node;
}

// Links nodes into a chain and returns its first node.
inline SPFNode *chain(std::initializer_list<SPFNode *> nodes)
{
    // An empty list gives null; the last node's own next is left as it was.
    SPFNode *first = nullptr, *last = nullptr;
    for (SPFNode *n : nodes) {
        (last ? last->next : first) = n;
        last = n;
    }
    return first;
}

// The dump of a chain, as qv-spf-dump would print it.
inline std::string dump(const SPFNode *first)
{
    testing::internal::CaptureStdout();
    SPFNode_printSPFNodes(first, 0, 0);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline void write_file(const std::string &path, std::string_view content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Needs a file system with inode flags and the privilege to change them. A failed ASSERT returns
// from this helper only, so the calling test goes on.
inline void set_immutable(const std::string &path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    int flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    // Starting from the flags just read keeps the file's other attributes.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "cannot change the immutable attribute";
    close(fd);
}

// Names in a directory, sorted, so that a test can see nothing was left.
inline std::vector<std::string> dir_entries(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary directory that removes itself, immutable files included.
struct TempDir {
    std::string path;
    TempDir()
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/spftest-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer. If it
        // fails, path stays empty and the destructor does nothing.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path = buf.data();
    }
    ~TempDir()
    {
        if (path.empty())
            return;
        // FTW_DEPTH visits contents before their directory, since rmdir takes only empty ones;
        // FTW_PHYS keeps the walk from following symbolic links out of the tree.
        nftw(path.c_str(), unlink_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    }
    std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
    std::vector<std::string> entries() const { return dir_entries(path); }

private:
    static int unlink_entry(const char *p, const struct stat *, int kind, struct FTW *)
    {
        // Immutable and append-only files cannot be unlinked, even by root, so those flags go
        // first. O_NOFOLLOW makes the open fail on a symbolic link, which is then unlinked itself.
        int fd = open(p, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            int flags = 0;
            if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
                flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
                ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            close(fd);
        }
        if (kind == FTW_DP)
            rmdir(p);
        else
            unlink(p);
        // Zero keeps nftw walking, even after an entry could not be removed.
        return 0;
    }
};

inline bool is_root()
{
    return geteuid() == 0;
}

}  // namespace spftest
