// The record of each change the database managers and qv-init make: one
// entry per changing command, saying what it changed and whether that was
// done, refused or failed; none for a command that only reads, for bad
// usage, or for a qv-init that found everything in place.
#include <cstdio>

#include "change_record_fixture.h"

using namespace rectest;

namespace {

constexpr const char *kApo = "qv-app-perm-orders-manager";
constexpr const char *kShim = "qv-shim-manager";
constexpr const char *kBackup = "qv-backup-config-manager";

// A value as the audit record carries it when it holds spaces, quotes or
// control characters: its bytes in hexadecimal.
std::string hex(const std::string &bytes)
{
    // The audit format writes such a value without quotes, which tells it from a plain one, so
    // callers put the result straight after the equals sign. For example "/tmp  (d)" becomes
    // 2F746D702020286429.
    std::string text;
    char digits[3];
    // The byte is unsigned so that it widens to 0..255. As a signed char, 0xC3 would widen to a
    // negative int, print as FFFFFFC3 and be cut to FF by the buffer's size.
    for (unsigned char byte : bytes) {
        snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

// Serves the tests that prepare the root themselves: check_rows would begin with a new root and
// lose what they had set up.
class ManagerRecord : public ChangeRecord {
protected:
    // Runs the command in the root as it is; its one entry, and in *audit
    // what the kernel stand-in took.
    qvtest::JournalEntry only_entry(const std::vector<std::string> &command, std::string *audit)
    {
        // What the set-up recorded has to go first, or its entries would be counted with the
        // command's own and the single-entry check below would fail.
        listener_->take();
        root_->take_audit_log();
        run(command);
        std::vector<qvtest::JournalEntry> entries = listener_->take();
        *audit = root_->take_audit_log();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has to
        // return an entry.
        EXPECT_EQ(entries.size(), 1u);
        // With no entry the caller gets an empty one, whose fields read as "" through operator[],
        // so its checks fail with a message instead of reading past the end of the vector.
        return entries.empty() ? qvtest::JournalEntry{} : entries[0];
    }
};

TEST_F(ManagerRecord, AppPermOrders)
{
    // Without the W prefix the directory is read-only, which gives the second row something to
    // turn into W/tmp. The record gets number 1, or 2 in the del row, where another program is
    // added before it.
    const std::vector<std::string> add_true = {kApo, "add", "-x", "/usr/bin/true", "-d", "/tmp"};
    // Fields a row leaves out are not compared; the audit record is compared whole. In the second
    // row W/tmp takes the place of /tmp, so QV_OLD has one line and QV_NEW two, and the message
    // counts the two new ones. A remove that succeeds in part is still done with res=1, QV_OLD
    // holding just what went. /bin/true is refused under /usr/bin/true, the path the existing
    // record has.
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
    const std::vector<std::string> add_php = {kShim, "add", "-t", "php", "-i", "/usr/bin/true"};
    // The type comes back as PHP or PERL, whether given as php, PHP, perl or perl5. A refused add
    // reports both interpreters: QV_OLD is the one already set, /usr/bin/true, and QV_NEW the one
    // asked for, /usr/bin/false. The relative path is refused but still appears as given.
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
    // Paths are compared in canonical form: /usr/../srv is recorded as /srv, and /srv/ is refused
    // as the /srv added in the set-up, with that record's number. A del by number reports the path
    // the record held; number 3 has none, so its audit record ends after the op.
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
    // The eight items in the order the entry lists them, a directory before what lies in it. No
    // newline follows the last one, since QV_NEW is compared byte for byte.
    const std::string all = "/.qv/\n/.qv/sys/\n/.qv/sys/qv_app_perm_orders.spf\n"
                            "/.qv/sys/shim_config.spf\n/.qv/sys/qv_backup_config.spf\n"
                            "/.qv/sys/qv_monitor_state.bin\n/.qv/sys/qv_cache_size.bin\n/.qv/b/";
    // fresh() has already run qv-init, so each row takes something away before there is work to
    // do. A directory standing where a file belongs is refused, not replaced. One item created is
    // enough for done and res=1, even with another refused. A single path is quoted in the audit
    // record; the list of eight is in hexadecimal because of its newlines.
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
    // A table of its own, because the flag has to be set between the set-up and the command, and
    // check_rows has no step for that.
    struct Failure {
        std::vector<std::string> setup;
        // Path inside the root that gets the flag. The tests run as root, whom file permissions
        // would not stop from writing; the immutable flag does.
        const char *immutable;
        std::vector<std::string> command;
        const char *message;
    };
    // Each command has to get as far as its store. The shim manager needs an entry to delete, and
    // qv-init a missing file: with everything in place it would have nothing to create, and so
    // nothing to fail at.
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
        // run() reads the first character of command[0], so an empty command must not get there.
        if (!failure.setup.empty())
            run(failure.setup);
        ASSERT_TRUE(root_->set_immutable(failure.immutable, true));
        std::string audit;
        qvtest::JournalEntry e = only_entry(failure.command, &audit);
        EXPECT_EQ(e["QV_RESULT"], "failed");
        EXPECT_EQ(e["PRIORITY"], "4");
        EXPECT_EQ(e["MESSAGE"], failure.message);
        // A prefix test: rfind from position 0 finds the text at the very start or not at all. The
        // type and res=0 are checked; the op and object, which differ between rows, are not.
        EXPECT_EQ(audit.rfind(std::string(kConfig) + " res=0 ", 0), 0u) << audit;
        // An immutable file can be neither deleted nor renamed, not even by root, so the flag
        // comes off before fresh() replaces this root.
        ASSERT_TRUE(root_->set_immutable(failure.immutable, false));
    }
}

// A path with a newline is one field, as it is; the message shows it
// escaped, and the audit record in hexadecimal.
TEST_F(ManagerRecord, NewlineInPath)
{
    fresh();
    const std::string program = "/srv/a\nb";
    ASSERT_TRUE(root_->write_file(program, "#!/bin/sh\n", 0755));
    std::string audit;
    qvtest::JournalEntry e = only_entry({kApo, "add", "-x", program}, &audit);
    EXPECT_EQ(e["QV_OBJECT"], program);
    // The doubled backslash puts the escape itself into the expected text; the b after 0a is the
    // last letter of the name, not part of the escape.
    EXPECT_EQ(e["MESSAGE"], "added record 1, program /srv/a\\x0ab");
    // The local string audit hides the function of that name, hence the qualified call. The object
    // is 2F7372762F610A62, where 0A is the newline and 62 the b.
    EXPECT_EQ(audit, rectest::audit(kConfig, true,
                                    "op=apo-add object=" + hex(program) +
                                        " new=" + hex("program " + program)));
}

// Commands that only read, bad usage, arguments that do not parse (with
// nothing changed before them), and a qv-init that finds everything there:
// no entry, no audit record.
TEST_F(ManagerRecord, NothingRecorded)
{
    const std::vector<std::string> add_true = {kApo, "add", "-x", "/usr/bin/true"};
    // What parts these from the refused rows above is whether the arguments parse: del 0 leaves
    // nothing, while del 5, a good number without a record, leaves a refused entry. In the same
    // way 10.1.2 is no complete address and COBOL no known shim type.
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
        fresh();
        if (!row.setup.empty())
            run(row.setup);
        listener_->take();
        root_->take_audit_log();
        run(row.command);
        EXPECT_EQ(listener_->take().size(), 0u);
        EXPECT_EQ(root_->take_audit_log(), "");
    }
}

}  // namespace
