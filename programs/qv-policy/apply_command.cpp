// qv-policy apply: reads and checks a policy whole, shows the plan of the
// change, and writes the files that change, recording what it did.
#include <nettle/sha2.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "change_record.h"
#include "policy_apply.h"
#include "policy_check.h"
#include "policy_plan.h"
#include "policy_text.h"
#include "qv_policy.h"

// The digest of the policy's text as read (a directory's fragments one
// after another, in the order read), so that the record names the exact
// policy that was applied.
struct PolicyDigest {
    sha256_ctx context;
    char hex[2 * SHA256_DIGEST_SIZE + 1] = "";
};

static void digest_text(void *digest, std::string_view text)
{
    sha256_update(&static_cast<PolicyDigest *>(digest)->context, text.size(),
                  reinterpret_cast<const uint8_t *>(text.data()));
}

static void finish_digest(PolicyDigest *digest)
{
    uint8_t bytes[SHA256_DIGEST_SIZE];
    sha256_digest(&digest->context, sizeof bytes, bytes);
    for (size_t i = 0; i < sizeof bytes; i++)
        snprintf(digest->hex + 2 * i, 3, "%02x", bytes[i]);
}

// What a plan adds, removes and changes, for the record.
struct PlanCounts {
    size_t of[3] = {0, 0, 0};  // added, removed, changed
};

static PlanCounts counts_of(const PolicyPlan &plan)
{
    PlanCounts counts;
    for (const PlanStep &step : plan.steps)
        counts.of[step.action == PlanAction::Add ? 0 : step.action == PlanAction::Remove ? 1 : 2]++;
    return counts;
}

// The guard that stopped an apply, as QV_GUARD names it, and why, in the
// words of the record.
struct GuardStop {
    const char *guard;
    char why[160];
};

static GuardStop guard_stop(PolicyFailure guard, const PolicyPlan &plan, const Policy &present)
{
    GuardStop stop = {};
    switch (guard) {
    case PolicyFailure::LossGuard:
        stop.guard = "loss";
        snprintf(stop.why, sizeof stop.why, "applying would drop what no policy can hold");
        break;
    case PolicyFailure::LockedDownGuard:
        stop.guard = "locked-down";
        snprintf(stop.why, sizeof stop.why, "the protection is locked down");
        break;
    case PolicyFailure::ShrinkGuard:
        stop.guard = "shrink";
        snprintf(stop.why, sizeof stop.why, "it would remove %zu of the %zu APO records",
                 plan.records_removed, present.records.size());
        break;
    default:
        stop.guard = "lockout";
        snprintf(stop.why, sizeof stop.why,
                 "it leaves DENIAL state without a record for every program the server needs");
        break;
    }
    return stop;
}

// An apply that changes nothing (a dry run, a configuration in sync) is
// not recorded; one that changed the configuration, or was stopped before
// it could, is. PLANNED: none when it stopped before a plan; STOP: the
// guard that stopped it, if one did.
static void record_apply(const char *source, const PolicyDigest &digest, const PlanCounts *planned,
                         ChangeResult result, const char *why, const GuardStop *stop = nullptr)
{
    Change change(CHANGE_POLICY_APPLY, result);
    change.object = source;
    if (digest.hex[0] != '\0')
        change.more[0] = {"QV_POLICY_SHA256", digest.hex};
    const PlanCounts counts = planned != nullptr ? *planned : PlanCounts{};
    char numbers[3][24];
    const char *names[3] = {"QV_PLAN_ADDED", "QV_PLAN_REMOVED", "QV_PLAN_CHANGED"};
    for (int i = 0; planned != nullptr && i < 3; i++) {
        snprintf(numbers[i], sizeof numbers[i], "%zu", counts.of[i]);
        change.more[1 + i] = {names[i], numbers[i]};
    }
    if (stop != nullptr)
        change.more[4] = {"QV_GUARD", stop->guard};
    change_words(&change, result == CHANGE_DONE ? "applied policy " : "policy ");
    change_shown(&change, source);
    if (result == CHANGE_DONE)
        change_words(&change, ": %zu added, %zu removed, %zu changed", counts.of[0], counts.of[1],
                     counts.of[2]);
    else if (stop != nullptr)
        change_words(&change, " refused: stopped by the %s guard (%s)", stop->guard, stop->why);
    else
        change_words(&change, " %s: %s", result == CHANGE_REFUSED ? "refused" : "failed", why);
    record_change(change);
}

int apply_command(int argc, char **argv)
{
    ApplyOptions options;
    bool json = false;
    const char *source = nullptr;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--dry-run") == 0)
            options.dry_run = true;
        else if (strcmp(argv[i], "--json") == 0)
            json = true;
        else if (strcmp(argv[i], "--allow-shrink") == 0)
            options.allow_shrink = true;
        else if (strcmp(argv[i], "--allow-lockout") == 0)
            options.allow_lockout = true;
        else if (source == nullptr && argv[i][0] != '-')
            source = argv[i];
        else {
            fprintf(stderr, "%s: apply: unknown argument %s\n", program_name,
                    policy_escape(argv[i]).c_str());
            return EXIT_BAD_ARGUMENTS;
        }
    }
    if (source == nullptr) {
        fprintf(stderr, "%s: apply takes one policy file or directory\n", program_name);
        return EXIT_BAD_ARGUMENTS;
    }
    // The whole policy is read and checked before anything is written;
    // what the databases already hold is not looked up again.
    Policy wanted;
    std::vector<PolicyError> errors, warnings;
    PolicyDigest digest;
    PolicyTextSeen seen;
    if (!options.dry_run) {
        sha256_init(&digest.context);
        seen = {digest_text, &digest};
    }
    auto refused = [&](const PolicyPlan *plan, const char *why, const GuardStop *stop = nullptr) {
        if (!options.dry_run) {
            const PlanCounts counts = plan != nullptr ? counts_of(*plan) : PlanCounts{};
            record_apply(source, digest, plan != nullptr ? &counts : nullptr, CHANGE_REFUSED, why,
                         stop);
        }
        return EXIT_REFUSED;
    };
    const bool read = read_policy(source, &wanted, &errors, &warnings, seen);
    if (read && !options.dry_run)
        finish_digest(&digest);
    if (!read) {
        PolicyResult unread;
        unread.failed = PolicyFailure::Read;
        say_policy_errors(&unread, warnings, errors, program_name);
        told(unread);
        return refused(nullptr, "the policy cannot be read");
    }
    Policy present, result;
    std::vector<PolicyLoss> losses;
    PolicyResult loaded = load_present_policy(&present, &losses, !options.dry_run, program_name);
    if (!loaded.ok()) {
        say_policy_errors(&loaded, warnings, errors, program_name);
        told(loaded);
        return refused(nullptr, "the configuration cannot be read");
    }
    // Checked as check checks it: the errors of the policy's paths are told
    // with those of its lines.
    check_policy(&wanted, &errors, &warnings, &present);
    sort_policy_errors(&errors);
    PolicyResult checked;
    say_policy_errors(&checked, warnings, errors, program_name);
    if (!told(checked))
        return refused(nullptr, "the policy has errors");
    PolicyPlan plan = plan_policy(present, wanted, nullptr);
    const PolicyResult guarded = apply_guards(present, wanted, plan, losses, options, program_name);
    told(guarded);
    if (guarded.failed == PolicyFailure::OutOfMemory)
        _exit(EXIT_REFUSED);
    if (!guarded.ok()) {
        const GuardStop stop = guard_stop(guarded.failed, plan, present);
        return refused(&plan, nullptr, &stop);
    }
    if (json)
        write_plan_json(plan, stdout);
    else
        write_plan(plan, stdout);
    if (finish_output(EXIT_DONE) != EXIT_DONE)
        return refused(&plan, "the plan could not be written out");
    if (options.dry_run || plan.in_sync())
        return plan.in_sync() ? EXIT_DONE : EXIT_PENDING;
    // The steps are written out: the record needs only their counts, and
    // their memory goes before what the files are to hold is worked out
    // (only now that they change).
    const PlanCounts counts = counts_of(plan);
    std::vector<PlanStep>().swap(plan.steps);
    merge_policy(present, wanted, &result);
    const bool written = told(write_policy_changes(result, plan, program_name));
    record_apply(source, digest, &counts, written ? CHANGE_DONE : CHANGE_FAILED,
                 "the configuration could not be written whole");
    return written ? EXIT_DONE : EXIT_REFUSED;
}
