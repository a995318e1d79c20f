#include "policy_apply.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "SPF_helper_functions.h"
#include "baseline.h"
#include "manager_support.h"
#include "protected_files.h"
#include "qv_paths.h"
#include "qv_settings.h"
#include "qv_unix.h"
#include "replace_file.h"

namespace {

// A policy that would take away more than half of the APO records, and at
// least this many, or leave none at all, is taken for one cut short or
// empty: a small server's records are no less needed than a large one's.
constexpr size_t kShrinkGuardRecords = 10;

// In DENIAL state a program without an APO record does not run: a policy
// that leaves DENIAL state must keep a record for every program that the
// server needs to start up, let an administrator in and shut down.
PolicyResult lockout_guard(const Policy &present, const Policy &wanted, const char *who)
{
    PolicyResult result;
    const int state = wanted.monitor_state >= 0 ? wanted.monitor_state : present.monitor_state;
    // Without a state of its own the activation uses DENIAL state.
    if (state >= 0 && monitor_state_for(static_cast<uint8_t>(state)) == MONITOR_STATE_ON)
        return result;
    Baseline baseline;
    find_baseline("/", true, &baseline);
    if (baseline.error == ENOMEM)
        return result.fail(PolicyFailure::OutOfMemory,
                           "Insufficient memory to complete this operation");
    if (baseline.error != 0) {
        return result.fail(PolicyFailure::LockoutGuard,
                           "%s: the programs the server needs cannot all be found (%s: %s), and "
                           "the policy leaves DENIAL state; --allow-lockout applies it all the "
                           "same",
                           who, policy_escape(baseline.error_path).c_str(),
                           strerror(baseline.error));
    }
    const std::vector<const BaselineProgram *> lacking =
        programs_without_record(baseline, wanted.records);
    if (lacking.empty())
        return result;
    result.say("%s: in the DENIAL state that the policy leaves, these programs that the server "
               "needs to start up, let an administrator in and shut down would not start:",
               who);
    for (const BaselineProgram *p : lacking)
        result.say("  %s, %s", policy_escape(p->path).c_str(),
                   policy_escape(p->reasons[0]).c_str());
    return result.fail(PolicyFailure::LockoutGuard,
                       "%s: qv-policy baseline writes their records; --allow-lockout applies the "
                       "policy all the same",
                       who);
}

PolicyResult locked_down_and_shrink_guards(const Policy &present, const Policy &wanted,
                                           const PolicyPlan &plan, const ApplyOptions &options,
                                           const char *who)
{
    PolicyResult result;
    const char *files[] = {sandboxes_file_name, shim_config_file_name, backup_config_file_name,
                           monitor_state_data_file_name, cache_size_file_name};
    const bool changes[] = {plan.apo_changes, plan.shims_change, plan.backups_change,
                            plan.monitor_state_changes, plan.cache_size_changes};
    for (int i = 0; i < 5; i++) {
        if (changes[i] && read_immutable_attribute(files[i]) == 1) {
            // A plan writes nothing: it is shown, with what must come first.
            result.say("%s: %s%s is immutable: the protection is locked down; run "
                       "qv-unlock-progs first",
                       who, options.dry_run ? "warning: " : "", files[i]);
            if (!options.dry_run) {
                result.failed = PolicyFailure::LockedDownGuard;
                return result;
            }
        }
    }
    // Every record gone and none in their place: an empty or misnamed
    // policy, whatever the number.
    const bool none_left = plan.records_removed > 0 && wanted.records.empty();
    if (!options.allow_shrink &&
        (none_left || (plan.records_removed >= kShrinkGuardRecords &&
                       plan.records_removed * 2 > present.records.size()))) {
        return result.fail(PolicyFailure::ShrinkGuard,
                           "%s: the policy would remove %zu of the %zu APO records: is it cut "
                           "short or empty? --allow-shrink applies it all the same",
                           who, plan.records_removed, present.records.size());
    }
    return result;
}

int write_setting_byte(int fd, const void *byte)
{
    return write_all(fd, byte, 1) ? 0 : errno;
}

// One file of a change: a database's new fields or a setting's byte, and
// the new file prepared beside the old one, which goes if it is not
// committed.
struct FileChange {
    const char *path;
    PolicyFields fields;
    uint8_t byte = 0;
    bool setting = false;
    PreparedReplacement prepared;
};

// One database read record by record into a policy, or with RECORDS, its
// records given one at a time and not kept.
struct DatabaseWalk {
    PolicyDatabase database;
    Policy *policy;
    std::vector<PolicyLoss> *losses;
    const PresentRecords *records = nullptr;
    size_t number = 0;
};

void take_walked(void *context, const SPFNode *record, uint64_t expected)
{
    auto *walk = static_cast<DatabaseWalk *>(context);
    Policy *policy = walk->policy;
    if (walk->records != nullptr) {
        // Each record in the room of the one before it.
        const size_t before = policy->records.size();
        const PolicyBytes::EntryMark mark = policy->bytes->entry_mark();
        policy_take_record(walk->database, record, ++walk->number, policy, walk->losses);
        if (policy->records.size() > before) {
            walk->records->each(walk->records->context, policy->records.back());
            policy->records.pop_back();
        }
        policy->bytes->rewind_entries(mark);
        return;
    }
    // Room for the records at once, rather than moving them as they come.
    if (walk->number == 0 && walk->database == PolicyDatabase::Apo)
        policy->records.reserve(policy->records.size() + expected);
    policy_take_record(walk->database, record, ++walk->number, policy, walk->losses);
}

const char *const kDatabasePaths[] = {sandboxes_file_name, shim_config_file_name,
                                      backup_config_file_name};
const PolicyDatabase kDatabases[] = {PolicyDatabase::Apo, PolicyDatabase::Shims,
                                     PolicyDatabase::Backups};

// Takes the I-th database into the policy.
PolicyResult take_database(int i, Policy *policy, std::vector<PolicyLoss> *losses,
                           const PresentRecords *records, const char *who)
{
    PolicyResult result;
    // The databases are taken record by record, without their trees: the
    // entries are views into their bytes, which the policy keeps, unless
    // each record is given away at once.
    std::shared_ptr<SPFWalkBytes> kept;
    SPFWalkBytes passing;
    if (records == nullptr)
        kept = std::make_shared<SPFWalkBytes>();
    DatabaseWalk walk{kDatabases[i], policy, losses, records};
    int status =
        walk_chain(kDatabasePaths[i], kept != nullptr ? kept.get() : &passing, take_walked, &walk);
    if (status != SPF_OK)
        return result.fail(PolicyFailure::Configuration,
                           "%s: %s: %s (%d); qv-spf-dump %s shows why", who, kDatabasePaths[i],
                           SPF_status_text(status), status, kDatabasePaths[i]);
    if (kept != nullptr)
        policy->bytes->held.push_back(std::move(kept));
    return result;
}

void take_settings(Policy *policy)
{
    uint8_t byte;
    int error;
    if (read_setting(monitor_state_data_file_name, &byte, &error) == SETTING_READ)
        policy->monitor_state = static_cast<int>(monitor_state_for(byte));
    if (read_setting(cache_size_file_name, &byte, &error) == SETTING_READ)
        policy->cache_size = byte;
}

}  // namespace

PolicyResult load_present_policy(Policy *policy, std::vector<PolicyLoss> *losses, bool for_update,
                                 const char *who)
{
    PolicyResult result;
    // The update lock is one for the directory; the descriptor that holds
    // it stays open to the end of the run.
    if (for_update && lock_database_for_update(kDatabasePaths[0]) == -1)
        return result.fail(PolicyFailure::Configuration, "%s: %s: the update lock cannot be taken",
                           who, kDatabasePaths[0]);
    for (int i = 0; i < 3 && result.ok(); i++)
        result = take_database(i, policy, losses, nullptr, who);
    if (!result.ok())
        return result;
    // Under the lock no other change is under way: what a killed one left
    // beside any of the files goes (the lock took that of the first).
    if (for_update) {
        for (const char *path : {shim_config_file_name, backup_config_file_name,
                                 monitor_state_data_file_name, cache_size_file_name})
            remove_replace_leftovers(path);
    }
    take_settings(policy);
    return result;
}

PolicyResult load_present_policy_head(Policy *policy, std::vector<PolicyLoss> *losses,
                                      const char *who)
{
    PolicyResult result = take_database(1, policy, losses, nullptr, who);
    if (result.ok())
        result = take_database(2, policy, losses, nullptr, who);
    if (result.ok())
        take_settings(policy);
    return result;
}

PolicyResult load_present_records(Policy *policy, std::vector<PolicyLoss> *losses,
                                  const PresentRecords &records, const char *who)
{
    return take_database(0, policy, losses, records.each != nullptr ? &records : nullptr, who);
}

PolicyResult apply_guards(const Policy &present, const Policy &wanted, const PolicyPlan &plan,
                          const std::vector<PolicyLoss> &losses, const ApplyOptions &options,
                          const char *who)
{
    PolicyResult result;
    // A change rewrites whole databases: what no policy can hold would be
    // lost with it.
    if (!plan.in_sync() && !losses.empty()) {
        for (const PolicyLoss &loss : losses)
            result.say("%s: %s", who, loss.what.c_str());
        return result.fail(PolicyFailure::LossGuard,
                           "%s: applying would drop what no policy can hold; change it with the "
                           "managers first (qv-spf-dump shows the databases)",
                           who);
    }
    result = locked_down_and_shrink_guards(present, wanted, plan, options, who);
    if (!result.ok() || plan.in_sync() || options.allow_lockout)
        return result;
    result.take(lockout_guard(present, wanted, who));
    return result;
}

PolicyResult write_policy_changes(const Policy &result, const PolicyPlan &plan, const char *who)
{
    PolicyResult written;
    std::vector<FileChange> changes;
    changes.reserve(5);
    auto database = [&](bool changed, const char *path, PolicyDatabase which) {
        if (!changed)
            return true;
        changes.push_back({path, {}, 0, false, {}});
        return policy_fields_start(result, which, &changes.back().fields);
    };
    auto setting = [&](const char *path, int value) {
        changes.push_back({path, {}, static_cast<uint8_t>(value), true, {}});
    };
    // The files go in place one by one, and whatever stops the run in
    // between must not leave DENIAL state with fewer of the records the
    // server needs than both the old and the new configuration hold. A
    // state that stops denying goes in place before the records change; a
    // state that denies, after them.
    const bool denies =
        monitor_state_for(static_cast<uint8_t>(result.monitor_state)) != MONITOR_STATE_ON;
    if (plan.monitor_state_changes && !denies)
        setting(monitor_state_data_file_name, result.monitor_state);
    bool built = database(plan.apo_changes, sandboxes_file_name, PolicyDatabase::Apo) &&
                 database(plan.shims_change, shim_config_file_name, PolicyDatabase::Shims) &&
                 database(plan.backups_change, backup_config_file_name, PolicyDatabase::Backups);
    if (plan.monitor_state_changes && denies)
        setting(monitor_state_data_file_name, result.monitor_state);
    if (plan.cache_size_changes)
        setting(cache_size_file_name, result.cache_size);
    if (!built)
        return written.fail(PolicyFailure::OutOfMemory,
                            "Insufficient memory to complete this operation");
    // What is prepared and not committed goes with its owner.
    for (FileChange &c : changes) {
        int rc = c.setting
                     ? replace_file_prepare(c.path, SETTINGS_FILE_MODE, write_setting_byte, &c.byte,
                                            &c.prepared)
                     : prepare_SPFFields(c.path, policy_fields_source(&c.fields), &c.prepared);
        if (rc != 0)
            return written.fail(PolicyFailure::Write,
                                "%s: %s could not be written; nothing was changed", who, c.path);
    }
    size_t committed = 0;
    for (FileChange &c : changes) {
        if (replace_file_commit(&c.prepared) != 0)
            return written.fail(
                PolicyFailure::Commit,
                "%s: %s could not be put in place; %zu of the %zu files were changed", who, c.path,
                committed, changes.size());
        committed++;
    }
    return written;
}
