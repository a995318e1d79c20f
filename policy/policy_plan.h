// What applying a policy changes: the present configuration set beside the
// wanted one, record by record and entry by entry, and the configuration
// that results. Records, shims, backup roots and entries keep their present
// order; what is new comes after, in the order the policy gives.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "policy_text.h"

enum class PlanAction : uint8_t { Add, Remove, Change };

// What the bytes of a step's value are, for the renderer to write them as
// the policy text does.
enum class PlanValue : uint8_t {
    Text,     // a word or a number, as it is ("off", "25", "program")
    Path,     // a path's bytes
    Address,  // an address's 4 or 16 bytes
    Shim,     // an interpreter's path, of the shim type of the step
};

// An entry of a record added or removed, as the policy planned from holds
// it: a plan of 100,000 new records holds 400,000 of these.
struct PlanEntry {
    PlanAction action;
    PolicyEntry entry;
};

// One change of the plan: an item added, removed or changed, with the
// entries of a record that change below it. The values are the bytes the
// databases hold, views into the two policies planned from (or into the
// plan's own words), which must outlive the plan; write_plan and
// write_plan_json render them.
struct PlanStep {
    PlanAction action;
    const char *word;  // "program", "interpreter", "shim", "backup-root", "monitor-state"...
    std::string_view value;
    PlanValue kind = PlanValue::Text;
    uint16_t shim_type = 0;  // of a Shim value
    std::string_view was;    // a changed item's present value, when it says one
    PlanValue was_kind = PlanValue::Text;
    std::vector<PlanEntry> entries;
};

struct PolicyPlan {
    std::vector<PlanStep> steps;
    bool apo_changes = false, shims_change = false, backups_change = false;
    bool monitor_state_changes = false, cache_size_changes = false;
    size_t records_removed = 0;
    std::deque<std::string> words;  // the values a plan makes (a cache size)
    bool in_sync() const { return steps.empty(); }
};

// The plan from present to wanted, and in *result, unless it is null, the
// configuration that applying it leaves. The monitor state and the cache
// size change only where wanted names them.
PolicyPlan plan_policy(const Policy &present, const Policy &wanted, Policy *result);

// Only the configuration that applying the plan leaves, as plan_policy puts
// it in *result, without working out the steps again.
void merge_policy(const Policy &present, const Policy &wanted, Policy *result);

// The plan in words, one step a line, the entries of a record indented
// below it; "in sync" alone when nothing changes.
void write_plan(const PolicyPlan &plan, FILE *out);
// The same as JSON.
void write_plan_json(const PolicyPlan &plan, FILE *out);
