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

#include "SPF.h"
#include "SPF_helper_functions.h"
#include "policy_check.h"
#include "policy_databases.h"
#include "policy_plan.h"
#include "policy_text.h"

namespace {

// What a writer of the module puts out, as a string.
template <typename Thing>
std::string captured(void (*write)(const Thing &, FILE *), const Thing &thing)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    write(thing, out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

std::string written(const Policy &policy)
{
    return captured(write_policy, policy);
}

// A directory of the test's own, under TMPDIR.
std::string temporary_pattern()
{
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/policy-test-XXXXXX";
}

std::string errors_text(const std::vector<PolicyError> &errors)
{
    std::string s;
    for (const PolicyError &e : errors)
        s += policy_place_text(e.place) + ": " + e.reason + "\n";
    return s;
}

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

// Records, shims and backup roots made into the databases' trees and read
// back as a policy are what they were, every kind of entry and the order
// included; a database's own oddities are named, not dropped silently.
TEST(PolicyDatabases, TreesAndPolicyAgree)
{
    const std::string text = "shim PHP /usr/bin/php\n"
                             "shim PYTHON3 /usr/bin/python3\n"
                             "backup-root /srv\n"
                             "backup-root /home\n"
                             "program /usr/sbin/nginx\n"
                             "read-file /etc/hosts\n"
                             "address ::1\n"
                             "write-dir /var/log/nginx\n"
                             "interpreter /usr/bin/perl\n"
                             "program /bin/true\n"
                             "address 10.0.0.1\n";
    Policy policy;
    std::vector<PolicyError> errors;
    parse_policy_text(text, "p", &policy, &errors);
    ASSERT_TRUE(errors.empty());
    SPFNode *apo = nullptr, *shims = nullptr, *backups = nullptr;
    ASSERT_TRUE(apo_chain_of(policy, &apo));
    ASSERT_TRUE(shim_chain_of(policy, &shims));
    ASSERT_TRUE(backup_chain_of(policy, &backups));
    // The managers' layout: program, files group, network group.
    EXPECT_EQ(apo->first_child->next->type, QV_SANDBOX_FILES);
    EXPECT_EQ(apo->first_child->next->next->type, QV_NET_LOCATIONS);
    EXPECT_EQ(apo->next->first_child->next, nullptr);
    Policy back;
    std::vector<PolicyLoss> losses;
    policy_from_databases(apo, shims, backups, &back, &losses);
    EXPECT_TRUE(losses.empty());
    // Within a record, files entries come before addresses.
    EXPECT_EQ(written(back), "shim PHP /usr/bin/php\n"
                             "shim PYTHON3 /usr/bin/python3\n"
                             "backup-root /srv\n"
                             "backup-root /home\n"
                             "\n"
                             "program /usr/sbin/nginx\n"
                             "    read-file /etc/hosts\n"
                             "    write-dir /var/log/nginx\n"
                             "    address ::1\n"
                             "\n"
                             "interpreter /usr/bin/perl\n"
                             "\n"
                             "program /bin/true\n"
                             "    address 10.0.0.1\n");
    // An address of 5 bytes and a field of an unknown type.
    SPFNode *odd = apo->next->next->first_child->next->first_child;
    odd->data_length = 3;
    SPFNode *stray = SPFNode_new_meta_node(99, 0, nullptr);
    apo->next->first_child->next = stray;
    Policy lossy;
    policy_from_databases(apo, nullptr, nullptr, &lossy, &losses);
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_EQ(losses[0].what, "record 2: a field of type 99, which no policy can hold");
    EXPECT_EQ(losses[1].what,
              "record 3: an entry of type 28 and 3 bytes, which no policy can hold");
    SPFNode_deleteSiblings(apo);
    SPFNode_deleteSiblings(shims);
    SPFNode_deleteSiblings(backups);
}

Policy parsed(const std::string &text)
{
    Policy policy;
    std::vector<PolicyError> errors;
    parse_policy_text(text, "p", &policy, &errors);
    EXPECT_TRUE(errors.empty()) << errors_text(errors);
    return policy;
}

std::string file_bytes(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "(none)";
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
        bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

// The databases written from a policy field by field are, byte for byte,
// what a store of its trees writes: records with an interpreter, without
// entries, with only addresses or only files, IPv6, a large record before
// smaller ones over the same nodes, and lists with nothing in them.
TEST(PolicyDatabases, FieldsAreStoredAsTheTreesAre)
{
    std::string dir = temporary_pattern();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string trees = dir + "/trees.spf", fields_file = dir + "/fields.spf";
    const char *const texts[] = {"shim PHP /usr/bin/php\n"
                                 "shim PYTHON3 /usr/bin/python3\n"
                                 "backup-root /srv\n"
                                 "backup-root /home\n"
                                 "program /usr/sbin/nginx\n"
                                 "read-file /etc/hosts\n"
                                 "address ::1\n"
                                 "write-dir /var/log/nginx\n"
                                 "read-dir /usr/share/nginx\n"
                                 "address 192.168.1.20\n"
                                 "write-file /run/nginx.pid\n"
                                 "interpreter /usr/bin/perl\n"
                                 "program /bin/true\n"
                                 "address 10.0.0.1\n"
                                 "address fe80::1\n"
                                 "interpreter /usr/bin/env\n"
                                 "read-dir /etc\n",
                                 "program /bin/true\n", ""};
    struct Database {
        PolicyDatabase which;
        bool (*build)(const Policy &, SPFNode **);
    };
    const Database databases[] = {{PolicyDatabase::Apo, apo_chain_of},
                                  {PolicyDatabase::Shims, shim_chain_of},
                                  {PolicyDatabase::Backups, backup_chain_of}};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const Policy policy = parsed(text);
        for (const Database &d : databases) {
            SCOPED_TRACE(static_cast<int>(d.which));
            SPFNode *chain = nullptr;
            ASSERT_TRUE(d.build(policy, &chain));
            EXPECT_EQ(write_SPFNodes(trees.c_str(), chain), SPF_OK);
            SPFNode_deleteSiblings(chain);
            PolicyFields fields;
            ASSERT_TRUE(policy_fields_start(policy, d.which, &fields));
            PreparedReplacement prepared;
            ASSERT_EQ(
                prepare_SPFFields(fields_file.c_str(), policy_fields_source(&fields), &prepared),
                SPF_OK);
            ASSERT_EQ(replace_file_commit(&prepared), 0);
            EXPECT_EQ(file_bytes(fields_file), file_bytes(trees));
        }
    }
    unlink(trees.c_str());
    unlink(fields_file.c_str());
    rmdir(dir.c_str());
}

std::string plan_text(const PolicyPlan &plan)
{
    return captured(write_plan, plan);
}

// Every kind of item added, removed and changed: the plan in words, and the
// configuration it leaves, in which what stays keeps its place and what is
// new comes after. A policy set beside what it leaves is in sync.
TEST(PolicyPlan, AddsRemovesAndChangesInPlace)
{
    const Policy present = parsed("monitor-state on\ncache-size 25\n"
                                  "shim PHP /usr/bin/php\nshim PERL /usr/bin/perl\n"
                                  "backup-root /srv\nbackup-root /home\n"
                                  "program /a\nread-dir /etc\naddress 10.0.0.1\n"
                                  "program /b\n"
                                  "program /c\nread-file /f\n");
    const Policy wanted = parsed("monitor-state off\n"
                                 "shim PYTHON3 /usr/bin/python3\nshim PHP /usr/bin/php8.2\n"
                                 "backup-root /home\nbackup-root /var\n"
                                 "program /new\nwrite-dir /tmp\n"
                                 "interpreter /c\nread-file /f\n"
                                 "program /a\naddress 10.0.0.2\nread-dir /etc\n");
    Policy result;
    PolicyPlan plan = plan_policy(present, wanted, &result);
    EXPECT_EQ(plan_text(plan), "change program /a\n"
                               "    remove address 10.0.0.1\n"
                               "    add address 10.0.0.2\n"
                               "remove program /b\n"
                               "change interpreter /c (was program)\n"
                               "add program /new\n"
                               "    add write-dir /tmp\n"
                               "change shim PHP /usr/bin/php8.2 (was /usr/bin/php)\n"
                               "remove shim PERL /usr/bin/perl\n"
                               "add shim PYTHON3 /usr/bin/python3\n"
                               "remove backup-root /srv\n"
                               "add backup-root /var\n"
                               "change monitor-state off (was on)\n");
    EXPECT_EQ(plan.records_removed, 1u);
    EXPECT_EQ(written(result), "monitor-state off\ncache-size 25\n"
                               "shim PHP /usr/bin/php8.2\nshim PYTHON3 /usr/bin/python3\n"
                               "backup-root /home\nbackup-root /var\n"
                               "\nprogram /a\n    read-dir /etc\n    address 10.0.0.2\n"
                               "\ninterpreter /c\n    read-file /f\n"
                               "\nprogram /new\n    write-dir /tmp\n");
    Policy again;
    EXPECT_TRUE(plan_policy(result, wanted, &again).in_sync());
    EXPECT_EQ(plan_text(plan_policy(result, wanted, &again)), "in sync\n");
    EXPECT_EQ(written(again), written(result));
    // What apply writes is worked out without the steps, to the same end;
    // also for a new record that names an entry twice, which both take once.
    Policy merged;
    merge_policy(present, wanted, &merged);
    EXPECT_EQ(written(merged), written(result));
    const Policy twice = parsed("program /new\nwrite-dir /tmp\nread-dir /srv\nwrite-dir /tmp\n");
    plan_policy(present, twice, &result);
    merge_policy(present, twice, &merged);
    EXPECT_EQ(written(merged), written(result));
    EXPECT_EQ(
        written(merged),
        "monitor-state on\ncache-size 25\n\nprogram /new\n    write-dir /tmp\n    read-dir /srv\n");
    // The plan writes every value as the policy text does.
    const Policy odd = parsed("shim PHP /usr/bin/php\\x1b\nprogram /new\\x0aline\n"
                              "read-file /f\\x20\naddress ::ffff:10.0.0.1\n");
    EXPECT_EQ(plan_text(plan_policy(Policy{}, odd, nullptr)), "add program /new\\x0aline\n"
                                                              "    add read-file /f\\x20\n"
                                                              "    add address ::ffff:10.0.0.1\n"
                                                              "add shim PHP /usr/bin/php\\x1b\n");
}

// A configuration that names the policy's programs in the policy's order
// is matched record to record, without an index: the plan, what it leaves
// and the check are what they are against the same configuration with one
// more record at its end, which no longer has that order (less the removal
// of that record), repeated programs included; and the same again once the
// check has said whether a program repeats.
TEST(PolicyPlan, RecordsInTheSameOrderMatchAsAnyOthers)
{
    const std::pair<const char *, const char *> cases[] = {
        {"program /a\nread-dir /etc\nprogram /b\naddress 10.0.0.1\nprogram /c\n",
         "program /a\nread-dir /etc\nprogram /b\naddress 10.0.0.2\ninterpreter /c\nread-file /f\n"},
        {"program /a\nread-dir /etc\nprogram /b\nprogram /a\nread-file /f\n",
         "program /a\nread-dir /etc\nprogram /b\nwrite-dir /srv\nprogram /a\nread-dir /tmp\n"},
        {"program /a\nprogram /a\nread-dir /tmp\n", "program /a\nprogram /a\nread-dir /tmp\n"},
        // What a repeated program's first record holds is not looked up.
        {"program /a\nread-file /qv-none/f\nprogram /b\nprogram /a\n",
         "program /a\nprogram /b\nprogram /a\nread-file /qv-none/f\n"},
    };
    for (const auto &[present_text, wanted_text] : cases) {
        SCOPED_TRACE(wanted_text);
        const Policy present = parsed(present_text);
        const Policy unordered = parsed(std::string(present_text) + "program /zz\n");
        const Policy wanted = parsed(wanted_text);
        Policy result, other_result;
        const std::string plan = plan_text(plan_policy(present, wanted, &result));
        EXPECT_EQ(plan_text(plan_policy(unordered, wanted, &other_result)),
                  (plan == "in sync\n" ? "" : plan) + "remove program /zz\n");
        EXPECT_EQ(written(result), written(other_result));
        Policy checked = parsed(wanted_text), other_checked = parsed(wanted_text);
        std::vector<PolicyError> errors, warnings, other_errors, other_warnings;
        check_policy(&checked, &errors, &warnings, &present);
        check_policy(&other_checked, &other_errors, &other_warnings, &unordered);
        EXPECT_EQ(errors_text(errors), errors_text(other_errors));
        EXPECT_EQ(errors_text(warnings), errors_text(other_warnings));
        // The check tells whether a program repeats, and a plan that takes
        // its word for it is the same.
        EXPECT_EQ(checked.programs_distinct,
                  errors_text(errors).find("is also at") == std::string::npos);
        Policy checked_result;
        EXPECT_EQ(plan_text(plan_policy(present, checked, &checked_result)), plan);
        EXPECT_EQ(written(checked_result), written(result));
        // A record read after the check leaves it unknown again.
        std::vector<PolicyError> more_errors;
        parse_policy_text("program /a\n", "more.policy", &checked, &more_errors);
        EXPECT_FALSE(checked.programs_distinct);
    }
}

// check resolves each path as realpath does: through links to directories
// and files, relative links, dots, doubled and trailing slashes, and links
// that lead nowhere or loop, with what one path resolved serving the next.
// A path longer than the system takes names nothing, though the entries
// of its directory were read and hold its last name.
TEST(PolicyCheck, PathsLongerThanTheSystemTakesNameNothing)
{
    std::string pattern = temporary_pattern();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    char real_top[PATH_MAX];
    ASSERT_NE(realpath(pattern.c_str(), real_top), nullptr);
    // A directory whose own path is a little short of PATH_MAX.
    std::string deep = real_top;
    std::vector<std::string> made;
    int fd = open(real_top, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    while (deep.size() < PATH_MAX - 150) {
        const size_t size = std::min<size_t>(200, PATH_MAX - 150 - deep.size());
        const std::string name(std::max<size_t>(size, 1),
                               static_cast<char>('a' + made.size() % 26));
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(fd = next, 0);
        made.push_back(name);
        deep += "/" + name;
    }
    const std::string long_name(250, 'z');
    std::vector<std::string> names = {long_name};
    for (int i = 0; i < 100; i++)
        names.push_back(std::string("n").append(std::to_string(i)));
    for (const std::string &n : names)
        ASSERT_EQ(close(openat(fd, n.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    std::string text = "program /bin/sh\n";
    for (size_t i = 1; i < names.size(); i++)
        text += "read-file " + deep + "/" + names[i] + "\n";
    text += "read-file " + deep + "/" + long_name + "\n";
    Policy policy = parsed(text);
    std::vector<PolicyError> errors, warnings;
    check_policy(&policy, &errors, &warnings);
    EXPECT_EQ(errors_text(errors), "");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].reason, "permitted file " + deep + "/" + long_name +
                                      " does not exist; it is kept as written");
    for (const std::string &n : names)
        unlinkat(fd, n.c_str(), 0);
    close(fd);
    for (size_t i = made.size(); i > 0; i--) {
        deep.resize(deep.size() - made[i - 1].size() - 1);
        ASSERT_EQ(rmdir((deep + "/" + made[i - 1]).c_str()), 0);
    }
    EXPECT_EQ(rmdir(real_top), 0);
}

// Every path resolves as realpath resolves it, and what it names is told
// alike, at once and after a hundred lookups in each directory (after
// which a directory's entries are read once and tell the types of the
// rest): links everywhere, a FIFO, what does not exist, and a directory of
// 3,000 entries that is read only once enough of them were looked up.
TEST(PolicyCheck, PathsResolveAsRealpathResolvesThem)
{
    std::string pattern = temporary_pattern();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    char real_top[PATH_MAX];
    ASSERT_NE(realpath(pattern.c_str(), real_top), nullptr);
    const std::string t = real_top;
    const std::vector<std::string> dirs = {"/d", "/d/sub", "/e", "/big"};
    std::vector<std::string> files = {"/d/f", "/d/sub/g"};
    const std::vector<std::pair<std::string, std::string>> links = {
        {"/ld", "d"},          {"/lf", "d/f"},  {"/d/lrel", "../e"},    {"/loop", "loop"},
        {"/dangling", "none"}, {"/e/up", ".."}, {"/labs", t + "/d/sub"}};
    // A hundred files in each directory, one in each in turn (so that each
    // directory is known before its parent's entries are read).
    std::vector<std::string> many;
    for (int i = 0; i < 100; i++) {
        for (const char *d : {"", "/d", "/d/sub", "/e"})
            many.push_back(d + std::string("/many-") + std::to_string(i));
    }
    // 300 of 3,000, and 20 that are not there; a third of the names share
    // their first 16 bytes and more.
    auto big_name = [](int i) {
        return (i % 3 == 0 ? "/big/entry-sharing-a-long-head-" : "/big/entry-") + std::to_string(i);
    };
    std::vector<std::string> big;
    for (int i = 0; i < 3000; i++)
        files.push_back(big_name(i));
    for (int i = 0; i < 320; i++)
        big.push_back(big_name(i < 300 ? i * 10 : 5000 + i));
    files.insert(files.end(), many.begin(), many.end());
    for (const std::string &d : dirs)
        ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0);
    for (const std::string &f : files)
        ASSERT_EQ(close(creat((t + f).c_str(), 0644)), 0);
    for (const auto &[at, to] : links)
        ASSERT_EQ(symlink(to.c_str(), (t + at).c_str()), 0);
    ASSERT_EQ(mkfifo((t + "/d/sub/fifo").c_str(), 0644), 0);
    const std::vector<std::string> paths = {
        "/d",          "/d/",         "/d//sub", "/d/./sub",       "/d/sub/..",  "/ld/sub/g",
        "/ld/../d/f",  "/lf",         "/d/lrel", "/d/lrel/up/d/f", "/e/up/ld/f", "/loop",
        "/loop/x",     "/dangling",   "/lf/x",   "/d/f/",          "/none/x",    "/labs/g",
        "/ld/sub/./g", "/d/sub/g/..", "/d/none", "/e/up/e",        "/ld/sub",    "/d/sub/g/x",
        "/d/sub/fifo", "/e/none",     "/none"};
    // A permitted directory must be one.
    const std::vector<std::string> directories = {"/d",      "/ld",   "/d/f",        "/lf",
                                                  "/d/lrel", "/e/up", "/d/sub/fifo", "/d/none"};
    for (bool after_many : {false, true}) {
        SCOPED_TRACE(after_many ? "after a hundred lookups in each directory" : "at once");
        std::vector<std::pair<std::string, bool>> looked_up;  // path, as a directory
        for (const std::string &p : after_many ? many : std::vector<std::string>{})
            looked_up.emplace_back(p, false);
        for (const std::string &p : paths)
            looked_up.emplace_back(p, false);
        for (const std::string &p : directories)
            looked_up.emplace_back(p, true);
        for (const std::string &p : big)
            looked_up.emplace_back(p, false);
        std::string text = "program /bin/sh\n";
        for (const auto &[p, directory] : looked_up)
            text += (directory ? "read-dir " : "read-file ") + t + p + "\n";
        Policy policy = parsed(text);
        std::vector<PolicyError> errors, warnings;
        check_policy(&policy, &errors, &warnings);
        ASSERT_EQ(policy.records.size(), 1u);
        ASSERT_EQ(policy.records[0].entries.size(), looked_up.size());
        std::string expected, told;  // of the paths themselves (the check's rules on them aside)
        for (size_t i = 0; i < looked_up.size(); i++) {
            const auto &[p, directory] = looked_up[i];
            const std::string typed = t + p;
            char resolved[PATH_MAX];
            struct stat st;
            const bool exists =
                realpath(typed.c_str(), resolved) != nullptr && stat(resolved, &st) == 0;
            const bool fits = exists && (!directory || S_ISDIR(st.st_mode));
            EXPECT_EQ(policy.records[0].entries[i].data(), fits ? resolved : typed) << typed;
            if (directory && !fits)
                expected += "permitted directory " + typed +
                            (exists ? ": is not a directory\n" : ": does not exist\n");
            if (!directory && !exists)
                expected += "permitted file " + typed + " does not exist; it is kept as written\n";
        }
        std::vector<PolicyError> all = errors;
        all.insert(all.end(), warnings.begin(), warnings.end());
        std::sort(all.begin(), all.end(), [](const PolicyError &a, const PolicyError &b) {
            return a.place.line < b.place.line;
        });
        for (const PolicyError &e : all) {
            if (e.reason.rfind("permitted ", 0) == 0)
                told += e.reason + "\n";
        }
        EXPECT_EQ(told, expected);
    }
    unlink((t + "/d/sub/fifo").c_str());
    for (const auto &[at, to] : links)
        unlink((t + at).c_str());
    for (const std::string &f : files)
        unlink((t + f).c_str());
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
        rmdir((t + *d).c_str());
    EXPECT_EQ(rmdir(t.c_str()), 0);
}

}  // namespace

// The rules within one record (the same location twice, a directory below
// a permitted one) read the same whatever the record's size: a small record
// is checked pair by pair, a large one with hash sets and a trie. Each case
// is checked as it is and with twenty more addresses after it, which takes
// it past the small records; nothing is looked up in the file system, as
// the configuration already holds the record as written.
TEST(PolicyCheck, EntryRulesDoNotDependOnTheRecordsSize)
{
    const struct {
        const char *entries;
        std::vector<std::string> errors;  // the small record's, in order
    } cases[] = {
        {"read-dir /qv-none/a\nread-dir /qv-none/a\n", {"p:3: the same directory as at p:2"}},
        {"write-dir /qv-none/a\nread-dir /qv-none/a/b\n",
         {"p:3: below the permitted directory /qv-none/a at p:2"}},
        {"read-dir /qv-none/a\nwrite-dir /qv-none/a/b\n", {}},
        {"write-dir /qv-none/a/\nwrite-dir /qv-none/a/b\nwrite-dir /qv-none/a/b/\n",
         {"p:3: below the permitted directory /qv-none/a/ at p:2",
          "p:4: below the permitted directory /qv-none/a/ at p:2"}},
        {"read-dir /qv-none/ab\nread-dir /qv-none/a\n", {}},
        {"read-dir /\nread-dir /\nread-dir /qv-none/x\nwrite-dir /qv-none/y\n",
         {"p:2: below the permitted directory / at p:3", "p:3: the same directory as at p:2",
          "p:4: below the permitted directory / at p:2"}},
        {"read-dir /qv-none/a/b\nread-dir /qv-none/a\n",
         {"p:2: below the permitted directory /qv-none/a at p:3"}},
        {"read-file /qv-none/a\nread-dir /qv-none/a\nwrite-file /qv-none/a\n",
         {"p:4: the same file as at p:2"}},
        {"address 10.0.0.1\naddress 10.0.0.1\n", {"p:3: the same address as at p:2"}},
        {"read-dir /qv-none/a\nread-dir /qv-none/a/b\nread-dir /qv-none/a/b\n",
         {"p:3: below the permitted directory /qv-none/a at p:2",
          "p:4: below the permitted directory /qv-none/a at p:2"}},
    };
    // blank_first: the first entry made empty in both, as a damaged
    // database could hold it (no policy text can).
    auto errors_of = [](const std::string &text, bool blank_first = false) {
        Policy present, wanted;
        std::vector<PolicyError> errors, warnings;
        parse_policy_text(text, "p", &present, &errors);
        parse_policy_text(text, "p", &wanted, &errors);
        EXPECT_TRUE(errors.empty());
        if (blank_first) {
            present.records[0].entries[0].set_data("");
            wanted.records[0].entries[0].set_data("");
        }
        check_policy(&wanted, &errors, &warnings, &present);
        std::vector<std::string> said;
        for (const PolicyError &e : errors)
            said.push_back(policy_place_text(e.place) + ": " + e.reason);
        return said;
    };
    std::string padding;
    for (int i = 0; i < 20; i++)
        padding += "address 10.9.0." + std::to_string(i) + "\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entries);
        const std::string text = std::string("program /qv-none/prog\n") + c.entries;
        EXPECT_EQ(errors_of(text), c.errors);
        EXPECT_EQ(errors_of(text + padding), c.errors);
    }
    // An empty directory entry is a parent of every other, as to the APO
    // manager.
    const std::string blanked = "program /qv-none/prog\nread-dir /qv-none/x\nread-dir /qv-none/a\n";
    const std::vector<std::string> below_blank = {"p:3: below the permitted directory  at p:2"};
    EXPECT_EQ(errors_of(blanked, true), below_blank);
    EXPECT_EQ(errors_of(blanked + padding, true), below_blank);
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
