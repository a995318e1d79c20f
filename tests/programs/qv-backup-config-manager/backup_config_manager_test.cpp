// The backup configuration manager: command words and options, add, del by
// number and by path, list output, and the database after every run.
#include "backup_config_fixture.h"

using namespace backuptest;
using qvtest::kSame;

namespace {

// Checks what add, del and list print, how they exit and which records they leave. The ordinary
// cases are tables that table() runs in /srv, each row naming the records it starts from and those
// expected afterwards. Conditions that a row cannot describe, such as failing memory, a damaged or
// immutable file and runs at the same time, have tests of their own. Several rows depend on the
// order of the program's checks, so the message matters as much as the refusal.
const std::string kNotAccessible =
    "Backup configuration database could not be accessed! Please contact the Quorvane "
    "administrator.\n";
const std::string kVersion =
    "Quorvane Backup Configuration Manager -- server edition; ver. 1.0\n"
    "Copyright (c) the Quorvane developers. Provided as is, without warranty.\n";
const std::string kInvalidArgument = "Invalid command line argument\n";
const std::string kNoRecords = "There are no backup directory records yet\n";
const std::string kExists = "This record already exists\n";
const std::string kInvalidDir = "Backup root directory path is invalid\n";
const std::string kNotThere = "This record does not exist\n";
const std::string kBelowOne = "Record number must be 1 or greater\n";
const std::string kMissing =
    "Both directory path argument and record number are missing; one is needed for del "
    "command\n";
const std::string kExceeds = "Record number exceeds record count\n";
// The deletion rows count on this order: number 2 is the middle record, and taking out the first,
// middle or last leaves three different texts.
const std::string kThree = "/srv/www\n/srv/data\n/srv/home";

class BackupConfig : public BackupConfigTest {
protected:
    // Relative names in the tables are relative to /srv.
    void table(const std::vector<qvtest::ManagerCase> &cases) { run_table(cases, "/srv"); }
};

TEST_F(BackupConfig, FrontEnd)
{
    // A command word is judged by its beginning: "append" and "ls" share just their first letter
    // with add and list and still work. Status 255 is for a missing command word or an invalid
    // option; an unknown word ends with 0, as do wrong argument counts. The options are parsed
    // before an unknown word is reported, so "x -z" complains of -z only.
    table({
        {"no command word", kThree, {}, "<usage>", "", 255, kSame},
        {"--help", kThree, {"--help"}, "<usage>", "", 0, kSame},
        {"--h", kThree, {"--h"}, "<usage>", "", 0, kSame},
        {"--verbose is --version", kThree, {"--verbose"}, kVersion, "", 0, kSame},
        {"unknown word", kThree, {"x"}, "<usage>", "Invalid command\n", 0, kSame},
        {"an unknown word with a valid option",
         kThree,
         {"x", "-r", "1"},
         "<usage>",
         "Invalid command\n",
         0,
         kSame},
        {"an unknown word with an invalid option",
         kThree,
         {"x", "-z"},
         "",
         kInvalidArgument,
         255,
         kSame},
        {"an option without its argument", kThree, {"add", "-d"}, "", kInvalidArgument, 255, kSame},
        {"an option of the other managers",
         kThree,
         {"del", "-t", "php", "x"},
         "",
         kInvalidArgument,
         255,
         kSame},
        {"list parses no options",
         kThree,
         {"list", "-z"},
         "",
         "too many arguments for the list command\n",
         0,
         kSame},
        {"append is add", "", {"append", "-d", "/srv/www"}, "", "", 0, "/srv/www"},
        {"delete is del", kThree, {"delete", "-r", "2"}, "", "", 0, "/srv/www\n/srv/home"},
        {"ls is list",
         "/srv/www",
         {"ls"},
         "Record # => backup root directory\n1   /srv/www\n",
         "",
         0,
         kSame},
    });
}

TEST_F(BackupConfig, Add)
{
    // The path is resolved before it is compared or stored, so "data-link" and "/srv/data/" both
    // count as the existing "/srv/data". The comparison is of whole paths, which lets "/srv" in
    // beside "/srv/data". The argument limits count words as typed: "add -d/srv/www" is two and
    // too few, "add -d ." is three and passes, and nine are too many.
    table({
        {"appended after the last record",
         "/srv/www",
         {"add", "-d", "/srv/data"},
         "",
         "",
         0,
         "/srv/www\n/srv/data"},
        {". is the working directory", "", {"add", "-d", "."}, "", "", 0, "/srv"},
        {"a relative path is stored canonical",
         "",
         {"add", "-d", "www/../data/"},
         "",
         "",
         0,
         "/srv/data"},
        {"a link is stored as its target",
         "",
         {"add", "-d", "/srv/data-link"},
         "",
         "",
         0,
         "/srv/data"},
        {"/", "", {"add", "-d", "/"}, "", "", 0, "/"},
        {"the same directory through a link",
         "/srv/data",
         {"add", "-d", "data-link"},
         "",
         kExists,
         0,
         kSame},
        {"the same directory with a trailing slash",
         "/srv/data",
         {"add", "-d", "/srv/data/"},
         "",
         kExists,
         0,
         kSame},
        {"a record that begins with the path is no duplicate",
         "/srv/data",
         {"add", "-d", "/srv"},
         "",
         "",
         0,
         "/srv/data\n/srv"},
        {"a regular file", "", {"add", "-d", "/srv/notes.txt"}, "", kInvalidDir, 0, kSame},
        {"a missing directory", "", {"add", "-d", "/srv/nope"}, "", kInvalidDir, 0, kSame},
        {"no -d", "", {"add", "-r", "1"}, "", "Backup root directory is missing\n", 0, kSame},
        {"too few",
         "",
         {"add", "-d/srv/www"},
         "",
         "too few arguments for the add command\n",
         0,
         kSame},
        {"nine arguments; -r is ignored, the last -d counts",
         "",
         {"add", "-r", "1", "-d", "/srv/home", "-d", "/srv/www"},
         "",
         "",
         0,
         "/srv/www"},
        {"ten arguments are too many",
         "",
         {"add", "-r", "1", "-r", "2", "-r", "3", "-d", "/srv/www"},
         "",
         "too many arguments for the add command\n",
         0,
         kSame},
    });
}

TEST_F(BackupConfig, AddWithoutMemoryStoresNothing)
{
    put_db("/srv/www");
    // The fault library is preloaded into this one run to make an allocation fail. QV_FAULTS_PATH
    // must be a string literal, since it is joined to "LD_PRELOAD=" by the compiler.
    qvtest::RunResult r =
        run({"add", "-d", "/srv/data"}, "/", {"LD_PRELOAD=" QV_FAULTS_PATH, "QV_FAIL_CALLOC=1"});
    EXPECT_EQ(r.err, "Insufficient memory to complete this operation\n");
    // The exit status does not tell of the failure; only the message and the unchanged database
    // do.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(db(), "/srv/www");
}

TEST_F(BackupConfig, DelByNumber)
{
    // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1 and delete the first record, so it has
    // to be refused as past the end. -1 counts as no -r and gets the message about missing
    // arguments, while -2, 0 and "x", which reads as 0, are below 1. "del -r2" is complete but
    // only two words, so it is refused; any third word lets it through. An empty database is
    // reported on standard output, and only after the words are counted.
    table({
        {"the only record", "/srv/www", {"del", "-r", "1"}, "", "", 0, ""},
        {"the first", kThree, {"del", "-r", "1"}, "", "", 0, "/srv/data\n/srv/home"},
        {"an attached number alone is too few",
         kThree,
         {"del", "-r2"},
         "",
         "too few arguments for the del command\n",
         0,
         kSame},
        {"the middle one, attached and a further word",
         kThree,
         {"del", "-r2", "x"},
         "",
         "",
         0,
         "/srv/www\n/srv/home"},
        {"the last", kThree, {"del", "-r", "3"}, "", "", 0, "/srv/www\n/srv/data"},
        {"past the last", "/srv/www\n/srv/data", {"del", "-r", "3"}, "", kExceeds, 0, kSame},
        {"beyond the integer range", kThree, {"del", "-r", "4294967297"}, "", kExceeds, 0, kSame},
        {"0", kThree, {"del", "-r", "0"}, "", kBelowOne, 0, kSame},
        {"not a number", kThree, {"del", "-r", "x"}, "", kBelowOne, 0, kSame},
        {"-1 is no -r", kThree, {"del", "-r", "-1"}, "", kMissing, 0, kSame},
        {"-2", kThree, {"del", "-r", "-2"}, "", kBelowOne, 0, kSame},
        {"no records", "", {"del", "-r", "1"}, kNoRecords, "", 0, kSame},
        {"no records, but too few arguments first",
         "",
         {"del", "x"},
         "",
         "too few arguments for the del command\n",
         0,
         kSame},
    });
}

TEST_F(BackupConfig, DelByPath)
{
    // Unlike add, del compares the argument with the stored text as it stands. That lets a record
    // go whose directory no longer exists, but a trailing slash, a relative name or a link finds
    // nothing. Giving both -r and -d reaches its own message only when the values are attached, as
    // in "-r2 -d/srv/www"; written apart they make five words and fail the count first.
    table({
        {"the path as stored",
         kThree,
         {"del", "-d", "/srv/data"},
         "",
         "",
         0,
         "/srv/www\n/srv/home"},
        {"a directory that is gone",
         "/srv/gone\n/srv/www",
         {"del", "-d", "/srv/gone"},
         "",
         "",
         0,
         "/srv/www"},
        {"with a trailing slash", kThree, {"del", "-d", "/srv/data/"}, "", kNotThere, 0, kSame},
        {"relative", kThree, {"del", "-d", "data"}, "", kNotThere, 0, kSame},
        {"through a link", kThree, {"del", "-d", "/srv/data-link"}, "", kNotThere, 0, kSame},
        {"a prefix of a record", kThree, {"del", "-d", "/srv/dat"}, "", kNotThere, 0, kSame},
        {"neither -d nor -r", kThree, {"del", "x", "y"}, "", kMissing, 0, kSame},
        {"both, attached",
         kThree,
         {"del", "-r2", "-d/srv/www"},
         "",
         "Both directory path argument and record number are present; only *one* may be used "
         "for del command\n",
         0,
         kSame},
        {"both, separate, are too many",
         kThree,
         {"del", "-r", "1", "-d", "/srv/www"},
         "",
         "too many arguments for the del command\n",
         0,
         kSame},
    });
}

TEST_F(BackupConfig, List)
{
    // Without records the notice replaces the header line, and it goes to standard output with
    // status 0.
    table({
        {"records numbered from 1",
         kThree,
         {"list"},
         "Record # => backup root directory\n1   /srv/www\n2   /srv/data\n3   /srv/home\n",
         "",
         0,
         kSame},
        {"no records", "", {"list"}, kNoRecords, "", 0, kSame},
        {"too many arguments",
         kThree,
         {"list", "x"},
         "",
         "too many arguments for the list command\n",
         0,
         kSame},
    });
}

TEST_F(BackupConfig, UnreadableDatabase)
{
    // The rows with a length, 8 or 16, need it because a plain literal would end at its first zero
    // byte. The last row shows that a load must account for the whole file: extra bytes make it
    // unreadable.
    struct Row {
        const char *what;
        std::string bytes;  // "": no file at all
    } rows[] = {
        {"missing", ""},
        {"too short", "\x01\x00\xfe\x04"},
        {"bad version", std::string("\x02\x00\xfe\x04\x00\x00\x00\x00", 8)},
        {"stray bytes after the records", std::string("\x01\x00\xfe\x04\x01\x00\x00\x00"
                                                      "\x28\x00\x01\x00\x00\x00/x",
                                                      16)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // "x -z" has both an unknown word and an invalid option, yet the database message wins, so
        // the load comes before the options are parsed.
        expect_refused(row.bytes,
                       {{"list"}, {"add", "-d", "/srv/www"}, {"del", "-r", "1"}, {"x", "-z"}},
                       kNotAccessible);
        // Help and version need no database and must answer in each of these states.
        EXPECT_EQ(run({"--help"}).out, backup_usage(program()));
        EXPECT_EQ(run({"--version"}).out, kVersion);
    }
}

TEST_F(BackupConfig, StoresWhileImmutableLeaveTheFileAsItWas)
{
    const std::string not_deleted =
        "Record could not be deleted from backup configuration database; please contact the "
        "Quorvane administrator\n";
    // Each entry pairs a command with the error it must give; deleting by number and by path share
    // one message.
    expect_stores_refused_while_immutable(
        "/srv/www",
        {{{"add", "-d", "/srv/data"},
          "Record could not be stored in backup configuration database; please contact the "
          "Quorvane administrator\n"},
         {{"del", "-r", "1"}, not_deleted},
         {{"del", "-d", "/srv/www"}, not_deleted}});
    // Neither the add nor a deletion may leave part of its change behind.
    EXPECT_EQ(db(), "/srv/www");
}

TEST_F(BackupConfig, ConcurrentAddsAllLand)
{
    // Each run's load and store must not fall between another's.
    std::vector<std::vector<std::string>> adds;
    // Each run adds a directory of its own, so none is turned away as a duplicate, and each
    // directory is made first because add refuses a missing one.
    for (int i = 0; i < 16; i++) {
        std::string dir = "/srv/b" + std::to_string(i);
        ASSERT_TRUE(root().mkdir(dir));
        adds.push_back({"add", "-d", dir});
    }
    // Starting from no records, all sixteen must be there at the end. If two runs loaded the same
    // state, the later store would drop the other's record and leave fewer.
    expect_concurrent_changes_all_land("", adds, 16);
}

}  // namespace
