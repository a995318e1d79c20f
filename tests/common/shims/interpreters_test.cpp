// Real interpreters started through the shims, with the kernel stand-in
// executing call 452: a script's output, standard input and exit status pass
// through; code on the command line and a script on standard input go
// through plain execve.
#include <unistd.h>

#include "shims_fixture.h"

using namespace shimstest;

namespace {

struct InterpreterCase {
    const char *what;
    std::vector<std::string> args;
    std::string stdin_data, out;
    int status;
    const char *script;  // what call 452 is told; null: plain execve
};

class Interpreters : public ShimsTest {
protected:
    void SetUp() override
    {
        ShimsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        root().kstub_exec_452(true);
        ASSERT_TRUE(root().write_file("/srv/app.py", "import sys\n"
                                                     "print('args', sys.argv[1:])\n"
                                                     "print('stdin', sys.stdin.read())\n"
                                                     "sys.exit(3)\n"));
        ASSERT_TRUE(root().write_file("/srv/app.pl", "print \"args @ARGV\\n\";\n"
                                                     "local $/;\n"
                                                     "print 'stdin ', scalar(<STDIN>), \"\\n\";\n"
                                                     "exit 4;\n"));
        ASSERT_TRUE(root().write_file(
            "/srv/app.php", "<?php\n"
                            "echo 'args ', implode(' ', array_slice($argv, 1)), \"\\n\";\n"
                            "echo 'stdin ', file_get_contents('php://stdin'), \"\\n\";\n"
                            "exit(5);\n"));
    }

    void run_table(const char *shim, const char *config, const std::vector<InterpreterCase> &cases)
    {
        put_config(config);
        for (const InterpreterCase &c : cases) {
            SCOPED_TRACE(std::string(shim) + ": " + c.what);
            qvtest::RunResult r = run(shim, c.args, {}, c.stdin_data);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, c.status);
            std::string log = root().kstub_log();
            if (c.script == nullptr) {
                EXPECT_EQ(log, "");
            } else {
                std::vector<std::string> fields = log_fields(log.substr(0, log.find('\n')));
                ASSERT_EQ(fields.size(), 5u) << log;
                EXPECT_EQ(fields[1], quote(c.script));
            }
        }
    }
};

TEST_F(Interpreters, Python3)
{
    run_table(
        "qv_python3", "PYTHON3 /usr/bin/python3",
        {
            {"a script",
             {"app.py", "a", "-c", "b c"},
             "hello",
             "args ['a', '-c', 'b c']\nstdin hello\n",
             3,
             "app.py"},
            {"a module", {"-m", "json.tool"}, "{\"a\":1}", "{\n    \"a\": 1\n}\n", 0, "json.tool"},
            {"code with -c",
             {"-c", "import sys; print(sys.argv[1:]); sys.exit(7)", "x"},
             "",
             "['x']\n",
             7,
             nullptr},
            {"a script on standard input",
             {"-", "a"},
             "import sys\nprint('read', sys.argv[1:])\n",
             "read ['a']\n",
             0,
             nullptr},
        });
}

TEST_F(Interpreters, Perl)
{
    run_table(
        "qv_perl", "PERL /usr/bin/perl",
        {
            {"a script", {"app.pl", "a", "b c"}, "hello", "args a b c\nstdin hello\n", 4, "app.pl"},
            {"code with -e",
             {"-e", "print qq(@ARGV\\n); exit 6", "x", "y"},
             "",
             "x y\n",
             6,
             nullptr},
            {"a script on standard input", {}, "print qq(read\\n);", "read\n", 0, nullptr},
        });
}

TEST_F(Interpreters, Php)
{
    if (access("/usr/bin/php", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/php (Debian package php-cli)";
    run_table(
        "qv_php", "PHP /usr/bin/php",
        {
            {"a script", {"app.php", "a", "b"}, "hello", "args a b\nstdin hello\n", 5, "app.php"},
            {"a script with -f",
             {"-f", "app.php", "--", "a"},
             "",
             "args a\nstdin \n",
             5,
             "app.php"},
            {"code with -r", {"-r", "echo 'code', PHP_EOL; exit(6);"}, "", "code\n", 6, nullptr},
            {"a script on standard input", {}, "<?php echo 'read', PHP_EOL;", "read\n", 0, nullptr},
        });
}

}  // namespace
