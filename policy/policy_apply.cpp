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
ApplyGuard lockout_guard(const Policy &present, const Policy &wanted, const char *who)
{
    const int state = wanted.monitor_state >= 0 ? wanted.monitor_state : present.monitor_state;
    // Without a state of its own the activation uses DENIAL state.
    if (state >= 0 && monitor_state_for(static_cast<uint8_t>(state)) == MONITOR_STATE_ON)
        return ApplyGuard::Pass;
    Baseline baseline;
    find_baseline("/", true, &baseline);
    if (baseline.error == ENOMEM)
        return ApplyGuard::OutOfMemory;
    if (baseline.error != 0) {
        fprintf(stderr,
                "%s: the programs the server needs cannot all be found (%s: %s), and the "
                "policy leaves DENIAL state; --allow-lockout applies it all the same\n",
                who, policy_escape(baseline.error_path).c_str(), strerror(baseline.error));
        return ApplyGuard::Lockout;
    }
    const std::vector<const BaselineProgram *> lacking =
        programs_without_record(baseline, wanted.records);
    if (lacking.empty())
        return ApplyGuard::Pass;
    fprintf(stderr,
            "%s: in the DENIAL state that the policy leaves, these programs that the server "
            "needs to start up, let an administrator in and shut down would not start:\n",
            who);
    for (const BaselineProgram *p : lacking)
        fprintf(stderr, "  %s, %s\n", policy_escape(p->path).c_str(),
                policy_escape(p->reasons[0]).c_str());
    fprintf(stderr,
            "%s: qv-policy baseline writes their records; --allow-lockout applies the "
            "policy all the same\n",
            who);
    return ApplyGuard::Lockout;
}

ApplyGuard locked_down_and_shrink_guards(const Policy &present, const Policy &wanted,
                                         const PolicyPlan &plan, const ApplyOptions &options,
                                         const char *who)
{
    const char *files[] = {sandboxes_file_name, shim_config_file_name, backup_config_file_name,
                           monitor_state_data_file_name, cache_size_file_name};
    const bool changes[] = {plan.apo_changes, plan.shims_change, plan.backups_change,
                            plan.monitor_state_changes, plan.cache_size_changes};
    for (int i = 0; i < 5; i++) {
        if (changes[i] && read_immutable_attribute(files[i]) == 1) {
            // A plan writes nothing: it is shown, with what must come first.
            fprintf(stderr,
                    "%s: %s%s is immutable: the protection is locked down; run qv-unlock-progs "
                    "first\n",
                    who, options.dry_run ? "warning: " : "", files[i]);
            if (!options.dry_run)
                return ApplyGuard::LockedDown;
        }
    }
    // Every record gone and none in their place: an empty or misnamed
    // policy, whatever the number.
    const bool none_left = plan.records_removed > 0 && wanted.records.empty();
    if (!options.allow_shrink &&
        (none_left || (plan.records_removed >= kShrinkGuardRecords &&
                       plan.records_removed * 2 > present.records.size()))) {
        fprintf(stderr,
                "%s: the policy would remove %zu of the %zu APO records: is it cut short or "
                "empty? --allow-shrink applies it all the same\n",
                who, plan.records_removed, present.records.size());
        return ApplyGuard::Shrink;
    }
    return ApplyGuard::Pass;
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

// Takes the I-th database into the policy; false after the reason.
bool take_database(int i, Policy *policy, std::vector<PolicyLoss> *losses,
                   const PresentRecords *records, const char *who)
{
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
    if (status != SPF_OK) {
        fprintf(stderr, "%s: %s: %s (%d); qv-spf-dump %s shows why\n", who, kDatabasePaths[i],
                SPF_status_text(status), status, kDatabasePaths[i]);
        return false;
    }
    if (kept != nullptr)
        policy->bytes->held.push_back(std::move(kept));
    return true;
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

bool load_present_policy(Policy *policy, std::vector<PolicyLoss> *losses, bool for_update,
                         const char *who)
{
    // The update lock is one for the directory; the descriptor that holds
    // it stays open to the end of the run.
    if (for_update && lock_database_for_update(kDatabasePaths[0]) == -1) {
        fprintf(stderr, "%s: %s: the update lock cannot be taken\n", who, kDatabasePaths[0]);
        return false;
    }
    for (int i = 0; i < 3; i++) {
        if (!take_database(i, policy, losses, nullptr, who))
            return false;
    }
    // Under the lock no other change is under way: what a killed one left
    // beside any of the files goes (the lock took that of the first).
    if (for_update) {
        for (const char *path : {shim_config_file_name, backup_config_file_name,
                                 monitor_state_data_file_name, cache_size_file_name})
            remove_replace_leftovers(path);
    }
    take_settings(policy);
    return true;
}

bool load_present_policy_head(Policy *policy, std::vector<PolicyLoss> *losses, const char *who)
{
    if (!take_database(1, policy, losses, nullptr, who) ||
        !take_database(2, policy, losses, nullptr, who))
        return false;
    take_settings(policy);
    return true;
}

bool load_present_records(Policy *policy, std::vector<PolicyLoss> *losses,
                          const PresentRecords &records, const char *who)
{
    return take_database(0, policy, losses, records.each != nullptr ? &records : nullptr, who);
}

ApplyGuard apply_guards(const Policy &present, const Policy &wanted, const PolicyPlan &plan,
                        const std::vector<PolicyLoss> &losses, const ApplyOptions &options,
                        const char *who)
{
    // A change rewrites whole databases: what no policy can hold would be
    // lost with it.
    if (!plan.in_sync() && !losses.empty()) {
        for (const PolicyLoss &loss : losses)
            fprintf(stderr, "%s: %s\n", who, loss.what.c_str());
        fprintf(stderr,
                "%s: applying would drop what no policy can hold; change it with the managers "
                "first (qv-spf-dump shows the databases)\n",
                who);
        return ApplyGuard::Loss;
    }
    const ApplyGuard guard = locked_down_and_shrink_guards(present, wanted, plan, options, who);
    if (guard != ApplyGuard::Pass)
        return guard;
    if (plan.in_sync() || options.allow_lockout)
        return ApplyGuard::Pass;
    return lockout_guard(present, wanted, who);
}

bool write_policy_changes(const Policy &result, const PolicyPlan &plan, const char *who)
{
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
    if (!built) {
        fputs("Insufficient memory to complete this operation\n", stderr);
        return false;
    }
    // What is prepared and not committed goes with its owner.
    for (FileChange &c : changes) {
        int rc = c.setting
                     ? replace_file_prepare(c.path, SETTINGS_FILE_MODE, write_setting_byte, &c.byte,
                                            &c.prepared)
                     : prepare_SPFFields(c.path, policy_fields_source(&c.fields), &c.prepared);
        if (rc != 0) {
            fprintf(stderr, "%s: %s could not be written; nothing was changed\n", who, c.path);
            return false;
        }
    }
    size_t committed = 0;
    for (FileChange &c : changes) {
        if (replace_file_commit(&c.prepared) != 0) {
            fprintf(stderr, "%s: %s could not be put in place; %zu of the %zu files were changed\n",
                    who, c.path, committed, changes.size());
            return false;
        }
        committed++;
    }
    return true;
}
