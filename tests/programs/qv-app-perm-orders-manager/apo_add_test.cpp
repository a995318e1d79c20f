// The APO manager's add command: new records, locations added to existing
// ones, the duplicate and parent-directory rules, and every refusal.
#include <sys/stat.h>
#include <unistd.h>

#include "apo_fixture.h"

using namespace apotest;

namespace {

// The text ends in its own newline, so a command whose store is refused twice is expected to print
// this line twice, written as kNotStored + kNotStored.
const std::string kNotStored =
    "Record could not be stored in APO database; please contact the Quorvane administrator\n";

// Gives each case a small tree under /srv. The paths named by -x and -d have to exist on disk,
// because add refuses missing ones. Entries that are already in a row's database are only text
// there, so they can take forms that no command would produce, such as an empty directory path.
class ApoAdd : public ApoTest {
protected:
    void SetUp() override
    {
        // The base part comes first because everything below writes into the test root.
        ApoTest::SetUp();
        // A skip raised inside the base SetUp ends only that function, so this one has to return
        // by itself before it touches the root.
        if (IsSkipped())
            return;
        // Programs, directories, files and links for the cases to name.
        for (const char *file : {"/srv/bin/app", "/srv/bin/tool", "/srv/etc/app.conf"})
            ASSERT_TRUE(root().write_file(file, "#!/bin/sh\n", 0755));
        // /srvx and /srv/w serve the parent-directory cases: they share their first letters with
        // /srv/www or /srv without being a parent or child in the way the letters suggest.
        // /srv/www is used by itself too and exists as the parent of /srv/www/site.
        for (const char *dir : {"/srv/www/site", "/srv/data", "/srvx", "/srv/w"})
            ASSERT_TRUE(root().mkdir(dir));
        // The target is relative, so it is looked up in the link's own directory and leads to
        // /srv/bin/app whichever directory serves as the root.
        ASSERT_EQ(symlink("app", root().host_path("/srv/bin/app-link").c_str()), 0);
        // The target is written as the manager sees it, without host_path, because an absolute
        // link is followed from the root of the process that opens it.
        ASSERT_EQ(symlink("/srv/www", root().host_path("/srv/www-link").c_str()), 0);
    }
};

// Links are resolved before the database is searched. That is why adding app-link finds the
// existing record of /srv/bin/app and is told to use modify, and why no link name appears in an
// expected database. Without a location an existing record is refused; with one, the same -x
// command adds to it, and -I then leaves the entry as prog.
TEST_F(ApoAdd, NewRecords)
{
    // In each row the string after the name is the database before the command and the last one
    // the database after it. The row with everything at once attaches its directory, as
    // -dW/srv/www, to stay within the limit: with the program's own name that makes nine
    // arguments, and ten are refused. A new record gets its files group before its net group, and
    // within the files group the file stands before the directory, the reverse of what an existing
    // record gets.
    run_table({
        {"program only", "", {"add", "-x", "/srv/bin/app"}, "", "", 0, "prog /srv/bin/app"},
        {"interpreter", "", {"add", "-x", "/srv/bin/app", "-I"}, "", "", 0, "interp /srv/bin/app"},
        {"-i 1 is -I",
         "",
         {"add", "-x", "/srv/bin/app", "-i", "1"},
         "",
         "",
         0,
         "interp /srv/bin/app"},
        {"-i 2 is an ordinary program",
         "",
         {"add", "-x", "/srv/bin/app", "-i", "2"},
         "",
         "",
         0,
         "prog /srv/bin/app"},
        {"appended after the last record",
         "prog /srv/bin/tool",
         {"add", "-x", "/srv/bin/app"},
         "",
         "",
         0,
         "prog /srv/bin/tool\nprog /srv/bin/app"},
        {"everything at once: the file goes in front of the directory",
         "",
         {"add", "-x", "/srv/bin/app", "-dW/srv/www", "-f", "/srv/etc/app.conf", "-n", "10.1.2.3"},
         "",
         "",
         0,
         "prog /srv/bin/app | files f:/srv/etc/app.conf D:/srv/www | net 10.1.2.3"},
        {"address only",
         "",
         {"add", "-x", "/srv/bin/app", "-n", "::1"},
         "",
         "",
         0,
         "prog /srv/bin/app | net ::1"},
        {"a link to the program is stored as its target",
         "",
         {"add", "-x", "/srv/bin/app-link", "-d", "/srv/www-link/site"},
         "",
         "",
         0,
         "prog /srv/bin/app | files d:/srv/www/site"},
        {"the record exists and no location is given",
         "prog /srv/bin/app",
         {"add", "-x", "/srv/bin/app-link"},
         "",
         "This record already exists; please use the modify command to change it\n",
         0,
         kSame},
        {"an existing record takes the locations; -I changes nothing",
         "prog /srv/bin/app",
         {"add", "-x", "/srv/bin/app", "-I", "-d", "/srv/www"},
         "",
         "",
         0,
         "prog /srv/bin/app | files d:/srv/www"},
    });
}

// Files and directories are treated differently when a path does not resolve. A missing directory
// is refused, but a missing file is stored exactly as typed, with a warning, and so may stay
// relative in the database. The leading W is taken off before the path is looked up: Wwww means
// www with write access, becomes /srv/www and is stored as F:/srv/www, even though it is a
// directory.
TEST_F(ApoAdd, RelativePathsResolveAgainstTheWorkingDirectory)
{
    // The rows run in /srv, given as the last argument, so bin/app becomes /srv/bin/app and
    // www/../data collapses to /srv/data.
    run_table(
        {
            {"relative program and directory",
             "",
             {"add", "-x", "bin/app", "-d", "www/../data"},
             "",
             "",
             0,
             "prog /srv/bin/app | files d:/srv/data"},
            {"an unresolved file stays as typed",
             "",
             {"add", "-x", "bin/app", "-f", "nothere.txt"},
             "",
             "WARNING: file path is invalid: nothere.txt\n",
             0,
             "prog /srv/bin/app | files f:nothere.txt"},
            {"the marker is not part of the warning",
             "",
             {"add", "-x", "bin/app", "-f", "Wmissing/x"},
             "",
             "WARNING: file path is invalid: missing/x\n",
             0,
             "prog /srv/bin/app | files F:missing/x"},
            {"a resolved file need not be a regular file",
             "",
             {"add", "-x", "bin/app", "-f", "Wwww"},
             "",
             "",
             0,
             "prog /srv/bin/app | files F:/srv/www"},
        },
        "/srv");
}

// New entries go to the front of their group. A group the record does not have yet is inserted
// right after the program entry, so whichever group was added last stands first, and files and net
// can appear in either order. That insertion needs a program entry to follow, so a record without
// children is refused as malformed; the files and network steps word this message differently. A
// group that exists but is empty is filled where it stands.
TEST_F(ApoAdd, LocationsOfExistingRecords)
{
    // Holds one directory and one file, so the expected text shows that both new entries land
    // ahead of both old ones, with the new directory before the new file.
    const std::string rec = "prog /srv/bin/app | files d:/srv/data f:/srv/etc/app.conf";
    // Record numbers count from 1: with tool and app stored in that order, -r 2 changes app and
    // leaves tool alone.
    run_table({
        {"new directory and file go in front, directory first",
         rec,
         {"add", "-r", "1", "-d", "/srv/www", "-f", "/srv/bin/tool"},
         "",
         "",
         0,
         "prog /srv/bin/app | files d:/srv/www f:/srv/bin/tool d:/srv/data f:/srv/etc/app.conf"},
        {"a later network group goes right after the program entry",
         "prog /srv/bin/app | files d:/srv/data",
         {"add", "-r", "1", "-n", "10.0.0.1"},
         "",
         "",
         0,
         "prog /srv/bin/app | net 10.0.0.1 | files d:/srv/data"},
        {"a later files group also goes right after the program entry",
         "prog /srv/bin/app | net 10.0.0.1",
         {"add", "-x", "/srv/bin/app", "-f", "/srv/bin/tool"},
         "",
         "",
         0,
         "prog /srv/bin/app | files f:/srv/bin/tool | net 10.0.0.1"},
        {"new address in front of the old",
         "prog /srv/bin/app | net 10.0.0.1",
         {"add", "-r", "1", "-n", "::ffff:10.0.0.1"},
         "",
         "",
         0,
         "prog /srv/bin/app | net ::ffff:10.0.0.1 10.0.0.1"},
        {"an empty group takes the entries in place",
         "prog /srv/bin/app | files",
         {"add", "-r", "1", "-d", "/srv/www"},
         "",
         "",
         0,
         "prog /srv/bin/app | files d:/srv/www"},
        {"the second record",
         "prog /srv/bin/tool\nprog /srv/bin/app",
         {"add", "-r", "2", "-n", "10.9.9.9"},
         "",
         "",
         0,
         "prog /srv/bin/tool\nprog /srv/bin/app | net 10.9.9.9"},
        {"a record without children cannot take a files group",
         "(empty record)",
         {"add", "-r", "1", "-d", "/srv/www"},
         "",
         "Permission orders record is malformed; please contact the Quorvane administrator\n",
         0,
         kSame},
        {"a record without children cannot take a network group",
         "(empty record)",
         {"add", "-r", "1", "-n", "10.0.0.1"},
         "",
         "APO record is malformed; please contact the Quorvane administrator\n",
         0,
         kSame},
    });
}

// A path counts as a duplicate only among entries of its own kind, so d:/srv/www and f:/srv/www
// can stand together. Asking for W on a read-only entry changes that entry in place from d to D or
// from f to F. The opposite request does not lower the access: a read-only add of a writable path
// is reported as a duplicate and the entry stays writable.
TEST_F(ApoAdd, DuplicatesAndUpgrades)
{
    run_table({
        {"W upgrades a read-only directory and adds nothing",
         "prog /srv/bin/app | files d:/srv/www",
         {"add", "-r", "1", "-d", "W/srv/www"},
         "",
         "",
         0,
         "prog /srv/bin/app | files D:/srv/www"},
        {"the same directory read-only",
         "prog /srv/bin/app | files d:/srv/www",
         {"add", "-r", "1", "-d", "/srv/www"},
         "",
         "Permitted directory path already exists\n",
         0,
         kSame},
        {"a writable directory again, read-only",
         "prog /srv/bin/app | files D:/srv/www",
         {"add", "-r", "1", "-d", "/srv/www"},
         "",
         "Permitted directory path already exists\n",
         0,
         kSame},
        {"a writable directory again, writable",
         "prog /srv/bin/app | files D:/srv/www",
         {"add", "-r", "1", "-d", "W/srv/www"},
         "",
         "Permitted directory path already exists\n",
         0,
         kSame},
        {"W upgrades a read-only file",
         "prog /srv/bin/app | files f:/srv/etc/app.conf",
         {"add", "-r", "1", "-f", "W/srv/etc/app.conf"},
         "",
         "",
         0,
         "prog /srv/bin/app | files F:/srv/etc/app.conf"},
        {"the same file read-only",
         "prog /srv/bin/app | files F:/srv/etc/app.conf",
         {"add", "-r", "1", "-f", "/srv/etc/app.conf"},
         "",
         "Permitted file path already exists\n",
         0,
         kSame},
        {"a directory and a file of one path stand side by side",
         "prog /srv/bin/app | files d:/srv/www",
         {"add", "-r", "1", "-f", "/srv/www"},
         "",
         "",
         0,
         "prog /srv/bin/app | files f:/srv/www d:/srv/www"},
        {"an upgrade stays stored when a later step refuses",
         "prog /srv/bin/app | files d:/srv/www f:/srv/etc/app.conf",
         {"add", "-r", "1", "-d", "W/srv/www", "-f", "/srv/etc/app.conf"},
         "",
         "Permitted file path already exists\n",
         0,
         "prog /srv/bin/app | files D:/srv/www f:/srv/etc/app.conf"},
        {"the same address",
         "prog /srv/bin/app | net 10.1.2.3",
         {"add", "-r", "1", "-n", "10.1.2.3"},
         "",
         "Network location already exists\n",
         0,
         kSame},
        {"IPv4 and IPv4-mapped IPv6 differ",
         "prog /srv/bin/app | net 10.1.2.3",
         {"add", "-r", "1", "-n", "::ffff:10.1.2.3"},
         "",
         "",
         0,
         "prog /srv/bin/app | net ::ffff:10.1.2.3 10.1.2.3"},
        {"IPv6 in another spelling is the same",
         "prog /srv/bin/app | net ::1",
         {"add", "-r", "1", "-n", "0:0:0:0:0:0:0:1"},
         "",
         "Network location already exists\n",
         0,
         kSame},
    });
}

TEST_F(ApoAdd, ParentDirectories)
{
    // Each refusal in this table is expected with this one message, whether the parent is
    // read-only or writable.
    const std::string parent = "Parent directory of permitted directory path already exists\n";
    // Access decides whether a parent blocks. A read-only parent already covers a read-only child,
    // but a writable child asks for more and is added in front of it; a writable parent covers a
    // writable child. The check looks upwards only: adding /srv where /srv/www is present succeeds
    // and keeps both entries.
    run_table({
        {"read-only below read-only",
         "prog /srv/bin/app | files d:/srv",
         {"add", "-r", "1", "-d", "/srv/www"},
         "",
         parent,
         0,
         kSame},
        {"writable below read-only",
         "prog /srv/bin/app | files d:/srv",
         {"add", "-r", "1", "-d", "W/srv/www"},
         "",
         "",
         0,
         "prog /srv/bin/app | files D:/srv/www d:/srv"},
        {"writable below writable",
         "prog /srv/bin/app | files D:/srv",
         {"add", "-r", "1", "-d", "W/srv/www/site"},
         "",
         parent,
         0,
         kSame},
        {"a name that merely begins the same",
         "prog /srv/bin/app | files d:/srv",
         {"add", "-r", "1", "-d", "/srvx"},
         "",
         "",
         0,
         "prog /srv/bin/app | files d:/srvx d:/srv"},
        {"a prefix ending inside a component",
         "prog /srv/bin/app | files d:/srv/w",
         {"add", "-r", "1", "-d", "/srv/www"},
         "",
         "",
         0,
         "prog /srv/bin/app | files d:/srv/www d:/srv/w"},
        {"an entry ending in a slash",
         "prog /srv/bin/app | files d:/srv/",
         {"add", "-r", "1", "-d", "/srv/www"},
         "",
         parent,
         0,
         kSame},
        {"read-only / refuses read-only",
         "prog /srv/bin/app | files d:/",
         {"add", "-r", "1", "-d", "/srv"},
         "",
         parent,
         0,
         kSame},
        {"read-only / lets writable pass",
         "prog /srv/bin/app | files d:/",
         {"add", "-r", "1", "-d", "W/srv"},
         "",
         "",
         0,
         "prog /srv/bin/app | files D:/srv d:/"},
        {"writable / refuses writable",
         "prog /srv/bin/app | files D:/",
         {"add", "-r", "1", "-d", "W/srv"},
         "",
         parent,
         0,
         kSame},
        {"an entry below the new directory does not block it",
         "prog /srv/bin/app | files d:/srv/www",
         {"add", "-r", "1", "-d", "/srv"},
         "",
         "",
         0,
         "prog /srv/bin/app | files d:/srv d:/srv/www"},
        {"an empty entry is a parent of every absolute path",
         "prog /srv/bin/app | files d:",
         {"add", "-r", "1", "-d", "/srv/www"},
         "",
         parent,
         0,
         kSame},
        {"file entries are no parents",
         "prog /srv/bin/app | files f:/srv",
         {"add", "-r", "1", "-d", "/srv/www"},
         "",
         "",
         0,
         "prog /srv/bin/app | files d:/srv/www f:/srv"},
    });
}

// Each refusal must leave the database as it was, and each row expects the message of the first
// check that fails. Counting the program's own name, add takes four to nine arguments:
// -x/srv/bin/tool written as one word gives three, and four separate option pairs give ten. The
// message for a bad program shows the resolved path, so www-link is reported as /srv/www, while a
// path that cannot be resolved is shown as typed.
TEST_F(ApoAdd, Refusals)
{
    // One record is enough: number 1 is valid, so rows about bad locations get past the record
    // lookup, and 2 is the first number past the end.
    const std::string rec = "prog /srv/bin/app";
    // Record numbers that are not plain digits read as 0, which names no record, whereas -1 counts
    // as if -r had not been given. 4294967297 is 2 to the 32nd plus 1: cut to 32 bits it would
    // become 1 and the address would land in the existing record.
    run_table({
        {"attached argument lowers the count",
         rec,
         {"add", "-x/srv/bin/tool"},
         "",
         "too few arguments for the add command\n",
         0,
         kSame},
        {"ten arguments are too many",
         rec,
         {"add", "-x", "/srv/bin/tool", "-d", "/srv/www", "-f", "/srv/etc/app.conf", "-n", "::1"},
         "",
         "too many arguments for the add command\n",
         0,
         kSame},
        {"neither -x nor -r",
         rec,
         {"add", "-d", "/srv/www"},
         "",
         "Both program path argument and record number are missing; one is needed for add "
         "command\n",
         0,
         kSame},
        {"-r -1 is no -r",
         rec,
         {"add", "-r", "-1", "-d", "/srv/www"},
         "",
         "Both program path argument and record number are missing; one is needed for add "
         "command\n",
         0,
         kSame},
        {"both -x and -r",
         rec,
         {"add", "-x", "/srv/bin/tool", "-r", "1"},
         "",
         "Both program path argument and record number are present; only *one* may be used for "
         "add command\n",
         0,
         kSame},
        {"-r without a location",
         rec,
         {"add", "-r", "1", "-I"},
         "",
         "Needs at least one argument: permitted directory, permitted file, or network "
         "location\n",
         0,
         kSame},
        {"missing program",
         rec,
         {"add", "-x", "/srv/bin/nope"},
         "",
         "Program path is invalid: /srv/bin/nope\n",
         0,
         kSame},
        {"a directory is no program",
         rec,
         {"add", "-x", "/srv/www-link"},
         "",
         "Program path is invalid: /srv/www\n",
         0,
         kSame},
        {"missing directory",
         rec,
         {"add", "-r", "1", "-d", "W/srv/nope"},
         "",
         "Permitted directory path is invalid\n",
         0,
         kSame},
        {"a file is no directory",
         rec,
         {"add", "-r", "1", "-d", "/srv/bin/app"},
         "",
         "Permitted directory path is invalid\n",
         0,
         kSame},
        {"a host name is no address",
         rec,
         {"add", "-r", "1", "-n", "localhost"},
         "",
         "Network address is invalid\n",
         0,
         kSame},
        {"a prefix is no address",
         rec,
         {"add", "-r", "1", "-n", "10.0.0.0/8"},
         "",
         "Network address is invalid\n",
         0,
         kSame},
        {"record 0",
         rec,
         {"add", "-r", "0", "-n", "::1"},
         "",
         "No record exists for this record number\n",
         0,
         kSame},
        {"a blank before the number reads as 0",
         rec,
         {"add", "-r", " 1", "-n", "::1"},
         "",
         "No record exists for this record number\n",
         0,
         kSame},
        {"record abc",
         rec,
         {"add", "-r", "abc", "-n", "::1"},
         "",
         "No record exists for this record number\n",
         0,
         kSame},
        {"past the last record",
         rec,
         {"add", "-r", "2", "-n", "::1"},
         "",
         "No record exists for this record number\n",
         0,
         kSame},
        {"a record number beyond the integer range",
         rec,
         {"add", "-r", "4294967297", "-n", "::1"},
         "",
         "No record exists for this record number\n",
         0,
         kSame},
    });
}

// POSIXLY_CORRECT makes getopt stop at the first word that is not an option, which here is the
// command word add itself.
TEST_F(ApoAdd, OptionsAfterTheCommandWordWhateverTheEnvironment)
{
    // The parser must step over the command word even when the environment
    // asks it to stop at the first word that is not an option.
    put_db("");
    // The variable is set for this one run only, and both -x and -n follow the command word.
    qvtest::RunResult r =
        run({"add", "-x", "/srv/bin/app", "-n", "::1"}, "/", {"POSIXLY_CORRECT=1"});
    EXPECT_EQ(r.err, "");
    // The program and the address both have to appear, which shows that parsing went on to the
    // last option.
    EXPECT_EQ(db(), "prog /srv/bin/app | net ::1");
}

// Covers the three ways add builds nodes: a whole new record, entries for an existing files group,
// and a new network group. When an allocation fails, none of them may store a half-built result.
TEST_F(ApoAdd, WithoutMemoryNothingIsAdded)
{
    // The preloaded library makes calloc fail inside the manager; the test process itself runs
    // without it.
    const std::vector<std::string> no_memory = {"LD_PRELOAD=" QV_FAULTS_PATH, "QV_FAIL_CALLOC=1"};
    const std::string message = "Insufficient memory to complete this operation\n";
    // Stored once for all three commands, since none of them may change it.
    put_db("prog /srv/bin/tool | files d:/srv/data");
    // The second command names a directory and a file, so an entry made for the first must not
    // reach the database when the command fails.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"add", "-x", "/srv/bin/app", "-d", "/srv/www", "-n", "::1"},
             {"add", "-r", "1", "-d", "/srv/www", "-f", "/srv/etc/app.conf"},
             {"add", "-r", "1", "-n", "::1"}}) {
        SCOPED_TRACE(args[2]);
        qvtest::RunResult r = run(args, "/", no_memory);
        EXPECT_EQ(r.err, message);
        // Checked after each command, so a change is caught before the next one runs on it.
        EXPECT_EQ(db(), "prog /srv/bin/tool | files d:/srv/data");
    }
}

// A store that fails has to be reported and must leave the old database readable and complete.
TEST_F(ApoAdd, StoreWhileImmutableLeavesTheFileAsItWas)
{
    // In the last command the upgrade and the new file are separate stores. The refusal of the
    // first does not end the command, so the second is tried and refused as well.
    expect_stores_refused_while_immutable(
        "prog /srv/bin/app | files d:/srv/www",
        {{{"add", "-x", "/srv/bin/tool"}, kNotStored},
         {{"add", "-r", "1", "-n", "::1"}, kNotStored},
         // Stored twice: once for the upgrade, once for the file.
         {{"add", "-r", "1", "-d", "W/srv/www", "-f", "/srv/etc/app.conf"},
          kNotStored + kNotStored}});
}

// Each command reads the database, appends a record and stores the result. Two that overlapped
// without taking turns would both start from the same old state, and the later store would drop
// the other's record.
TEST_F(ApoAdd, ConcurrentAddsAllLand)
{
    std::vector<std::vector<std::string>> adds;
    for (int i = 0; i < 16; i++) {
        std::string p = "/srv/bin/p" + std::to_string(i);
        // The file has to exist for -x to accept it, but it may be empty.
        ASSERT_TRUE(root().write_file(p, "", 0755));
        adds.push_back({"add", "-x", p, "-n", "10.0.0." + std::to_string(i)});
    }
    // Starting from an empty database, 16 commands must leave 16 records.
    expect_concurrent_changes_all_land("", adds, 16);
}

}  // namespace
