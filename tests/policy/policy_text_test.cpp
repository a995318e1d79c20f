// The policy format: what each line reads as, every error with its place,
// and the escapes of a path, which export writes and a reading takes back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_test_helpers.h"

#include "SPF.h"
#include "SPF_helper_functions.h"
#include "policy_check.h"
#include "policy_databases.h"
#include "policy_plan.h"
#include "policy_text.h"

TEST(PolicyText, ReadsEveryItemAndWritesItBack)
{
    const std::string text = "# the web server\n"
                             "monitor-state off\n"
                             "cache-size 40\n"
                             "shim PHP /usr/bin/php8.2\n"
                             "backup-root /srv/www\n"
                             "\n"
                             "program /usr/sbin/nginx\n"
                             "    read-dir /etc/nginx\n"
                             "    write-dir /var/log/nginx   \n"
                             "\tread-file /etc/hosts\n"
                             "    write-file /run/nginx.pid\n"
                             "    address 192.168.1.10\n"
                             "    address 2001:db8::1\n"
                             "interpreter /usr/bin/python3.11\n";
    Policy policy;
    std::vector<PolicyError> errors;
    parse_policy_text(text, "web.policy", &policy, &errors);
    ASSERT_EQ(errors_text(errors), "");
    EXPECT_EQ(policy.monitor_state, 0);
    EXPECT_EQ(policy.cache_size, 40);
    ASSERT_EQ(policy.shims.size(), 1u);
    EXPECT_EQ(policy.shims[0].type, 4);
    ASSERT_EQ(policy.records.size(), 2u);
    const PolicyRecord &nginx = policy.records[0];
    EXPECT_FALSE(nginx.interpreter);
    EXPECT_EQ(nginx.place.line, 7u);
    ASSERT_EQ(nginx.entries.size(), 6u);
    EXPECT_EQ(nginx.entries[1].type, QV_SANDBOX_W_ROOT_DIR);
    EXPECT_EQ(nginx.entries[1].data(), "/var/log/nginx");
    EXPECT_EQ(nginx.entries[4].data(), std::string("\xc0\xa8\x01\x0a", 4));
    EXPECT_EQ(nginx.entries[5].data().size(), 16u);
    EXPECT_TRUE(policy.records[1].interpreter);
    EXPECT_EQ(written(policy), "monitor-state off\n"
                               "cache-size 40\n"
                               "shim PHP /usr/bin/php8.2\n"
                               "backup-root /srv/www\n"
                               "\n"
                               "program /usr/sbin/nginx\n"
                               "    read-dir /etc/nginx\n"
                               "    write-dir /var/log/nginx\n"
                               "    read-file /etc/hosts\n"
                               "    write-file /run/nginx.pid\n"
                               "    address 192.168.1.10\n"
                               "    address 2001:db8::1\n"
                               "\n"
                               "interpreter /usr/bin/python3.11\n");
}

TEST(PolicyText, EveryPathABaseCanHoldIsWrittenAndReadBack)
{
    const std::string paths[] = {
        "/srv/My Files",
        " /lead",
        "/trail ",
        "/tab\there",
        std::string("/nul\0byte", 9),
        "/new\nline",
        "/back\\slash",
        "/\x7f\xff\x80",
        "/#not-a-comment",
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        Policy policy;
        policy.records.push_back({});
        policy.records[0].program = path;
        *policy.bytes->add_entry(&policy.records[0].entries) = {QV_SANDBOX_FILE, path, {}};
        Policy again;
        std::vector<PolicyError> errors;
        parse_policy_text(written(policy), "p", &again, &errors);
        ASSERT_EQ(errors_text(errors), "");
        ASSERT_EQ(again.records.size(), 1u);
        EXPECT_EQ(again.records[0].program, path);
        ASSERT_EQ(again.records[0].entries.size(), 1u);
        EXPECT_EQ(again.records[0].entries[0].data(), path);
    }
}

TEST(PolicyText, ErrorsNameTheirFileAndLine)
{
    struct Case {
        const char *what;
        std::string text;
        const char *errors;
        const char *kept = nullptr;  // the policy read, as written back
    };
    const std::string huge_path = "/" + std::string(POLICY_LINE_LIMIT, 'a');
    const Case cases[] = {
        {"unknown word", "permit /x\n", "f:1: unknown item: permit\n"},
        // One error a line: what follows a line that cannot be read is taken
        // as its word says, as though it had been.
        {"a misspelt entry leaves the entries after it under their record",
         "program /p\n    read-fle /x\n    read-dir /y\n", "f:2: unknown item: read-fle\n",
         "\nprogram /p\n    read-dir /y\n"},
        {"the entries of a program line that cannot be read are not told again",
         "program /p\nprogram /a\\qb\n    read-dir /x\n    address 10.0.0.1\n",
         "f:2: a backslash that is neither \\\\ nor \\xHH\n", "\nprogram /p\n"},
        {"an entry's own error under such a line is told",
         "program /a\\qb\n    address example.org\n",
         "f:1: a backslash that is neither \\\\ nor \\xHH\n"
         "f:2: not an IPv4 or IPv6 address: example.org\n"},
        {"a program line with a NUL byte",
         std::string("program /p\ninterpreter /a\0b\n    read-dir /x\n", 44),
         "f:2: a NUL byte (write \\x00)\n", "\nprogram /p\n"},
        {"a program line too long to read",
         "program /p\nprogram " + huge_path + "\n    read-dir /x\n",
         "f:2: a line longer than 65536 bytes\n", "\nprogram /p\n"},
        {"a setting that cannot be read still ends the record",
         "program /p\nmonitor-state maybe\n    read-dir /x\n",
         "f:2: monitor-state is on or off\nf:3: read-dir belongs under a program or interpreter "
         "line\n"},
        {"entry before any program", "read-dir /etc\n",
         "f:1: read-dir belongs under a program or interpreter line\n"},
        {"entry after a setting", "program /p\nbackup-root /b\naddress 10.0.0.1\n",
         "f:3: address belongs under a program or interpreter line\n"},
        {"missing path", "program\n", "f:1: a path is missing\n"},
        {"bad escape", "program /a\\qb\n", "f:1: a backslash that is neither \\\\ nor \\xHH\n"},
        {"short escape", "program /a\\x4\n", "f:1: a backslash that is neither \\\\ nor \\xHH\n"},
        {"host name", "program /p\naddress example.org\n",
         "f:2: not an IPv4 or IPv6 address: example.org\n"},
        {"address with prefix", "program /p\naddress 10.0.0.0/8\n",
         "f:2: not an IPv4 or IPv6 address: 10.0.0.0/8\n"},
        {"monitor state", "monitor-state maybe\n", "f:1: monitor-state is on or off\n"},
        {"named twice", "monitor-state on\n\nmonitor-state off\n",
         "f:3: monitor-state is given twice; first at f:1\n"},
        {"cache size", "cache-size 256\ncache-size -1\n",
         "f:1: cache-size is a number from 0 to 255\nf:2: cache-size is a number from 0 to 255\n"},
        {"shim type", "shim python /usr/bin/python\n",
         "f:1: shim takes a type (PYTHON3, PYTHON2, PHP or PERL) and a path\n"},
        {"shim path", "shim PERL\n", "f:1: a path is missing\n"},
        {"NUL byte", std::string("program /a\0b\n", 13), "f:1: a NUL byte (write \\x00)\n"},
        {"huge line", "program " + huge_path + "\n", "f:1: a line longer than 65536 bytes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Policy policy;
        std::vector<PolicyError> errors;
        parse_policy_text(c.text, "f", &policy, &errors);
        EXPECT_EQ(errors_text(errors), c.errors);
        if (c.kept != nullptr) {
            EXPECT_EQ(written(policy), c.kept);
        }
    }
}

// A directory of fragments is read in the order of the names of its
// *.policy files; anything else in it is passed over, and a FIFO is
// refused rather than waited on.
TEST(PolicyText, FragmentsInNameOrder)
{
    std::string dir = temporary_pattern();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    auto put = [&](const char *name, const char *text) {
        FILE *f = fopen((dir + "/" + name).c_str(), "w");
        fputs(text, f);
        fclose(f);
    };
    put("20-db.policy", "program /usr/sbin/db\n");
    put("10-web.policy", "program /usr/sbin/web\nread-dir /srv\n");
    put("30-notes.txt", "not read\n");
    put(".hidden.policy", "not read\n");
    put("40-tail.policy", "read-dir /x\n");  // entries never carry over a file
    Policy policy;
    std::vector<PolicyError> errors, warnings;
    EXPECT_TRUE(read_policy(dir.c_str(), &policy, &errors, &warnings));
    EXPECT_EQ(errors_text(warnings), dir + "/30-notes.txt: skipped: not a .policy fragment\n");
    ASSERT_EQ(policy.records.size(), 2u);
    EXPECT_EQ(policy.records[0].program, "/usr/sbin/web");
    EXPECT_EQ(policy.records[1].program, "/usr/sbin/db");
    EXPECT_EQ(errors_text(errors),
              dir + "/40-tail.policy:1: read-dir belongs under a program or interpreter line\n");

    ASSERT_EQ(mkfifo((dir + "/50-fifo.policy").c_str(), 0600), 0);
    errors.clear();
    EXPECT_FALSE(read_policy(dir.c_str(), &policy, &errors, &warnings));
    EXPECT_NE(errors_text(errors).find(dir + "/50-fifo.policy: not a regular file\n"),
              std::string::npos);
    errors.clear();
    EXPECT_FALSE(read_policy((dir + "/50-fifo.policy").c_str(), &policy, &errors, &warnings));
    EXPECT_FALSE(read_policy((dir + "/missing.policy").c_str(), &policy, &errors, &warnings));

    // A directory among the fragments is not read into, and a path deeper
    // than a path can be is refused in words.
    unlink((dir + "/50-fifo.policy").c_str());
    ASSERT_EQ(mkdir((dir + "/60-deep.policy").c_str(), 0700), 0);
    errors.clear();
    EXPECT_FALSE(read_policy(dir.c_str(), &policy, &errors, &warnings));
    EXPECT_NE(errors_text(errors).find("60-deep.policy: not a regular file"), std::string::npos);
    std::string deep = dir;
    for (int i = 0; i < 3000; i++)
        deep += "/d";
    errors.clear();
    EXPECT_FALSE(read_policy(deep.c_str(), &policy, &errors, &warnings));
    EXPECT_NE(errors_text(errors).find(": cannot be opened: File name too long"),
              std::string::npos);
    rmdir((dir + "/60-deep.policy").c_str());
    for (const char *name :
         {"10-web.policy", "20-db.policy", "30-notes.txt", ".hidden.policy", "40-tail.policy"})
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// A file is read a piece of 1 MiB at a time: whatever line a piece ends
// in, what is read is what the same text reads as whole, errors and their
// lines included. The texts are larger than a piece, with lines of every
// length so that the pieces end at every place in a line, and with lines
// too long to read that straddle a piece's end or end the file.
TEST(PolicyText, ReadingInPiecesIsReadingWhole)
{
    std::string dir = temporary_pattern();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string lines;
    for (int i = 0; lines.size() < (size_t{5} << 19); i++) {
        lines += "program /usr/bin/p" + std::to_string(i) + "\n";
        lines += "    read-file /etc/" + std::string(static_cast<size_t>(i % 97), 'f') + "\n";
        if (i % 1000 == 999)
            lines += "bogus " + std::to_string(i) + "\n";
    }
    const std::string too_long(200000, 'x');
    const size_t piece = size_t{1} << 20;
    // Where a line begins, a little before a piece ends.
    auto cut = [&](size_t before) { return lines.find("\nprogram", piece - before) + 1; };
    const std::string texts[] = {
        lines,
        lines + "    address 10.0.0.1",  // no newline at the end
        // A line too long to keep whole, cut by a piece long after it began:
        // a program line, whose entry after it is not taken for one of the
        // record above.
        lines.substr(0, cut(100000)) + "program /" + too_long + "\n    read-dir /x\nbogus\n" +
            lines.substr(cut(100000)),
        // One whose end is in the next piece.
        lines.substr(0, cut(100)) + too_long + "\nbogus\n" + lines.substr(cut(100)),
        // One longer than several pieces.
        lines.substr(0, cut(5000)) + std::string(3 << 20, 'y') + "\nbogus\n" + lines,
        std::string("# comment\r\n") + lines + "program /x\r\n" + too_long,
    };
    for (size_t n = 0; n < std::size(texts); n++) {
        SCOPED_TRACE(n);
        const std::string path = dir + "/p.policy";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(texts[n].data(), 1, texts[n].size(), f);
        fclose(f);
        Policy read, whole;
        std::vector<PolicyError> read_errors, whole_errors, warnings;
        EXPECT_TRUE(read_policy(path.c_str(), &read, &read_errors, &warnings));
        parse_policy_text(texts[n], path, &whole, &whole_errors);
        EXPECT_EQ(errors_text(read_errors), errors_text(whole_errors));
        EXPECT_NE(whole_errors.size(), 0u);
        EXPECT_EQ(read.records.size(), whole.records.size());
        EXPECT_TRUE(written(read) == written(whole));
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
}

// An IPv4 address is written as inet_ntop writes it, at every width of
// each number.
TEST(PolicyText, AddressesAreWrittenAsTheSystemWritesThem)
{
    const unsigned char numbers[] = {0, 1, 9, 10, 99, 100, 199, 200, 255};
    for (unsigned char a : numbers)
        for (unsigned char b : numbers)
            for (unsigned char c : numbers)
                for (unsigned char d : numbers) {
                    const unsigned char bytes[4] = {a, b, c, d};
                    char expected[INET_ADDRSTRLEN];
                    ASSERT_NE(inet_ntop(AF_INET, bytes, expected, sizeof expected), nullptr);
                    std::string text;
                    ASSERT_TRUE(
                        policy_address_text({reinterpret_cast<const char *>(bytes), 4}, &text));
                    ASSERT_EQ(text, expected);
                }
}
