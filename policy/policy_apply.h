// Applying a policy: what the configuration holds now, what refuses a
// change before anything is written, and the writing of the files that the
// plan changes. The words of every refusal are decided here, after WHO
// (the program's name), and given in the step's PolicyResult.
#pragma once

#include <vector>

#include "policy_databases.h"
#include "policy_plan.h"
#include "policy_text.h"

// The configuration as a policy: the three databases and the two settings.
// FOR_UPDATE takes the suite's update lock first (kept until the program
// ends) and removes what a killed change left beside the files. Fails of
// PolicyFailure::Configuration.
PolicyResult load_present_policy(Policy *policy, std::vector<PolicyLoss> *losses, bool for_update,
                                 const char *who);

// The same in two steps, without the lock, for what writes the
// configuration out as it goes: all but the APO records (the settings, the
// shims, the backup roots); then the APO records, each given to EACH and
// not kept (with no EACH, kept as load_present_policy keeps them). A
// database that cannot be loaded may be told after some records were given.
struct PresentRecords {
    void (*each)(void *context, const PolicyRecord &record);
    void *context;
};
PolicyResult load_present_policy_head(Policy *policy, std::vector<PolicyLoss> *losses,
                                      const char *who);
PolicyResult load_present_records(Policy *policy, std::vector<PolicyLoss> *losses,
                                  const PresentRecords &records, const char *who);

struct ApplyOptions {
    bool dry_run = false;        // a plan only: a locked-down file is a warning
    bool allow_shrink = false;   // a policy that takes most records away
    bool allow_lockout = false;  // DENIAL state without what the server needs
};

// What apply refuses before it writes anything, with the reason said: a
// change that would drop what no policy can hold (LOSSES), a file it would
// change that is immutable (the protection is locked down), a policy that
// would take away more than half of the APO records and at least 10, or
// every one of them, and one that leaves DENIAL state while a program the
// server needs to start up, let an administrator in or shut down lacks a
// record. Fails of the guard that refused (PolicyFailure::LossGuard ...),
// or of PolicyFailure::OutOfMemory; a dry run's plan passes with a warning
// where a file is immutable.
PolicyResult apply_guards(const Policy &present, const Policy &wanted, const PolicyPlan &plan,
                          const std::vector<PolicyLoss> &losses, const ApplyOptions &options,
                          const char *who);

// Writes the files that PLAN changes so that they hold RESULT: each is
// written and flushed beside the old one before the first is put in place,
// then they go in place one by one, in the direction of the change (a
// monitor state that stops denying first, one that denies last), so that
// whatever stops it never leaves DENIAL state with fewer of the records the
// server needs than both the old and the new configuration hold. Fails of
// PolicyFailure::OutOfMemory or Write with nothing changed, or of Commit
// with the files before the one that failed in place.
PolicyResult write_policy_changes(const Policy &result, const PolicyPlan &plan, const char *who);
