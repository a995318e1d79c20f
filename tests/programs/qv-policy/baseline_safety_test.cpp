// qv-policy baseline on images shaped to be costly, to slip a program in or
// to lead it out: link following bounded for the whole run, units that a
// user other than root may change left out and named, and nothing read
// outside the image whatever a user swaps on the way.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "baseline_fragment.h"
#include "private_root.h"

namespace {

using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

constexpr uid_t kUser = 1000;

// A file of an image: a directory when PATH ends in "/", a link when LINK
// is given, else TEXT (a program when empty).
struct ImageFile {
    std::string path = {};
    std::string text = {};
    std::string link = {};
    uid_t owner = 0;
    mode_t mode = 0;  // 0: 0755 for a directory or a program, 0644 for a text
};

void make_image(PrivateRoot &root, const std::string &image, const std::vector<ImageFile> &files)
{
    for (const ImageFile &f : files) {
        const std::string inside = image + f.path;
        if (inside.back() == '/') {
            ASSERT_TRUE(root.mkdir(inside.substr(0, inside.size() - 1), f.mode ? f.mode : 0755));
        } else {
            ASSERT_TRUE(root.mkdir(inside.substr(0, inside.rfind('/'))));
            const mode_t mode = f.mode ? f.mode : f.text.empty() ? 0755 : 0644;
            if (!f.link.empty()) {
                ASSERT_EQ(symlink(f.link.c_str(), root.host_path(inside).c_str()), 0) << inside;
            } else {
                ASSERT_TRUE(root.write_file(inside, f.text, mode));
            }
        }
        if (f.owner != 0) {
            ASSERT_EQ(lchown(root.host_path(inside).c_str(), f.owner, f.owner), 0) << inside;
        }
    }
}

// DIR/l1 to DIR/l39, each leading to the next by way of STEP over and over,
// as long as a link can be; the last leads to LAST.
void add_chain(std::vector<ImageFile> *files, const std::string &dir, const std::string &step,
               const std::string &last)
{
    for (int i = 1; i <= 39; i++) {
        const std::string next = i < 39 ? dir + "/l" + std::to_string(i + 1) : last;
        std::string target = "/";
        while (target.size() + step.size() + next.size() < 4000)
            target += step;
        files->push_back({.path = dir + "/l" + std::to_string(i), .link = target + next.substr(1)});
    }
}

std::set<std::string> programs_of(const std::string &fragment)
{
    std::set<std::string> paths;
    for (const auto &[path, reason] : qvtest::baseline_records(fragment))
        paths.insert(path);
    return paths;
}

class BaselineSafety : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        root_ = std::make_unique<PrivateRoot>();
    }

    RunResult baseline(const std::string &image)
    {
        Invocation inv;
        inv.argv = {qvtest::program_path("qv-policy"), "baseline", "--root", image};
        inv.timeout_s = 20;
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    std::unique_ptr<PrivateRoot> root_;
};

// The unit directories are resolved once a run, and all the links a run
// follows come out of one budget: an image cannot make each unit cost a
// long chain of links, and links that a user may change cost nothing.
TEST_F(BaselineSafety, LinkFollowingHasOneBudgetForTheRun)
{
    const struct {
        const char *what;
        bool etc_behind_chain;  // else each unit's file is a link through it
        const char *chain;      // the directory of its links
        uid_t owner;            // of that directory
        const char *step;       // of each link's target, over and over
        int units;
        int status;
    } cases[] = {
        {"/etc behind 39 long links, resolved once for 200 units", true, "/chain", 0, "d/../", 200,
         0},
        {"each unit behind 39 long links, more than a run may follow", false, "/chain", 0, "./", 10,
         1},
        {"each unit behind 39 long links of a user's, not followed", false, "/home/u", kUser, "./",
         10, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = "/srv/img" + std::to_string(n++);
        const std::string etc = c.etc_behind_chain ? "/real-etc" : "/etc";
        std::vector<ImageFile> files = {{.path = "/sbin/init"},
                                        {.path = "/d/"},
                                        {.path = std::string(c.chain) + "/", .owner = c.owner}};
        add_chain(&files, c.chain, c.step, c.etc_behind_chain ? etc : "/lib/systemd/system");
        std::vector<std::string> units;
        for (int i = 0; i < c.units; i++) {
            char unit[16];
            snprintf(unit, sizeof unit, "u%03d", i);
            units.emplace_back(unit);
            files.push_back({.path = std::string("/usr/bin/p") + unit});
            files.push_back({.path = std::string("/lib/systemd/system/") + unit + ".service",
                             .text = std::string("[Service]\nExecStart=/usr/bin/p") + unit + "\n"});
            files.push_back(
                {.path = etc + "/systemd/system/multi-user.target.wants/" + unit + ".service"});
            if (!c.etc_behind_chain)
                files.push_back({.path = etc + "/systemd/system/" + unit + ".service",
                                 .link = std::string(c.chain) + "/l1/" + unit + ".service"});
        }
        if (c.etc_behind_chain)
            files.push_back({.path = "/etc", .link = std::string(c.chain) + "/l1"});
        make_image(*root_, image, files);

        RunResult r = baseline(image);
        EXPECT_FALSE(r.timed_out);
        if (r.timed_out)
            continue;
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            // Told, not taken for units that are not there.
            EXPECT_EQ(r.out, "");
            const std::string said = "qv-policy: baseline: " + image + c.chain + "/l";
            EXPECT_EQ(r.err.substr(0, said.size()), said) << r.err;
            EXPECT_TRUE(r.err.ends_with(": Too many levels of symbolic links\n")) << r.err;
            continue;
        }
        EXPECT_EQ(r.err, "");
        const std::set<std::string> programs = programs_of(r.out);
        for (const std::string &unit : units) {
            const bool kept = programs.count("/usr/bin/p" + unit) != 0;
            EXPECT_EQ(kept, c.owner == 0) << unit;
            if (c.owner != 0) {
                EXPECT_NE(r.out.find("#   " + unit + ".service (" + c.chain +
                                     " is writable by uid 1000)\n"),
                          std::string::npos)
                    << r.out;
            }
        }
    }
}

// A unit that a user other than root may change (its file, its drop-ins
// or a directory on the way to them) could start anything: it is left out
// with what it wants, and named at the end.
TEST_F(BaselineSafety, UnitsWritableByOthersThanRootAreLeftOut)
{
    const std::string foo = "[Unit]\nWants=other.service\n[Service]\nExecStart=/usr/bin/evil\n";
    const struct {
        const char *what;
        std::vector<ImageFile> files;  // foo.service, as it is laid out
        const char *said;              // what makes it writable, as the fragment says
    } cases[] = {
        {"linked from a user's home, as systemctl link does",
         {{.path = "/home/u/", .owner = kUser},
          {.path = "/home/u/foo.service", .text = foo, .owner = kUser},
          {.path = "/etc/systemd/system/foo.service", .link = "/home/u/foo.service"}},
         "/home/u is writable by uid 1000"},
        {"a unit file that a user owns",
         {{.path = "/lib/systemd/system/foo.service", .text = foo, .owner = kUser}},
         "/lib/systemd/system/foo.service is writable by uid 1000"},
        {"a unit file that its group may write",
         {{.path = "/lib/systemd/system/foo.service", .text = foo, .mode = 0664}},
         "/lib/systemd/system/foo.service is writable by group or other"},
        {"a drop-in in a directory anyone may write, sticky or not",
         {{.path = "/lib/systemd/system/foo.service",
           .text = "[Service]\nExecStart=/usr/bin/good\n"},
          {.path = "/etc/systemd/system/foo.service.d/", .mode = 01777},
          {.path = "/etc/systemd/system/foo.service.d/evil.conf", .text = foo}},
         "/etc/systemd/system/foo.service.d is writable by group or other"},
        {"a user's directory whose name would make a record",
         {{.path = "/srv/x\nprogram y/", .owner = kUser},
          {.path = "/srv/x\nprogram y/foo.service", .text = foo},
          {.path = "/etc/systemd/system/foo.service", .link = "/srv/x\nprogram y/foo.service"}},
         "/srv/x\\x0aprogram y is writable by uid 1000"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = "/srv/img" + std::to_string(n++);
        std::vector<ImageFile> files = {
            {.path = "/sbin/init"},
            {.path = "/usr/bin/good"},
            {.path = "/usr/bin/evil"},
            {.path = "/usr/bin/other"},
            {.path = "/lib/systemd/system/good.service",
             .text = "[Service]\nExecStart=/usr/bin/good\n"},
            {.path = "/lib/systemd/system/other.service",
             .text = "[Service]\nExecStart=/usr/bin/other\n"},
            {.path = "/etc/systemd/system/multi-user.target.wants/good.service"},
            {.path = "/etc/systemd/system/multi-user.target.wants/foo.service"},
        };
        files.insert(files.end(), c.files.begin(), c.files.end());
        make_image(*root_, image, files);

        RunResult r = baseline(image);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(programs_of(r.out), (std::set<std::string>{"/sbin/init", "/usr/bin/good"}))
            << r.out;
        EXPECT_TRUE(r.out.ends_with("\n# Writable by others than root, so left out:\n"
                                    "#   foo.service (" +
                                    std::string(c.said) + ")\n"))
            << r.out;
    }
}

// A user who owns an image may swap a directory on the way (its /etc) for a
// link out of it, over and over, while root reads through it: a path that
// was checked and then opened again by name could lead to root's own files.
// What baseline reads must be what it checked, inside the image.
TEST_F(BaselineSafety, ADirectorySwappedForALinkOutOfTheImageLeadsNowhere)
{
    const std::string marker = "root-only-marker";
    make_image(*root_, "/secret",
               {{.path = "/", .mode = 0700},
                {.path = "/inittab", .text = "s:3:respawn:/" + marker + "\n"},
                {.path = "/shells", .text = "/" + marker + "\n"}});
    const std::string image = "/home/u/img";
    make_image(*root_, image,
               {{.path = "/", .owner = kUser},
                {.path = "/sbin/init"},
                {.path = "/sbin/getty"},
                {.path = "/bin/sh"},
                {.path = "/etc/systemd/system/"},
                {.path = "/etc/inittab", .text = "1:3:respawn:/sbin/getty\n"},
                {.path = "/etc/shells", .text = "/bin/sh\n"},
                {.path = "/etc2", .link = "/secret", .owner = kUser}});
    if (HasFatalFailure())
        return;

    const std::string etc = root_->host_path(image + "/etc");
    const std::string etc2 = root_->host_path(image + "/etc2");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            if (renameat2(AT_FDCWD, etc.c_str(), AT_FDCWD, etc2.c_str(), RENAME_EXCHANGE) == 0)
                swaps++;
        }
    });
    int runs = 0, leaks = 0, failures = 0;
    std::string first_leak, first_failure;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (; runs < 400 && std::chrono::steady_clock::now() < deadline; runs++) {
        const RunResult r = baseline(image);
        if ((r.out + r.err).find(marker) != std::string::npos && leaks++ == 0)
            first_leak = r.out + r.err;
        if ((r.status != 0 || !r.err.empty()) && failures++ == 0)
            first_failure = r.err;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaks, 0) << "of " << runs << " runs; the first:\n" << first_leak;
    // Whichever way /etc stands, the image can be read.
    EXPECT_EQ(failures, 0) << "of " << runs << " runs; the first:\n" << first_failure;
    EXPECT_GE(runs, 50);
    EXPECT_GT(swaps, runs);
}

// A walk holds the directories it went down through, so that ".." comes
// back the same way; an image many directories deep must not make it run
// out of descriptors, nor lose its way back up.
TEST_F(BaselineSafety, AWalkDeepDownComesBackUpWithFewDescriptors)
{
    std::string deep = "/deep", up;
    for (int i = 0; i < 300; i++) {
        deep += "/a";
        up += "../";
    }
    make_image(*root_, "/srv/img",
               {{.path = deep + "/"},
                {.path = deep + "/up", .link = up + "../bin/real-init"},
                {.path = "/bin/real-init"},
                {.path = "/sbin/init", .link = deep + "/up"}});
    Invocation inv;
    inv.argv = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" baseline --root /srv/img",
                qvtest::program_path("qv-policy")};
    RunResult r = root_->run(inv);
    EXPECT_EQ(r.setup_error, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(programs_of(r.out), std::set<std::string>{"/bin/real-init"}) << r.out;
}

}  // namespace
