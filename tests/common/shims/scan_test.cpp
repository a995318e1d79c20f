// The shims' argument scans: one table per shim, a row per option rule (in
// the order the rules are tested) and per way a scan can end. Every row
// runs the installed shim, configured with the fake interpreter, and checks
// which way it started the interpreter, with which script, and that the
// arguments reached the interpreter as given.
#include "shims_fixture.h"

using namespace shimstest;

namespace {

class Scan : public ShimsTest {
protected:
    void SetUp() override
    {
        ShimsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        put_config("PYTHON2 /srv/bin/fake\nPYTHON3 /srv/bin/fake\nPHP /srv/bin/fake\n"
                   "PERL /srv/bin/fake");
    }
};

TEST_F(Scan, Php)
{
    run_scan_table(
        "qv_php",
        {
            {"no arguments: interactive", {}, kExecve},
            {"a script; what follows is its own", {"x.php", "-r", "code"}, "x.php"},
            {"a relative path as typed", {"../app/./x.php"}, "../app/./x.php"},
            {"an empty argument is a script", {"", "x.php"}, ""},
            {"- alone is passed over", {"-", "x.php"}, "x.php"},
            {"-a", {"-a", "x.php"}, kExecve},
            {"-c skips its value", {"-c", "/etc/php.ini", "x.php"}, "x.php"},
            {"-d skips its value", {"-d", "x=1", "x.php"}, "x.php"},
            {"-d with its value attached skips nothing", {"-dfoo=1", "x.php"}, "x.php"},
            {"-f", {"-f", "x.php", "y.php"}, "x.php"},
            {"-f names even an option", {"-f", "-r"}, "-r"},
            {"-f last: no script", {"-f"}, kNullScript},
            {"-r", {"-r", "code", "x.php"}, kExecve},
            {"-B", {"-B", "code", "-F", "file.php"}, kExecve},
            {"-E", {"-E", "code", "x.php"}, kExecve},
            {"-R", {"-R", "code", "x.php"}, kExecve},
            {"-F", {"-F", "file.php"}, "file.php"},
            {"-F: the scan ends at its file", {"-F", "file.php", "-R", "code"}, "file.php"},
            {"-F: a choice stands against a later script", {"-F", "-n", "b.php"}, "-n"},
            {"-F: a choice stands when the scan stops", {"-F", "-r", "code"}, "-r"},
            {"-F: a later stop can take the choice back", {"-F", "-B", "x.php"}, kExecve},
            {"-F last chooses nothing", {"-F"}, kExecve},
            {"-S skips its value", {"-S", "localhost:80", "x.php"}, "x.php"},
            {"-t skips its value", {"-t", "/srv", "x.php"}, "x.php"},
            {"-z skips its value", {"-z", "ext.so", "x.php"}, "x.php"},
            {"letters run together are passed over", {"-ac", "x.php"}, "x.php"},
            {"another short option is passed over", {"-n", "x.php"}, "x.php"},
            {"--run", {"--run", "code", "x.php"}, kExecve},
            {"--run=code", {"--run=code", "x.php"}, kExecve},
            {"--r, as --rf, skips its value", {"--rf", "strlen", "x.php"}, "x.php"},
            {"--r alone skips its value", {"--r", "v", "x.php"}, "x.php"},
            {"--phi skips its value", {"--phi", "v", "x.php"}, "x.php"},
            {"--define skips its value", {"--define", "a=1", "x.php"}, "x.php"},
            {"--define=a=1 still skips a value", {"--define=a=1", "x.php"}, kExecve},
            {"--file", {"--file", "x.php", "y.php"}, "x.php"},
            {"--file=a.php takes the next argument", {"--file=a.php", "b.php"}, "b.php"},
            {"--file last: no script", {"--file"}, kNullScript},
            {"--process-begin", {"--process-begin", "code", "x.php"}, kExecve},
            {"--process-end", {"--process-end", "code", "x.php"}, kExecve},
            {"--process-code", {"--process-code", "code", "x.php"}, kExecve},
            {"--process-file", {"--process-file", "x.php", "--process-code", "c"}, "x.php"},
            {"--process-file: a choice stands", {"--process-file", "-n", "b.php"}, "-n"},
            {"--server skips its value", {"--server", "localhost:80", "x.php"}, "x.php"},
            {"--docroot skips its value", {"--docroot", "/srv", "x.php"}, "x.php"},
            {"--zend-extension skips its value", {"--zend-extension", "z.so", "x.php"}, "x.php"},
            {"-- stops", {"--", "x.php"}, kExecve},
            {"-- keeps a choice made before it", {"-F", "-n", "--", "x.php"}, "-n"},
            {"another long option is passed over", {"--no-header", "x.php"}, "x.php"},
            {"--process alone is no rule", {"--process", "x.php"}, "x.php"},
        });
}

// Python 2 and Python 3 share every rule but -Q.
const std::vector<ScanCase> kPythonCases = {
    {"no arguments: interactive", {}, kExecve},
    {"a script; what follows is its own", {"x.py", "a", "-c", "b"}, "x.py"},
    {"an empty argument is a script", {""}, ""},
    {"- alone stops: the script is read from standard input", {"-", "x.py"}, kExecve},
    {"--check... skips its value", {"--check-hash-based-pycs", "always", "x.py"}, "x.py"},
    {"--check alone skips its value", {"--check", "v", "x.py"}, "x.py"},
    {"-- is passed over", {"--", "x.py"}, "x.py"},
    {"other long options are passed over", {"--version", "x.py"}, "x.py"},
    {"-W skips its value", {"-W", "ignore", "x.py"}, "x.py"},
    {"-W with its value attached skips nothing", {"-Wignore", "x.py"}, "x.py"},
    {"-X skips its value", {"-X", "dev", "x.py"}, "x.py"},
    {"-c", {"-c", "code", "x.py"}, kExecve},
    {"-i", {"-i", "x.py"}, kExecve},
    {"-m: the module is the script", {"-m", "json.tool", "data.json"}, "json.tool"},
    {"-m names even an option", {"-m", "-c"}, "-c"},
    {"-m last: no script", {"-m"}, kNullScript},
    {"letters run together are passed over", {"-Bc", "code"}, "code"},
    {"another short option is passed over", {"-u", "x.py"}, "x.py"},
};

TEST_F(Scan, Python3)
{
    run_scan_table("qv_python3", kPythonCases);
    run_scan_table("qv_python3", {{"-Q takes no value", {"-Q", "new", "x.py"}, "new"}});
}

TEST_F(Scan, Python2)
{
    run_scan_table("qv_python2", kPythonCases);
    run_scan_table("qv_python2", {{"-Q skips its value", {"-Q", "new", "x.py"}, "x.py"}});
}

TEST_F(Scan, Perl)
{
    run_scan_table("qv_perl",
                   {
                       {"no arguments: the script is read from standard input", {}, kExecve},
                       {"a script; what follows is its own", {"x.pl", "a", "-e", "b"}, "x.pl"},
                       {"an empty argument is a script", {""}, ""},
                       {"- alone stops", {"-", "x.pl"}, kExecve},
                       {"-- is passed over", {"--", "x.pl"}, "x.pl"},
                       {"other long options are passed over", {"--version", "x.pl"}, "x.pl"},
                       {"-e", {"-e", "code", "x.pl"}, kExecve},
                       {"-E", {"-E", "code", "x.pl"}, kExecve},
                       {"-w is passed over", {"-w", "x.pl"}, "x.pl"},
                       {"no option skips a value", {"-I", "lib", "x.pl"}, "lib"},
                       {"letters run together are passed over", {"-le", "code"}, "code"},
                   });
}

}  // namespace
