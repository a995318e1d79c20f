// The launch sequence that all four shims share: finding the interpreter in
// the shim configuration, what reaches the interpreter, and how a start
// that fails ends.
#include <sys/stat.h>

#include <cstdio>

#include "fault_loop.h"
#include "shims_fixture.h"

using namespace shimstest;

namespace {

const char *const kShims[] = {"qv_php", "qv_python2", "qv_python3", "qv_perl"};

std::string not_found(const std::string &name)
{
    return name + " program was not found in the shim program configuration database!\n"
                  "Please contact the Quorvane administrator.\n";
}

class Launch : public ShimsTest {
protected:
    // The configuration's bytes as the store writes them.
    std::string config_bytes(const std::string &text)
    {
        put_config(text);
        return raw_config();
    }
};

TEST_F(Launch, EachShimStartsTheInterpreterOfItsOwnType)
{
    const struct {
        const char *shim, *interpreter;
    } shims[] = {{"qv_php", "/srv/bin/php"},
                 {"qv_python2", "/srv/bin/python2"},
                 {"qv_python3", "/srv/bin/python3"},
                 {"qv_perl", "/srv/bin/perl"}};
    for (const auto &s : shims)
        ASSERT_EQ(symlink("fake", root().host_path(s.interpreter).c_str()), 0);
    // Type codes 1 and 6 are no shim's; PYTHON3 and PYTHON2 stand apart
    // from PERL and PHP to show that the order of the records is no matter.
    put_config("#1 /srv/bin/none\nPYTHON3 /srv/bin/python3\nPERL /srv/bin/perl\n#6 /srv/bin/none\n"
               "PHP /srv/bin/php\nPYTHON2 /srv/bin/python2");
    for (const auto &s : shims) {
        SCOPED_TRACE(s.shim);
        EXPECT_EQ(outcome(run(s.shim, {})), "execve [\"" + std::string(s.interpreter) + "\"]\n");
        EXPECT_EQ(outcome(run(s.shim, {"app", "a"})),
                  "452 \"app\" [\"" + std::string(s.interpreter) + "\",\"app\",\"a\"]\n");
    }
}

TEST_F(Launch, WithoutAUsableRecordNothingStarts)
{
    const struct {
        const char *shim, *name;
    } names[] = {{"qv_php", "PHP"},
                 {"qv_python2", "Python2"},
                 {"qv_python3", "Python3"},
                 {"qv_perl", "Perl"}};
    const std::string full = config_bytes("PERL /srv/bin/fake\nPYTHON3 /srv/bin/fake");
    const struct {
        const char *what;
        std::string bytes;  // "" for no file at all
    } configs[] = {
        {"no database", ""},
        {"too short for a header", full.substr(0, 5)},
        {"not an SPF file", std::string(full.size(), 'x')},
        {"no records", config_bytes("")},
        {"records of the other types only", config_bytes("#1 /srv/bin/fake\n#6 /srv/bin/fake")},
        {"a record without a path entry", config_bytes("PERL\nPHP\nPYTHON2\nPYTHON3")},
        {"a path entry without bytes", config_bytes("PERL ''\nPHP ''\nPYTHON2 ''\nPYTHON3 ''")},
        {"a meta node in place of the path entry",
         config_bytes("PERL [meta]\nPHP [meta]\nPYTHON2 [meta]\nPYTHON3 [meta]")},
        {"the first record of the type has no path",
         config_bytes("PERL\nPHP\nPYTHON2\nPYTHON3\nPERL /srv/bin/fake\nPHP /srv/bin/fake\n"
                      "PYTHON2 /srv/bin/fake\nPYTHON3 /srv/bin/fake")},
        // The first record is cut short, before any shim's record.
        {"damage before the record",
         config_bytes("#1 /srv/bin/fake\nPERL /srv/bin/fake\nPHP /srv/bin/fake\n"
                      "PYTHON2 /srv/bin/fake\nPYTHON3 /srv/bin/fake")
             .substr(0, 14)},
    };
    for (const auto &c : configs) {
        put_raw_config(c.bytes);
        for (const auto &n : names) {
            SCOPED_TRACE(std::string(c.what) + ": " + n.shim);
            EXPECT_EQ(outcome(run(n.shim, {"x"})), "err: " + not_found(n.name) + "status 255\n");
        }
    }
}

// What is read stops at the record of the shim's type: later records may be
// anything, and only the entry's bytes count, not its type code.
TEST_F(Launch, TheFirstRecordOfTheTypeCounts)
{
    ASSERT_EQ(symlink("fake", root().host_path("/srv/bin/first").c_str()), 0);
    std::string two = config_bytes("PYTHON3 /srv/bin/first\nPYTHON3 /srv/bin/fake");
    std::string cut = config_bytes("PERL /srv/bin/fake\nPYTHON3 /srv/bin/first");
    cut.resize(cut.size() - 3);
    SPFNode *record = SPFNode_new_meta_node(3, 0, nullptr);
    record->first_child = copy_data_and_create_node(7, 14, "/srv/bin/first");
    ASSERT_EQ(write_SPFNodes(root().host_path(shimtest::kDb).c_str(), record), 0);
    SPFNode_deleteSiblings(record);
    std::string other_entry_type = raw_config();

    const struct {
        const char *what;
        std::string bytes;
        const char *shim;
        std::string expected;
    } cases[] = {
        {"of two records the first", two, "qv_python3", "execve [\"/srv/bin/first\"]\n"},
        {"damage after the record goes unnoticed", cut, "qv_perl", "execve [\"/srv/bin/fake\"]\n"},
        {"but not by the shim whose record it hits", cut, "qv_python3",
         "err: " + not_found("Python3") + "status 255\n"},
        {"an entry of another type code", other_entry_type, "qv_python3",
         "execve [\"/srv/bin/first\"]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_raw_config(c.bytes);
        EXPECT_EQ(outcome(run(c.shim, {})), c.expected);
    }
}

// The stored path carries no terminator; the interpreter must get exactly
// its bytes, not what follows them in the file or in memory.
TEST_F(Launch, TheInterpreterPathIsExactlyTheStoredBytes)
{
    const std::string odd = "/srv/bin/in terp \"\xc3\xa9\\";
    ASSERT_EQ(symlink("fake", root().host_path(odd).c_str()), 0);
    ASSERT_EQ(symlink("fake", root().host_path("/srv/bin/f").c_str()), 0);
    for (const std::string &path : {odd, std::string("/srv/bin/f")}) {
        SCOPED_TRACE(path);
        put_config("PERL " + path + "\nPHP /srv/bin/fake-but-longer");
        EXPECT_EQ(outcome(run("qv_perl", {})), "execve " + vector_text({path}) + "\n");
        EXPECT_EQ(outcome(run("qv_perl", {"x.pl"})),
                  "452 \"x.pl\" " + vector_text({path, "x.pl"}) + "\n");
    }
}

// The interpreter gets the shim's environment as it was, whichever way it
// is started: the same as the fake interpreter gets when run directly.
TEST_F(Launch, TheEnvironmentIsPassedUnchanged)
{
    put_config("PYTHON3 /srv/bin/fake");
    const std::vector<std::string> extra = {"EMPTY=", "QV_X=a b\tc", "PYTHONPATH=/srv/lib"};
    qvtest::Invocation direct;
    direct.argv = {kFake};
    direct.env = extra;
    FakeRun expected;
    ASSERT_TRUE(parse_fake_output(root().run(direct).out, &expected));
    ASSERT_GT(expected.env.size(), extra.size());

    FakeRun plain;
    ASSERT_TRUE(parse_fake_output(run("qv_python3", {"-c", "code"}, extra).out, &plain));
    EXPECT_EQ(plain.env, expected.env);

    run("qv_python3", {"x.py"}, extra);
    std::string log = root().kstub_log();
    ASSERT_FALSE(log.empty());
    std::vector<std::string> fields = log_fields(log.substr(0, log.size() - 1));
    ASSERT_EQ(fields.size(), 5u) << log;
    EXPECT_EQ(fields[4], vector_text(expected.env));
}

// A start that fails must not look like a script that ran and succeeded:
// 127 when something is missing, 126 for any other reason, as the shells
// answer. Call 452 is answered by the stand-in, or really executes.
TEST_F(Launch, AFailedStartEndsWith127Or126)
{
    ASSERT_TRUE(root().write_file("/srv/bin/not-executable", "#!/bin/sh\n", 0644));
    ASSERT_TRUE(root().write_file("/srv/bin/no-format", "just text\n", 0755));
    const struct {
        const char *what;
        const char *interpreter;
        long answer_452;  // the stand-in's answer; 1: it executes instead
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"452 succeeds without replacing the shim",
         kFake,
         0,
         {"x"},
         "452 \"x\" [\"/srv/bin/fake\",\"x\"]\n"},
        {"452 refused",
         kFake,
         -13,
         {"x"},
         "452 \"x\" [\"/srv/bin/fake\",\"x\"]\nerr: Unknown error code: -13\nstatus 126\n"},
        {"452: no such file",
         kFake,
         -2,
         {"x"},
         "452 \"x\" [\"/srv/bin/fake\",\"x\"]\nerr: Unknown error code: -2\nstatus 127\n"},
        {"452 answers a positive number",
         kFake,
         5,
         {"x"},
         "452 \"x\" [\"/srv/bin/fake\",\"x\"]\nerr: Unknown error code: 5\nstatus 126\n"},
        {"452's answer printed in 32 bits",
         kFake,
         4294967298,
         {"x"},
         "452 \"x\" [\"/srv/bin/fake\",\"x\"]\nerr: Unknown error code: 2\nstatus 126\n"},
        {"452 executing a missing interpreter",
         "/srv/bin/missing",
         1,
         {"x"},
         "452 \"x\" [\"/srv/bin/missing\",\"x\"]\nerr: Unknown error code: -2\nstatus 127\n"},
        {"452 executing a file without the x bit",
         "/srv/bin/not-executable",
         1,
         {"x"},
         "452 \"x\" [\"/srv/bin/not-executable\",\"x\"]\nerr: Unknown error code: -13\n"
         "status 126\n"},
        {"execve of a missing interpreter",
         "/srv/bin/missing",
         0,
         {},
         "err: execve: No such file or directory\nstatus 127\n"},
        {"execve of a file without the x bit",
         "/srv/bin/not-executable",
         0,
         {},
         "err: execve: Permission denied\nstatus 126\n"},
        {"execve of a file of no known format",
         "/srv/bin/no-format",
         0,
         {"-c", "code"},
         "err: execve: Exec format error\nstatus 126\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_config(std::string("PYTHON3 ") + c.interpreter);
        root().kstub_exec_452(c.answer_452 == 1);
        root().kstub_result(452, c.answer_452 == 1 ? 0 : c.answer_452);
        EXPECT_EQ(outcome(run("qv_python3", c.args)), c.expected);
    }
}

TEST_F(Launch, WithoutMemoryForThePathNothingStarts)
{
    put_config(
        "PHP /srv/bin/fake\nPYTHON2 /srv/bin/fake\nPYTHON3 /srv/bin/fake\nPERL /srv/bin/fake");
    for (const char *shim : kShims) {
        SCOPED_TRACE(shim);
        EXPECT_EQ(outcome(run(shim, {"x"}, {"LD_PRELOAD=" QV_FAULTS_PATH, "QV_FAIL_CALLOC=1"})),
                  "err: Out of memory\nstatus 255\n");
    }
}

}  // namespace

namespace {

// The shim reads the configuration on the start path of every script: no
// fault on the way may end it abnormally or start anything but the
// configured interpreter with the script, and a FIFO put in the
// configuration's place must not hold it up.
TEST_F(Launch, FaultsOnTheWayEndInAMessage)
{
    std::string config = "PHP /usr/bin/php";
    for (int i = 0; i < 200; i++)
        config += "\nPERL /srv/bin/perl" + std::to_string(i);
    config += "\nPYTHON3 /srv/bin/fake";
    const std::string bytes = config_bytes(config);
    qvtest::Invocation inv;
    inv.argv = {qvtest::program_path("qv_python3"), "app.py"};
    inv.cwd = "/srv";
    qvtest::RunResult clean;
    int faults = qvtest::run_with_each_fault(
        root(), inv, qvtest::Fault::Alloc, [&] { root().kstub_clear_log(); },
        [&](const qvtest::RunResult &r) {
            std::string log = root().kstub_log();
            if (r.status == 255) {
                EXPECT_TRUE(r.err == not_found("Python3") || r.err == "Out of memory\n") << r.err;
                EXPECT_EQ(log, "") << "nothing started";
            } else {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(outcome(r), "452 \"app.py\" [\"/srv/bin/fake\",\"app.py\"]\n");
            }
        },
        &clean);
    std::printf("qv_python3 app.py: %s: %d faults survived\n",
                qvtest::fault_name(qvtest::Fault::Alloc), faults);
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(raw_config(), bytes) << "a reader never changes the configuration";

    unlink(root().host_path(shimtest::kDb).c_str());
    ASSERT_EQ(mkfifo(root().host_path(shimtest::kDb).c_str(), 0664), 0);
    inv.timeout_s = 10;
    qvtest::RunResult r = root().run(inv);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, not_found("Python3"));
    EXPECT_EQ(r.status, 255);
}

}  // namespace
