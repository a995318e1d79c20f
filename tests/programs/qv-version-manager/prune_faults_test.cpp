// prune under the faults that every program's tests share: each
// allocation failing in turn, each write-side call failing with ENOSPC or
// EIO, or the process killed there. After every run each version list is
// the old or the new one, every stamp in a list has its whole, read-only
// copy, a failure is said (status 1, the file named), and the next run
// without faults leaves what a run without faults leaves.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <map>

#include "fault_loop.h"
#include "versioning_fixture.h"

using namespace versiontest;
using qvtest::Fault;

namespace {

struct File {
    std::string path;
    std::vector<std::string> stamps;  // the old list; each copy holds "<path> <stamp>"
    std::string pruned;               // the new list
};

struct Scenario {
    const char *what;
    std::vector<std::string> args;
    std::vector<File> files;
    // Whether the run renames several new lists of one directory, so that
    // a kill must be met between two of those renames.
    bool renames_several = false;
};

const std::string A = "220301_080000A", B = "220302_080000A", C = "220303_080000A",
                  D = "220304_080000A", E = "220305_080000A";

// Nine lists of one directory pruned: more than are flushed one by one,
// so that all are flushed together before the first rename.
std::vector<File> nine_lists()
{
    std::vector<File> files;
    for (int i = 1; i <= 9; i++)
        files.push_back({"/srv/many/f" + std::to_string(i), {A, B, C}, B + C});
    return files;
}

std::vector<Scenario> scenarios()
{
    return {
        {"--all over the tree, one file 18 directories deep",
         {"prune", "--all", "--keep-last", "2"},
         {{"/srv/a", {A, B, C, D, E}, D + E},
          {"/srv/b", {A, B, C}, B + C},
          {"/etc/c", {B, A, C, A}, B + C + A},
          {"/srv/deep/d", {A, B}, A + B},
          // Its list has the form of a new list of /srv/a.
          {"/srv/.a.versions", {A, B}, A + B},
          // Deeper than the walk's first room for levels.
          {"/srv/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/e", {A, B, C}, B + C}},
         true},
        {"--all, nine lists of one directory",
         {"prune", "--all", "--keep-last", "2"},
         nine_lists(),
         true},
        {"one file, the current version recorded twice",
         {"prune", "/srv/a", "--keep-daily", "1"},
         {{"/srv/a", {A, B, C, A}, C + A}}},
    };
}

std::string copy_data(const File &f, const std::string &stamp)
{
    return f.path + " " + stamp;
}

std::string joined(const std::vector<std::string> &stamps)
{
    std::string list;
    for (const std::string &s : stamps)
        list += s;
    return list;
}

class PruneFaults : public VersioningTest {
protected:
    void expect_survives_faults(Fault fault)
    {
        for (const Scenario &s : scenarios()) {
            SCOPED_TRACE(s.what);
            Invocation inv;
            inv.argv = {qvtest::program_path("qv-version-manager")};
            inv.argv.insert(inv.argv.end(), s.args.begin(), s.args.end());
            inv.timeout_s = 20;
            put_state(s);
            const RunResult clean = root().run(inv);
            EXPECT_EQ(clean.status, 0) << clean.err;
            const std::string clean_tree = tree();
            for (const File &f : s.files)
                EXPECT_EQ(list_of(f.path), f.pruned);
            RunResult last;
            bool between_renames = false;  // some list new and another still old
            int faults = qvtest::run_with_each_fault(
                root(), inv, fault, [&] { put_state(s); },
                [&](const RunResult &r) {
                    expect_lists_whole(s);
                    between_renames = between_renames || some_new_some_old(s);
                    if (fault != Fault::Kill) {
                        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
                        if (r.status == 0) {
                            EXPECT_EQ(tree(), clean_tree) << "status 0, but not done";
                        } else {
                            EXPECT_NE(r.err, "") << "status 1 without a word";
                        }
                    }
                    const RunResult next = root().run(inv);
                    EXPECT_EQ(next.status, 0) << next.err;
                    EXPECT_EQ(tree(), clean_tree) << "after the next run without faults";
                },
                &last);
            EXPECT_GT(faults, 0) << "the fault library met no call";
            if (fault == Fault::Kill && s.renames_several) {
                EXPECT_TRUE(between_renames) << "no kill between two lists' renames";
            }
            std::printf("%s: %s: %d faults survived\n", s.what, qvtest::fault_name(fault), faults);
            if (HasFailure())
                return;
            EXPECT_EQ(last, clean);
        }
    }

private:
    // The copies, the lists, a copy that no list names (left by a stopped
    // backup) beside the first file, and nothing else.
    void put_state(const Scenario &s)
    {
        auto remove_one = [](const char *path, const struct stat *, int, struct FTW *at) -> int {
            return at->level == 0 ? 0 : remove(path);
        };
        ASSERT_EQ(nftw(host("/.qv/b").c_str(), remove_one, 8, FTW_DEPTH | FTW_PHYS), 0);
        for (const File &f : s.files) {
            for (const std::string &stamp : f.stamps)
                put_version(f.path, stamp, copy_data(f, stamp));
            put_list(f.path, joined(f.stamps));
        }
        put_version(s.files[0].path, "210101_120000P", "orphan");
    }

    bool some_new_some_old(const Scenario &s)
    {
        bool some_new = false, some_old = false;
        for (const File &f : s.files) {
            if (f.pruned == joined(f.stamps))
                continue;
            const std::string list = list_of(f.path);
            some_new = some_new || list == f.pruned;
            some_old = some_old || list == joined(f.stamps);
        }
        return some_new && some_old;
    }

    void expect_lists_whole(const Scenario &s)
    {
        for (const File &f : s.files) {
            const std::string list = list_of(f.path);
            EXPECT_TRUE(list == joined(f.stamps) || list == f.pruned)
                << f.path << ": neither the old nor the new list: \"" << list << "\"";
            for (size_t at = 0; at + 14 <= list.size(); at += 14) {
                const std::string stamp = list.substr(at, 14);
                const std::string copy = mirror(f.path) + "." + stamp;
                EXPECT_EQ(content(copy), copy_data(f, stamp)) << "a stamp without its copy";
                EXPECT_EQ(mode_of(copy), "0400") << copy;
            }
        }
    }
};

TEST_F(PruneFaults, EveryAllocationFailing)
{
    expect_survives_faults(Fault::Alloc);
}
TEST_F(PruneFaults, EveryWriteFailingWithNoSpace)
{
    expect_survives_faults(Fault::NoSpace);
}
TEST_F(PruneFaults, EveryWriteFailingWithIoError)
{
    expect_survives_faults(Fault::IoError);
}
TEST_F(PruneFaults, KilledAtEveryWrite)
{
    expect_survives_faults(Fault::Kill);
}

}  // namespace
