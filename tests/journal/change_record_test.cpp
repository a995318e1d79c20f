// The record of each change: every command that changes the configuration
// or the protection sends exactly one journal entry (and, for a change of
// the protection, one audit record to the kernel stand-in); commands that
// only read send none; and whatever the journal does (missing, stalled),
// what the programs print, return and write stays the same.
#include "change_record_fixture.h"

using namespace rectest;

namespace {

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

}  // namespace
