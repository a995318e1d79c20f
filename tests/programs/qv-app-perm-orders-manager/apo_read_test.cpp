// The APO manager's front end and its read-only commands, list and view.
#include "apo_fixture.h"

using namespace apotest;

namespace {

// Each test runs the manager on a database written in the fixture's record text and compares what
// it prints and how it exits. Most checks are rows for run_table: a label, the records beforehand,
// the arguments, standard output, standard error, the exit status and the database afterwards.
// Every row ends in kSame, because neither list nor view may change the file. Missing or damaged
// databases go through expect_refused instead, and the last two tests store their records with
// put_db and then call run themselves.
const std::string kHeader = "Record # => program :: is interpreter?\n";
const std::string kNotAccessible =
    "APO database could not be accessed! Please contact the Quorvane administrator.\n";
const std::string kVersion =
    "Quorvane Application Permission Orders Manager -- server edition; ver. 2.0\n"
    "Copyright (c) the Quorvane developers. Provided as is, without warranty.\n";

// Holds one entry of each form that view prints differently: a read-only file, a writable
// directory and an IPv4 address. kNginxView is the printed form of this record, so the two have to
// change together.
const std::string kNginx =
    "prog /usr/sbin/nginx | files f:/etc/nginx/nginx.conf D:/var/log/nginx | net 192.168.1.10";
// Built from kNginx, which must stay defined above it, as constants in one source file are
// initialized in order. Record 2 is an interpreter with a network group only, whose second address
// is five bytes long; record 3 has no groups at all.
const std::string kThree = kNginx + "\n"
                                    "interp /usr/bin/python3 | net ::1 x:0102030405\n"
                                    "prog /usr/bin/lonely";

// A writable entry has W directly before its path and a directory has "(d)" after it; the
// read-only file has neither. The header line is left out, so the tests put kHeader in front.
const std::string kNginxView = "1   /usr/sbin/nginx\n"
                               "  Permitted root directories/files:\n"
                               "    /etc/nginx/nginx.conf\n"
                               "    W/var/log/nginx  (d)\n"
                               "  Network locations:\n"
                               "    192.168.1.10\n";

class ApoRead : public ApoTest {};

TEST_F(ApoRead, FrontEnd)
{
    // Options are checked before the command word: "x -z" reports the option with status 255,
    // while "x -a" gets as far as the word and ends with usage and status 0. The list command
    // counts its arguments without parsing them, so "l -z" is one argument too many and not an
    // invalid option. An argument to -w is judged by its first letter, which is why "Read" passes
    // and "r" does not.
    run_table({
        {"no command word", kNginx, {}, "<usage>", "", 255, kSame},
        {"--help", kNginx, {"--help"}, "<usage>", "", 0, kSame},
        {"--h", kNginx, {"--h"}, "<usage>", "", 0, kSame},
        {"--hello", kNginx, {"--hello", "x"}, "<usage>", "", 0, kSame},
        {"--verbose is --version", kNginx, {"--verbose"}, kVersion, "", 0, kSame},
        {"unknown word, valid option",
         kNginx,
         {"x", "-a"},
         "<usage>",
         "Invalid command\n",
         0,
         kSame},
        {"unknown word, invalid option",
         kNginx,
         {"x", "-z"},
         "",
         "Invalid command line argument\n",
         255,
         kSame},
        {"r is no command", kNginx, {"r"}, "<usage>", "Invalid command\n", 0, kSame},
        {"re is no command", kNginx, {"re", "-r", "1"}, "<usage>", "Invalid command\n", 0, kSame},
        {"option without its argument",
         kNginx,
         {"view", "-r"},
         "",
         "Invalid command line argument\n",
         255,
         kSame},
        {"-w r is refused",
         kNginx,
         {"view", "-a", "-w", "r"},
         "",
         "-w option requires an argument of either 'R' or 'W' (case sensitive)\n",
         255,
         kSame},
        {"-y x is refused",
         kNginx,
         {"view", "-a", "-yx"},
         "",
         "-y option requires an argument of either 'R' or 'W' (case sensitive)\n",
         255,
         kSame},
        {"-w Read counts as R",
         kNginx,
         {"view", "-a", "-w", "Read"},
         kHeader + kNginxView,
         "",
         0,
         kSame},
        {"a word beginning with l lists",
         kNginx,
         {"ls"},
         kHeader + "1   /usr/sbin/nginx\n",
         "",
         0,
         kSame},
        {"list parses no options",
         kNginx,
         {"l", "-z"},
         "",
         "too many arguments for the list command\n",
         0,
         kSame},
        {"an empty database", "", {"list"}, "There are no records yet\n", "", 0, kSame},
    });
}

TEST_F(ApoRead, UnreadableDatabase)
{
    // The last two rows give their length, 8, because a std::string built from a plain literal
    // ends at the first zero byte.
    struct Row {
        const char *what;
        std::string bytes;  // "" : no file at all
    } rows[] = {
        {"missing", ""},
        {"too short", "\x01\x00\xfe"},
        {"bad version", std::string("\x02\x00\xfe\x04\x00\x00\x00\x00", 8)},
        {"count without records", std::string("\x01\x00\xfe\x04\x01\x00\x00\x00", 8)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // "x" is no command, yet it gets the same refusal as the real ones: the load fails before
        // the command word is judged. With a readable database "x -a" answers "Invalid command",
        // as FrontEnd shows.
        expect_refused(row.bytes,
                       {{"list", "-a"}, {"view", "-a"}, {"add", "-a"}, {"del", "-a"}, {"x", "-a"}},
                       kNotAccessible);
        // Answered before the database is loaded.
        EXPECT_EQ(run({"--help"}).status, 0);
        EXPECT_EQ(run({"--version"}).out, kVersion);
    }
}

// A record number of -1 counts as no -r at all, so "-r -1 -a" views everything while "-r 0 -a" is
// a conflict. Text that is no number reads as 0 and is refused as below 1. A number past the end,
// however large, passes that check; the header is then already on standard output when the lookup
// fails, so those rows expect both kHeader and an error.
TEST_F(ApoRead, View)
{
    // The limits count words, not options: one to three may follow "view". "-r1 -DN" is two words
    // and passes, but "-r 1 -D -N" is four and is refused although it asks for the same thing.
    // With neither -D nor -N both groups are shown.
    run_table({
        {"the example record", kNginx, {"view", "-r", "1"}, kHeader + kNginxView, "", 0, kSame},
        {"list shows program lines",
         kThree,
         {"list"},
         kHeader + "1   /usr/sbin/nginx\n2   /usr/bin/python3  *\n3   /usr/bin/lonely\n",
         "",
         0,
         kSame},
        {"IPv6 and unknown lengths",
         kThree,
         {"view", "-r", "2", "-N"},
         kHeader + "2   /usr/bin/python3  *\n  Network locations:\n"
                   "    0000:0000:0000:0000:0000:0000:0000:0001\n    (unknown network format)\n",
         "",
         0,
         kSame},
        {"no groups",
         kThree,
         {"view", "-r3"},
         kHeader + "3   /usr/bin/lonely\n  (no permitted root directories/files)\n"
                   "  (no network locations)\n",
         "",
         0,
         kSame},
        {"-N alone says nothing of directories",
         kThree,
         {"view", "-r", "3", "-N"},
         kHeader + "3   /usr/bin/lonely\n  (no network locations)\n",
         "",
         0,
         kSame},
        {"-D alone",
         kNginx,
         {"view", "-D", "-r", "1"},
         kHeader + "1   /usr/sbin/nginx\n  Permitted root directories/files:\n"
                   "    /etc/nginx/nginx.conf\n    W/var/log/nginx  (d)\n",
         "",
         0,
         kSame},
        {"-D twice is still -D",
         kThree,
         {"view", "-DD", "-r", "3"},
         kHeader + "3   /usr/bin/lonely\n  (no permitted root directories/files)\n",
         "",
         0,
         kSame},
        {"-r1 -DN shows both", kNginx, {"view", "-r1", "-DN"}, kHeader + kNginxView, "", 0, kSame},
        {"-a -D -N shows both",
         kNginx,
         {"view", "-a", "-D", "-N"},
         kHeader + kNginxView,
         "",
         0,
         kSame},
        {"-r 1 -D -N is too many",
         kNginx,
         {"view", "-r", "1", "-D", "-N"},
         "",
         "too many arguments for the view command\n",
         0,
         kSame},
        {"view alone", kNginx, {"view"}, "", "too few arguments for the view command\n", 0, kSame},
        {"no record number",
         kNginx,
         {"view", "-D"},
         "",
         "Record number must be 1 or greater\n",
         0,
         kSame},
        {"record number abc reads as 0",
         kNginx,
         {"view", "-r", "abc"},
         "",
         "Record number must be 1 or greater\n",
         0,
         kSame},
        {"-r 0 -a",
         kNginx,
         {"view", "-r", "0", "-a"},
         "",
         "-r and -a are mutually exclusive; either select a record number or -a, which will "
         "view all records\n",
         0,
         kSame},
        {"-r -1 -a is -a", kNginx, {"view", "-r", "-1", "-a"}, kHeader + kNginxView, "", 0, kSame},
        {"past the last record",
         kThree,
         {"view", "-r", "7"},
         kHeader,
         "No record exists for this record number\n",
         0,
         kSame},
        {"a huge record number",
         kThree,
         {"view", "-r", "99999999999999999999"},
         kHeader,
         "No record exists for this record number\n",
         0,
         kSame},
        {"-a on an empty database", "", {"view", "-a"}, "There are no records yet\n", "", 0, kSame},
    });
}

TEST_F(ApoRead, LargeDatabase)
{
    // Over a megabyte: the load prepares the heap for the tree first.
    std::string text;
    std::string expected = kHeader;
    // The number goes into the path, the directory and the expected line, so a lost or swapped
    // record changes the output. The newline separates records, so the first one has none in
    // front.
    for (int i = 1; i <= 12000; i++) {
        std::string path = "/usr/local/bin/service-with-a-long-name-" + std::to_string(i);
        text.append(i > 1 ? "\n" : "").append("prog ").append(path);
        text.append(" | files d:/srv/www/site-")
            .append(std::to_string(i))
            .append(" | net 10.0.0.1");
        expected += std::to_string(i) + "   " + path + "\n";
    }
    put_db(text);
    // Keeps the test honest about its size: 1048576 bytes over 12000 records is about 88 bytes
    // each, so shorter paths or fewer records could drop the file below the size this test is for.
    ASSERT_GT(root().read_file(kDb).size(), 1u << 20);
    qvtest::RunResult r = run({"list"});
    EXPECT_EQ(r.err, "");
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would put both listings into the failure message.
    EXPECT_TRUE(r.out == expected) << "list of 12000 records differs";
}

// With -a the record blocks follow each other without a blank line, under a single header. Because
// of -N, record 1 shows nothing of its files group, and record 3 reports only that it has no
// network locations.
TEST_F(ApoRead, ViewAllNumbersFromOne)
{
    put_db(kThree);
    qvtest::RunResult r = run({"view", "-a", "-N"});
    EXPECT_EQ(r.out, kHeader + "1   /usr/sbin/nginx\n  Network locations:\n    192.168.1.10\n"
                               "2   /usr/bin/python3  *\n  Network locations:\n"
                               "    0000:0000:0000:0000:0000:0000:0000:0001\n"
                               "    (unknown network format)\n"
                               "3   /usr/bin/lonely\n  (no network locations)\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
