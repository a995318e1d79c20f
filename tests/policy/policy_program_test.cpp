// qv-policy in a private root: export of what the managers made, in text
// and JSON, and check of policies with every kind of error at its place.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_root.h"

namespace {

using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

// Runs the real programs inside a private root and compares their standard output, standard error
// and exit status with exact expected text. SetUp builds the root and its directories and runs
// qv-init there, so each test starts from a newly initialised configuration. Every program then
// goes through run() against that same root, so what one command stores is there for the next
// command of the same test.
class Policy : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        // Built here and not in a constructor, so that it comes after the root requirement and a
        // failed ASSERT below keeps the test body from running.
        root_ = std::make_unique<PrivateRoot>();
        // Both the managers' commands and the policies name /srv/www; without it check would
        // report it as missing.
        ASSERT_TRUE(root_->mkdir("/srv/www"));
        ASSERT_TRUE(root_->mkdir("/srv/policy.d"));
        ASSERT_EQ(run("qv-init", {}).status, 0);
    }

    RunResult run(const std::string &program, const std::vector<std::string> &args,
                  const std::string &input = "")
    {
        Invocation inv;
        inv.stdin_data = input;
        inv.argv = {qvtest::program_path(program)};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.timeout_s = 20;
        RunResult r = root_->run(inv);
        // EXPECT, as gtest's ASSERT macros cannot be used in a function that returns a value. A
        // setup failure is recorded here, but the result still goes back and the caller's own
        // checks run on it.
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    RunResult policy(const std::vector<std::string> &args) { return run("qv-policy", args); }

    std::unique_ptr<PrivateRoot> root_;
};

TEST_F(Policy, ExportSaysWhatTheManagersMade)
{
    // Before any manager has run, export gives just the two settings, with no blank line and no
    // lists.
    RunResult fresh = policy({"export"});
    EXPECT_EQ(fresh.out, "monitor-state on\ncache-size 25\n");
    EXPECT_EQ(fresh.status, 0);

    // command[0] is the program and the rest its arguments. The order matters: the second command
    // adds to the record the first one made.
    for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
             {"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/true", "-d", "W/srv/www", "-f",
              "/etc/hosts"},
             {"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/true", "-n", "192.168.1.10"},
             {"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/env", "-I", "-n", "::1"},
             {"qv-shim-manager", "add", "-t", "PHP", "-i", "/usr/bin/php"},
             {"qv-backup-config-manager", "add", "-d", "/srv/www"},
             {"qv-monitor-state", "off"},
         }) {
        RunResult r = run(command[0], {command.begin() + 1, command.end()}, "YES\n");
        // Fatal, since the expected exports below need every one of these commands to have worked.
        ASSERT_EQ(r.status, 0) << command[0] << r.err;
    }
    RunResult text = policy({"export"});
    // The two commands for /usr/bin/true end up in one record, where read-file comes before
    // write-dir although -d was given first. The W prefix makes write-dir, the bare path
    // read-file, and -I an interpreter line. No command touched cache-size, so it stays 25.
    EXPECT_EQ(text.out, "monitor-state off\n"
                        "cache-size 25\n"
                        "shim PHP /usr/bin/php\n"
                        "backup-root /srv/www\n"
                        "\n"
                        "program /usr/bin/true\n"
                        "    read-file /etc/hosts\n"
                        "    write-dir /srv/www\n"
                        "    address 192.168.1.10\n"
                        "\n"
                        "interpreter /usr/bin/env\n"
                        "    address ::1\n");
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.status, 0);

    RunResult json = policy({"export", "--json"});
    // The same items in the same order as the text. Each entry is an object with one key inside an
    // array, which keeps the order and lets a kind occur more than once.
    EXPECT_EQ(json.out, "{\n"
                        "  \"monitor_state\": \"off\",\n"
                        "  \"cache_size\": 25,\n"
                        "  \"shims\": [\n"
                        "    {\"type\": \"PHP\", \"interpreter\": \"/usr/bin/php\"}\n"
                        "  ],\n"
                        "  \"backup_roots\": [\n"
                        "    \"/srv/www\"\n"
                        "  ],\n"
                        "  \"records\": [\n"
                        "    {\"program\": \"/usr/bin/true\", \"entries\": [{\"read-file\": "
                        "\"/etc/hosts\"}, {\"write-dir\": \"/srv/www\"}, {\"address\": "
                        "\"192.168.1.10\"}]},\n"
                        "    {\"interpreter\": \"/usr/bin/env\", \"entries\": [{\"address\": "
                        "\"::1\"}]}\n"
                        "  ]\n"
                        "}\n");

    // What was exported checks clean, and -o writes the same.
    ASSERT_TRUE(root_->write_file("/srv/exported.policy", text.out));
    RunResult check = policy({"check", "/srv/exported.policy"});
    // Empty also means no warnings: a permitted file that did not exist would be named here even
    // with status 0.
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(policy({"export", "-o", "/srv/again.policy"}).status, 0);
    EXPECT_EQ(root_->read_file("/srv/again.policy"), text.out);
}

TEST_F(Policy, ExportThatCannotBeWrittenWholeFails)
{
    // /dev/full can be opened, but every write to it fails with ENOSPC. With output this short, a
    // buffering writer may learn of that only when it flushes, so the flush has to be checked too.
    RunResult r = policy({"export", "-o", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qv-policy: standard output: No space left on device\n");
}

TEST_F(Policy, CheckNamesEveryErrorAtItsPlace)
{
    // err is the whole of standard error, not a part to search for. A case with just a warning has
    // text in err and still status 0.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;  // under /srv/policy.d
        std::string err;
        int status;
    };
    const Case cases[] = {
        {"a good policy",
         {{"10.policy", "monitor-state off\nprogram /usr/bin/true\n  read-dir /srv\n"}},
         "",
         0},
        {"a program that is not there",
         {{"10.policy", "program /usr/bin/no-such-program\n"}},
         "/srv/policy.d/10.policy:1: program /usr/bin/no-such-program: does not exist\n",
         1},
        {"a relative path",
         {{"10.policy", "program usr/bin/true\n"}},
         "/srv/policy.d/10.policy:1: program usr/bin/true: not an absolute path\n",
         1},
        {"the same program in two fragments, one through a link",
         {{"10.policy", "program /usr/bin/true\n"}, {"20.policy", "\nprogram /bin/true\n"}},
         "/srv/policy.d/20.policy:2: the program /usr/bin/true is also at "
         "/srv/policy.d/10.policy:1\n",
         1},
        {"a directory below a permitted one",
         {{"10.policy", "program /usr/bin/true\nwrite-dir /srv\nread-dir /srv/www\n"}},
         "/srv/policy.d/10.policy:3: below the permitted directory /srv at "
         "/srv/policy.d/10.policy:2\n",
         1},
        {"a file that does not exist is kept, with a warning",
         {{"10.policy", "program /usr/bin/true\nwrite-file /srv/www/later.log\n"}},
         "/srv/policy.d/10.policy:2: warning: permitted file /srv/www/later.log does not exist; "
         "it is kept as written\n",
         0},
        {"a relative interpreter",
         {{"10.policy", "shim PERL perl\n"}},
         "/srv/policy.d/10.policy:1: the interpreter perl is not an absolute path\n",
         1},
        {"a shim type twice",
         {{"10.policy", "shim PERL /usr/bin/perl\n"}, {"20.policy", "shim PERL /usr/bin/perl\n"}},
         "/srv/policy.d/20.policy:1: the shim type PERL is also at /srv/policy.d/10.policy:1\n",
         1},
        {"format errors stop before paths are looked at",
         {{"10.policy", "program /usr/bin/no-such-program\naddress 10.0.0.300\n"}},
         "/srv/policy.d/10.policy:2: not an IPv4 or IPv6 address: 10.0.0.300\n",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[name, text] : c.files)
            ASSERT_TRUE(root_->write_file("/srv/policy.d/" + name, text));
        RunResult r = policy({"check", "/srv/policy.d"});
        // EXPECT here and below, so that a mismatch still reaches the unlink loop and the
        // remaining cases run.
        EXPECT_EQ(r.err, c.err);
        // Findings go to standard error; standard output stays empty for good and bad policies
        // alike.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, c.status);
        // All cases share one directory and check reads every fragment in it, so a 20.policy left
        // behind would add its errors to the next case. The test process itself is outside the
        // private root, hence host_path.
        for (const auto &[name, text] : c.files)
            unlink(root_->host_path("/srv/policy.d/" + name).c_str());
    }
}

}  // namespace
