// Opening without following links, through openat2 and through the walk
// that stands in where openat2 is missing: one table, both ways. Runs in a
// temporary directory of its own; needs no root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ftw.h>
#include <string>

#include <gtest/gtest.h>

#include "open_no_symlinks.h"

namespace {

using Opener = int (*)(const char *, int, mode_t);

// Gives each test a fresh tree and takes the opener as its parameter, so both ways of opening face
// the same files and links.
class OpenNoSymlinks : public testing::TestWithParam<Opener> {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so the string must be a modifiable one.
        std::string base =
            std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/qv-open-XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        // The temporary directory itself may lie behind a link (/tmp on some
        // systems): the table's paths start from its real path.
        char real[PATH_MAX];
        ASSERT_NE(realpath(base.c_str(), real), nullptr);
        dir_ = real;
        ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
        put("dir/file", "data");
        put("secret", "secret");
        // A relative target is resolved from the link's own directory, so this one leads to
        // dir/file.
        ASSERT_EQ(symlink("file", at("dir/link").c_str()), 0);
        ASSERT_EQ(symlink(at("dir").c_str(), at("dirlink").c_str()), 0);
        // dir/gone is never made, so an opener that followed this link with O_CREAT would create
        // it.
        ASSERT_EQ(symlink(at("dir/gone").c_str(), at("dir/dangling").c_str()), 0);
    }

    void TearDown() override
    {
        // FTW_DEPTH hands over a directory after its contents, as remove fails on one that is not
        // empty. FTW_PHYS reports links themselves instead of walking through dirlink.
        nftw(
            dir_.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 8,
            FTW_DEPTH | FTW_PHYS);
    }

    // Keeps a trailing slash, on which the cases "dirlink/" and "dir/file/" depend.
    std::string at(const std::string &relative) const { return dir_ + "/" + relative; }

    void put(const std::string &relative, const std::string &data)
    {
        int fd = open(at(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
    }

    std::string dir_;
};

TEST_P(OpenNoSymlinks, RefusesEveryLinkOnThePath)
{
    // A trailing slash asks for a directory: it turns dirlink into a link to be followed and
    // dir/file into ENOTDIR. The ".." case shows that only links are refused, not steps upward.
    const struct {
        const char *what;
        std::string path;
        int flags;
        int error;       // 0: opens
        const char *is;  // what it opened: "file", "dir"
    } cases[] = {
        {"a plain file", at("dir/file"), O_RDONLY, 0, "file"},
        {"a directory", at("dir"), O_RDONLY | O_DIRECTORY, 0, "dir"},
        {"the root directory", "/", O_RDONLY | O_DIRECTORY, 0, "dir"},
        {"doubled and trailing slashes", dir_ + "//dir//", O_RDONLY, 0, "dir"},
        {"a .. component", at("dir/../dir/file"), O_RDONLY, 0, "file"},
        {"a link as the file", at("dir/link"), O_RDONLY, ELOOP, nullptr},
        {"a link as a directory", at("dirlink/file"), O_RDONLY, ELOOP, nullptr},
        {"a link as the last directory", at("dirlink/"), O_RDONLY, ELOOP, nullptr},
        {"a dangling link, to be created", at("dir/dangling"), O_WRONLY | O_CREAT, ELOOP, nullptr},
        {"a magic link", "/proc/self/fd/0", O_RDONLY, ELOOP, nullptr},
        {"missing", at("dir/none"), O_RDONLY, ENOENT, nullptr},
        {"a file as a directory", at("dir/file/"), O_RDONLY, ENOTDIR, nullptr},
        {"a file on the way", at("dir/file/x"), O_RDONLY, ENOTDIR, nullptr},
        {"a name too long", at(std::string(NAME_MAX + 1, 'n')), O_RDONLY, ENAMETOOLONG, nullptr},
        {"empty", "", O_RDONLY, ENOENT, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that an error left by an earlier case cannot pass for this one's.
        errno = 0;
        int fd = GetParam()(c.path.c_str(), c.flags, 0);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error) << strerror(errno);
            // Nothing was opened, and c.is is null here, which std::string must not be given.
            continue;
        }
        ASSERT_GE(fd, 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode), std::string(c.is) == "dir");
        // No case asks for O_CLOEXEC, so the opener has to set it by itself.
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
    }
    struct stat st;
    EXPECT_NE(stat(at("dir/gone").c_str(), &st), 0) << "nothing created through the link";
}

TEST_P(OpenNoSymlinks, CreatesWithTheModeGiven)
{
    // A known mask makes the result exact: 0600 has no bits in 022, so it stays 0600. The old mask
    // is put back before the first assertion, which could leave the test early.
    mode_t old = umask(022);
    // O_EXCL makes sure that the mode checked is that of a file this call created.
    int fd = GetParam()(at("dir/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    umask(old);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The mask strips the file type from st_mode and keeps the permission and set-ID bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    close(fd);
}

// Runs each test once per opener, and the lambda ends the test's name in Openat2 or Walk instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Both, OpenNoSymlinks,
                         testing::Values(&open_no_symlinks, &open_no_symlinks_by_walk),
                         [](const testing::TestParamInfo<Opener> &info) {
                             return info.param == &open_no_symlinks ? "Openat2" : "Walk";
                         });

}  // namespace
