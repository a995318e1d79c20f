/*
 * Runs small shell scripts inside throwaway root directories and compares the collected output,
 * status and setup error with exact expectations. A test builds an Invocation, passes it to
 * PrivateRoot::run(), then looks at the outcome from two sides: through the root's own helpers,
 * and through plain access() on the host, which shows what stayed inside. Files and attributes
 * last from one run to the next in the same PrivateRoot, so the order of runs matters within a
 * test. Tests of the clean-up keep the root in an inner block and check the host after it ends.
 */
#include "private_root.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace {

using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

Invocation sh(const std::string &script)
{
    Invocation inv;
    inv.argv = {"/bin/sh", "-c", script};
    return inv;
}

// Looks at the path as the test process sees it, outside the root. access() follows symbolic
// links, so a dangling link counts as absent.
bool host_has(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

TEST(PrivateRoot, StreamsAndExitStatusRoundTrip)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    Invocation inv = sh("cat; printf 'to err' >&2; exit 7");
    // The explicit length keeps the bytes after the NUL: 5 for "line\n", 1 NUL, 1 byte 0xff and 7
    // for " binary" make 14. Built from the literal alone, the string would end after 5.
    inv.stdin_data = std::string("line\n\0\xff binary", 14);
    EXPECT_EQ(root.run(inv), (RunResult{inv.stdin_data, "to err", 7, ""}));
}

TEST(PrivateRoot, ProgramGetsOnlyTheThreeStandardDescriptors)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    // A descriptor the test process would hand down to any child it starts.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // F_DUPFD clears close-on-exec on the copy, so unlike fd it would survive an exec. A leak
    // would show as an extra line of 20 or more in the listing.
    int inherited = ::fcntl(fd, F_DUPFD, 20);
    ASSERT_GE(inherited, 20);
    EXPECT_EQ(root.run(sh("ls /proc/$$/fd")), (RunResult{"0\n1\n2\n", "", 0, ""}));
    EXPECT_EQ(::close(inherited), 0);
    EXPECT_EQ(::close(fd), 0);
}

TEST(PrivateRoot, CwdUmaskTimeZoneAndEnvironmentReachTheProgram)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    Invocation inv =
        sh("pwd; umask; echo \"$TZ|$QV_EXTRA|$PATH\"; date -d @0 +%H; touch f; stat -c %a f");
    inv.cwd = "/srv";
    inv.umask = 027;
    inv.tz = "EST5";
    inv.env = {"QV_EXTRA=x y"};
    // EST5 lies five hours west of UTC, so second 0 of the epoch falls in hour 19 of the day
    // before. touch asks for 0666, and 0666 without the bits of 027 is 0640.
    EXPECT_EQ(
        root.run(inv),
        (RunResult{"/srv\n0027\nEST5|x y|/usr/sbin:/usr/bin:/sbin:/bin\n19\n640\n", "", 0, ""}));
    EXPECT_TRUE(root.exists("/srv/f"));
}

TEST(PrivateRoot, ProgramWorksOnTheRootsQvNotTheHosts)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    ASSERT_TRUE(root.write_file("/.qv/sys/marker", "inside\n"));
    // The listing names b and sys though the test created neither directory, so a new root must
    // already hold both.
    EXPECT_EQ(root.run(sh("cat /.qv/sys/marker; echo made >/.qv/sys/made; ls -A /.qv")),
              (RunResult{"inside\nb\nsys\n", "", 0, ""}));
    EXPECT_EQ(root.read_file("/.qv/sys/made"), "made\n");
    EXPECT_EQ(root.host_path("/.qv/sys/made"), root.path() + "/.qv/sys/made");
    EXPECT_TRUE(host_has(root.host_path("/.qv/sys/made")));
    EXPECT_FALSE(host_has("/.qv/sys/made"));
}

TEST(PrivateRoot, HostDirectoriesAreReadOnlyInside)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    for (const std::string &dir :
         {std::string("/usr"), std::string("/etc"), std::string("/dev"), qvtest::build_dir()}) {
        SCOPED_TRACE(dir);
        const std::string file = dir + "/qvtest-write-probe";
        RunResult r = root.run(sh("touch " + file));
        EXPECT_NE(r.status, 0);
        // A non-zero status alone could also come from a missing directory; the message ties the
        // failure to the read-only mount.
        EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
        EXPECT_FALSE(host_has(file));
    }
    // Device nodes stay usable on the read-only /dev.
    EXPECT_EQ(root.run(sh("echo x >/dev/null && head -c 3 /dev/zero | wc -c")),
              (RunResult{"3\n", "", 0, ""}));
}

// A layer over /etc and /usr takes what the runs write and freeze there, for
// the runs after them; the host's directories stay as they were, and the
// layer goes with the root.
TEST(PrivateRoot, OverlaidSystemDirectoriesChangeOnlyInTheRoot)
{
    QV_REQUIRE_ROOT();
    std::string base;
    {
        PrivateRoot root;
        // Cuts off the last path component, so "/a/b/root" would give "/a/b". The final check then
        // covers the directory around the root too.
        base = root.path().substr(0, root.path().rfind('/'));
        ASSERT_TRUE(root.overlay("/etc"));
        ASSERT_TRUE(root.overlay("/usr"));
        // overlay() reports misuse as a gtest failure, which this macro catches and requires;
        // without it the expected refusal would fail the test.
        EXPECT_NONFATAL_FAILURE(root.overlay(qvtest::build_dir()), "can be overlaid");
        EXPECT_NONFATAL_FAILURE(root.overlay("/srv"), "can be overlaid");
        RunResult made = root.run(sh("mkdir /etc/qvtest-layer && echo new >/etc/qvtest-layer/f && "
                                     "chattr +i /usr/bin/env"));
        EXPECT_EQ(made.status, 0) << made.err;
        // A second run shows that the layer outlives the process that wrote it. The status is not
        // compared, because the closing touch has to fail on the immutable file.
        RunResult later = root.run(
            sh("cat /etc/qvtest-layer/f; lsattr /usr/bin/env | cut -c5; touch /usr/bin/env"));
        EXPECT_EQ(later.out, "new\ni\n");
        EXPECT_NE(later.err.find("Operation not permitted"), std::string::npos) << later.err;
        EXPECT_FALSE(host_has("/etc/qvtest-layer"));
    }
    int fd = ::open("/usr/bin/env", O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // The ioctl must succeed, or flags would keep its initial 0 and the next check would pass
    // without having looked at the host's file.
    EXPECT_TRUE(fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0);
    EXPECT_EQ(flags & FS_IMMUTABLE_FL, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_FALSE(host_has(base)) << base;
}

TEST(PrivateRoot, DestructionClearsAttributesAndRemovesEverything)
{
    QV_REQUIRE_ROOT();
    std::string base;
    {
        PrivateRoot root;
        base = root.path().substr(0, root.path().rfind('/'));
        ASSERT_TRUE(root.write_file("/.qv/sys/db", "x"));
        ASSERT_TRUE(root.set_immutable("/.qv/sys/db", true));
        EXPECT_TRUE(root.is_immutable("/.qv/sys/db"));
        // The first command ends in ";" because its write must be refused without stopping the
        // rest. f has to exist before its directory becomes immutable, since no entry can be added
        // afterwards. The immutable and append-only flags left here each block removal, even for
        // root.
        RunResult r = root.run(sh("echo y >/.qv/sys/db; mkdir /.qv/b/d && echo z >/.qv/b/d/f && "
                                  "chattr +a /.qv/b/d/f && chattr +i /.qv/b/d"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
        EXPECT_EQ(root.read_file("/.qv/sys/db"), "x");
        EXPECT_TRUE(root.is_immutable("/.qv/b/d"));
    }
    EXPECT_FALSE(host_has(base)) << base;
}

TEST(PrivateRoot, DeathBySignalIs128PlusSignal)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    const struct {
        const char *script;
        int status;
    } cases[] = {{"kill -TERM $$", 143}, {"kill -KILL $$", 137}, {"kill -SEGV $$", 139}};
    // The numbers are 128 + 15 for TERM, 128 + 9 for KILL and 128 + 11 for SEGV. The empty last
    // field shows that such a death is not taken for a setup failure.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(root.run(sh(c.script)), (RunResult{"", "", c.status, ""}));
    }
}

TEST(PrivateRoot, SetupFailuresAreReportedAndNothingRuns)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    const struct {
        std::vector<std::string> argv;
        std::string cwd, reason;
    } cases[] = {
        {{"/no/such/program"}, "/", "execve /no/such/program: No such file or directory"},
        {{"/bin/sh", "-c", "touch /tmp/ran"}, "/no/such/dir", "chdir /no/such/dir"},
        {{"/bin/sh", "-c", "touch /tmp/ran"}, "srv", "cwd must be absolute"},
        {{"bin/sh", "-c", "touch /tmp/ran"}, "/", "argv[0] must be the absolute path"},
        {{}, "/", "argv[0] must be the absolute path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        Invocation inv;
        inv.argv = c.argv;
        inv.cwd = c.cwd;
        RunResult r = root.run(inv);
        // The reason only has to occur somewhere in the message, so the chdir case can leave out
        // the system's error text.
        EXPECT_NE(r.setup_error.find(c.reason), std::string::npos) << r.setup_error;
        // -1 lies outside the 0 to 255 range of exit statuses, so it cannot be confused with a
        // program that ran and failed.
        EXPECT_EQ(r.status, -1);
        EXPECT_FALSE(root.exists("/tmp/ran"));
    }
}

TEST(PrivateRoot, HelpersResolveLinksAsTheProgramWould)
{
    QV_REQUIRE_ROOT();
    PrivateRoot root;
    const std::string escape = "/tmp/qvtest-escape-" + std::to_string(::getpid());
    // Followed from the host, the first link would lead to the host's /.qv and the second would
    // climb out of the root. For a program inside, ".." at the top stays at the top, so both
    // targets lie in the root, and the helpers must agree.
    ASSERT_EQ(root.run(sh("ln -s /.qv/sys/target /srv/abs && ln -s ../../../../../../../.." +
                          escape + " /srv/up"))
                  .status,
              0);
    ASSERT_TRUE(root.write_file("/srv/abs", "a"));
    ASSERT_TRUE(root.write_file("/srv/up", "b"));
    EXPECT_EQ(root.read_file("/.qv/sys/target"), "a");
    EXPECT_EQ(root.read_file(escape), "b");
    EXPECT_FALSE(host_has(escape));
    // Only the path handed to a helper may not contain ".."; the link target above does and is
    // still resolved.
    EXPECT_NONFATAL_FAILURE(root.write_file("/srv/../../x", "no"), "must not contain \"..\"");
    EXPECT_NONFATAL_FAILURE(root.write_file("srv/x", "no"), "must be absolute");
}

}  // namespace
