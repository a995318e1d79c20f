// The record of each change: every command that changes the configuration
// or the protection sends exactly one journal entry (and, for a change of
// the protection, one audit record to the kernel stand-in); commands that
// only read send none; and whatever the journal does (missing, stalled),
// what the programs print, return and write stays the same.
#include "change_record_fixture.h"

using namespace rectest;

namespace {

// Takes the monitor through a confirmed switch to off, a declined one and a switch to on.
// Declining changes only the success flag of the audit record, from true to false; its old and new
// stay as in the confirmed row, so there new="off" is the state asked for, not one that was
// reached.
TEST_F(ChangeRecord, MonitorState)
{
    // A row holds its name, the steps that prepare the root, the command, the answer given to it,
    // the expected journal fields and the expected audit record. The last row prepares nothing and
    // still expects on as the old state, so it relies on the root starting that way; setting a
    // state that already holds is recorded as done.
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

// The audit record has just a success flag, so failed and refused look alike in it; only QV_RESULT
// and MESSAGE tell the two apart.
TEST_F(ChangeRecord, Protection)
{
    // The kstub steps arrange an error result, and its value decides the outcome: -22 on
    // activation is failed, with the code repeated in the message, while -247 on lockdown is
    // refused, with the reason in words. The unlock row locks down first so that there is a lock
    // to lift. Cache size 25 is expected though no step sets it.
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

// Policy changes are audited as kConfig, where the monitor and protection tests use kStatus. The
// audit text names only the operation and the file; plan counts are expected in the journal alone.
TEST_F(ChangeRecord, PolicyApply)
{
    // The first row's digest and its count of 1 added belong to exactly this text, so an edit here
    // must be carried over to that row.
    const std::string policy = "program /usr/bin/true\n  read-dir /srv\n";
    // In the last row the manager first adds one record, which the empty policy would remove:
    // QV_PLAN_REMOVED is therefore 1 although the result is refused, since the count tells what
    // was planned.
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
        {"a guard: every record removed",
         {{"qv-app-perm-orders-manager", "add", "-x", "/usr/bin/true"},
          {"file", "/srv/empty.policy", ""}},
         {"qv-policy", "apply", "/srv/empty.policy"},
         "",
         {{"QV_RESULT", "refused"},
          {"QV_PLAN_REMOVED", "1"},
          {"MESSAGE", "policy /srv/empty.policy refused: stopped by a guard (see its message)"}},
         audit(kConfig, false, "op=policy-apply object=\"/srv/empty.policy\"")},
    });
}

}  // namespace
