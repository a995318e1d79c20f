// The backup writer and replace under the faults that every program's tests
// share: each allocation failing in turn, each write-side call failing with
// ENOSPC or EIO, or the process killed there. After every run a version is
// whole and recorded or not there at all, no stamp lacks its copy, a
// failure is never answered as a success, and the next run without faults
// finishes the work and leaves no trace of the one that failed.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include "fault_loop.h"
#include "versioning_fixture.h"

using namespace versiontest;
using qvtest::Fault;

namespace {

const std::string A = "220315_030709P", B = "220401_101500A";
const time_t kAtA = utc(2022, 3, 15, 15, 7, 9), kAtB = utc(2022, 4, 1, 10, 15, 0);

const std::string kLowMemory = "low computer memory has stopped this operation\n";
const std::string kNotAccessible =
    "this file cannot be accessed; please contact the Quorvane administrator\n";
const std::string kNotRecorded =
    "the version was restored, but could not be recorded as the current version; please "
    "contact the Quorvane administrator\n";

// What qv-backup may answer when a fault stops it: out of memory for the
// name, a mirror directory not made, the version not written whole, out of
// memory for the copy.
const int kBackupFailures[] = {253, 250, 246, 245};

struct Extent {
    off_t at;
    std::string bytes;
};

struct Scenario {
    const char *what;
    bool replace;  // qv-version-manager replace FILE stamp; else qv-backup FILE
    std::string file;
    std::vector<Extent> data;  // the file's data extents before the run; none: no file
    off_t size;                // 0: it ends with its last extent; more: a hole at the end
    time_t mtime;
    std::vector<std::pair<std::string, std::string>> copies;  // stamp and content, before
    std::string list;   // the version list before; "<none>": no list
    std::string stamp;  // what the run records: the file's own stamp, or the one restored
};

std::vector<Extent> plain(const std::string &text)
{
    return {{0, text}};
}

// A version list's record: a stamp.
const size_t kRecord = 14;

bool holds_record(const std::string &list, const std::string &stamp)
{
    for (size_t at = 0; at + kRecord <= list.size(); at += kRecord) {
        if (list.compare(at, kRecord, stamp) == 0)
            return true;
    }
    return false;
}

class VersioningFaults : public VersioningTest {
protected:
    // Prints, for each scenario, how many faults it met and survived.
    void expect_survives_faults(const std::vector<Scenario> &scenarios, Fault fault)
    {
        for (const Scenario &s : scenarios) {
            SCOPED_TRACE(s.what);
            int faults = survive_faults(s, fault);
            std::printf("%s: %s: %d faults survived\n", s.what, qvtest::fault_name(fault), faults);
            if (HasFailure())
                return;
        }
    }

    std::vector<Scenario> scenarios() const
    {
        // Three extents of 64 KiB, each after a hole of 1 MiB but the first,
        // and a hole of 1 MiB at the end: the copy takes one kernel copy per
        // extent, and the size alone makes the last hole.
        std::vector<Extent> sparse;
        for (int i = 0; i < 3; i++)
            sparse.push_back({i * ((off_t{1} << 20) + (64 << 10)), std::string(64 << 10, 'a' + i)});
        const off_t sparse_size = 3 * ((off_t{1} << 20) + (64 << 10));
        return {
            {"qv-backup, the first version",
             false,
             "/srv/app/conf.txt",
             plain("listen 80\n"),
             0,
             kAtA,
             {},
             "<none>",
             A},
            {"qv-backup, a second version",
             false,
             "/srv/app/conf.txt",
             plain("listen 8080\n"),
             0,
             kAtB,
             {{A, "listen 80\n"}},
             A,
             B},
            {"qv-backup, a sparse file of three extents",
             false,
             "/srv/disk.img",
             sparse,
             sparse_size,
             kAtA,
             {},
             "<none>",
             A},
            {"replace, an older version over the file",
             true,
             "/srv/app.conf",
             plain("edited"),
             0,
             kAtB,
             {{A, "alpha"}, {B, "beta"}},
             A + B,
             A},
            {"replace, a missing file with no list yet",
             true,
             "/srv/app.conf",
             {},
             0,
             0,
             {{A, "alpha"}},
             "<none>",
             A},
        };
    }

private:
    int survive_faults(const Scenario &s, Fault fault)
    {
        put_state(s);
        EXPECT_EQ(data_extents(s.file), s.data.size()) << "the file is not laid out as meant";
        Invocation inv;
        inv.argv = {qvtest::program_path(s.replace ? "qv-version-manager" : "qv-backup")};
        if (s.replace)
            inv.argv.insert(inv.argv.end(), {"replace", s.file, s.stamp});
        else
            inv.argv.push_back(s.file);
        inv.timeout_s = 20;
        const RunResult clean = root().run(inv);
        EXPECT_EQ(clean, (RunResult{"", "", 0, ""})) << "a run without faults";
        EXPECT_EQ(list_of(s.file), recorded(s));
        EXPECT_EQ(content(s.file), s.replace ? version(s) : file_data(s));
        const std::string clean_tree = tree();

        RunResult last;
        int faults = qvtest::run_with_each_fault(
            root(), inv, fault, [&] { put_state(s); },
            [&](const RunResult &r) {
                expect_versions_whole(s);
                if (s.replace)
                    expect_replace_answer(s, r, fault);
                else
                    expect_backup_answer(s, r, fault);
                if (fault != Fault::Kill) {
                    EXPECT_EQ(strays(s), std::vector<std::string>{}) << "left behind";
                }
                // Whatever the run left, a kill's leftovers included, the
                // next run without faults finishes the work and clears it.
                EXPECT_EQ(root().run(inv), clean) << "the next run without faults";
                EXPECT_EQ(tree(), clean_tree) << "after the next run without faults";
                EXPECT_EQ(list_of(s.file), recorded(s));
                EXPECT_EQ(content(s.file), s.replace ? version(s) : file_data(s));
            },
            &last);
        EXPECT_GT(faults, 0) << "the fault library met no call";
        if (!HasFailure()) {
            EXPECT_EQ(last, clean) << "a run that meets no fault";
            EXPECT_EQ(tree(), clean_tree);
        }
        return faults;
    }

    // The state before a run: the backup tree, the list and the file, and
    // nothing else of the backup tree.
    void put_state(const Scenario &s)
    {
        remove_below("/.qv/b");
        if (unlink(host(s.file).c_str()) != 0) {
            ASSERT_EQ(errno, ENOENT) << s.file;
        }
        for (const auto &[stamp, bytes] : s.copies)
            put_version(s.file, stamp, bytes);
        if (s.list != "<none>")
            put_list(s.file, s.list);
        if (s.data.empty())
            return;
        ASSERT_TRUE(root().write_file(s.file, "", 0644));
        int fd = open(host(s.file).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (const Extent &e : s.data)
            ASSERT_EQ(pwrite(fd, e.bytes.data(), e.bytes.size(), e.at),
                      static_cast<ssize_t>(e.bytes.size()));
        if (s.size != 0) {
            ASSERT_EQ(ftruncate(fd, s.size), 0);
        }
        ASSERT_EQ(close(fd), 0);
        set_mtime(s.file, s.mtime);
    }

    void remove_below(const std::string &dir)
    {
        auto remove_one = [](const char *path, const struct stat *, int, struct FTW *at) -> int {
            return at->level == 0 ? 0 : remove(path);
        };
        ASSERT_EQ(nftw(host(dir).c_str(), remove_one, 8, FTW_DEPTH | FTW_PHYS), 0) << dir;
    }

    // How many separate data extents the file has; 0 for no file.
    size_t data_extents(const std::string &file) const
    {
        int fd = open(host(file).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        size_t extents = 0;
        off_t data;
        for (off_t at = 0; (data = lseek(fd, at, SEEK_DATA)) >= 0; extents++)
            at = lseek(fd, data, SEEK_HOLE);
        close(fd);
        return extents;
    }

    // The file's bytes as the scenario puts them; "<none>" for no file.
    std::string file_data(const Scenario &s) const
    {
        if (s.data.empty())
            return "<none>";
        const Extent &last = s.data.back();
        std::string bytes(std::max<size_t>(s.size, last.at + last.bytes.size()), '\0');
        for (const Extent &e : s.data)
            bytes.replace(static_cast<size_t>(e.at), e.bytes.size(), e.bytes);
        return bytes;
    }

    // The content of the version the run records.
    std::string version(const Scenario &s) const
    {
        if (!s.replace)
            return file_data(s);
        for (const auto &[stamp, bytes] : s.copies) {
            if (stamp == s.stamp)
                return bytes;
        }
        return "<none>";
    }

    // The list once the run has recorded its version.
    static std::string recorded(const Scenario &s)
    {
        if (s.list == "<none>")
            return s.stamp;
        if (s.list.size() >= kRecord &&
            s.list.compare(s.list.size() - kRecord, kRecord, s.stamp) == 0)
            return s.list;
        return s.list + s.stamp;
    }

    // The list is the old one or the old one and the new record, so whole
    // records and never empty; every stamp in it has its read-only copy;
    // the copies there before are as they were; a new version recorded
    // holds exactly its content.
    void expect_versions_whole(const Scenario &s)
    {
        const std::string list = list_of(s.file);
        EXPECT_TRUE(list == s.list || list == recorded(s))
            << "the list is neither the old one nor the old one and the record: \"" << list << "\"";
        for (size_t at = 0; list != "<none>" && at + kRecord <= list.size(); at += kRecord) {
            const std::string copy = mirror(s.file) + "." + list.substr(at, kRecord);
            EXPECT_NE(content(copy), "<none>") << "a stamp without its copy: " << copy;
            EXPECT_EQ(mode_of(copy), "0400") << copy;
        }
        for (const auto &[stamp, bytes] : s.copies)
            EXPECT_EQ(content(mirror(s.file) + "." + stamp), bytes) << "a copy changed: " << stamp;
        if (list != s.list) {
            EXPECT_EQ(content(mirror(s.file) + "." + s.stamp), version(s))
                << "a version recorded that is not whole";
        }
    }

    // Status 0 only for the version recorded whole; the file is only read.
    // No message: the stand-in's own note that its log could not be written
    // (its log's open and write come first among the write-side calls) is
    // the only text.
    void expect_backup_answer(const Scenario &s, const RunResult &r, Fault fault)
    {
        EXPECT_EQ(r.out, "");
        const std::string log = std::string("qv_kstub: cannot write the log ") +
                                PrivateRoot::kKstubLog + ": " +
                                strerror(fault == Fault::NoSpace ? ENOSPC : EIO) + "\n";
        EXPECT_TRUE(r.err == "" || r.err == log) << r.err;
        EXPECT_EQ(content(s.file), file_data(s)) << "the file was written";
        if (fault == Fault::Kill)
            return;
        if (r.status == 0) {
            EXPECT_EQ(list_of(s.file), recorded(s)) << "status 0 without the version recorded";
        } else {
            EXPECT_NE(std::find(std::begin(kBackupFailures), std::end(kBackupFailures), r.status),
                      std::end(kBackupFailures))
                << "status " << r.status;
        }
    }

    // Status 0 by design, a failure says so on standard error, and the
    // record comes only after the whole version is in the file. The file
    // is written in place, so a failed restore may leave it cut short;
    // after low memory it is untouched. A run that says nothing has
    // restored the file and recorded it; one that restored it but could
    // not record it says so (a record that reached the list but could not
    // be flushed is said the same way).
    void expect_replace_answer(const Scenario &s, const RunResult &r, Fault fault)
    {
        EXPECT_EQ(r.out, "");
        const std::string list = list_of(s.file);
        if (list != s.list) {
            EXPECT_EQ(content(s.file), version(s)) << "recorded, but the file does not hold it";
        }
        if (fault == Fault::Kill)
            return;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.err == "" || r.err == kLowMemory || r.err == kNotAccessible ||
                    r.err == kNotRecorded)
            << r.err;
        if (r.err == kLowMemory || r.err == kNotAccessible) {
            EXPECT_EQ(list, s.list) << "recorded after a failure";
        }
        if (r.err == kNotRecorded) {
            EXPECT_EQ(content(s.file), version(s)) << "said restored, but not";
        }
        if (r.err == kLowMemory) {
            EXPECT_EQ(content(s.file), file_data(s)) << "written on low memory";
        }
        if (r.err == "") {
            EXPECT_EQ(content(s.file), version(s)) << "no message, but not restored";
            EXPECT_EQ(list, recorded(s)) << "no message, but not recorded";
        }
    }

    // Files of the backup tree that are neither the list nor a copy it
    // names or that was there before.
    std::vector<std::string> strays(const Scenario &s) const
    {
        const std::string mirrored = mirror(s.file).substr(strlen("/.qv/b/"));
        const std::string list = list_of(s.file);
        std::vector<std::string> found;
        std::istringstream lines(tree());
        for (std::string line; std::getline(lines, line);) {
            const std::string name = line.substr(0, line.rfind(' '));
            if (name.back() == '/' || name == mirrored + ".versions")
                continue;
            const std::string stamp = name.substr(std::min(name.size(), mirrored.size() + 1));
            const bool known = std::any_of(s.copies.begin(), s.copies.end(),
                                           [&](const auto &copy) { return copy.first == stamp; });
            if (name.compare(0, mirrored.size() + 1, mirrored + ".") == 0 &&
                (known || holds_record(list, stamp)))
                continue;
            found.push_back(name);
        }
        return found;
    }
};

TEST_F(VersioningFaults, EveryAllocationFailing)
{
    expect_survives_faults(scenarios(), Fault::Alloc);
}
TEST_F(VersioningFaults, EveryWriteFailingWithNoSpace)
{
    expect_survives_faults(scenarios(), Fault::NoSpace);
}
TEST_F(VersioningFaults, EveryWriteFailingWithIoError)
{
    expect_survives_faults(scenarios(), Fault::IoError);
}
TEST_F(VersioningFaults, KilledAtEveryWrite)
{
    expect_survives_faults(scenarios(), Fault::Kill);
}

}  // namespace
