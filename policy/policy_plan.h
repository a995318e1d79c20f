// What applying a policy changes: the present configuration set beside the
// wanted one, record by record and entry by entry, and the configuration
// that results. Records, shims, backup roots and entries keep their present
// order; what is new comes after, in the order the policy gives.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "policy_text.h"

enum class PlanAction { Add, Remove, Change };

// One line of the plan: an item added, removed or changed, with the
// entries of a record that change below it.
struct PlanStep {
    PlanAction action;
    std::string word;   // "program", "interpreter", "shim", "backup-root", "monitor-state"...
    std::string value;  // the item as the policy writes it (a path, "PHP /usr/bin/php", "off")
    std::string was;    // a changed item's present value
    std::vector<PlanStep> entries;
};

struct PolicyPlan {
    std::vector<PlanStep> steps;
    bool apo_changes = false, shims_change = false, backups_change = false;
    bool monitor_state_changes = false, cache_size_changes = false;
    size_t records_removed = 0;
    bool in_sync() const { return steps.empty(); }
};

// The plan from present to wanted, and in *result, unless it is null, the
// configuration that applying it leaves. The monitor state and the cache
// size change only where wanted names them.
PolicyPlan plan_policy(const Policy &present, const Policy &wanted, Policy *result);

// The plan in words, one step a line, the entries of a record indented
// below it; "in sync" alone when nothing changes.
void write_plan(const PolicyPlan &plan, FILE *out);
// The same as JSON.
void write_plan_json(const PolicyPlan &plan, FILE *out);
