// The version manager: its front end, list output byte for byte, replace
// with what it writes and records, and one whole cycle with the backup
// writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "versioning_fixture.h"

using namespace versiontest;

namespace {

// Paths in these tests are written as the version manager sees them; host() turns one into the
// path that direct system calls need.
const std::string F = "/srv/app.conf";
// A stamp is 14 characters: two digits each for year, month and day, an underscore, a 12-hour
// time, then A or P. So A means 15 March 2022, 03:07:09 PM. A version list is such stamps back to
// back with no separator, which makes A + B a list of two records in 28 bytes.
const std::string A = "220315_030709P", B = "220401_101500A";

const std::string kVersion =
    "Quorvane Version Manager -- server edition; ver. 1.0\n"
    "Copyright (c) the Quorvane developers. Provided as is, without warranty.\n";
const std::string kHeader =
    "Versions available (last one is the current version)\nIndex  Version        (date)\n";
// The index is the record's position in the list, counted from 0, and the last row is the current
// version.
const std::string kExample = kHeader + "  0    220315_030709P (Mar 15, 2022 03:07:09PM)\n"
                                       "  1    220401_101500A (Apr 1, 2022 10:15:00AM)\n";
// The messages from here to kNotAccessible are expected on standard error, with nothing on
// standard output and exit status 0. Wrong argument counts, by contrast, are reported on standard
// output.
const std::string kInvalidFileName =
    "invalid file name; NOTE: path must be absolute, not relative\n";
const std::string kInvalidArgument = "Invalid argument for list command\n";
const std::string kNoVersions =
    "no backup versions of this file exist or can be accessed; possibly, the name of the file "
    "is incorrect\n";
// Means that a list exists but holds less than one whole record, as with 0 or 13 bytes. A list
// that does not exist gives kNoVersions instead.
const std::string kListNotAccessible =
    "information regarding backup versions of this file cannot be accessed; please contact the "
    "Quorvane administrator\n";
const std::string kExceeds =
    "the start index exceeds the number of records; please reduce the starting index\n";
const std::string kNegative =
    "start index must be a positive number; if no start index is specified, zero is assumed\n";
const std::string kLowMemory = "low computer memory has stopped this operation\n";
// Covers both a malformed stamp and a well-formed one without a finished copy behind it, so the
// two cannot be told apart from the output.
const std::string kNoSuchVersion =
    "the specified version of this file does not exist or cannot be accessed; possibly, the "
    "name of the file or the version is incorrect\n";
// Concerns the live file, not the version: the copy was found, but its destination could not be
// written.
const std::string kNotAccessible =
    "this file cannot be accessed; please contact the Quorvane administrator\n";

// The text is compared whole, so a change to a command or option in the program's help has to be
// repeated here. The argument is the program's path, which the help prints in front of each form
// of use.
std::string usage(const std::string &n)
{
    return "Usage: \n--Generally\n   " + n + " <command> [options]\n" +
           "    commands: list, replace, prune\n--Specifically, by command\n   " + n +
           " list <file name> [-s <version start index>]\n   " + n +
           " replace <file name> <version>\n   " + n +
           " prune (<file name>... | --all) <keep rules> [--dry-run] [--json] [-v]\n"
           "       keep rules, one or more: --keep-last N, --keep-within SPAN (36h, 14d, 8w,\n"
           "       6m, 1y), --keep-hourly N, --keep-daily N, --keep-weekly N,\n"
           "       --keep-monthly N, --keep-yearly N\n--Additional usages\n   " +
           n + " --help\n   " + n + " --version\n";
}

// GoogleTest builds one fixture object per test, not per table row. Tests that change files in a
// loop therefore call fresh_root() for each row, so that no row sees what an earlier one left.
class VersionManager : public VersioningTest {
public:
    std::string program() const { return qvtest::program_path("qv-version-manager"); }

    // The output a table row means: "<usage>" stands for the usage text.
    std::string expand(const std::string &text) const
    {
        const std::string mark = "<usage>";
        size_t at = text.find(mark);
        // Whatever follows the mark is dropped, so the mark has to come last in a row's text.
        // "Invalid command\n<usage>" keeps its first 16 characters and gets the usage text after
        // them.
        return at == std::string::npos ? text : text.substr(0, at) + usage(program());
    }

    // Permission bits and owner, or "<none>".
    std::string mode_and_owner(const std::string &inside) const
    {
        struct stat st;
        if (lstat(host(inside).c_str(), &st) != 0)
            return "<none>";
        return octal(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
               std::to_string(st.st_gid);
    }
};

// A command need not be spelt out: "lst" lists, "r" and "rm" both reach replace, and "--vx" prints
// the version. Case matters, since "List" is refused. Only a call with fewer than two arguments
// exits with 255; an invalid command still exits with 0.
TEST_F(VersionManager, FrontEnd)
{
    // Written once for the whole table, because no row changes it. A row that did write something
    // would need a fresh root of its own.
    put_list(F, A + B);
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{}, "<usage>", 255},
        // The long options need a second argument; alone they are too few.
        {{"--help"}, "<usage>", 255},
        {{"--version"}, "<usage>", 255},
        {{"list"}, "<usage>", 255},
        {{"--help", "x"}, "<usage>", 0},
        {{"--version", "x"}, kVersion, 0},
        {{"--vx", "list"}, kVersion, 0},
        {{"--list", F}, "Invalid command\n<usage>", 0},
        {{"x", F}, "Invalid command\n<usage>", 0},
        {{"List", F}, "Invalid command\n<usage>", 0},
        {{"lst", F}, kExample, 0},
        {{"r", F}, "too few arguments for the replace command\n", 0},
        {{"rm", F, A, "x"}, "too many arguments for the replace command\n", 0},
    };
    for (const auto &c : cases) {
        // The first row has no arguments, so args[0] may be read only after the check for empty.
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        EXPECT_EQ(manager(c.args), (RunResult{expand(c.out), "", c.status, ""}));
    }
}

struct ListCase {
    const char *what;
    std::string list;  // the version list's bytes; "<none>": no list, "<dir>": a directory
    std::vector<std::string> args;
    // Exactly one of the two is non-empty in each row: a listing, or a message on standard error.
    std::string out, err;
};

// Options may stand before or after the path, and extra words are ignored up to a limit. That
// limit counts the program name: "list F /srv/other -s1" makes five words and is accepted, while
// "list F -s 1 x" makes six and is refused.
TEST_F(VersionManager, List)
{
    // Expected for a list of 20 bytes: 14 make one whole record, and the 6 left over are not
    // shown.
    const std::string one_line = kHeader + "  0    220315_030709P (Mar 15, 2022 03:07:09PM)\n";
    // Rows keep their index in the whole list, so a listing from 1 begins with 1, not 0.
    const std::string from_1 = kHeader + "  1    220401_101500A (Apr 1, 2022 10:15:00AM)\n";
    const std::vector<ListCase> cases = {
        {"from the start", A + B, {"list", F}, kExample, ""},
        {"-s 0 is no -s", A + B, {"list", F, "-s", "0"}, kExample, ""},
        {"-s after the path", A + B, {"list", F, "-s", "1"}, from_1, ""},
        {"-s before the path", A + B, {"list", "-s", "1", F}, from_1, ""},
        {"-s with its value attached", A + B, {"list", "-s1", F}, from_1, ""},
        {"a value that is no number is 0", A + B, {"list", F, "-s", "x"}, kExample, ""},
        {"further words are ignored", A + B, {"list", F, "/srv/other", "-s1"}, from_1, ""},
        {"-s equal to the count", A + B, {"list", F, "-s", "2"}, "", kExceeds},
        {"-s far past the count", A + B, {"list", F, "-s", "99999999999"}, "", kExceeds},
        {"-s below 0", A + B, {"list", F, "-s", "-1"}, "", kNegative},
        {"-s without its value", A + B, {"list", F, "-s"}, "", kInvalidArgument},
        {"another option", A + B, {"list", F, "-z"}, "", kInvalidArgument},
        {"six words",
         A + B,
         {"list", F, "-s", "1", "x"},
         "",
         "too many arguments for the list command\n"},
        {"no path", A + B, {"list", "-s", "1"}, "", kInvalidFileName},
        {"a relative path", A + B, {"list", "srv/app.conf"}, "", kInvalidFileName},
        {"a . component", A + B, {"list", "/srv/./app.conf"}, "", kInvalidFileName},
        {"a .. component", A + B, {"list", "/srv/../srv/app.conf"}, "", kInvalidFileName},
        {"an empty component", A + B, {"list", "/srv//app.conf"}, "", kInvalidFileName},
        {"no list", "<none>", {"list", F}, "", kNoVersions},
        {"an empty list", "", {"list", F}, "", kListNotAccessible},
        {"a list of 13 bytes", A.substr(0, 13), {"list", F}, "", kListNotAccessible},
        {"a directory in place of the list",
         "<dir>",
         {"list", F},
         "",
         "an unknown processing error occured while trying to read backup version data; please "
         "contact the Quorvane administrator\n"},
        {"a list of 20 bytes shows one whole record", A + "220401", {"list", F}, one_line, ""},
        {"the date fields",
         "991231_115959P700101_120000A691231_010203A000229_120000P221005_000000A"
         "221010_125959P221301_010101A",
         {"list", F},
         kHeader + "  0    991231_115959P (Dec 31, 1999 11:59:59PM)\n"
                   "  1    700101_120000A (Jan 1, 1970 12:00:00AM)\n"
                   "  2    691231_010203A (Dec 31, 2069 01:02:03AM)\n"
                   "  3    000229_120000P (Feb 29, 2000 12:00:00PM)\n"
                   "  4    221005_000000A (Oct 5, 2022 00:00:00AM)\n"
                   "  5    221010_125959P (Oct 10, 2022 12:59:59PM)\n"
                   "  6    221301_010101A (??? 1, 2022 01:01:01AM)\n",
         ""},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_root();
        if (c.list == "<dir>")
            ASSERT_TRUE(root().mkdir(mirror(F) + ".versions"));
        else if (c.list != "<none>")
            put_list(F, c.list);
        EXPECT_EQ(manager(c.args), (RunResult{c.out, c.err, 0, ""}));
    }
}

// One read shows at most 100 records from the start index.
TEST_F(VersionManager, ListOfMoreThanAHundredRecords)
{
    std::string list;
    std::vector<std::string> lines;
    for (int i = 0; i < 150; i++) {
        char stamp[16];
        // Day and hour stay in range by wrapping at 28 and 12: entry 30 becomes 220103_070000A.
        // The stamps are thus neither in order of time nor unique, since entry 84 repeats entry 0.
        // The listing has to follow the order of the file and neither sort nor drop duplicates.
        snprintf(stamp, sizeof stamp, "2201%02d_%02d0000A", 1 + i % 28, 1 + i % 12);
        list += stamp;
        char line[64];
        // The index is not padded, so rows from 10 on shift to the right.
        snprintf(line, sizeof line, "  %d    %s (Jan %d, 2022 %02d:00:00AM)\n", i, stamp,
                 1 + i % 28, 1 + i % 12);
        lines.push_back(line);
    }
    put_list(F, list);
    // Takes a half-open range: expected(30, 130) is the header and rows 30 to 129.
    const auto expected = [&](int from, int to) {
        std::string text = kHeader;
        for (int i = from; i < to; i++)
            text += lines[i];
        return text;
    };
    EXPECT_EQ(manager({"list", F}).out, expected(0, 100));
    EXPECT_EQ(manager({"list", F, "-s", "30"}).out, expected(30, 130));
    // Only 30 records are left from 120 on, so the listing ends at the last one, short of the
    // limit of 100.
    EXPECT_EQ(manager({"list", F, "-s", "120"}).out, expected(120, 150));
    EXPECT_EQ(manager({"list", F, "-s", "149"}).out, expected(149, 150));
    // Index 149 is the last record; 150 equals the count and is already too far.
    EXPECT_EQ(manager({"list", F, "-s", "150"}), (RunResult{"", kExceeds, 0, ""}));
}

struct ReplaceCase {
    const char *what;
    std::function<void(VersionManager &)> setup;  // after the common state; may be empty
    std::vector<std::string> args;
    std::string out, err;
    std::string file;  // F's content afterwards
    std::string mode;  // F's mode and owner afterwards
    std::string list;  // F's version list afterwards
};

// Every case starts from versions A ("alpha") and B ("beta"), B current,
// and F edited since ("edited", 0644).
TEST_F(VersionManager, Replace)
{
    const std::string edited = "edited";
    const std::string keep = "0644 0:0";
    // Builds a row in which the command must leave F's content, its mode and the list as they
    // were. It takes both out and err because wrong argument counts are reported on the former and
    // other refusals on the latter.
    const auto refused = [&](const char *what, std::vector<std::string> args, std::string out,
                             std::string err) {
        return ReplaceCase{what, {},   std::move(args), std::move(out), std::move(err), edited,
                           keep, A + B};
    };
    // A restore appends the version's stamp to the list, which makes it the current one: restoring
    // A over A + B leaves A + B + A. Restoring B, already last, adds nothing. Only the
    // 14-character stamp is recorded, so "-extra" never reaches the list.
    const std::vector<ReplaceCase> cases = {
        {"an older version becomes current",
         {},
         {"replace", F, A},
         "",
         "",
         "alpha",
         keep,
         A + B + A},
        {"the current version: the list stays", {}, {"replace", F, B}, "", "", "beta", keep, A + B},
        {"the first 14 characters name the version",
         {},
         {"replace", F, A + "-extra"},
         "",
         "",
         "alpha",
         keep,
         A + B + A},
        {"a missing file is recreated 0600",
         [](VersionManager &t) { ASSERT_EQ(unlink(t.host(F).c_str()), 0); },
         {"replace", F, A},
         "",
         "",
         "alpha",
         "0600 0:0",
         A + B + A},
        {"an existing file keeps its mode and owner",
         [](VersionManager &t) {
             // This mode differs both from the 0644 of the common state and from the 0600 of a
             // newly created file, so neither could pass for a mode that was kept.
             ASSERT_EQ(chmod(t.host(F).c_str(), 0640), 0);
             // Giving a file to another user takes root privileges, so this case fails when the
             // tests run without them.
             ASSERT_EQ(chown(t.host(F).c_str(), 1234, 5678), 0);
         },
         {"replace", F, A},
         "",
         "",
         "alpha",
         "0640 1234:5678",
         A + B + A},
        {"no list: one is begun",
         [](VersionManager &t) { ASSERT_EQ(unlink(t.host(mirror(F) + ".versions").c_str()), 0); },
         {"replace", F, B},
         "",
         "",
         "beta",
         keep,
         B},
        {"an unreadable list gets the record",
         [](VersionManager &t) { t.put_list(F, "0123456789abc"); },
         {"replace", F, B},
         "",
         "",
         "beta",
         keep,
         "0123456789abc" + B},
        refused("too few", {"replace", F}, "too few arguments for the replace command\n", ""),
        refused("too many", {"replace", F, A, "x"}, "too many arguments for the replace command\n",
                ""),
        refused("a relative path", {"replace", "srv/app.conf", A}, "", kInvalidFileName),
        refused("a .. component", {"replace", "/srv/x/../app.conf", A}, "", kInvalidFileName),
        refused("an empty component", {"replace", "/srv//app.conf", A}, "", kInvalidFileName),
        refused("a version that is not there", {"replace", F, "230101_120000A"}, "",
                kNoSuchVersion),
        // Only a stamp names a version; nothing else of the backup tree,
        // such as the list itself, can be named through it.
        refused("the list's own suffix", {"replace", F, "versions"}, "", kNoSuchVersion),
        refused("a path up the tree", {"replace", F, "../../../../etc/passwd"}, "", kNoSuchVersion),
        refused("13 characters", {"replace", F, A.substr(0, 13)}, "", kNoSuchVersion),
        refused("empty", {"replace", F, ""}, "", kNoSuchVersion),
        refused("a - for the _", {"replace", F, "220315-030709P"}, "", kNoSuchVersion),
        refused("a letter for a digit", {"replace", F, "22031x_030709P"}, "", kNoSuchVersion),
        refused("a lower-case p", {"replace", F, "220315_030709p"}, "", kNoSuchVersion),
        refused("neither A nor P", {"replace", F, "220315_030709M"}, "", kNoSuchVersion),
        {"a directory of that name is no version",
         [](VersionManager &t) { ASSERT_TRUE(t.root().mkdir(mirror(F) + ".230101_120000A")); },
         {"replace", F, "230101_120000A"},
         "",
         kNoSuchVersion,
         edited,
         keep,
         A + B},
        // The backup writer makes a copy read-only once it is whole.
        {"a copy still writable, left by a backup stopped half way",
         [](VersionManager &t) {
             // The stamp is well formed and the copy exists, so its write permission is the one
             // reason left to refuse it. Finished versions have mode 0400.
             ASSERT_TRUE(t.root().write_file(mirror(F) + ".230101_120000A", "half a ve", 0600));
         },
         {"replace", F, "230101_120000A"},
         "",
         kNoSuchVersion,
         edited,
         keep,
         A + B},
        {"a directory in place of the file",
         [](VersionManager &t) {
             // The file has to go first, because mkdir fails on a name that is taken.
             ASSERT_EQ(unlink(t.host(F).c_str()), 0);
             ASSERT_TRUE(t.root().mkdir(F));
         },
         {"replace", F, A},
         "",
         kNotAccessible,
         "<none>",
         "0755 0:0",
         A + B},
        {"a missing directory on the way",
         [](VersionManager &t) { t.put_version("/srv/gone/app.conf", A, "alpha"); },
         {"replace", "/srv/gone/app.conf", A},
         "",
         kNotAccessible,
         edited,
         keep,
         A + B},
    };
    for (const ReplaceCase &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_root();
        put_version(F, A, "alpha");
        put_version(F, B, "beta");
        put_list(F, A + B);
        // The edit is dated a day after version B, which makes F newer than its current version.
        put_file(F, edited, utc(2022, 4, 2, 0, 0, 0));
        // Setup runs last so that it can undo parts of the common state. Calling an empty
        // std::function throws, so rows without a setup depend on this check. A failed ASSERT
        // inside a setup leaves only that lambda; the test is marked as failed, but the row still
        // runs.
        if (c.setup)
            c.setup(*this);
        EXPECT_EQ(manager(c.args), (RunResult{c.out, c.err, 0, ""}));
        EXPECT_EQ(content(F), c.file);
        EXPECT_EQ(mode_and_owner(F), c.mode);
        // This looks at F even in the row that names /srv/gone/app.conf, where it shows that a
        // failed restore left an unrelated file's list alone.
        EXPECT_EQ(list_of(F), c.list);
        // The versions themselves never change.
        EXPECT_EQ(content(mirror(F) + "." + A), "alpha");
        EXPECT_EQ(mode_of(mirror(F) + "." + A), "0400");
    }
}

// A restore, often run as root, writes the file it names or nothing: never
// through a symbolic link, whoever controls the directory it is in.
TEST_F(VersionManager, ReplaceNeverWritesThroughASymbolicLink)
{
    // The link is created at "link" and points to "target"; "file" is the path given to replace.
    // They differ in the last row, where the link is a parent directory and the file named lies
    // beyond it.
    const struct {
        const char *what;
        std::string link, target, file;
    } cases[] = {
        {"the file is a link", "/srv/app.conf", "/srv/victim", "/srv/app.conf"},
        {"a relative link", "/srv/app.conf", "victim", "/srv/app.conf"},
        {"a dangling link", "/srv/app.conf", "/srv/nowhere", "/srv/app.conf"},
        {"a directory on the way is a link", "/srv/home", "/srv/elsewhere", "/srv/home/victim"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_root();
        put_file("/srv/victim", "victim", 0);
        ASSERT_TRUE(root().mkdir("/srv/elsewhere"));
        put_file("/srv/elsewhere/victim", "victim", 0);
        // The target is stored as written, without host(), so an absolute one is a path as the
        // manager sees it.
        ASSERT_EQ(symlink(c.target.c_str(), host(c.link).c_str()), 0);
        put_version(c.file, A, "alpha");
        // The list must not end in A. Restoring the version that is already current records
        // nothing, so a list ending in A would look the same whether or not the restore had been
        // recorded.
        put_list(c.file, B);
        EXPECT_EQ(manager({"replace", c.file, A}), (RunResult{"", kNotAccessible, 0, ""}));
        EXPECT_EQ(content("/srv/victim"), "victim");
        EXPECT_EQ(content("/srv/elsewhere/victim"), "victim");
        // Opening a dangling link for writing with creation allowed can create its target, so this
        // checks that no file appeared there.
        EXPECT_EQ(content("/srv/nowhere"), "<none>");
        EXPECT_EQ(list_of(c.file), B);
    }
}

// A restore that cannot write the whole version says so and records
// nothing.
TEST_F(VersionManager, ReplaceThatCannotWriteRecordsNothing)
{
    // One mebibyte, which must stay above the limit that run_size_limited sets, or the copy would
    // not be cut short.
    put_version(F, A, std::string(1 << 20, 'a'));
    put_list(F, B);
    put_file(F, "edited", 0);

    // Permission bits do not stop root from writing, but the immutable flag does.
    ASSERT_TRUE(root().set_immutable(F, true));
    EXPECT_EQ(manager({"replace", F, A}), (RunResult{"", kNotAccessible, 0, ""}));
    EXPECT_EQ(content(F), "edited");
    EXPECT_EQ(list_of(F), B);
    // With the flag still set, the next run would fail for the same reason as the last and say
    // nothing about the size limit.
    ASSERT_TRUE(root().set_immutable(F, false));

    // A file size limit cuts the copy short.
    EXPECT_EQ(run_size_limited("qv-version-manager", {"replace", F, A}),
              (RunResult{"", kNotAccessible, 0, ""}));
    // F's content is not checked here, since it may hold part of the version by now. What counts
    // is that the list does not name A as current.
    EXPECT_EQ(list_of(F), B);

    // The same command without the limit succeeds, which shows that the failed runs left the
    // stored version usable and that trying again repairs the file.
    EXPECT_EQ(manager({"replace", F, A}), (RunResult{"", "", 0, ""}));
    EXPECT_EQ(content(F), std::string(1 << 20, 'a'));
    EXPECT_EQ(list_of(F), B + A);
}

TEST_F(VersionManager, LowMemoryStopsBothCommandsBeforeAnything)
{
    put_version(F, A, "alpha");
    put_list(F, A + B);
    put_file(F, "edited", 0);
    // QV_FAULTS_PATH is a string literal that the compiler joins to the prefix. The preloaded
    // library makes calloc fail inside the program under test, not in the test itself.
    const std::vector<std::string> no_memory = {"LD_PRELOAD=" QV_FAULTS_PATH, "QV_FAIL_CALLOC=1"};
    // Standard output must be empty, so the failure has to come before the header is printed.
    EXPECT_EQ(manager({"list", F}, 022, no_memory), (RunResult{"", kLowMemory, 0, ""}));
    EXPECT_EQ(manager({"replace", F, A}, 022, no_memory), (RunResult{"", kLowMemory, 0, ""}));
    EXPECT_EQ(content(F), "edited");
    EXPECT_EQ(list_of(F), A + B);
}

// Backup, change, backup, backup again, list, restore the first version,
// list: the restored version is the current one.
TEST_F(VersionManager, OneCycleWithTheBackupWriter)
{
    // Stamps come from the file's own time, not from the time of the backup: 15:07:09 becomes
    // 030709P, which is A, and 10:15:00 becomes 101500A, which is B. This is why the listing can
    // be compared with fixed text.
    const time_t first = utc(2022, 3, 15, 15, 7, 9), second = utc(2022, 4, 1, 10, 15, 0);
    put_file(F, "first", first);
    EXPECT_EQ(backup(F).status, 0);
    put_file(F, "second", second);
    EXPECT_EQ(backup(F).status, 0);
    // The file has not changed since the last backup, so this run must add no record. The listing
    // below expects two rows after three backups.
    EXPECT_EQ(backup(F).status, 0);
    EXPECT_EQ(manager({"list", F}), (RunResult{kExample, "", 0, ""}));

    EXPECT_EQ(manager({"replace", F, A}), (RunResult{"", "", 0, ""}));
    EXPECT_EQ(content(F), "first");
    // The restored stamp appears a second time, as index 2, while the first two rows stay as they
    // were.
    EXPECT_EQ(
        manager({"list", F}),
        (RunResult{kExample + "  2    220315_030709P (Mar 15, 2022 03:07:09PM)\n", "", 0, ""}));
}

}  // namespace
