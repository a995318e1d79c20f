// The APO manager's del, remove and mod commands.
#include <unistd.h>

#include "apo_fixture.h"

using namespace apotest;

namespace {

// Three records without locations, the last one an interpreter, so a result shows which record was
// hit and that the others kept their order and kind.
const std::string kThree = "prog /srv/bin/app\nprog /srv/bin/tool\ninterp /srv/bin/py";
// One record holding a read-only directory, a writable file, a writable directory and an address
// of each family. Each change below can therefore find a fitting entry between or beside others
// that must not move.
const std::string kFull = "prog /srv/bin/app | files d:/srv/www F:/srv/etc/app.conf D:/srv/data "
                          "| net 10.1.2.3 ::1";

class ApoChange : public ApoTest {
  protected:
    void SetUp() override
    {
        ApoTest::SetUp();
        // Needed because a skip in the base SetUp ends only that function, and the file building
        // below would still go on.
        if (IsSkipped())
            return;
        for (const char *file : {"/srv/bin/app", "/srv/bin/tool", "/srv/bin/py", "/srv/etc/app.conf",
                                 "/srv/etc/other.conf"})
            ASSERT_TRUE(root().write_file(file, "#!/bin/sh\n", 0755));
        // /var/www lies outside the working directory /srv and in no starting record, which makes
        // it a new directory path that cannot collide with an existing entry.
        for (const char *dir : {"/srv/www", "/srv/data", "/var/www"})
            ASSERT_TRUE(root().mkdir(dir));
        // Lets a mod case name the record's own program in another way: the link resolves to
        // /srv/bin/app.
        ASSERT_EQ(symlink("app", root().host_path("/srv/bin/app-link").c_str()), 0);
    }

    // Relative paths in these tables resolve against /srv.
    void table(const std::vector<Case> &cases) { run_table(cases, "/srv"); }

};

// The number is read up to the first character that is not a digit, so "2x" deletes record 2,
// while "abc" and " 2" give 0 and are refused. The command takes exactly one word after its name,
// so "-r 1" is one too many. Numbers past the end get a different message from an empty database.
// Records behind the deleted one move up, so their numbers change: after "del 1" the former record
// 2 is record 1.
TEST_F(ApoChange, Del)
{
    // Shared by each input that reads as less than 1: 0, -1, text, and a number with a blank
    // before it.
    const std::string positive = "record number must be 1 or greater\n";
    table({
        {"first", kThree, {"del", "1"}, "", "", 0, "prog /srv/bin/tool\ninterp /srv/bin/py"},
        {"middle", kThree, {"del", "2"}, "", "", 0, "prog /srv/bin/app\ninterp /srv/bin/py"},
        {"last", kThree, {"del", "3"}, "", "", 0, "prog /srv/bin/app\nprog /srv/bin/tool"},
        {"2x is 2", kThree, {"d", "2x"}, "", "", 0, "prog /srv/bin/app\ninterp /srv/bin/py"},
        {"beyond the last", kThree, {"del", "4"}, "", "This record does not exist\n", 0, kSame},
        {"far beyond the last", kThree, {"del", "99999999999"}, "", "This record does not exist\n",
         0, kSame},
        {"0", kThree, {"del", "0"}, "", positive, 0, kSame},
        {"abc", kThree, {"del", "abc"}, "", positive, 0, kSame},
        {"-1", kThree, {"del", "-1"}, "", positive, 0, kSame},
        {"a blank before the number", kThree, {"del", " 2"}, "", positive, 0, kSame},
        {"no number", kThree, {"del"}, "", "too few arguments for the del command\n", 0, kSame},
        {"del takes the bare number", kThree, {"del", "-r", "1"}, "",
         "too many arguments for the del command\n", 0, kSame},
        {"the only record leaves an empty database", "prog /srv/bin/app", {"del", "1"}, "", "", 0,
         ""},
        {"an empty database", "", {"del", "1"}, "", "No records exist yet\n", 0, kSame},
    });
    // The empty database left behind is a valid one.
    put_db("prog /srv/bin/app");
    run({"del", "1"});
    // Compares the raw file, because the text form of an empty database is just an empty string.
    // The length 8 must be given: the bytes contain zeros, and a string built from the literal
    // alone would end at the first one.
    EXPECT_EQ(root().read_file(kDb), std::string("\x01\x00\xfe\x04\x00\x00\x00\x00", 8));
}

// Locations are matched against the stored bytes, without resolving a path or taking off a W, so
// "www", "/srv/www/" and "W/srv/etc/app.conf" find nothing. The kind of entry is not compared
// either: -d also removes a file entry with the same path, and of two equal paths only the first
// goes. When the last entry of a group is removed, the group goes with it.
TEST_F(ApoChange, Remove)
{
    // The three locations are handled one by one, directory, file, address, and a failure in one
    // leaves the others to go ahead. With /nope and not-an-address around a valid file, two
    // messages appear and the file is still removed. The count includes the program's name:
    // "remove -r 1 -n ::1" makes six and passes, while joining -d to its path leaves five, too
    // few. Options such as -a and -D raise the count but give no location.
    table({
        {"a directory", kFull, {"remove", "-r", "1", "-d", "/srv/www"}, "", "", 0,
         "prog /srv/bin/app | files F:/srv/etc/app.conf D:/srv/data | net 10.1.2.3 ::1"},
        {"a file", kFull, {"rem", "-r", "1", "-f", "/srv/etc/app.conf"}, "", "", 0,
         "prog /srv/bin/app | files d:/srv/www D:/srv/data | net 10.1.2.3 ::1"},
        {"an address", kFull, {"remove", "-r", "1", "-n", "::1"}, "", "", 0,
         "prog /srv/bin/app | files d:/srv/www F:/srv/etc/app.conf D:/srv/data | net 10.1.2.3"},
        {"all three at once", kFull,
         {"remove", "-r", "1", "-d", "/srv/data", "-f", "/srv/etc/app.conf", "-n", "10.1.2.3"},
         "", "", 0, "prog /srv/bin/app | files d:/srv/www | net ::1"},
        {"the last entry takes its group away", "prog /srv/bin/app | files d:/srv/www | net ::1",
         {"remove", "-r", "1", "-d", "/srv/www"}, "", "", 0, "prog /srv/bin/app | net ::1"},
        {"the last address takes its group away", "prog /srv/bin/app | net ::1 | files d:/srv/www",
         {"remove", "-r", "1", "-n", "::1"}, "", "", 0, "prog /srv/bin/app | files d:/srv/www"},
        {"-d takes a file entry of the same bytes", kFull,
         {"remove", "-r", "1", "-d", "/srv/etc/app.conf"}, "", "", 0,
         "prog /srv/bin/app | files d:/srv/www D:/srv/data | net 10.1.2.3 ::1"},
        {"of two kinds with one path the first goes",
         "prog /srv/bin/app | files f:/srv/www d:/srv/www", {"remove", "-r", "1", "-d", "/srv/www"},
         "", "", 0, "prog /srv/bin/app | files d:/srv/www"},
        {"a trailing slash finds nothing", kFull, {"remove", "-r", "1", "-d", "/srv/www/"}, "",
         "Permitted root directory does not exist\n", 0, kSame},
        {"a relative path finds nothing", kFull, {"remove", "-r", "1", "-d", "www"}, "",
         "Permitted root directory does not exist\n", 0, kSame},
        {"a W is part of the path", kFull, {"remove", "-r", "1", "-f", "W/srv/etc/app.conf"}, "",
         "Permitted file does not exist\n", 0, kSame},
        {"one failing location does not stop the others", kFull,
         {"remove", "-r", "1", "-d", "/nope", "-f", "/srv/etc/app.conf", "-n", "not-an-address"},
         "", "Permitted root directory does not exist\nNetwork address is invalid\n", 0,
         "prog /srv/bin/app | files d:/srv/www D:/srv/data | net 10.1.2.3 ::1"},
        {"IPv4-mapped IPv6 is not the IPv4 address", kFull,
         {"remove", "-r", "1", "-n", "::ffff:10.1.2.3"}, "", "Network location does not exist\n",
         0, kSame},
        {"no groups at all", "prog /srv/bin/app",
         {"remove", "-r", "1", "-d", "/srv/www", "-f", "/srv/www", "-n", "::1"}, "",
         "Permitted root directory does not exist\nPermitted file does not exist\n"
         "Network location does not exist\n",
         0, kSame},
        {"attached arguments lower the count", kFull, {"remove", "-r1", "-d/srv/www"}, "",
         "too few arguments for the remove command\n", 0, kSame},
        {"five arguments are too few", kFull, {"remove", "-r", "1", "-d/srv/www"}, "",
         "too few arguments for the remove command\n", 0, kSame},
        {"too many", kFull,
         {"remove", "-r", "1", "-d", "/a", "-f", "/b", "-n", "::1", "-a"}, "",
         "too many arguments for the remove command\n", 0, kSame},
        {"no record number comes first", kFull, {"remove", "-a", "-D", "-N", "-I"}, "",
         "record number must be 1 or greater\n", 0, kSame},
        {"no location", kFull, {"remove", "-r", "1", "-a", "-D"}, "",
         "At least one permitted root directory, file, or network location must be present for "
         "remove command\n",
         0, kSame},
        {"no such record", kFull, {"remove", "-r", "2", "-d", "/srv/www"}, "",
         "No record exists for this record number\n", 0, kSame},
    });
}

// A changed entry keeps its place in the group. Its new kind comes from the option and the marker,
// not from the old entry: D:/srv/data changed by "-c /var/www" becomes d:/var/www, and a file
// entry named by -d becomes a directory. New paths are resolved as in add, and an unresolved file
// is stored as typed with a warning. The current address is matched by value, so 0::1 finds ::1.
TEST_F(ApoChange, ModAcceptedChanges)
{
    // Naming the record's own program with -x ends the whole command without a message. In that
    // row /srv/bin/app-link resolves to /srv/bin/app, so neither -I nor the address change is
    // carried out. In the -I row, -a only brings the count up to the minimum: "mod -r 1 -I" alone
    // is refused as too short.
    table({
        {"-i 1", kThree, {"mod", "-r", "1", "-i", "1"}, "", "", 0,
         "interp /srv/bin/app\nprog /srv/bin/tool\ninterp /srv/bin/py"},
        {"-i 0", kThree, {"mod", "-r", "3", "-i", "0"}, "", "", 0,
         "prog /srv/bin/app\nprog /srv/bin/tool\nprog /srv/bin/py"},
        {"-I with another option", kThree, {"mod", "-r", "2", "-I", "-a"}, "", "", 0,
         "prog /srv/bin/app\ninterp /srv/bin/tool\ninterp /srv/bin/py"},
        {"new program path, resolved", "prog /srv/bin/gone", {"mod", "-r", "1", "-x", "bin/tool"},
         "", "", 0, "prog /srv/bin/tool"},
        {"the record's own program ends silently, the rest too", kFull,
         {"mod", "-r", "1", "-x", "/srv/bin/app-link", "-I", "-n", "::1", "-m", "::2"}, "", "", 0,
         kSame},
        {"directory path keeps its place and loses W without the marker", kFull,
         {"mod", "-r", "1", "-d", "/srv/data", "-c", "/var/www"}, "", "", 0,
         "prog /srv/bin/app | files d:/srv/www F:/srv/etc/app.conf d:/var/www | net 10.1.2.3 ::1"},
        {"directory path with the marker", kFull,
         {"mod", "-r", "1", "-d", "/srv/www", "-c", "W/var/www"}, "", "", 0,
         "prog /srv/bin/app | files D:/var/www F:/srv/etc/app.conf D:/srv/data | net 10.1.2.3 ::1"},
        {"-d may name a file entry, which becomes a directory", kFull,
         {"mod", "-r", "1", "-d", "/srv/etc/app.conf", "-c", "/var/www"}, "", "", 0,
         "prog /srv/bin/app | files d:/srv/www d:/var/www D:/srv/data | net 10.1.2.3 ::1"},
        {"file path, unresolved kept as typed", kFull,
         {"mod", "-r", "1", "-f", "/srv/etc/app.conf", "-e", "Wlater.conf"}, "",
         "WARNING: file path is invalid: later.conf\n", 0,
         "prog /srv/bin/app | files d:/srv/www F:later.conf D:/srv/data | net 10.1.2.3 ::1"},
        {"file path, resolved", kFull,
         {"mod", "-r", "1", "-f", "/srv/etc/app.conf", "-e", "etc/other.conf"}, "", "", 0,
         "prog /srv/bin/app | files d:/srv/www f:/srv/etc/other.conf D:/srv/data | net 10.1.2.3 ::1"},
        {"-w R", kFull, {"mod", "-r", "1", "-d", "/srv/data", "-w", "R"}, "", "", 0,
         "prog /srv/bin/app | files d:/srv/www F:/srv/etc/app.conf d:/srv/data | net 10.1.2.3 ::1"},
        {"-w W on a writable entry rewrites it unchanged", kFull,
         {"mod", "-r", "1", "-d", "/srv/data", "-w", "W"}, "", "", 0, kSame},
        {"-y R", kFull, {"mod", "-r", "1", "-f", "/srv/etc/app.conf", "-y", "Read"}, "", "", 0,
         "prog /srv/bin/app | files d:/srv/www f:/srv/etc/app.conf D:/srv/data | net 10.1.2.3 ::1"},
        {"IPv4 to IPv6", kFull, {"mod", "-r", "1", "-n", "10.1.2.3", "-m", "::5"}, "", "", 0,
         "prog /srv/bin/app | files d:/srv/www F:/srv/etc/app.conf D:/srv/data | net ::5 ::1"},
        {"IPv6 to IPv4", kFull, {"mod", "-r", "1", "-n", "0::1", "-m", "10.9.8.7"}, "", "", 0,
         "prog /srv/bin/app | files d:/srv/www F:/srv/etc/app.conf D:/srv/data | net 10.1.2.3 "
         "10.9.8.7"},
        {"everything at once, in fourteen arguments", kFull,
         {"mod", "-r", "1", "-x", "/srv/bin/tool", "-i0", "-d/srv/www", "-wW",
          "-f/srv/etc/app.conf", "-yR", "-n::1", "-m::2"},
         "", "", 0,
         "prog /srv/bin/tool | files D:/srv/www f:/srv/etc/app.conf D:/srv/data | net 10.1.2.3 "
         "::2"},
    });
}

// Checks run in a fixed order: argument count, record number, option combinations, the record
// itself, and only then the paths and addresses. So "-r 2 -c /x" reports the options although
// record 2 is missing, and "-r 2 -x /nope" reports the record, not the program. -d needs exactly
// one of -c and -w, -f exactly one of -e and -y, and -n and -m go together. Unlike add, which
// takes -i 2 as an ordinary program, mod refuses it.
TEST_F(ApoChange, ModRefusals)
{
    const std::string dirs = "Incorrect arguments present for modifying a permitted root directory\n";
    const std::string files = "Incorrect arguments present for modifying a permitted file\n";
    // Also expected when a new file path collides with an entry, although the text speaks of a
    // directory record.
    const std::string dup_loc = "Requested modification would create a duplicate directory record "
                                "for this permitted orders record\n";
    // The duplicate rule is stricter than in add. A new path is compared with entries of both
    // kinds, so -e /srv/data is refused because D:/srv/data exists, while add would let a file and
    // a directory of one path stand side by side. The entry being changed counts as well: "-d
    // /srv/www -c W/srv/www" is refused, and making that entry writable takes -w W. A refusal does
    // not undo changes already stored, as the row with the new program shows.
    table({
        {"-r 1 -I is too few", kFull, {"mod", "-r", "1", "-I"}, "",
         "too few arguments for the mod command\n", 0, kSame},
        {"too many", kFull,
         {"mod", "-r", "1", "-x", "/a", "-d", "/b", "-c", "/c", "-f", "/d", "-e", "/e", "-a"}, "",
         "too many arguments for the mod command\n", 0, kSame},
        {"no record number", kFull, {"mod", "-x", "/srv/bin/tool", "-I", "-a"}, "",
         "record number must be 1 or greater\n", 0, kSame},
        {"-i 2", kFull, {"mod", "-r", "1", "-i", "2"}, "", "the interpreter option must be 0 or 1\n",
         0, kSame},
        {"-c and -w together", kFull, {"mod", "-r", "1", "-d", "/srv/www", "-c", "/x", "-w", "R"},
         "", dirs, 0, kSame},
        {"-c without -d", kFull, {"mod", "-r", "1", "-c", "/var/www"}, "", dirs, 0, kSame},
        {"-w without -d", kFull, {"mod", "-r", "1", "-w", "W"}, "", dirs, 0, kSame},
        {"-d alone", kFull, {"mod", "-r", "1", "-d", "/srv/www"}, "", dirs, 0, kSame},
        {"-e and -y together", kFull, {"mod", "-r", "1", "-f", "/a", "-e", "/b", "-y", "W"}, "",
         files, 0, kSame},
        {"-y without -f", kFull, {"mod", "-r", "1", "-y", "W"}, "", files, 0, kSame},
        {"-n without -m", kFull, {"mod", "-r", "1", "-n", "::1"}, "",
         "Both the current and modified location data must be present to modify a location\n", 0,
         kSame},
        {"-m without -n", kFull, {"mod", "-r", "1", "-m", "::1"}, "",
         "Both the current and modified location data must be present to modify a location\n", 0,
         kSame},
        {"nothing asked for", kFull, {"mod", "-r", "1", "-a", "-D"}, "",
         "Sufficient data for at least one modification must be present for mod command\n", 0,
         kSame},
        {"no such record, only after every option check", kFull,
         {"mod", "-r", "2", "-x", "/nope"}, "", "No record exists for this record number\n", 0,
         kSame},
        {"the option checks come before the record", kFull, {"mod", "-r", "2", "-c", "/x"}, "",
         dirs, 0, kSame},
        {"invalid program", kFull, {"mod", "-r", "1", "-x", "/srv/www"}, "",
         "Program path is invalid\n", 0, kSame},
        {"another record holds the program", kThree, {"mod", "-r", "1", "-x", "/srv/bin/py"}, "",
         "Requested modification would create a duplicate permission orders record for this "
         "program!\n",
         0, kSame},
        {"a stored program change stays when a later step refuses", "prog /srv/bin/gone | files d:/srv/www",
         {"mod", "-r", "1", "-x", "/srv/bin/app", "-d", "/srv/www", "-c", "/nope"}, "",
         "Modified permitted directory path is invalid\n", 0,
         "prog /srv/bin/app | files d:/srv/www"},
        {"a new directory equal to the entry itself", kFull,
         {"mod", "-r", "1", "-d", "/srv/www", "-c", "W/srv/www"}, "", dup_loc, 0, kSame},
        {"a new file path that is already a directory entry", kFull,
         {"mod", "-r", "1", "-f", "/srv/etc/app.conf", "-e", "/srv/data"}, "", dup_loc, 0, kSame},
        {"an invalid new address", kFull, {"mod", "-r", "1", "-n", "::1", "-m", "::g"}, "",
         "Modified network address is invalid\n", 0, kSame},
        {"the same address", kFull, {"mod", "-r", "1", "-n", "::1", "-m", "0:0::1"}, "",
         "Requested modification would create a duplicate network address record for this "
         "permitted orders record\n",
         0, kSame},
    });
}

// An entry that is not found ends only the change that asked for it. In the first row /nope yields
// a message, yet the file becomes read-only and ::1 becomes ::3. A missing group gives the same
// message as a missing entry. A record without children has no program entry whose kind could be
// changed, so it is reported as malformed.
TEST_F(ApoChange, ModOperationMessagesEndOnlyTheirChange)
{
    table({
        {"a missing directory entry does not stop a file or address change", kFull,
         {"mod", "-r1", "-d/nope", "-wR", "-f", "/srv/etc/app.conf", "-y", "R", "-n", "::1", "-m",
          "::3"},
         "", "Permitted directory does not exist in this record\n", 0,
         "prog /srv/bin/app | files d:/srv/www f:/srv/etc/app.conf D:/srv/data | net 10.1.2.3 ::3"},
        {"a missing directory for a path change", kFull,
         {"mod", "-r", "1", "-d", "/nope", "-c", "/var/www", "-i", "1"}, "",
         "Permitted directory does not exist in this record\n", 0,
         "interp /srv/bin/app | files d:/srv/www F:/srv/etc/app.conf D:/srv/data | net 10.1.2.3 "
         "::1"},
        {"a missing file entry", kFull, {"mod", "-r", "1", "-f", "/nope", "-y", "W"}, "",
         "Permitted file does not exist in this record\n", 0, kSame},
        {"no files group", "prog /srv/bin/app", {"mod", "-r", "1", "-f", "/a", "-e", "/srv/www"},
         "", "Permitted file does not exist in this record\n", 0, kSame},
        {"no network group", "prog /srv/bin/app", {"mod", "-r", "1", "-n", "::1", "-m", "::2"}, "",
         "Network address does not exist in this record\n", 0, kSame},
        {"no such address", kFull, {"mod", "-r", "1", "-n", "::9", "-m", "::2"}, "",
         "Network address does not exist in this record\n", 0, kSame},
        {"an invalid current address", kFull, {"mod", "-r", "1", "-n", "nope", "-m", "::2"}, "",
         "Network address is invalid\n", 0, kSame},
        {"a record without children", "(empty record)", {"mod", "-r", "1", "-i", "1"}, "",
         "Permission orders record is malformed; please contact the Quorvane administrator\n", 0,
         kSame},
    });
}

TEST_F(ApoChange, ModOutOfMemoryKeepsTheEntry)
{
    put_db("prog /srv/bin/app | files d:/srv/www");
    // Two changes in one command: the kind, which succeeds, and a directory path one byte longer
    // than the old one, whose reallocation fails.
    qvtest::RunResult r = run({"mod", "-r", "1", "-d", "/srv/www", "-c", "/srv/data", "-i", "1"}, "/",
                              {"LD_PRELOAD=" QV_FAULTS_PATH, "QV_FAIL_REALLOC=1"});
    EXPECT_EQ(r.err, "Insufficient memory to complete this operation\n");
    // Running out of memory is told by the message alone; the exit status is 0, as it is for the
    // refusals in the tables.
    EXPECT_EQ(r.status, 0);
    // The program kind came first and stays stored; the directory is as it was.
    EXPECT_EQ(db(), "interp /srv/bin/app | files d:/srv/www");
}

// The number of messages shows how often each command stores. del and remove store once, so taking
// out a directory and an address gives a single message. mod stores after each change and goes on
// after a failure, so its kind, directory and address changes give three.
TEST_F(ApoChange, StoresWhileImmutable)
{
    // Expected once for each change that mod fails to store, which is why the last row joins three
    // copies.
    const std::string changes =
        "Changes to this record could not be stored in APO database; please contact the "
        "Quorvane administrator\n";
    expect_stores_refused_while_immutable(
        kFull,
        {{{"del", "1"},
          "Record could not be deleted from APO database; please contact the Quorvane "
          "administrator\n"},
         {{"remove", "-r", "1", "-d", "/srv/www", "-n", "::1"},
          "Location(s) could not be removed from record in APO database; please contact the "
          "Quorvane administrator\n"},
         // Every change is stored on its own; each failure is reported.
         {{"mod", "-r", "1", "-i", "1", "-d", "/srv/www", "-w", "W", "-n", "::1", "-m", "::2"},
          changes + changes + changes}});
}

}  // namespace
