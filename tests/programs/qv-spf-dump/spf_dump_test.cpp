// qv-spf-dump in a private root: the dump of a good file, and for every way
// a file fails to load, one line in words with the status, and status 1.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_root.h"

namespace {

using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

// The length is spelled out because the second byte is zero: built from the literal alone, the
// string would end after one byte. With the four bytes of count() behind it, this makes up the
// 8-byte header that the program's messages speak of.
const std::string kHeader = std::string("\x01\x00\xfe\x04", 4);

// Copies the four bytes of n as they lie in memory, so the result has the host's byte order: on a
// little-endian machine count(1) is 01 00 00 00.
std::string count(uint32_t n)
{
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

// One run of the program and what it must give. Files and FrontEnd share the type, but FrontEnd
// writes no file and does not look at bytes.
struct DumpCase {
    const char *what;
    std::string bytes;  // put at /srv/db.spf; "<none>": no file
    std::vector<std::string> args;
    std::string out, err;
    int status;
};

// A marker compared by content. An empty string would not do, since it would stand for a file of
// no bytes rather than for no file.
const std::string kNone = "<none>";
// The example record: a program entry /bin/ls in a record of its own.
const std::string kExample = kHeader + count(1) + std::string("\x0a\x80\x01\x00\x00\x00", 6) +
                             std::string("\x02\x00\x07\x00\x00\x00", 6) + "/bin/ls";

class SpfDump : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        root_ = std::make_unique<PrivateRoot>();
    }

    // The checks here are EXPECT because a function that returns a value cannot use ASSERT. A run
    // that could not be set up therefore fails the test, and its result is still handed back to be
    // compared.
    RunResult run(const std::vector<std::string> &args)
    {
        Invocation inv;
        inv.argv = {qvtest::program_path("qv-spf-dump")};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.timeout_s = 10;
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    std::unique_ptr<PrivateRoot> root_;
};

TEST_F(SpfDump, Files)
{
    const std::vector<DumpCase> cases = {
        {"the example record",
         kExample,
         {"/srv/db.spf"},
         "METAFIELD: type: QV_SANDBOX_RECORD, \n   DATA: type: QV_REG_PROG_PATH, /bin/ls\n",
         "",
         0},
        {"an empty database prints nothing", kHeader + count(0), {"/srv/db.spf"}, "", "", 0},
        {"a missing file",
         kNone,
         {"/srv/db.spf"},
         "",
         "qv-spf-dump: /srv/db.spf: No such file or directory (202)\n",
         1},
        {"a directory", kNone, {"/srv"}, "", "qv-spf-dump: /srv: not a regular file (202)\n", 1},
        {"too short",
         "abc",
         {"/srv/db.spf"},
         "",
         "qv-spf-dump: /srv/db.spf: too short for the 8-byte header (-201)\n",
         1},
        {"format version 2",
         std::string("\x02\x00\xfe\x04", 4) + count(0),
         {"/srv/db.spf"},
         "",
         "qv-spf-dump: /srv/db.spf: unknown format version (only 0 and 1 are read) (-205)\n",
         1},
        {"records missing",
         kHeader + count(2),
         {"/srv/db.spf"},
         "",
         "qv-spf-dump: /srv/db.spf: damaged: its fields do not form the records that its header "
         "declares (or nest too deep, are too many, or did not fit in memory) (-206)\n",
         1},
        {"bytes after the last record",
         kExample + "x",
         {"/srv/db.spf"},
         "",
         "qv-spf-dump: /srv/db.spf: damaged: its fields do not form the records that its header "
         "declares (or nest too deep, are too many, or did not fit in memory) (-206)\n",
         1},
    };
    for (const DumpCase &c : cases) {
        SCOPED_TRACE(c.what);
        // All the cases share one root, so the file of the case before has to go: "a missing file"
        // comes right after a case that wrote one. The result is ignored because in the first case
        // there is nothing to remove.
        unlink(root_->host_path("/srv/db.spf").c_str());
        if (c.bytes != kNone) {
            ASSERT_TRUE(root_->write_file("/srv/db.spf", c.bytes));
        }
        RunResult r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(SpfDump, FifoIsRefusedAtOnce)
{
    // Opening a FIFO to read normally waits for a writer, and none ever comes here. A program that
    // opened it that way would run into the 10 seconds of run(), which the check of timed_out
    // would show.
    ASSERT_EQ(mkfifo(root_->host_path("/srv/db.spf").c_str(), 0644), 0);
    RunResult r = run({"/srv/db.spf"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "qv-spf-dump: /srv/db.spf: not a regular file (202)\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(SpfDump, FrontEnd)
{
    // The usage text names the program by the path it was started with, so the expected text is
    // built from the same program_path() that run() puts in argv[0].
    const std::string name = qvtest::program_path("qv-spf-dump");
    const std::string usage = "Usage: \n--Generally\n   " + name +
                              " <SPF file>\n    prints the file's fields as an indented tree\n"
                              "--Additional usages\n   " +
                              name + " --help\n   " + name + " --version\n";
    // The usage text is expected on standard output in every case that prints it, with nothing on
    // standard error; only the status tells a wrong call (1) from --help (0).
    const std::vector<DumpCase> cases = {
        {"no file", kNone, {}, usage, "", 1},
        {"two files", kNone, {"/srv/a", "/srv/b"}, usage, "", 1},
        {"--help", kNone, {"--help"}, usage, "", 0},
        {"--version",
         kNone,
         {"--version"},
         "Quorvane SPF Dump -- server edition; ver. 1.0\n"
         "Copyright (c) the Quorvane developers. Provided as is, without warranty.\n",
         "",
         0},
    };
    for (const DumpCase &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

}  // namespace
