// The shim configuration manager: command words, each command's checks in
// their order, list output, and the database after every run.
#include "shim_fixture.h"

using namespace shimtest;
using qvtest::kSame;

namespace {

const std::string kNotAccessible =
    "Shim program configuration database could not be accessed! Please contact the Quorvane "
    "administrator.\n";
const std::string kVersion =
    "Quorvane Shim Configuration Manager -- server edition; ver. 1.0\n"
    "Copyright (c) the Quorvane developers. Provided as is, without warranty.\n";
const std::string kListHead =
    "\nTYPE        Interpreter Program\n----        -------------------\n";
const std::string kBoth = "Both interpreter type and interpreter program path are required\n";
const std::string kBadPath = "Invalid interpreter program path\n";
const std::string kBadType = "Invalid interpreter type\n";
const std::string kNoRecord = "No record for this interpreter type exists\n";
const std::string kNotRegular = "Interpreter program path is not a regular file\n";
const std::string kOutOfMemory = "Out of memory; could not complete this operation\n";
const std::string kThree = "PERL /srv/bin/perl\nPHP /usr/bin/php\nPYTHON3 /srv/bin/python3";

class Shim : public ShimTest {
protected:
    // Relative names in the tables are relative to /srv.
    void table(const std::vector<qvtest::ManagerCase> &cases) { run_table(cases, "/srv"); }
};

TEST_F(Shim, FrontEnd)
{
    table({
        {"no command word", kThree, {}, "<usage>", "", 255, kSame},
        {"--help", kThree, {"--help"}, "<usage>", "", 0, kSame},
        {"--hello is --help", kThree, {"--hello", "x"}, "<usage>", "", 0, kSame},
        {"--verbose is --version", kThree, {"--verbose"}, kVersion, "", 0, kSame},
        {"unknown word", kThree, {"x"}, "<usage>", "Invalid command\n", 0, kSame},
        {"an unknown word parses no options",
         kThree,
         {"x", "-z"},
         "<usage>",
         "Invalid command\n",
         0,
         kSame},
        {"m alone is no command",
         kThree,
         {"m", "-t", "php", "-i", "/srv/bin/php"},
         "<usage>",
         "Invalid command\n",
         0,
         kSame},
        {"mo is no command",
         kThree,
         {"mo", "-t", "php", "-i", "/srv/bin/php"},
         "<usage>",
         "Invalid command\n",
         0,
         kSame},
        {"append is add",
         "",
         {"append", "-t", "php", "-i", "/srv/bin/php"},
         "",
         "",
         0,
         "PHP /srv/bin/php"},
        {"delete is del",
         kThree,
         {"delete", "-t", "php"},
         "",
         "",
         0,
         "PERL /srv/bin/perl\nPYTHON3 /srv/bin/python3"},
        {"modify is mod",
         kThree,
         {"modify", "-t", "php", "-i", "/srv/bin/php"},
         "",
         "",
         0,
         "PERL /srv/bin/perl\nPHP /srv/bin/php\nPYTHON3 /srv/bin/python3"},
        {"ls is list",
         "PHP /srv/bin/php",
         {"ls"},
         kListHead + "PHP         /srv/bin/php\n\n",
         "",
         0,
         kSame},
    });
}

TEST_F(Shim, AddTypeNames)
{
    table({
        {"php", "", {"add", "-t", "php", "-i", "/srv/bin/php"}, "", "", 0, "PHP /srv/bin/php"},
        {"Python3.9 is PYTHON3",
         "",
         {"add", "-t", "Python3.9", "-i", "/srv/bin/python3"},
         "",
         "",
         0,
         "PYTHON3 /srv/bin/python3"},
        {"python3.11 is PYTHON3",
         "",
         {"add", "-t", "python3.11", "-i", "/srv/bin/python3"},
         "",
         "",
         0,
         "PYTHON3 /srv/bin/python3"},
        {"python2",
         "",
         {"add", "-t", "python2", "-i", "/srv/bin/python3"},
         "",
         "",
         0,
         "PYTHON2 /srv/bin/python3"},
        {"phpx is PHP",
         "",
         {"add", "-t", "phpx", "-i", "/srv/bin/php"},
         "",
         "",
         0,
         "PHP /srv/bin/php"},
        {"PeRl", "", {"add", "-t", "PeRl", "-i", "/srv/bin/perl"}, "", "", 0, "PERL /srv/bin/perl"},
        {"pyth", "", {"add", "-t", "pyth", "-i", "/srv/bin/python3"}, "", kBadType, 0, kSame},
        {"python", "", {"add", "-t", "python", "-i", "/srv/bin/python3"}, "", kBadType, 0, kSame},
        {"ph", "", {"add", "-t", "ph", "-i", "/srv/bin/php"}, "", kBadType, 0, kSame},
    });
}

TEST_F(Shim, AddPathsAndRecords)
{
    table({
        {"appended as the last record",
         "PERL /srv/bin/perl\nPYTHON3 /srv/bin/python3",
         {"add", "-i", "/srv/bin/php", "-t", "php"},
         "",
         "",
         0,
         "PERL /srv/bin/perl\nPYTHON3 /srv/bin/python3\nPHP /srv/bin/php"},
        {"a link is stored as the link",
         "",
         {"add", "-t", "php", "-i", "/srv/bin/php-link"},
         "",
         "",
         0,
         "PHP /srv/bin/php-link"},
        {"a path stays as typed",
         "",
         {"add", "-t", "php", "-i", "/srv/bin/../bin//php"},
         "",
         "",
         0,
         "PHP /srv/bin/../bin//php"},
        {"the type exists already",
         "PHP /usr/bin/php",
         {"add", "-t", "PHP", "-i", "/srv/bin/php"},
         "",
         "Record for this interpreter type already exists; use mod function to change it\n",
         0,
         kSame},
        {"a missing path",
         "",
         {"add", "-t", "php", "-i", "/srv/bin/nope"},
         "",
         "Could not access interpreter program path; is the name correct? error code: 2\n",
         0,
         kSame},
        {"below a file",
         "",
         {"add", "-t", "php", "-i", "/srv/bin/php/x"},
         "",
         "Could not access interpreter program path; is the name correct? error code: 20\n",
         0,
         kSame},
        {"a directory", "", {"add", "-t", "php", "-i", "/srv/bin"}, "", kNotRegular, 0, kSame},
        {"a relative path is refused although it exists",
         "",
         {"add", "-t", "php", "-i", "bin/php"},
         "",
         kBadPath,
         0,
         kSame},
        {"an empty path", "", {"add", "-t", "php", "-i", ""}, "", kBadPath, 0, kSame},
        // The checks in their order: each row fails two of them at once.
        {"the path before the type",
         "",
         {"add", "-t", "pyth", "-i", "bin/php"},
         "",
         kBadPath,
         0,
         kSame},
        {"the type before the duplicate",
         "PHP /usr/bin/php",
         {"add", "-t", "ph", "-i", "/srv/x"},
         "",
         kBadType,
         0,
         kSame},
        {"the duplicate before the path's existence",
         "PHP /usr/bin/php",
         {"add", "-t", "php", "-i", "/srv/nope"},
         "",
         "Record for this interpreter type already exists; use mod function to change it\n",
         0,
         kSame},
    });
}

TEST_F(Shim, AddArguments)
{
    table({
        {"an attached type counts one argument less",
         "",
         {"add", "-tphp", "-i", "/srv/bin/php"},
         "",
         "too few arguments for the add command\n",
         0,
         kSame},
        {"attached values and two further words",
         "",
         {"add", "-tphp", "-i/srv/bin/php", "x", "y"},
         "",
         "",
         0,
         "PHP /srv/bin/php"},
        {"a repeated option keeps its last value",
         "",
         {"add", "-tperl", "-tphp", "-i", "/srv/bin/php"},
         "",
         "",
         0,
         "PHP /srv/bin/php"},
        {"too many",
         "",
         {"add", "-t", "php", "-i", "/srv/bin/php", "x"},
         "",
         "too many arguments for the add command\n",
         0,
         kSame},
        {"an unknown option",
         "",
         {"add", "-x", "php", "-i", "/srv/bin/php"},
         "",
         "Invalid argument for add command\n",
         0,
         kSame},
        {"an option without its value",
         "",
         {"add", "x", "-t", "php", "-i"},
         "",
         "Invalid argument for add command\n",
         0,
         kSame},
        {"no -i", "", {"add", "-t", "php", "x", "y"}, "", kBoth, 0, kSame},
        {"no -t", "", {"add", "x", "y", "-i", "/srv/bin/php"}, "", kBoth, 0, kSame},
    });
}

TEST_F(Shim, Del)
{
    table({
        {"the only record", "PHP /usr/bin/php", {"del", "-t", "php"}, "", "", 0, ""},
        {"the first",
         kThree,
         {"del", "-t", "perl"},
         "",
         "",
         0,
         "PHP /usr/bin/php\nPYTHON3 /srv/bin/python3"},
        {"the middle one",
         kThree,
         {"del", "-t", "php"},
         "",
         "",
         0,
         "PERL /srv/bin/perl\nPYTHON3 /srv/bin/python3"},
        {"the last",
         kThree,
         {"del", "-t", "python3"},
         "",
         "",
         0,
         "PERL /srv/bin/perl\nPHP /usr/bin/php"},
        {"a record without its entry",
         "PHP\nPERL /srv/bin/perl",
         {"del", "-t", "php"},
         "",
         "",
         0,
         "PERL /srv/bin/perl"},
        {"no record of the type", kThree, {"del", "-t", "python2"}, "", kNoRecord, 0, kSame},
        {"an empty database", "", {"del", "-t", "php"}, "", kNoRecord, 0, kSame},
        {"an unknown type", kThree, {"del", "-t", "python"}, "", kBadType, 0, kSame},
        {"an attached type and a further word",
         kThree,
         {"del", "x", "-tphp"},
         "",
         "",
         0,
         "PERL /srv/bin/perl\nPYTHON3 /srv/bin/python3"},
        {"a repeated -t keeps the last",
         kThree,
         {"del", "-tperl", "-tphp"},
         "",
         "",
         0,
         "PERL /srv/bin/perl\nPYTHON3 /srv/bin/python3"},
        {"too few",
         kThree,
         {"del", "-tphp"},
         "",
         "too few arguments for the del command\n",
         0,
         kSame},
        {"too many",
         kThree,
         {"del", "-t", "php", "x"},
         "",
         "too many arguments for the del command\n",
         0,
         kSame},
        {"-i belongs to add and mod only",
         kThree,
         {"del", "-i", "/srv/bin/php"},
         "",
         "Invalid argument for del command\n",
         0,
         kSame},
        {"-t without its value",
         kThree,
         {"del", "x", "-t"},
         "",
         "Invalid argument for del command\n",
         0,
         kSame},
        {"no -t", kThree, {"del", "x", "y"}, "", "Interpreter type is required\n", 0, kSame},
    });
}

TEST_F(Shim, Mod)
{
    table({
        {"the record keeps its place",
         kThree,
         {"mod", "-t", "php", "-i", "/srv/bin/php-link"},
         "",
         "",
         0,
         "PERL /srv/bin/perl\nPHP /srv/bin/php-link\nPYTHON3 /srv/bin/python3"},
        {"a shorter path",
         "PHP /srv/bin/php-link",
         {"mod", "-t", "php", "-i", "/srv/bin/php"},
         "",
         "",
         0,
         "PHP /srv/bin/php"},
        {"an empty entry takes the path",
         "PHP ''",
         {"mod", "-t", "php", "-i", "/srv/bin/php"},
         "",
         "",
         0,
         "PHP /srv/bin/php"},
        {"a record without its entry",
         "PHP",
         {"mod", "-t", "php", "-i", "/srv/bin/php"},
         "",
         kOutOfMemory,
         0,
         kSame},
        {"a meta child is no entry either",
         "PHP [meta]",
         {"mod", "-t", "php", "-i", "/srv/bin/php"},
         "",
         kOutOfMemory,
         0,
         kSame},
        {"no record of the type",
         kThree,
         {"mod", "-t", "python2", "-i", "/srv/bin/python3"},
         "",
         "No record for this interpreter type exists; use add function to create it\n",
         0,
         kSame},
        {"a relative path", kThree, {"mod", "-t", "php", "-i", "bin/php"}, "", kBadPath, 0, kSame},
        {"a missing path",
         kThree,
         {"mod", "-t", "php", "-i", "/srv/nope"},
         "",
         "Could not access interpreter program path; is the name correct? error code: 2\n",
         0,
         kSame},
        {"a directory", kThree, {"mod", "-t", "php", "-i", "/srv"}, "", kNotRegular, 0, kSame},
        {"an unknown type",
         kThree,
         {"mod", "-t", "pyth", "-i", "/srv/bin/php"},
         "",
         kBadType,
         0,
         kSame},
        {"too few",
         kThree,
         {"mod", "-tphp", "-i", "/srv/bin/php"},
         "",
         "too few arguments for the mod command\n",
         0,
         kSame},
        {"too many",
         kThree,
         {"mod", "-t", "php", "-i", "/srv/bin/php", "x"},
         "",
         "too many arguments for the mod command\n",
         0,
         kSame},
        {"an unknown option",
         kThree,
         {"mod", "-t", "php", "-x", "/srv/bin/php"},
         "",
         "Invalid argument for mod command\n",
         0,
         kSame},
        {"no -t", kThree, {"mod", "x", "y", "-i", "/srv/bin/php"}, "", kBoth, 0, kSame},
    });
}

TEST_F(Shim, ModWithoutMemoryChangesNothing)
{
    put_db("PHP /p");
    // Only a longer path needs the entry's buffer to grow.
    qvtest::RunResult r = run({"mod", "-t", "php", "-i", "/srv/bin/php"}, "/",
                              {"LD_PRELOAD=" QV_FAULTS_PATH, "QV_FAIL_REALLOC=1"});
    EXPECT_EQ(r.err, kOutOfMemory);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(db(), "PHP /p");
}

TEST_F(Shim, AddWithoutMemoryAddsNothing)
{
    put_db("PHP /p");
    qvtest::RunResult r = run({"add", "-t", "perl", "-i", "/srv/bin/php"}, "/",
                              {"LD_PRELOAD=" QV_FAULTS_PATH, "QV_FAIL_CALLOC=1"});
    EXPECT_EQ(r.err, "Operation could not be completed due to lack of memory\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(db(), "PHP /p");
}

TEST_F(Shim, List)
{
    table({
        {"records in their order",
         "PHP /srv/bin/php\nPYTHON2 /usr/bin/python2.7\nPERL /p",
         {"list"},
         kListHead + "PHP         /srv/bin/php\nPYTHON2     /usr/bin/python2.7\nPERL        /p\n\n",
         "",
         0,
         kSame},
        {"no records",
         "",
         {"list"},
         kListHead + "(There are no interpreter program records yet)\n\n",
         "",
         0,
         kSame},
        {"missing and empty entries, an unknown type",
         "PYTHON3\nPHP ''\n#9 /x\nPERL [meta]",
         {"l"},
         kListHead + "PYTHON3     (INTERPRETER PROGRAM MISSING!)\n"
                     "PHP         (INTERPRETER PROGRAM MISSING!)\n"
                     "(unknown)/x\n"
                     "PERL        (INTERPRETER PROGRAM MISSING!)\n\n",
         "",
         0,
         kSame},
        {"too many arguments",
         kThree,
         {"list", "-t"},
         "",
         "too many arguments for the list command\n",
         0,
         kSame},
    });
}

TEST_F(Shim, UnreadableDatabase)
{
    struct Row {
        const char *what;
        std::string bytes;  // "": no file at all
    } rows[] = {
        {"missing", ""},
        {"too short", "\x01\x00\xfe"},
        {"unknown format version", std::string("\x07\x00\xfe\x04\x00\x00\x00\x00", 8)},
        {"a record that runs past the end", std::string("\x01\x00\xfe\x04\x01\x00\x00\x00"
                                                        "\x04\x80\x01\x00\x00\x00",
                                                        14)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        expect_refused(row.bytes,
                       {{"list"},
                        {"add", "-t", "php", "-i", "/srv/bin/php"},
                        {"del", "-t", "php"},
                        {"mod", "-t", "php", "-i", "/srv/bin/php"},
                        {"x"}},
                       kNotAccessible);
        EXPECT_EQ(run({"--help"}).out, shim_usage(program()));
        EXPECT_EQ(run({"--version"}).out, kVersion);
    }
}

TEST_F(Shim, StoresWhileImmutableLeaveTheFileAsItWas)
{
    expect_stores_refused_while_immutable(
        "PHP /usr/bin/php",
        {{{"add", "-t", "perl", "-i", "/srv/bin/perl"},
          "An error occurred while trying to save the new record to the\nshim program "
          "configuration database; error code: 202\n"},
         {{"del", "-t", "php"},
          "An error occurred while trying to delete the record from the\nshim program "
          "configuration database; error code: 202\n"},
         {{"mod", "-t", "php", "-i", "/srv/bin/php"},
          "An error occurred while trying to modify the record in the\nshim program "
          "configuration database; error code: 202\n"}});
    EXPECT_EQ(db(), "PHP /usr/bin/php");
}

TEST_F(Shim, ConcurrentChangesAllLand)
{
    // Each run's load and store must not fall between another's.
    expect_concurrent_changes_all_land("PERL /srv/bin/perl",
                                       {{"add", "-t", "php", "-i", "/srv/bin/php"},
                                        {"add", "-t", "python2", "-i", "/srv/bin/php"},
                                        {"add", "-t", "python3", "-i", "/srv/bin/php"},
                                        {"mod", "-t", "perl", "-i", "/srv/bin/php"}},
                                       4);
    int status;
    SPFChain chain = load_chain(db_host_path().c_str(), &status);
    int64_t position;
    const SPFNode *perl = get_matching_node_by_type(5, chain.first, &position);
    ASSERT_NE(perl, nullptr);
    EXPECT_EQ(child_text(perl->first_child), "/srv/bin/php");
}

}  // namespace
