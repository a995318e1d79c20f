// The summarising rules, each from a small saved trace: the records and
// reasons a workload's events make, the comparison with a configuration,
// and the bounds that hostile workloads meet.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "learn_test_support.h"
#include "policy_check.h"
#include "policy_text.h"

namespace {

using learntest::event;
using learntest::exec;

// Most traces below name kApp as the program that acts. kSh and kCat serve where one program
// starts another, and since records come out sorted by program path, cat's record stands before
// dash's.
const std::string kCat = "/usr/bin/cat", kSh = "/usr/bin/dash", kApp = "/srv/app/bin/app";

// Runs one complete trace through the summary: the events are put between a head and an end line,
// taken into fresh facts, and the resulting fragment is returned as text. Only the records are in
// that text, not the head lines about the runs, so expected strings start at the first record.
// Nothing carries over between calls. PRESENT is the configuration to compare with, and may be
// null even for Uncovered, where each program then counts as having no record.
std::string fragment_of(const std::string &events, SummaryOptions options = {},
                        FragmentKind kind = FragmentKind::Learned, const Policy *present = nullptr)
{
    LearnFacts facts;
    // Options have to be in the facts before the trace is taken, because some of them, such as the
    // bounds on kept names, act while events arrive and not when the fragment is made.
    facts.options = options;
    std::string error =
        learntest::take_trace(learntest::head() + events + learntest::end_line(), &facts);
    // take_trace answers with an error text, empty on success. An ASSERT cannot be used in a
    // function that returns a value, so a bad trace is reported here and the caller's comparison
    // still runs.
    EXPECT_EQ(error, "");
    return learntest::records_text(learn_fragment(facts, present, kind));
}

// N reads by the app of NAMEa, NAMEb, ... in DIRECTORY (not numbered:
// numbered names are names that change).
std::string reads(const std::string &directory, const std::string &name, int n,
                  const std::string &access = "read")
{
    std::string text;
    // The suffix is one character counted up from 'a', so n has to stay at 26 or less for the
    // names to end in letters. reads("/srv/app/lib", "m", 9) gives ma to mi.
    for (int i = 0; i < n; i++)
        text += event(access, kApp, directory + "/" + name + static_cast<char>('a' + i));
    return text;
}

// One row of the rule table: a trace's events and the exact records they must make.
struct RuleCase {
    // A sentence stating the rule. It goes to SCOPED_TRACE, so a failing row is told by its rule
    // and not by its index.
    const char *rule;
    std::string events;
    std::string records;
    // Rows that leave this out get 8. Those that set 3 can reach or miss the threshold with a
    // handful of events.
    size_t min_files = 8;
};

// Each row is a trace of its own and the whole text is compared, so reasons, counts, example paths
// and the order of entries are all fixed here. A change in the wording of any reason shows up as a
// failure.
TEST(Summary, EachRuleMakesItsEntryAndReason)
{
    // The threshold counts distinct files, not accesses: with 3 set, two reads stay two read-file
    // entries, while two reads and one write make 3 and give a read-dir. That entry says 2 files
    // read, yet its example is conf/new, the least path of all three. In the row with a
    // subdirectory, 8 files and the 2 below sub are counted as 10, but sub/w keeps its own
    // write-file because a read-dir does not permit writing. The row of escaped names expects byte
    // 0x1b before 'a' and 0xff after it, so paths sort by raw unsigned bytes, not by their escaped
    // form.
    const std::vector<RuleCase> cases = {
        {"a file read is a read-file; the exec'd program is its record's program line, not a "
         "read of its starter",
         exec(kSh, kCat, {"cat", "/srv/app/a.conf"}) + event("read", kCat, "/srv/app/a.conf") +
             event("read", kCat, "/srv/app/a.conf"),
         "# started once\n"
         "program /usr/bin/cat\n"
         "    # read, 2 times\n"
         "    read-file /srv/app/a.conf\n"},
        {"a file opened for writing is a write-file",
         event("write", kApp, "/srv/app/state") + event("read", kApp, "/srv/app/state"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # written and read, 2 times\n"
         "    write-file /srv/app/state\n"},
        {"a name created, removed or renamed makes its directory a write-dir",
         event("create", kApp, "/srv/app/spool/job") + event("remove", kApp, "/srv/app/spool/job") +
             learntest::rename(kApp, "/srv/app/log/a.log", "/srv/app/log/a.log.old"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # renamed 2, e.g. /srv/app/log/a.log\n"
         "    write-dir /srv/app/log\n"
         "    # created 1 file, e.g. /srv/app/spool/job\n"
         "    write-dir /srv/app/spool\n"},
        {"at least --min-files files in one directory make a read-dir, with the count and the "
         "least path",
         reads("/usr/share/zoneinfo", "zone", 8),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # 8 files read below it, e.g. /usr/share/zoneinfo/zonea\n"
         "    read-dir /usr/share/zoneinfo\n"},
        {"one file fewer stays a list of files", reads("/srv/app/conf", "part", 2),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # read\n"
         "    read-file /srv/app/conf/parta\n"
         "    # read\n"
         "    read-file /srv/app/conf/partb\n",
         3},
        {"--min-files counts the files written too; a written one stays a write-file below the "
         "read-dir",
         reads("/srv/app/conf", "part", 2) + event("write", kApp, "/srv/app/conf/new"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # 2 files read below it, e.g. /srv/app/conf/new\n"
         "    read-dir /srv/app/conf\n"
         "    # written\n"
         "    write-file /srv/app/conf/new\n",
         3},
        {"a random-looking name makes a directory entry at once",
         event("write", kApp, "/var/cache/app/tmpa8Xk2Q9z"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # 1 file written below it (names change every run), e.g. "
         "/var/cache/app/tmpa8Xk2Q9z\n"
         "    write-dir /var/cache/app\n"},
        {"numbered names are names that change",
         event("read", kApp, "/srv/data/part-1.csv") + event("read", kApp, "/srv/data/part-2.csv"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # 2 files read below it (names change every run), e.g. /srv/data/part-1.csv\n"
         "    read-dir /srv/data\n"},
        {"listing a directory reads it", event("list", kApp, "/srv/app/plugins"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # listed\n"
         "    read-dir /srv/app/plugins\n"},
        {"a directory entry takes in what lies below it that it permits, and counts it",
         reads("/usr/lib/app", "mod", 8) + reads("/usr/lib/app/sub", "x", 2) +
             event("write", kApp, "/usr/lib/app/sub/w"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # 10 files read below it, e.g. /usr/lib/app/moda\n"
         "    read-dir /usr/lib/app\n"
         "    # written\n"
         "    write-file /usr/lib/app/sub/w\n"},
        {"a directory at or above the broad ones is never taken: its files are listed, and why",
         reads("/etc", "conf", 8) + event("list", kApp, "/etc"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # listed /etc: a directory this broad is never taken\n"
         "    # read\n"
         "    # /etc: a directory this broad is never taken, so its 8 files are listed\n"
         "    read-file /etc/confa\n"
         "    # read\n"
         "    read-file /etc/confb\n"
         "    # read\n"
         "    read-file /etc/confc\n"
         "    # read\n"
         "    read-file /etc/confd\n"
         "    # read\n"
         "    read-file /etc/confe\n"
         "    # read\n"
         "    read-file /etc/conff\n"
         "    # read\n"
         "    read-file /etc/confg\n"
         "    # read\n"
         "    read-file /etc/confh\n"},
        {"temporary files are listed, with the hint of a private temporary directory",
         event("create", kApp, "/tmp/app.lock"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # created\n"
         "    # /tmp: a directory this broad is never taken, so its 1 file is listed; a "
         "private temporary directory for the service would make them one entry\n"
         "    write-file /tmp/app.lock\n"},
        {"a directory removed during the run is never taken, as no check could find it",
         event("create", kApp, "/tmp/app-Xk2Q9zA8") + event("create", kApp, "/tmp/app-Xk2Q9zA8/a") +
             event("remove", kApp, "/tmp/app-Xk2Q9zA8/a") +
             event("remove", kApp, "/tmp/app-Xk2Q9zA8"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # created and removed, 2 times\n"
         "    # /tmp: a directory this broad is never taken, so its 1 file is listed; a "
         "private temporary directory for the service would make them one entry\n"
         "    write-file /tmp/app-Xk2Q9zA8\n"
         "    # created and removed, 2 times\n"
         "    # /tmp/app-Xk2Q9zA8: it was removed during the run, so its 1 file is "
         "listed; a private temporary directory for the service would make them one "
         "entry\n"
         "    write-file /tmp/app-Xk2Q9zA8/a\n"},
        {"/proc/PID of the processes is one comment; a name not found another",
         event("read", kApp, "/proc/4711/status") + event("read", kApp, "/proc/4712/stat") +
             event("read", kApp, "/proc/self/maps") +
             event("read", kApp, "/srv/app/missing.conf", 2),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # not found: /srv/app/missing.conf\n"
         "    # its processes' own /proc/PID/..., 3 times, e.g. /proc/PID/maps (no entry: the "
         "numbers change every run)\n"},
        {"addresses are exact with port and direction; accepted connections are counted",
         event("connect", kApp, "10.0.0.5:5432") + event("connect", kApp, "::ffff:10.0.0.5:5432") +
             event("send", kApp, "2001:db8::1:53") + event("accept", kApp, "10.0.0.9:40000") +
             event("bind", kApp, "0.0.0.0:8080"),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # accepted 1 connection from others (they need no entry)\n"
         "    # bound a socket to 0.0.0.0 port 8080\n"
         "    # connect to port 5432, 2 times\n"
         "    address 10.0.0.5\n"
         "    # send to port 53, once\n"
         "    address 2001:db8::1\n"},
        {"a failed access grants nothing",
         event("write", kApp, "/srv/app/ro", 13) + event("connect", kApp, "10.0.0.5:1", 111),
         "# seen running\n"
         "program /srv/app/bin/app\n"},
        {"names with newlines and escape bytes are escaped as the policy text escapes them",
         event("read", kApp, "/srv/a\nb") + event("read", kApp, "/srv/\x1b[2Jx") +
             event("read", kApp, std::string("/srv/\xff", 6)),
         "# seen running\n"
         "program /srv/app/bin/app\n"
         "    # read\n"
         "    read-file /srv/\\x1b[2Jx\n"
         "    # read\n"
         "    read-file /srv/a\\x0ab\n"
         "    # read\n"
         "    read-file /srv/\\xff\n"},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.rule);
        SummaryOptions options;
        // Only this threshold differs between rows; the other options keep their defaults, so no
        // shell or shim interpreter is named in this table.
        options.min_files = c.min_files;
        EXPECT_EQ(fragment_of(c.events, options), c.records);
    }
}

// One row for telling interpreters from plain programs. The expected text shows the decision
// twice, in the record's keyword and in the comment that gives the sign it was made by.
struct ProgramCase {
    const char *kind;
    std::string events;
    std::string records;
};

// All rows share one set of options, so a row that must stay a program does so with the shell and
// shim lists filled in, not because they were empty.
TEST(Summary, InterpretersByEachSign)
{
    SummaryOptions options;
    // The shell rows run as /usr/bin/dash, so that path is in the list. Being listed is not enough
    // by itself: the row with "sh -c" runs the same dash and must still come out as a program, as
    // no script was read.
    options.shells = {"/bin/sh", kSh};
    // The php row has no exec event, so there is neither a command line nor a #! start to judge
    // by. This list is the only sign left, and its record says "seen running" instead of "started
    // once".
    options.shim_interpreters = {"/usr/bin/php8.2"};
    // Python is in neither list, so its row shows that the script on the command line is enough
    // for it.
    const std::string py = "/usr/bin/python3.11";
    // The python row passes over the option -u and takes app.py, a relative name, as the
    // /srv/app/app.py that was read; data.csv is also on the command line and read, but stays a
    // plain read-file. The cat row has the same shape, a named file that is read, and must not
    // make cat an interpreter. The gawk row has no read event at all: its read-file comes from the
    // script given with the exec. A program that appears only as the starter of another gets no
    // record.
    const std::vector<ProgramCase> cases = {
        {"a python program that read the script its command line names",
         exec(kSh, py, {"python3", "-u", "app.py", "data.csv"}) +
             event("read", py, "/usr/lib/python3.11/os.py") + event("read", py, "/srv/app/app.py") +
             event("read", py, "/srv/app/data.csv"),
         "# started once\n"
         "# an interpreter: it read a script named on its command line\n"
         "# its script: /srv/app/app.py\n"
         "interpreter /usr/bin/python3.11\n"
         "    # read\n"
         "    read-file /srv/app/app.py\n"
         "    # read\n"
         "    read-file /srv/app/data.csv\n"
         "    # read\n"
         "    read-file /usr/lib/python3.11/os.py\n"},
        {"a shell of /etc/shells that read its script",
         exec(kApp, kSh, {"sh", "/srv/app/run.sh"}) + event("read", kSh, "/srv/app/run.sh"),
         "# started once\n"
         "# an interpreter: it read a script named on its command line\n"
         "# its script: /srv/app/run.sh\n"
         "interpreter /usr/bin/dash\n"
         "    # read\n"
         "    read-file /srv/app/run.sh\n"},
        {"a program started through #!, whose script is a read-file of it",
         exec(kSh, "/usr/bin/gawk", {"/usr/bin/gawk", "-f", "/srv/app/t.awk"}, 100,
              "/srv/app/t.awk"),
         "# started once\n"
         "# an interpreter: started through #! for a script\n"
         "# its script: /srv/app/t.awk\n"
         "interpreter /usr/bin/gawk\n"
         "    # read\n"
         "    read-file /srv/app/t.awk\n"},
        {"one that the shim configuration names",
         event("read", "/usr/bin/php8.2", "/srv/www/index.php"),
         "# seen running\n"
         "# an interpreter: the shim configuration names it\n"
         "interpreter /usr/bin/php8.2\n"
         "    # read\n"
         "    read-file /srv/www/index.php\n"},
        {"a program that reads a file of its command line is no interpreter",
         exec(kSh, kCat, {"cat", "notes.txt"}) + event("read", kCat, "/srv/notes.txt"),
         "# started once\n"
         "program /usr/bin/cat\n"
         "    # read\n"
         "    read-file /srv/notes.txt\n"},
        {"a shell that only ran a command line is no interpreter; what it did before it exec'd "
         "is its own",
         exec(kApp, kSh, {"sh", "-c", "exec cat"}) + event("read", kSh, "/srv/app/env") +
             exec(kSh, kCat, {"cat"}) + event("read", kCat, "/srv/app/in"),
         "# started once\n"
         "program /usr/bin/cat\n"
         "    # read\n"
         "    read-file /srv/app/in\n"
         "\n"
         "# started once\n"
         "program /usr/bin/dash\n"
         "    # read\n"
         "    read-file /srv/app/env\n"},
    };
    for (const ProgramCase &c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(fragment_of(c.events, options), c.records);
    }
}

// The fragment depends on what was observed, never on its order.
TEST(Summary, SameObservationsSameBytesInAnyOrder)
{
    std::vector<std::string> lines;
    // The twelve rounds mix repeats with new names: i % 9 gives nine library files, three of them
    // read twice, and i % 3 gives three addresses with four connections each. Counts, directory
    // entries, example paths and names not found are thus all open to an effect of order.
    for (int i = 0; i < 12; i++) {
        lines.push_back(event("read", kApp, "/srv/app/lib/m" + std::to_string(i % 9)));
        lines.push_back(event("create", kCat, "/srv/out/f" + std::to_string(i)));
        lines.push_back(event("connect", kApp, "192.0.2." + std::to_string(i % 3) + ":80"));
        lines.push_back(event("read", kApp, "/srv/missing" + std::to_string(i), 2));
    }
    lines.push_back(event("read", kApp, "/proc/99/status"));
    // Captures the lines by reference, so each call sees their order at that moment, and starts
    // from empty facts. It writes the fragment out whole, head included, which makes the
    // comparison cover more than the records that fragment_of returns.
    auto whole = [&] {
        LearnFacts facts;
        std::string text = learntest::head();
        for (const std::string &line : lines)
            text += line;
        EXPECT_EQ(learntest::take_trace(text + learntest::end_line(), &facts), "");
        return learntest::captured(write_fragment,
                                   learn_fragment(facts, nullptr, FragmentKind::Learned));
    };
    const std::string first = whole();
    // The fixed seed lets a failing order come up again when the test is run again.
    std::mt19937 shuffle(7);
    // Each round shuffles the order the last one left, so the five orders are drawn one from
    // another.
    for (int round = 0; round < 5; round++) {
        std::shuffle(lines.begin(), lines.end(), shuffle);
        EXPECT_EQ(whole(), first);
    }
}

// Merged runs: each entry says in which it was seen, and the runs are
// numbered by when they started, whatever the order they are given in.
TEST(Summary, MergedRunsSayWhereEachEntryWasSeen)
{
    // This run has the later start, 200 against 100, but is given first when order is 0. It must
    // become run 2 in either case.
    const std::string one = learntest::head("tuesday", 200) +
                            event("read", kApp, "/srv/app/a.conf") +
                            event("create", kApp, "/srv/app/out/x") + learntest::end_line();
    // Only this run ends with status 3, so the head shows whether each status stayed with its own
    // run after the renumbering.
    const std::string two = learntest::head("monday", 100) +
                            event("read", kApp, "/srv/app/a.conf") +
                            event("read", kApp, "/srv/app/out/y") +
                            event("read", kApp, "/srv/app/only-monday") + learntest::end_line(3);
    std::string texts[2];
    // Both orders must give the same bytes; the exact text is then compared for one of them only,
    // as that settles the other.
    for (int order = 0; order < 2; order++) {
        LearnFacts facts;
        EXPECT_EQ(learntest::take_trace(order == 0 ? one : two, &facts), "");
        EXPECT_EQ(learntest::take_trace(order == 0 ? two : one, &facts), "");
        texts[order] = learntest::captured(write_fragment,
                                           learn_fragment(facts, nullptr, FragmentKind::Learned));
    }
    EXPECT_EQ(texts[0], texts[1]);
    // The file a.conf was read once in each run, hence 2 times in all 2 runs. Below /srv/app/out
    // one run created x and the other read y: the creation makes the write-dir, the read is
    // counted into it, and so the entry belongs to both runs though neither file does.
    EXPECT_EQ(texts[0],
              "# qv-learn: what 2 runs did, for review before qv-policy apply\n"
              "# run 1: monday on web1: /srv/app/start, ended with status 3\n"
              "# run 2: tuesday on web1: /srv/app/start, ended with status 0\n"
              "\n"
              "# seen running (in all 2 runs, on 1 day)\n"
              "program /srv/app/bin/app\n"
              "    # read, 2 times (in all 2 runs, on 1 day)\n"
              "    read-file /srv/app/a.conf\n"
              "    # read (in run 1 of 2, on 1 day)\n"
              "    read-file /srv/app/only-monday\n"
              "    # created 1 file, read 1, e.g. /srv/app/out/x (in all 2 runs, on 1 day)\n"
              "    write-dir /srv/app/out\n");
}

// Attached processes' addresses are those alive at a look, and the head
// says so for their runs only, also when read back from a trace.
TEST(Summary, AnAttachedRunSaysItsAddressesAreThoseAliveAtALook)
{
    // The trace's first line is written out here since the command has to be "--pid 4242", where
    // head() gives /srv/app/start.
    const std::string attached =
        "{\"trace\":\"qv-learn\",\"version\":1,\"run\":\"r2\",\"started\":2,"
        "\"host\":\"web1\",\"command\":[\"--pid\",\"4242\"]}\n" +
        event("connect", kApp, "127.0.0.1:5432") + learntest::end_line();
    // Both runs go into the same facts, so the line about addresses has to name run 2 alone and
    // leave the started run without one.
    LearnFacts facts;
    EXPECT_EQ(learntest::take_trace(learntest::head() + learntest::end_line(), &facts), "");
    EXPECT_EQ(learntest::take_trace(attached, &facts), "");
    const Fragment f = learn_fragment(facts, nullptr, FragmentKind::Learned);
    // The comparison is with the structure, so the lines stand without the "# " that the written
    // text puts before them.
    EXPECT_EQ(f.head, (std::vector<std::string>{
                          "qv-learn: what 2 runs did, for review before qv-policy apply",
                          "run 1: r1 on web1: /srv/app/start, ended with status 0",
                          "run 2: r2 on web1: --pid 4242, ended with status 0",
                          "run 2: addresses of connections alive at a look every 100 ms"}));
}

// A workload that makes a million names: a directory past the bound is
// kept as its count, and what is kept in all stays within its bound.
TEST(Summary, ManyNamesAreKeptAsCounts)
{
    // The events go straight to learn_take, with no trace text between, so the test drives the
    // bounds themselves and can look at the counters in the facts.
    LearnFacts facts;
    // Both bounds are set far below the 60000 events of the loop, so that each of them is reached.
    facts.options.names_per_directory = 100;
    facts.options.names_total = 1000;
    // A run has to be begun before the first event is taken, as there is no trace head here to do
    // it.
    learn_begin_run(&facts, {});
    // One event is used over and over; program and access stay as set and only the path changes.
    LearnEvent e;
    e.program = kApp;
    e.access = LearnAccess::create;
    // Three shapes of flood: 20000 names in one ordinary directory, 20000 in /tmp, which is too
    // broad to become an entry, and 20000 directories with a single name each. The last never
    // reaches the limit of 100 per directory, so only the total of 1000 can hold it back.
    for (int i = 0; i < 20000; i++) {
        e.path = "/srv/spool/f" + std::to_string(i);
        learn_take(&facts, e);
        e.path = "/tmp/t" + std::to_string(i);
        learn_take(&facts, e);
        e.path = "/srv/dirs/d" + std::to_string(i) + "/x";
        learn_take(&facts, e);
    }
    // This is checked before the fragment is made: the bound is on what the facts hold while
    // events come in, not on what is written at the end.
    EXPECT_LE(facts.names_kept, size_t{1000});
    EXPECT_GT(facts.not_kept, 0u);
    const Fragment fragment = learn_fragment(facts, nullptr, FragmentKind::Learned);
    const std::string text = learntest::captured(write_fragment, fragment);
    // Past its bound a directory still gets its entry and an example, but the reason says "more
    // than 100" because an exact number is no longer known.
    EXPECT_NE(text.find("# more than 100 files created, removed or renamed below it, e.g. "
                        "/srv/spool/f0\n"
                        "    write-dir /srv/spool\n"),
              std::string::npos)
        << text;
    // For /tmp the same overflow can give no write-dir, and the files are too many to list, so a
    // comment is all that remains.
    EXPECT_NE(text.find("# more than 100 files in /tmp, e.g. /tmp/t0: too many to list"),
              std::string::npos)
        << text;
    // What was dropped must be said in the fragment, or a reader would take it for complete.
    EXPECT_NE(text.find("accesses were not kept"), std::string::npos) << text;
}

// Parses a configuration written in the test. Errors fail the test, but the policy is returned all
// the same. Callers keep the result in a local variable, as the summary is given a pointer to it.
Policy policy_of(const std::string &text)
{
    Policy policy;
    std::vector<PolicyError> errors;
    parse_policy_text(text, "present.policy", &policy, &errors);
    EXPECT_TRUE(errors.empty());
    return policy;
}

// What --uncovered writes: a program without a record whole; a recorded
// one as the configuration holds it with what it lacks marked new; nothing
// for what is covered, or only a comment.
TEST(Summary, UncoveredAgainstTheConfiguration)
{
    const std::string events =
        event("read", kApp, "/srv/app/conf/a") + event("write", kApp, "/srv/app/log/x.log") +
        event("create", kApp, "/srv/app/spool/j") + event("connect", kApp, "10.0.0.5:5432") +
        event("connect", kApp, "10.0.0.6:5432") + event("read", kApp, "/proc/12/stat") +
        event("read", kApp, "/srv/gone", 2) + event("accept", kApp, "10.0.0.9:4000") +
        event("read", kCat, "/srv/notes");
    const Policy present = policy_of("program /srv/app/bin/app\n"
                                     "    read-dir /srv/app/conf\n"
                                     "    read-dir /srv/app/spool\n"
                                     "    read-file /srv/app/log/x.log\n"
                                     "    address 10.0.0.5\n");
    // The entries that already suffice come first and without a reason. The read-dir of spool and
    // the read-file of x.log are gone from the record, their place taken by the stronger write-dir
    // and write-file marked new.
    EXPECT_EQ(fragment_of(events, {}, FragmentKind::Uncovered, &present),
              "# the configuration's record, with what it does not cover marked new\n"
              "program /srv/app/bin/app\n"
              "    read-dir /srv/app/conf\n"
              "    address 10.0.0.5\n"
              "    # connect to port 5432, once\n"
              "    # new\n"
              "    address 10.0.0.6\n"
              "    # created 1 file, e.g. /srv/app/spool/j\n"
              "    # new\n"
              "    write-dir /srv/app/spool\n"
              "    # written\n"
              "    # new\n"
              "    write-file /srv/app/log/x.log\n"
              "\n"
              "# seen running\n"
              "# no record in the configuration\n"
              "program /usr/bin/cat\n"
              "    # read\n"
              "    # new\n"
              "    read-file /srv/notes\n");
    // One write-dir on /srv/app covers the read, the write and the creation below it, since it
    // permits reading as well.
    const Policy covering = policy_of("program /srv/app/bin/app\n"
                                      "    write-dir /srv/app\n"
                                      "    address 10.0.0.5\n"
                                      "    address 10.0.0.6\n"
                                      "program /usr/bin/cat\n"
                                      "    read-file /srv/notes\n");
    LearnFacts facts;
    // This trace has no end line and must be taken without an error nonetheless. The fragment is
    // built here and not through fragment_of because the head is needed too.
    ASSERT_EQ(learntest::take_trace(learntest::head() + events, &facts), "");
    const Fragment none = learn_fragment(facts, &covering, FragmentKind::Uncovered);
    EXPECT_TRUE(none.records.empty());
    // An empty result is said in the head, so that it differs from a fragment that was cut off or
    // never written.
    EXPECT_EQ(none.head.back(), "nothing is uncovered");
}

// A program whose record is a program's but that ran a script needs an
// interpreter record: that is uncovered too, though every file is.
TEST(Summary, UncoveredInterpreterOfAProgramRecord)
{
    // With dash listed as a shell, its run of run.sh is an interpreter's, while the configuration
    // below has it as a program.
    SummaryOptions options;
    options.shells = {kSh};
    const Policy present = policy_of("program /usr/bin/dash\n"
                                     "    read-file /srv/app/run.sh\n");
    // The read-file carries no "new", as the configuration has it already; what is new is the kind
    // of the record, and that is said above the record itself.
    EXPECT_EQ(fragment_of(exec(kApp, kSh, {"sh", "/srv/app/run.sh"}) +
                              event("read", kSh, "/srv/app/run.sh"),
                          options, FragmentKind::Uncovered, &present),
              "# the configuration's record, with what it does not cover marked new\n"
              "# new: an interpreter record, where the configuration's is a program's\n"
              "# an interpreter: it read a script named on its command line\n"
              "# its script: /srv/app/run.sh\n"
              "interpreter /usr/bin/dash\n"
              "    read-file /srv/app/run.sh\n");
}

TEST(Summary, UnusedEntriesOfTheProgramsThatRan)
{
    // The entries are in pairs of used and unused for directories, files and addresses. The record
    // of /usr/bin/true is there for a program without any event: its entry must not be called
    // unused, since the trace says nothing about it.
    const Policy present = policy_of("program /srv/app/bin/app\n"
                                     "    read-dir /srv/app/conf\n"
                                     "    read-dir /srv/app/old\n"
                                     "    write-dir /srv/app/spool\n"
                                     "    read-file /srv/app/log/x.log\n"
                                     "    read-file /srv/app/never\n"
                                     "    address 10.0.0.5\n"
                                     "    address 10.0.0.7\n"
                                     "program /usr/bin/true\n"
                                     "    read-file /srv/idle\n");
    // What counts as use is wide: a file two levels below a read-dir uses it, an event on the
    // directory's own path uses its write-dir, and a write to x.log uses the entry that only
    // permits reading it. That leaves old, never and 10.0.0.7.
    EXPECT_EQ(fragment_of(event("read", kApp, "/srv/app/conf/sub/a") +
                              event("create", kApp, "/srv/app/spool") +
                              event("write", kApp, "/srv/app/log/x.log") +
                              event("connect", kApp, "10.0.0.5:1"),
                          {}, FragmentKind::Unused, &present),
              "program /srv/app/bin/app\n"
              "    # unused: nothing used it\n"
              "    read-dir /srv/app/old\n"
              "    # unused: nothing used it\n"
              "    read-file /srv/app/never\n"
              "    # unused: nothing used it\n"
              "    address 10.0.0.7\n");
}

// Every fragment, of every kind, reads back as a policy without an error,
// and entries below a directory it names are never written (the check
// refuses them).
TEST(Summary, FragmentsReadBackAsPolicies)
{
    // Both lib and lib/deep have 9 files read, enough for a read-dir each, so the inner one has to
    // be folded into the outer. The creation makes lib/deep a write-dir, which must take in the
    // written wa and wb. The path with a newline and a trailing space has to survive being written
    // and parsed.
    std::string events = reads("/srv/app/lib", "m", 9) + reads("/srv/app/lib/deep", "n", 9) +
                         reads("/srv/app/lib/deep", "w", 2, "write") +
                         event("create", kApp, "/srv/app/lib/deep/new") +
                         event("read", kApp, "/srv/x\ny ") + event("connect", kApp, "::1:22");
    // Uncovered is run with no configuration, so the whole record is written as for a program that
    // has none.
    for (FragmentKind kind : {FragmentKind::Learned, FragmentKind::Uncovered}) {
        const std::string text = fragment_of(events, {}, kind, nullptr);
        Policy policy;
        std::vector<PolicyError> errors;
        parse_policy_text(text, "fragment", &policy, &errors);
        EXPECT_TRUE(errors.empty()) << text;
        // The loops below index the first record, so the test has to stop here if the text did not
        // parse to exactly one.
        ASSERT_EQ(policy.records.size(), 1u);
        for (const PolicyEntry &a : policy.records[0].entries) {
            for (const PolicyEntry &b : policy.records[0].entries) {
                // Comparing the first letters of the entry words pairs read-dir with read-file and
                // write-dir with write-file. A write-file or write-dir below a read-dir is
                // allowed, as it grants more than the directory does; a read-file there would add
                // nothing.
                EXPECT_FALSE(&a != &b && a.type != b.type && holds(a.data(), b.data()) &&
                             policy_entry_word(a.type)[0] == policy_entry_word(b.type)[0])
                    << a.data() << " holds " << b.data();
            }
        }
    }
}

TEST(Summary, NamesThatChange)
{
    // The names that must not match are near misses: digits from versions, architectures and
    // encodings, a plain word made of hex letters, and a bare year-like number. A wrong true would
    // turn a single file into a directory entry at once, and so permit more than was seen.
    const struct {
        const char *name;
        bool changes;
    } cases[] = {
        {"tmpa8Xk2Q9z", true},       {"sess_8f9a0b1c", true},
        {"core.48213", true},        {"aBcDeF", true},
        {"python3.11", false},       {"libssl.so.3", false},
        {"x86_64-linux-gnu", false}, {"sha256sum", false},
        {"ISO-8859-1.gz", false},    {"nginx.conf", false},
        {"deadbeef", false},         {"2027", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(learn_changing_name(c.name), c.changes) << c.name;
}

TEST(Summary, BroadDirectories)
{
    // Being broad is not passed down: /usr/lib is broad but the architecture's directory in it is
    // not, and /tmp/app is narrow although /tmp is listed file by file in the rules above.
    for (const char *broad : {"/", "/etc", "/usr/lib", "/var/tmp", "/media"})
        EXPECT_TRUE(learn_broad_directory(broad)) << broad;
    // Siblings differ too, as /var/log is narrow beside the broad /var/tmp, so neither depth nor a
    // common parent decides.
    for (const char *narrow :
         {"/etc/nginx", "/usr/lib/x86_64-linux-gnu", "/usr/local", "/var/log", "/srvx", "/tmp/app"})
        EXPECT_FALSE(learn_broad_directory(narrow)) << narrow;
}

}  // namespace
