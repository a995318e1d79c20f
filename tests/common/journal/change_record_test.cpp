// The record of each change: every command that changes the configuration
// or the protection sends exactly one journal entry (and, for a change of
// the protection, one audit record to the kernel stand-in); commands that
// only read send none; and whatever the journal does (missing, stalled),
// what the programs print, return and write stays the same.
#include <dlfcn.h>
#include <link.h>

#include "SPF_helper_functions.h"
#include "change_record_fixture.h"

using namespace rectest;

namespace {

// Each row gives a name, the commands that prepare the root, the command under test, its input,
// and the journal fields and audit record expected. The audit text is the same for YES and for no,
// because it names the change asked for; only the result flag tells whether it was made. The last
// row expects old "on" as well as new "on": setting the state that already holds is still
// recorded.
TEST_F(ChangeRecord, MonitorState)
{
    check_rows({
        {"off, confirmed",
         {{"qv-monitor-state", "on"}},
         {"qv-monitor-state", "off"},
         "YES\n",
         {{"QV_EVENT", "monitor-state"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "monitor-state"},
          {"QV_OLD", "on"},
          {"QV_NEW", "off"},
          {"MESSAGE", "monitor state off (DENIAL state), was on"}},
         audit(kStatus, true, "op=monitor-state object=\"monitor-state\" old=\"on\" new=\"off\"")},
        {"off, not confirmed",
         {{"qv-monitor-state", "on"}},
         {"qv-monitor-state", "off"},
         "no\n",
         {{"QV_EVENT", "monitor-state"},
          {"QV_RESULT", "refused"},
          {"MESSAGE", "monitor state off (DENIAL state) refused: not confirmed, was on"}},
         audit(kStatus, false, "op=monitor-state object=\"monitor-state\" old=\"on\" new=\"off\"")},
        {"on",
         {},
         {"qv-monitor-state", "on"},
         "",
         {{"QV_RESULT", "done"},
          {"QV_OLD", "on"},
          {"QV_NEW", "on"},
          {"MESSAGE", "monitor state on, was on"}},
         audit(kStatus, true, "op=monitor-state object=\"monitor-state\" old=\"on\" new=\"on\"")},
    });
}

// The two errors prepared with kstub end differently: -22 at activation is recorded as failed,
// with its code, and -247 at lockdown as refused, with the reason in words. The audit record of
// both still says new="active" or new="locked", the state asked for and not reached, so it means
// nothing without its result. The unlock row locks down first so that there is a lockdown to lift.
TEST_F(ChangeRecord, Protection)
{
    check_rows({
        {"activate",
         {{"qv-monitor-state", "on"}},
         {"activate_QV"},
         "",
         {{"QV_EVENT", "activate"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "protection"},
          {"QV_NEW", "active"},
          {"QV_MONITOR_STATE", "on"},
          {"QV_CACHE_SIZE", "25"},
          {"MESSAGE", "activated, monitor state on, cache size 25"}},
         audit(kStatus, true, "op=activate object=\"protection\" new=\"active\"")},
        {"activate, the kernel refusing",
         {{"kstub", "451", "-22"}},
         {"activate_QV"},
         "",
         {{"QV_RESULT", "failed"}, {"MESSAGE", "activation failed: error code -22"}},
         audit(kStatus, false, "op=activate object=\"protection\" new=\"active\"")},
        {"lockdown",
         {},
         {"lockdown_QV"},
         "",
         {{"QV_EVENT", "lockdown"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "lockdown"},
          {"QV_NEW", "locked"},
          {"MESSAGE", "locked down"}},
         audit(kStatus, true, "op=lockdown object=\"lockdown\" new=\"locked\"")},
        {"lockdown, the protection not active",
         {{"kstub", "453", "-247"}},
         {"lockdown_QV"},
         "",
         {{"QV_RESULT", "refused"},
          {"MESSAGE", "lockdown refused: the protection is not active (files frozen)"}},
         audit(kStatus, false, "op=lockdown object=\"lockdown\" new=\"locked\"")},
        {"unlock",
         {{"lockdown_QV"}},
         {"qv-unlock-progs"},
         "",
         {{"QV_EVENT", "unlock"},
          {"QV_RESULT", "done"},
          {"QV_NEW", "unlocked"},
          {"MESSAGE", "unlocked: the protected programs and files can be changed"}},
         audit(kStatus, true, "op=unlock object=\"lockdown\" new=\"unlocked\"")},
    });
}

// The bytes of a shim database holding a record of a type no policy can
// hold.
std::string odd_shim_database()
{
    qvtest::PrivateRoot scratch;
    SPFNode *odd = SPFNode_new_meta_node(9, 0, nullptr);
    // The length is counted by hand and leaves out the terminating null: /usr/bin/odd is 12 bytes,
    // and another path here needs its own count.
    odd->first_child = copy_data_and_create_node(1, 12, "/usr/bin/odd");
    // This is EXPECT and not ASSERT because a fatal assertion of GoogleTest returns without a
    // value, which a function that returns a string cannot do.
    EXPECT_EQ(write_SPFNodes(scratch.host_path("/odd.spf").c_str(), odd), 0);
    SPFNode_deleteSiblings(odd);
    return scratch.read_file("/odd.spf");
}

TEST_F(ChangeRecord, PolicyApply)
{
    // The digest in the applied row is the SHA-256 of exactly these bytes, so a change to the
    // text, even of one space, needs a new digest there. The program and its directory make one
    // record, which is why the plan counts 1 added.
    const std::string policy = "program /usr/bin/true\n  read-dir /srv\n";
    std::string many_errors;
    // Each line is 6 bytes, so the errors fill 1,500,000 bytes, more than the 1,048,576 of one
    // piece, while the hundredth error already ends at byte 600. A digest that stopped there or
    // after the first piece would miss the rest and the valid last line, and would not match.
    for (int i = 0; i < 250000; i++)
        many_errors += "bogus\n";
    many_errors += "program /usr/bin/true\n";
    // Each guard row brings about the condition its guard looks for: the shrink row has one record
    // and an empty policy, so 1 of 1 would go, and the lockout row puts monitor-state off before a
    // policy that names only /usr/bin/true. The audit records of the refusals carry no reason, so
    // which guard stopped the policy can be told only from the journal entry.
    check_rows({
        {"applied",
         {{"file", "/srv/site.policy", policy}},
         {"qv-policy", "apply", "/srv/site.policy"},
         "",
         {{"QV_EVENT", "policy-apply"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "/srv/site.policy"},
          {"QV_POLICY_SHA256", "e12fb4883a7e6d250150711f0faf4920763c7f25785974cf8c8908aea37fd458"},
          {"QV_PLAN_ADDED", "1"},
          {"QV_PLAN_REMOVED", "0"},
          {"QV_PLAN_CHANGED", "0"},
          {"MESSAGE", "applied policy /srv/site.policy: 1 added, 0 removed, 0 changed"}},
         audit(kConfig, true, "op=policy-apply object=\"/srv/site.policy\"")},
        {"a policy with errors",
         {{"file", "/srv/site.policy", "program /usr/bin/no-such-program\n"}},
         {"qv-policy", "apply", "/srv/site.policy"},
         "",
         {{"QV_RESULT", "refused"},
          {"MESSAGE", "policy /srv/site.policy refused: the policy has errors"}},
         audit(kConfig, false, "op=policy-apply object=\"/srv/site.policy\"")},
        // The digest is of the whole text, though reading stops at the
        // hundredth error (the text is read in pieces of 1 MiB).
        {"a policy of too many errors",
         {{"file", "/srv/site.policy", many_errors}},
         {"qv-policy", "apply", "/srv/site.policy"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_POLICY_SHA256", "a7f7d3d55f316bfc08394f745f96b5900f96edd240f3458ad42543eb951efba6"},
          {"MESSAGE", "policy /srv/site.policy refused: the policy has errors"}},
         audit(kConfig, false, "op=policy-apply object=\"/srv/site.policy\"")},
        {"the loss guard: what no policy can hold",
         {{"file", "/.qv/sys/shim_config.spf", odd_shim_database()},
          {"file", "/srv/site.policy", policy}},
         {"qv-policy", "apply", "/srv/site.policy"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_GUARD", "loss"},
          {"MESSAGE", "policy /srv/site.policy refused: stopped by the loss guard (applying "
                      "would drop what no policy can hold)"}},
         audit(kConfig, false, "op=policy-apply object=\"/srv/site.policy\"")},
        {"the shrink guard: every record removed",
         {{"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/true"},
          {"file", "/srv/empty.policy", ""}},
         {"qv-policy", "apply", "/srv/empty.policy"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_PLAN_REMOVED", "1"},
          {"QV_GUARD", "shrink"},
          {"MESSAGE", "policy /srv/empty.policy refused: stopped by the shrink guard (it would "
                      "remove 1 of the 1 APO records)"}},
         audit(kConfig, false, "op=policy-apply object=\"/srv/empty.policy\"")},
        {"the locked-down guard",
         {{"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/true"},
          {"lockdown_QV"},
          {"file", "/srv/site.policy", policy}},
         {"qv-policy", "apply", "/srv/site.policy"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_GUARD", "locked-down"},
          {"MESSAGE", "policy /srv/site.policy refused: stopped by the locked-down guard (the "
                      "protection is locked down)"}},
         audit(kConfig, false, "op=policy-apply object=\"/srv/site.policy\"")},
        {"the lockout guard: DENIAL state without the server's programs",
         {{"file", "/srv/site.policy", "monitor-state off\n" + policy}},
         {"qv-policy", "apply", "/srv/site.policy"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_GUARD", "lockout"},
          {"MESSAGE", "policy /srv/site.policy refused: stopped by the lockout guard (it leaves "
                      "DENIAL state without a record for every program the server needs)"}},
         audit(kConfig, false, "op=policy-apply object=\"/srv/site.policy\"")},
    });
}

// Two versions of /srv/f, made by qv-backup at known times.
const std::vector<std::vector<std::string>> kTwoVersions = {
    {"qv-backup-config-manager", "add", "-d", "/srv"},
    {"file", "/srv/f", "one\n"},
    {"/usr/bin/touch", "-d", "2022-01-15 10:00:00", "/srv/f"},
    {"qv-backup", "/srv/f"},
    {"file", "/srv/f", "two\n"},
    {"/usr/bin/touch", "-d", "2022-02-20 10:00:00", "/srv/f"},
    {"qv-backup", "/srv/f"},
};

// The version names follow the times that touch sets: 2022-01-15 10:00:00 gives 220115_100000A,
// and without touch they would depend on the clock. The February version is the newer one, hence
// the old version in the replace row. With two versions, --keep-last 1 prunes one; its text is 4
// bytes but 4.0 KiB are counted, so the figure is not the length of the text. The empty audit
// strings say that work on versions leaves no audit record.
TEST_F(ChangeRecord, Versions)
{
    check_rows({
        {"replace",
         kTwoVersions,
         {"qv-version-manager", "replace", "/srv/f", "220115_100000A"},
         "",
         {{"QV_EVENT", "version-replace"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "/srv/f"},
          {"QV_OLD", "220220_100000A"},
          {"QV_NEW", "220115_100000A"},
          {"MESSAGE", "restored /srv/f to version 220115_100000A"}},
         ""},
        {"replace, no such version",
         kTwoVersions,
         {"qv-version-manager", "replace", "/srv/f", "220101_000000A"},
         "",
         {{"QV_RESULT", "refused"},
          {"MESSAGE", "restore of /srv/f to version 220101_000000A refused: no such version"}},
         ""},
        {"prune",
         kTwoVersions,
         {"qv-version-manager", "prune", "/srv/f", "--keep-last", "1"},
         "",
         {{"QV_EVENT", "version-prune"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "/srv/f"},
          {"QV_VERSIONS_PRUNED", "1"},
          {"MESSAGE", "pruned 1 version of 1 file, 4.0 KiB freed"}},
         ""},
        {"prune --all",
         kTwoVersions,
         {"qv-version-manager", "prune", "--all", "--keep-last", "1"},
         "",
         {{"QV_RESULT", "done"}, {"QV_OBJECT", "/.qv/b/"}, {"QV_VERSIONS_PRUNED", "1"}},
         ""},
    });
}

// A session of changes, each step's output, status and the databases and
// settings after it.
struct Step {
    std::vector<std::string> command;
    std::string input = "";
};

// The steps share one root, so their order counts: the unlock follows a lockdown, and the last
// step needs a record left to delete. The policy is applied when the state is already off, where
// the lockout guard would stand in its way, so it passes --allow-lockout. The test below expects
// one entry for each of the nine steps, so a command that only reads would break its count.
const std::vector<Step> kSession = {
    {{"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/true", "-d", "W/tmp"}},
    {{"qv-shim-manager", "add", "-t", "perl", "-i", "/usr/bin/true"}},
    {{"qv-backup-config-manager", "add", "-d", "/srv"}},
    {{"qv-monitor-state", "off"}, "YES\n"},
    {{"qv-policy", "apply", "--allow-lockout", "/srv/site.policy"}},
    {{"activate_QV"}},
    {{"lockdown_QV"}},
    {{"qv-unlock-progs"}},
    {{"qv-app-perm-orders-manager", "del", "1"}},
};

TEST_F(ChangeRecord, WhateverTheJournalDoesTheWorkIsTheSame)
{
    // The values serve as indexes into seen, so they have to start at 0 and stay below its 3
    // elements; a further mode needs a larger array.
    enum Journal { Listening, Missing, Stalled };
    std::vector<std::string> seen[3];
    for (Journal journal : {Listening, Missing, Stalled}) {
        SCOPED_TRACE(journal);
        fresh(journal != Missing);
        ASSERT_TRUE(
            root_->write_file("/srv/site.policy", "program /usr/bin/env\n  read-dir /srv\n"));
        if (journal == Stalled)
            listener_->stall();
        for (const Step &step : kSession) {
            qvtest::RunResult r = run(step.command, step.input);
            // A null byte closes each file's bytes, so that "ab" followed by "c" does not read the
            // same as "a" followed by "bc". The files are read after every step, so a difference
            // shows at the step that made it and is not hidden by a later one.
            std::string files;
            for (const char *name : {"qv_app_perm_orders.spf", "shim_config.spf",
                                     "qv_backup_config.spf", "qv_monitor_state.bin"})
                files += root_->read_file(std::string("/.qv/sys/") + name) + '\0';
            seen[journal].push_back(step.command[0] + "\n" + r.out + "\n" + r.err + "\n" +
                                    std::to_string(r.status) + "\n" + files);
        }
        if (journal == Listening) {
            EXPECT_EQ(listener_->take().size(), kSession.size()) << "one entry for each change";
        } else if (journal == Stalled) {
            // What stall() queued is all there is: the entries were given up.
            EXPECT_EQ(listener_->take().size(), 0u);
        }
    }
    EXPECT_EQ(seen[Missing], seen[Listening]);
    EXPECT_EQ(seen[Stalled], seen[Listening]);
}

// The commands that prepare the root do change things, so both logs are emptied before the reading
// begins. The one backup gives the version manager something to list, and as the only version it
// leaves nothing to prune under --keep-last 1.
TEST_F(ChangeRecord, ReadingRecordsNothing)
{
    fresh();
    ASSERT_TRUE(root_->write_file("/srv/site.policy", "program /usr/bin/true\n"));
    run({"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/true"});
    run({"qv-backup-config-manager", "add", "-d", "/srv"});
    run({"qv-backup", "/srv/site.policy"});
    // The configuration as it is, as a policy: applying it changes nothing.
    ASSERT_TRUE(root_->write_file("/srv/site.policy", run({"qv-policy", "export"}).out));
    listener_->take();
    root_->take_audit_log();
    // Applying the exported policy, pruning and qv-init could all make changes but find nothing to
    // do here: a record is owed for a change, not for a command that might have made one.
    const std::vector<std::vector<std::string>> reading = {
        {"qv-app-perm-orders-manager", "list"},
        {"qv-app-perm-orders-manager", "view", "-r", "1"},
        {"qv-shim-manager", "list"},
        {"qv-backup-config-manager", "list"},
        {"qv-policy", "export"},
        {"qv-policy", "check", "/srv/site.policy"},
        {"qv-policy", "apply", "--dry-run", "/srv/site.policy"},
        {"qv-policy", "apply", "/srv/site.policy"},  // in sync
        {"qv-status"},
        {"qv-status", "--json"},
        {"qv-version-manager", "list", "/srv/site.policy"},
        {"qv-version-manager", "prune", "--all", "--keep-last", "1", "--dry-run"},
        {"qv-version-manager", "prune", "--all", "--keep-last", "1"},  // nothing to prune
        {"qv-spf-dump", "/.qv/sys/qv_app_perm_orders.spf"},
        {"qv-init"},  // everything is there
        {"qv-app-perm-orders-manager", "--help"},
    };
    for (const auto &command : reading) {
        SCOPED_TRACE(testing::PrintToString(command));
        run(command);
        EXPECT_EQ(listener_->take().size(), 0u);
        EXPECT_EQ(root_->take_audit_log(), "");
    }
}

// Where a record's library cannot be loaded, the change is made all the
// same, recorded by the other means, and the library's absence is said once.
TEST_F(ChangeRecord, AMissingLibraryIsSaidAndTheChangeMade)
{
    const struct {
        const char *soname;
        bool journal, audit;  // what still takes the record
        const char *without;
    } rows[] = {
        {"libaudit.so.1", true, false, "the change has no audit record"},
        {"libsystemd.so.0", false, true, "the change goes to syslog, not to the journal"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.soname);
        // Where the host keeps the library, as the loader finds it.
        void *library = dlopen(row.soname, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        link_map *map = nullptr;
        ASSERT_EQ(dlinfo(library, RTLD_DI_LINKMAP, &map), 0);
        // The link map belongs to the loader and may go away with the library, so the path is
        // copied into a string before dlclose().
        const std::string path = map->l_name;
        dlclose(library);

        fresh();
        // Both of these are ASSERTs, in this order, so that rm does not run unless the overlay on
        // /usr is in place, and the program does not run with the library still there.
        ASSERT_TRUE(root_->overlay("/usr"));
        ASSERT_EQ(run({"/bin/rm", path}).status, 0);
        qvtest::RunResult r = run({"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/true"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The whole of stderr is compared, not searched, and that is what shows that the message
        // comes only once and alone.
        EXPECT_EQ(r.err, std::string("qv-app-perm-orders-manager: ") + row.soname +
                             ": cannot open shared object file: No such file or directory; " +
                             row.without + "\n");
        EXPECT_EQ(run({"qv-app-perm-orders-manager", "list"}).out,
                  "Record # => program :: is interpreter?\n1   /usr/bin/true\n");
        std::vector<qvtest::JournalEntry> entries = listener_->take();
        ASSERT_EQ(entries.size(), row.journal ? 1u : 0u);
        if (row.journal) {
            EXPECT_EQ(entries[0]["MESSAGE"], "added record 1, program /usr/bin/true");
        }
        EXPECT_EQ(root_->take_audit_log(),
                  row.audit ? audit(kConfig, true,
                                    "op=apo-add object=\"/usr/bin/true\" new=" +
                                        std::string("70726F6772616D202F7573722F62696E2F74727565"))
                            : "");
    }
}

// The login session's user as the kernel keeps it, and nothing where no
// login set one (the kernel's (uid_t)-1).
TEST_F(ChangeRecord, LoginUidIsNamedWhenSet)
{
    // The value 0 is a login as root and has to be sent, not taken for unset; 4294967295 is -1 as
    // an unsigned 32-bit number, so its field is left out altogether.
    const struct {
        const char *loginuid;
        const char *sent;  // nullptr: no field
    } rows[] = {{"1000", "1000"}, {"0", "0"}, {"4294967295", nullptr}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.loginuid);
        fresh();
        // A session's uid once set may be fixed for good: set it in a shell
        // of the run's own, which the program inherits it from.
        qvtest::RunResult r =
            run({"/bin/sh", "-c",
                 std::string("echo ") + row.loginuid + " > /proc/self/loginuid && exec " +
                     qvtest::program_path("qv-monitor-state") + " on"});
        // The && keeps the program from starting when the write to loginuid fails, and the shell's
        // error then names that file. Both signs are asked for, so that another failure of the
        // program is not passed over. The skip ends the whole test, including the rows that are
        // left.
        if (r.status != 0 && r.err.find("loginuid") != std::string::npos)
            GTEST_SKIP() << "the login uid cannot be set here: " << r.err;
        std::vector<qvtest::JournalEntry> entries = listener_->take();
        ASSERT_EQ(entries.size(), 1u) << r.err;
        // The field is counted before it is read, so that one sent with an empty value is not
        // taken for one left out.
        EXPECT_EQ(entries[0].count("QV_LOGIN_UID"), row.sent != nullptr ? 1u : 0u);
        if (row.sent != nullptr) {
            EXPECT_EQ(entries[0]["QV_LOGIN_UID"], row.sent);
        }
    }
}

// In the journal's own protocol a plain field ends at the newline, so a value that holds one has
// to be sent with its length instead. Sent plainly, this value would be cut after its first line,
// and the second would be read as something else.
TEST_F(ChangeRecord, SudoUserIsNamed)
{
    fresh();
    run({"qv-monitor-state", "on"}, "", {"SUDO_USER=alice\nmallory"});
    std::vector<qvtest::JournalEntry> entries = listener_->take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["QV_SUDO_USER"], "alice\nmallory") << "one field, whatever it holds";
}

}  // namespace
