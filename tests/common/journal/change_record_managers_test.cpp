// The record of each change the database managers and qv-init make: one
// entry per changing command, saying what it changed and whether that was
// done, refused or failed; none for a command that only reads, for bad
// usage, or for a qv-init that found everything in place.
#include <cstdio>
#include <sstream>
#include <utility>

#include "change_record_fixture.h"

using namespace rectest;

namespace {

// Runs the database managers and qv-init in a private root and compares the journal entry and
// audit text each command leaves with what is expected. Table tests hand their rows to check_rows,
// which builds a new root per row, runs the set-up, empties both logs and then runs the command
// under test. Tests that must prepare the root by hand call fresh() first and then only_entry,
// which relies on the root and listener made there. hex and audit_form build expected audit text;
// audit_value and lines_of take received text apart.
constexpr const char *kApo = "qv-app-perm-orders-manager";
constexpr const char *kShim = "qv-shim-manager";
constexpr const char *kBackup = "qv-backup-config-manager";

// A value as the audit record carries it when it holds spaces, quotes or
// control characters: its bytes in hexadecimal.
std::string hex(const std::string &bytes)
{
    // Two digits and the terminating NUL fill the three chars exactly. The loop variable is
    // unsigned because a negative char would widen to an int such as FFFFFFC3, and snprintf would
    // cut that to "FF". For example "/t" gives "2F74".
    std::string text;
    char digits[3];
    for (unsigned char byte : bytes) {
        snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

// A value as the audit record carries it: quoted, or in hexadecimal where
// it holds a blank, a quote or a byte that is not printable ASCII.
std::string audit_form(const std::string &bytes)
{
    // One such byte turns the whole value into hexadecimal, not just that byte: "/srv/a\nb"
    // becomes 2F7372762F610A62, while "/usr/bin/true" stays readable between quotes. An empty
    // value comes out as a pair of quotes.
    for (unsigned char byte : bytes) {
        if (byte <= ' ' || byte == '"' || byte > '~')
            return hex(bytes);
    }
    return '"' + bytes + '"';
}

// For tests that change the root themselves before the command: check_rows replaces the root for
// each row, so such preparation would be lost there.
class ManagerRecord : public ChangeRecord {
protected:
    // Runs the command in the root as it is; its one entry, and in *audit
    // what the kernel stand-in took.
    qvtest::JournalEntry only_entry(const std::vector<std::string> &command, std::string *audit)
    {
        // Both logs are emptied first because set-up commands such as "add" leave entries and
        // audit records of their own, which would otherwise be counted with this command's. The
        // listener exists only after fresh(), so that call has to come earlier.
        listener_->take();
        root_->take_audit_log();
        run(command);
        std::vector<qvtest::JournalEntry> entries = listener_->take();
        *audit = root_->take_audit_log();
        // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns
        // a value. With no entry to index, an empty one is returned, and the caller's field
        // comparisons then fail instead of reading past the vector.
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? qvtest::JournalEntry{} : entries[0];
    }
};

// The fields in a row are a subset: a field left out is not compared, apart from those check_rows
// tests for every row. The audit text is compared whole, so an extra or absent old= or new= fails
// the row.
TEST_F(ManagerRecord, AppPermOrders)
{
    // Leaves one record with /tmp as a read-only directory. In a new root it gets number 1, which
    // later rows name with "-r 1"; the "del" row adds /usr/bin/false before it, so there it is
    // record 2.
    const std::vector<std::string> add_true = {kApo, "add", "-x", "/usr/bin/true", "-d", "/tmp"};
    // Values such as "/tmp  (d)" hold blanks, so they are expected in hexadecimal, while a bare
    // program path is quoted. A command that did part of its work counts as done (res=1), with the
    // refused part told in MESSAGE alone. The "/bin/true" row expects the refusal under
    // /usr/bin/true, so both paths have to lead to the same program in the root. In the last row
    // the database is overwritten with text that does not load, so no program can be named and the
    // audit record has no object.
    check_rows({
        {"add: a new record, whole in QV_NEW",
         {},
         {kApo, "add", "-x", "/usr/bin/true", "-I", "-dW/tmp", "-n", "10.1.2.3"},
         "",
         {{"QV_EVENT", "apo-add"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "/usr/bin/true"},
          {"QV_NEW", "interpreter /usr/bin/true\nW/tmp  (d)\n10.1.2.3"},
          {"QV_RECORD", "1"},
          {"MESSAGE", "added record 1, program /usr/bin/true (interpreter)"}},
         audit(kConfig, true,
               "op=apo-add object=\"/usr/bin/true\" new=" +
                   hex("interpreter /usr/bin/true\nW/tmp  (d)\n10.1.2.3"))},
        {"add: a read-only directory made writable, and an address",
         {add_true},
         {kApo, "add", "-r", "1", "-dW/tmp", "-n", "::1"},
         "",
         {{"QV_RESULT", "done"},
          {"QV_OBJECT", "/usr/bin/true"},
          {"QV_OLD", "/tmp  (d)"},
          {"QV_NEW", "W/tmp  (d)\n0000:0000:0000:0000:0000:0000:0000:0001"},
          {"MESSAGE", "added 2 entries to record 1, program /usr/bin/true"}},
         audit(kConfig, true,
               "op=apo-add object=\"/usr/bin/true\" old=" + hex("/tmp  (d)") +
                   " new=" + hex("W/tmp  (d)\n0000:0000:0000:0000:0000:0000:0000:0001"))},
        {"del: the record taken out, whole in QV_OLD",
         {{kApo, "add", "-x", "/usr/bin/false"}, add_true},
         {kApo, "del", "2"},
         "",
         {{"QV_EVENT", "apo-delete"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "/usr/bin/true"},
          {"QV_OLD", "program /usr/bin/true\n/tmp  (d)"},
          {"QV_RECORD", "2"},
          {"MESSAGE", "deleted record 2, program /usr/bin/true"}},
         audit(kConfig, true,
               "op=apo-delete object=\"/usr/bin/true\" old=" +
                   hex("program /usr/bin/true\n/tmp  (d)"))},
        {"remove",
         {{kApo, "add", "-x", "/usr/bin/true", "-d", "/tmp", "-n", "10.1.2.3"}},
         {kApo, "remove", "-r", "1", "-d", "/tmp", "-n", "10.1.2.3"},
         "",
         {{"QV_EVENT", "apo-remove"},
          {"QV_RESULT", "done"},
          {"QV_OLD", "/tmp  (d)\n10.1.2.3"},
          {"MESSAGE", "removed 2 entries from record 1, program /usr/bin/true"}},
         audit(kConfig, true,
               "op=apo-remove object=\"/usr/bin/true\" old=" + hex("/tmp  (d)\n10.1.2.3"))},
        {"remove: one entry taken out, the other not there",
         {add_true},
         {kApo, "remove", "-r", "1", "-d", "/tmp", "-f", "/etc/none"},
         "",
         {{"QV_RESULT", "done"},
          {"QV_OLD", "/tmp  (d)"},
          {"MESSAGE", "removed 1 entry from record 1, program /usr/bin/true; the rest refused: "
                      "permitted file not in record"}},
         audit(kConfig, true, "op=apo-remove object=\"/usr/bin/true\" old=" + hex("/tmp  (d)"))},
        {"mod: QV_OBJECT is the program the record had",
         {add_true},
         {kApo, "mod", "-r", "1", "-x", "/usr/bin/false", "-d", "/tmp", "-w", "W"},
         "",
         {{"QV_EVENT", "apo-modify"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "/usr/bin/true"},
          {"QV_OLD", "program /usr/bin/true\n/tmp  (d)"},
          {"QV_NEW", "program /usr/bin/false\nW/tmp  (d)"},
          {"MESSAGE", "changed 2 entries of record 1, program /usr/bin/true"}},
         audit(kConfig, true,
               "op=apo-modify object=\"/usr/bin/true\" old=" +
                   hex("program /usr/bin/true\n/tmp  (d)") +
                   " new=" + hex("program /usr/bin/false\nW/tmp  (d)"))},
        {"add refused: the program has a record",
         {add_true},
         {kApo, "add", "-x", "/bin/true"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_OBJECT", "/usr/bin/true"},
          {"MESSAGE", "add record, program /usr/bin/true refused: program already has record 1"}},
         audit(kConfig, false, "op=apo-add object=\"/usr/bin/true\"")},
        {"del refused: no such record",
         {add_true},
         {kApo, "del", "5"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_RECORD", "5"},
          {"MESSAGE", "delete record 5 refused: no such record"}},
         audit(kConfig, false, "op=apo-delete")},
        {"refused: the database does not load",
         {{"/bin/sh", "-c", "echo garbage > /.qv/sys/qv_app_perm_orders.spf"}},
         {kApo, "mod", "-r", "1", "-i", "1"},
         "",
         {{"QV_EVENT", "apo-modify"},
          {"QV_RESULT", "refused"},
          {"MESSAGE", "mod refused: /.qv/sys/qv_app_perm_orders.spf could not be read"}},
         audit(kConfig, false, "op=apo-modify")},
    });
}

TEST_F(ManagerRecord, Shims)
{
    // The type is given in lower case and expected back as "PHP", so the object does not depend on
    // how the user spelled it. The same command is the one under test in the first row and the
    // set-up of three others.
    const std::vector<std::string> add_php = {kShim, "add", "-t", "php", "-i", "/usr/bin/true"};
    // A refused "add" still reports both sides: old is the interpreter that stays set, new the one
    // asked for. The refused "mod" with a relative path expects new without old in the audit
    // record, although PERL was set before, and "perl5" is expected to be reported as PERL.
    check_rows({
        {"add",
         {},
         add_php,
         "",
         {{"QV_EVENT", "shim-add"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "PHP"},
          {"QV_NEW", "/usr/bin/true"},
          {"MESSAGE", "added shim PHP, interpreter /usr/bin/true"}},
         audit(kConfig, true, "op=shim-add object=\"PHP\" new=\"/usr/bin/true\"")},
        {"mod",
         {add_php},
         {kShim, "mod", "-t", "PHP", "-i", "/usr/bin/false"},
         "",
         {{"QV_EVENT", "shim-modify"},
          {"QV_RESULT", "done"},
          {"QV_OLD", "/usr/bin/true"},
          {"QV_NEW", "/usr/bin/false"},
          {"MESSAGE", "changed shim PHP, interpreter /usr/bin/false, was /usr/bin/true"}},
         audit(kConfig, true,
               "op=shim-modify object=\"PHP\" old=\"/usr/bin/true\" new=\"/usr/bin/false\"")},
        {"del",
         {add_php},
         {kShim, "del", "-t", "php"},
         "",
         {{"QV_EVENT", "shim-delete"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "PHP"},
          {"QV_OLD", "/usr/bin/true"},
          {"MESSAGE", "deleted shim PHP, interpreter /usr/bin/true"}},
         audit(kConfig, true, "op=shim-delete object=\"PHP\" old=\"/usr/bin/true\"")},
        {"add refused: the shim is set",
         {add_php},
         {kShim, "add", "-t", "PHP", "-i", "/usr/bin/false"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_OLD", "/usr/bin/true"},
          {"QV_NEW", "/usr/bin/false"},
          {"MESSAGE", "add shim PHP, interpreter /usr/bin/false refused: shim already set"}},
         audit(kConfig, false,
               "op=shim-add object=\"PHP\" old=\"/usr/bin/true\" new=\"/usr/bin/false\"")},
        {"mod refused: a relative path, the type named as any case spells it",
         {{kShim, "add", "-t", "perl", "-i", "/usr/bin/true"}},
         {kShim, "mod", "-t", "perl5", "-i", "bin/perl"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_OBJECT", "PERL"},
          {"MESSAGE", "change shim PERL, interpreter bin/perl refused: interpreter path not "
                      "absolute"}},
         audit(kConfig, false, "op=shim-modify object=\"PERL\" new=\"bin/perl\"")},
    });
}

TEST_F(ManagerRecord, BackupRoots)
{
    // Both "/usr/../srv" and "/srv/" are expected as "/srv", which is why adding the second after
    // "/srv" is a duplicate and refers to record 1. Record numbers appear in the journal but not
    // in the audit text, so the refused delete of record 3, which has no path to name, leaves just
    // its op there.
    check_rows({
        {"add: the canonical path",
         {},
         {kBackup, "add", "-d", "/usr/../srv"},
         "",
         {{"QV_EVENT", "backup-root-add"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "/srv"},
          {"QV_RECORD", "1"},
          {"MESSAGE", "added backup root /srv, record 1"}},
         audit(kConfig, true, "op=backup-root-add object=\"/srv\"")},
        {"del by number",
         {{kBackup, "add", "-d", "/srv"}, {kBackup, "add", "-d", "/tmp"}},
         {kBackup, "del", "-r", "2"},
         "",
         {{"QV_EVENT", "backup-root-delete"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "/tmp"},
          {"QV_RECORD", "2"},
          {"MESSAGE", "deleted backup root /tmp, record 2"}},
         audit(kConfig, true, "op=backup-root-delete object=\"/tmp\"")},
        {"add refused: already a backup root",
         {{kBackup, "add", "-d", "/srv"}},
         {kBackup, "add", "-d", "/srv/"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_OBJECT", "/srv"},
          {"MESSAGE", "add backup root /srv, record 1 refused: already a backup root"}},
         audit(kConfig, false, "op=backup-root-add object=\"/srv\"")},
        {"del refused: no such record",
         {{kBackup, "add", "-d", "/srv"}},
         {kBackup, "del", "-r", "3"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_RECORD", "3"},
          {"MESSAGE", "delete backup root, record 3 refused: no such record"}},
         audit(kConfig, false, "op=backup-root-delete")},
    });
}

TEST_F(ManagerRecord, Init)
{
    // The eight items in the order they are expected to be created, parents before their contents,
    // with a trailing slash on directories. MESSAGE lists the same items in the same order, joined
    // by commas instead of newlines, so a change to one list has to be made in both.
    const std::string all = "/.qv/\n/.qv/sys/\n/.qv/sys/qv_app_perm_orders.spf\n"
                            "/.qv/sys/shim_config.spf\n/.qv/sys/qv_backup_config.spf\n"
                            "/.qv/sys/qv_monitor_state.bin\n/.qv/sys/qv_cache_size.bin\n/.qv/b/";
    // fresh() has already run qv-init, so each row first removes something to give the command
    // work. Putting a directory where a file belongs makes an item of the wrong type. Creating one
    // item is enough for "done" and res=1 even when another is refused; with nothing created the
    // result is "refused", res=0 and no new= value.
    check_rows({
        {"a root without /.qv",
         {{"/bin/rm", "-rf", "/.qv"}},
         {"qv-init"},
         "",
         {{"QV_EVENT", "init"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "/.qv/"},
          {"QV_NEW", all},
          {"MESSAGE",
           "created /.qv/, /.qv/sys/, /.qv/sys/qv_app_perm_orders.spf, /.qv/sys/shim_config.spf, "
           "/.qv/sys/qv_backup_config.spf, /.qv/sys/qv_monitor_state.bin, "
           "/.qv/sys/qv_cache_size.bin, /.qv/b/"}},
         audit(kConfig, true, "op=init object=\"/.qv/\" new=" + hex(all))},
        {"one item created, one of the wrong type refused",
         {{"/bin/rm", "/.qv/sys/qv_monitor_state.bin", "/.qv/sys/qv_cache_size.bin"},
          {"/bin/mkdir", "/.qv/sys/qv_cache_size.bin"}},
         {"qv-init"},
         "",
         {{"QV_RESULT", "done"},
          {"QV_NEW", "/.qv/sys/qv_monitor_state.bin"},
          {"MESSAGE", "created /.qv/sys/qv_monitor_state.bin; refused /.qv/sys/qv_cache_size.bin"}},
         audit(kConfig, true, "op=init object=\"/.qv/\" new=\"/.qv/sys/qv_monitor_state.bin\"")},
        {"only refused",
         {{"/bin/rm", "/.qv/sys/shim_config.spf"}, {"/bin/mkdir", "/.qv/sys/shim_config.spf"}},
         {"qv-init"},
         "",
         {{"QV_RESULT", "refused"}, {"MESSAGE", "refused /.qv/sys/shim_config.spf"}},
         audit(kConfig, false, "op=init object=\"/.qv/\"")},
    });
}

// A store that goes wrong: the database (or, for qv-init, the directory it
// creates in) made immutable after the set-up.
TEST_F(ManagerRecord, Failed)
{
    // Here setup is a single command, empty for none, unlike the list of commands in Row.
    struct Failure {
        std::vector<std::string> setup;
        const char *immutable;
        std::vector<std::string> command;
        const char *message;
    };
    // The shim row needs an entry to delete, so its set-up writes the same database that is then
    // made immutable. The qv-init row removes one file first; otherwise qv-init would find
    // everything in place and try to create nothing.
    const Failure failures[] = {
        {{},
         "/.qv/sys/qv_app_perm_orders.spf",
         {kApo, "add", "-x", "/usr/bin/true"},
         "add record, program /usr/bin/true failed: database not written"},
        {{kShim, "add", "-t", "php", "-i", "/usr/bin/true"},
         "/.qv/sys/shim_config.spf",
         {kShim, "del", "-t", "php"},
         "delete shim PHP, interpreter /usr/bin/true failed: database not written"},
        {{},
         "/.qv/sys/qv_backup_config.spf",
         {kBackup, "add", "-d", "/srv"},
         "add backup root /srv, record 1 failed: database not written"},
        {{"/bin/rm", "/.qv/sys/qv_cache_size.bin"},
         "/.qv/sys",
         {"qv-init"},
         "could not create /.qv/sys/qv_cache_size.bin"},
    };
    for (const Failure &failure : failures) {
        SCOPED_TRACE(failure.message);
        fresh();
        // run() looks at command[0], so an empty command must not reach it.
        if (!failure.setup.empty())
            run(failure.setup);
        // Set after the set-up, which may have to write to the same place. The tests run as root,
        // whom permission bits would not stop, but the immutable attribute does. The check is
        // fatal because without the attribute the command would simply succeed.
        ASSERT_TRUE(root_->set_immutable(failure.immutable, true));
        std::string audit;
        qvtest::JournalEntry e = only_entry(failure.command, &audit);
        EXPECT_EQ(e["QV_RESULT"], "failed");
        EXPECT_EQ(e["PRIORITY"], "4");
        EXPECT_EQ(e["MESSAGE"], failure.message);
        // rfind with position 0 matches at the start of the text only, so this holds the type and
        // the failed result, "2312 res=0 ", and leaves the rest of the record open.
        EXPECT_EQ(audit.rfind(std::string(kConfig) + " res=0 ", 0), 0u) << audit;
        // An immutable file cannot be deleted, nor can entries be removed from an immutable
        // directory, so the attribute is cleared before the next fresh() discards this root. The
        // checks above are non-fatal, so a wrong field does not skip this step.
        ASSERT_TRUE(root_->set_immutable(failure.immutable, false));
    }
}

// A path is one field as it is; in QV_NEW, a list of one entry a line, it is
// escaped as the message shows it, so that no path reads as two entries.
TEST_F(ManagerRecord, EachEntryIsOneLine)
{
    // In these literals "\n" is a real newline and "\\x0a" the four characters of its escaped
    // form. The object keeps the newline as it is, while message and new_value show it escaped;
    // the newlines left in new_value separate entries. A backslash in a name is doubled, so a
    // directory whose name really contains "\x0a" reads differently from one that contains a
    // newline.
    const struct {
        const char *what;
        std::string directory;  // made in the root; "" for none
        std::vector<std::string> command;
        std::string object, message, new_value;
    } rows[] = {
        {"a program holding a newline",
         "",
         {kApo, "add", "-x", "/srv/a\nb"},
         "/srv/a\nb",
         "added record 1, program /srv/a\\x0ab",
         "program /srv/a\\x0ab"},
        {"a directory holding what reads as a writable entry",
         "/srv/x\nW/etc/shadow",
         {kApo, "add", "-x", "/usr/bin/true", "-d", "/srv/x\nW/etc/shadow"},
         "/usr/bin/true",
         "added record 1, program /usr/bin/true",
         "program /usr/bin/true\n/srv/x\\x0aW/etc/shadow  (d)"},
        {"a directory holding the escaped form itself",
         "/srv/x\\x0aW",
         {kApo, "add", "-x", "/usr/bin/true", "-d", "/srv/x\\x0aW"},
         "/usr/bin/true",
         "added record 1, program /usr/bin/true",
         "program /usr/bin/true\n/srv/x\\\\x0aW  (d)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        // The program the first row adds; it is written for the other rows too, which do not use
        // it.
        ASSERT_TRUE(root_->write_file("/srv/a\nb", "#!/bin/sh\n", 0755));
        if (!row.directory.empty()) {
            ASSERT_TRUE(root_->mkdir(row.directory));
        }
        std::string audit;
        qvtest::JournalEntry e = only_entry(row.command, &audit);
        EXPECT_EQ(e["QV_OBJECT"], row.object);
        EXPECT_EQ(e["MESSAGE"], row.message);
        EXPECT_EQ(e["QV_NEW"], row.new_value);
        // The function needs its namespace here because the local string audit hides it. The
        // object is in hexadecimal for the first row, where it holds a newline, and quoted for the
        // others; new_value has a blank after "program", so it is in hexadecimal in each row.
        EXPECT_EQ(audit, rectest::audit(kConfig, true,
                                        "op=apo-add object=" + audit_form(row.object) +
                                            " new=" + hex(row.new_value)));
    }
}

// The audit record's VALUE of NAME, and its NAME_cut (or "").
std::pair<std::string, std::string> audit_value(const std::string &line, const std::string &name)
{
    // The "=" keeps a search for "new" from stopping at "new_cut=", and the leading blank keeps it
    // from matching the end of a longer name. Values with blanks are written in hexadecimal, so
    // the next blank ends the value.
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos)
        return {"(none)", ""};
    // Skips the blank, the name and the "=". In "op=x new=2F73 new_cut=4033" this reaches 2F73,
    // and the lookup of the cut size below reaches 4033. When the value is last on the line, find
    // gives npos and substr takes the rest.
    at += name.size() + 2;
    size_t end = line.find(' ', at);
    std::string value = line.substr(at, end - at);
    size_t cut = line.find(" " + name + "_cut=");
    if (cut == std::string::npos)
        return {value, ""};
    // Six is the blank before the name plus the five characters of "_cut=".
    cut += name.size() + 6;
    return {value, line.substr(cut, line.find(' ', cut) - cut)};
}

std::vector<std::string> lines_of(const std::string &text)
{
    // getline drops the newlines and gives no empty line after a final one, so "a\nb\n" yields two
    // lines and the size is the number of records.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Values longer than a record has room for: the journal takes a 4 KB path
// whole; audit, which takes some 8,500 bytes a message and doubles a value
// it writes in hexadecimal, gets a record for each value, and a value cut
// says so with the size of the whole.
TEST_F(ManagerRecord, LongValuesAreWholeOrSaidToBeCut)
{
    // Each round adds 251 bytes, so the loop stops after 16 rounds at 4 + 16 * 251 = 4020. With
    // "/prog" the path is 4025 bytes, below Linux's limit of 4096, and each name of 250 is below
    // the usual 255. new_value is then 4033 bytes, or 8066 digits in hexadecimal.
    std::string dir = "/srv";
    while (dir.size() < 3800)
        dir += "/" + std::string(250, 'd');
    const std::string program = dir + "/prog";
    const std::string new_value = "program " + program;

    fresh();
    ASSERT_TRUE(root_->write_file(program, "#!/bin/sh\n", 0755));
    std::string audit;
    qvtest::JournalEntry e = only_entry({kApo, "add", "-x", program}, &audit);
    EXPECT_EQ(e["QV_OBJECT"], program);
    EXPECT_EQ(e["QV_NEW"], new_value);
    // Neither journal field may say it was cut, which goes with the two full comparisons above.
    EXPECT_EQ(e.count("QV_OBJECT_CUT") + e.count("QV_NEW_CUT"), 0u);
    std::vector<std::string> records = lines_of(audit);
    // One record for the object, which fits whole between quotes, and one for the new value, which
    // does not fit in hexadecimal.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "2312 res=1 op=apo-add object=\"" + program + "\"");
    EXPECT_EQ(records[1].rfind("2312 res=1 op=apo-add new=", 0), 0u);
    auto [hex_new, cut] = audit_value(records[1], "new");
    // The size given is that of the value in bytes before conversion, 4033, not the number of
    // digits.
    EXPECT_EQ(cut, std::to_string(new_value.size()));
    EXPECT_GT(hex_new.size(), 7000u) << "as much as the message holds";
    // Two digits stand for one byte, so half the length says how much of the value was carried. A
    // value cut between the two digits of a byte would fail as well, since hex() gives an even
    // length. Comparing inside EXPECT_TRUE keeps thousands of digits out of a failure message.
    EXPECT_TRUE(hex_new == hex(new_value.substr(0, hex_new.size() / 2))) << "its beginning";

    // Deleted whole, a record of more entries than the manager gathers (an
    // entry added goes first).
    std::string files;
    // This becomes record 2, because the long program above still holds record 1.
    run({kApo, "add", "-x", "/usr/bin/true"});
    for (int i = 0; i < 10; i++) {
        std::string file = dir + "/file" + std::to_string(i);
        ASSERT_TRUE(root_->write_file(file, ""));
        run({kApo, "add", "-r", "2", "-f", file});
        // Put in front because the newest entry is listed first: after two rounds the text is
        // file1, then file0. The leading newline separates each path from what precedes it.
        files = "\n" + file + files;
    }
    // 21 bytes for the program line and ten times 4027 for the files make 40291, which is the size
    // both cut marks have to give.
    const std::string whole = "program /usr/bin/true" + files;
    e = only_entry({kApo, "del", "2"}, &audit);
    // Unlike the single path above, this value is cut in the journal too, so what arrives has to
    // be a beginning of the whole, and more than 30000 bytes of it.
    EXPECT_EQ(e["QV_OLD_CUT"], std::to_string(whole.size()));
    EXPECT_GT(e["QV_OLD"].size(), 30000u);
    EXPECT_TRUE(e["QV_OLD"] == whole.substr(0, e["QV_OLD"].size())) << "its beginning";
    records = lines_of(audit);
    // Again one record for the object and one for the old value, the latter cut further than in
    // the journal but stating the same whole size.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "2312 res=1 op=apo-delete object=\"/usr/bin/true\"");
    auto [hex_old, old_cut] = audit_value(records[1], "old");
    EXPECT_EQ(old_cut, std::to_string(whole.size()));
    EXPECT_TRUE(hex_old == hex(whole.substr(0, hex_old.size() / 2))) << "its beginning";
}

// Commands that only read, bad usage, arguments that do not parse (with
// nothing changed before them), and a qv-init that finds everything there:
// no entry, no audit record.
TEST_F(ManagerRecord, NothingRecorded)
{
    const std::vector<std::string> add_true = {kApo, "add", "-x", "/usr/bin/true"};
    // Record 0 is among the arguments that leave no trace, whereas deleting a number that is
    // merely not in the database, such as 5 in AppPermOrders, is recorded as refused. The "remove"
    // and "mod" rows have a record to work on, so their silence comes from the bad argument and
    // not from an empty database.
    const struct {
        std::vector<std::string> setup;
        std::vector<std::string> command;
    } rows[] = {
        {{}, {"qv-init"}},
        {{}, {"qv-init", "--help"}},
        {add_true, {kApo, "list"}},
        {add_true, {kApo, "view", "-a"}},
        {{}, {kApo, "--version"}},
        {{}, {kApo}},
        {{}, {kApo, "add"}},
        {{}, {kApo, "frobnicate"}},
        {{}, {kApo, "add", "-x", "/usr/bin/true", "-n", "10.1.2"}},
        {add_true, {kApo, "remove", "-r", "1", "-n", "10.1.2"}},
        {add_true, {kApo, "mod", "-r", "1", "-i", "2"}},
        {{}, {kApo, "del", "0"}},
        {{}, {kShim, "list"}},
        {{}, {kShim, "add", "-t", "COBOL", "-i", "/usr/bin/true"}},
        {{}, {kShim, "del", "-x", "php"}},
        {{}, {kBackup, "list"}},
        {{kBackup, "add", "-d", "/srv"}, {kBackup, "del", "-r", "0"}},
        {{}, {kBackup, "add", "-r", "1"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.command));
        // This already runs qv-init, which is what makes the first row's qv-init find everything
        // there.
        fresh();
        if (!row.setup.empty())
            run(row.setup);
        // Clears what the row's set-up recorded, so that anything found below comes from the
        // command itself. Its exit status is not looked at, because the rows mix commands that
        // succeed with ones that are rejected.
        listener_->take();
        root_->take_audit_log();
        run(row.command);
        EXPECT_EQ(listener_->take().size(), 0u);
        EXPECT_EQ(root_->take_audit_log(), "");
    }
}

}  // namespace
