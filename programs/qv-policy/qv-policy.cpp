// qv-policy: the whole configuration as text. export writes what the
// databases and settings files hold as a policy (quorvane-policy(5)); check
// reads a policy and tells every error in it, at its FILE:LINE, without
// touching anything; apply makes the configuration what a policy says,
// showing its plan first, and writes only the files that change.
#include <fcntl.h>
#include <sys/stat.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "apo_record.h"
#include "baseline.h"
#include "front_end.h"
#include "change_record.h"
#include "policy_apply.h"
#include "policy_check.h"
#include "policy_plan.h"
#include "qv_unix.h"
#include "policy_text.h"
#include "trusted_path.h"
#include "qv_paths.h"
#include "qv_settings.h"
#include "replace_file.h"

const char *const version_number = "1.0";

// Exit statuses.
enum : int { EXIT_DONE = 0, EXIT_REFUSED = 1, EXIT_PENDING = 2, EXIT_BAD_ARGUMENTS = 255 };

static const char *program_name = "qv-policy";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("--Generally\n");
    printf("   %s <command> [options]\n", name);
    printf("    commands: export, check, apply, baseline\n");
    printf("--Specifically, by command\n");
    printf("   %s export [--json] [-o <file>]\n", name);
    printf("   %s check <policy file or directory>\n", name);
    printf("   %s apply [--dry-run] [--json] [--allow-shrink] [--allow-lockout] <policy file or "
           "directory>\n",
           name);
    printf("   %s baseline [--root <directory>] [-o <file>]\n", name);
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane Policy -- server edition; ver. %s\n", version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

// ---------------------------------------------------------------------------
// Helpers

// Running out of memory ends the run with the suite's words, before any
// file is changed: everything apply writes is read and built before the
// first write, and the new file that export writes as it goes goes.
[[noreturn]] static void out_of_memory()
{
    abandon_replacement();
    fputs("Insufficient memory to complete this operation\n", stderr);
    _exit(EXIT_REFUSED);
}

// Says what a step came to, once; whether it succeeded.
static bool told(const PolicyResult &result)
{
    fputs(result.message.c_str(), stderr);
    return result.ok();
}

// Standard output is the product: a write that did not reach it in full is
// a failure, never a silent half file.
static int finish_output(int status)
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: standard output: %s\n", program_name, strerror(errno));
        return EXIT_REFUSED;
    }
    return status;
}

// The write of a stream that collects what is written in a std::string.
static ssize_t append_to_string(void *string, const char *bytes, size_t size)
{
    static_cast<std::string *>(string)->append(bytes, size);
    return static_cast<ssize_t>(size);
}

// A JSON string of bytes in the policy's own escaped form, so that every
// path is valid JSON and means what the policy text means.
static void json_string(std::string_view bytes, FILE *out)
{
    write_json_text(policy_escape(bytes), out);
}

static void write_policy_json_head(const Policy &p, FILE *out)
{
    fputs("{\n", out);
    if (p.monitor_state >= 0)
        fprintf(out, "  \"monitor_state\": \"%s\",\n",
                p.monitor_state == MONITOR_STATE_ON ? "on" : "off");
    if (p.cache_size >= 0)
        fprintf(out, "  \"cache_size\": %d,\n", p.cache_size);
    fputs("  \"shims\": [", out);
    for (size_t i = 0; i < p.shims.size(); i++) {
        fprintf(out, "%s\n    {\"type\": \"%s\", \"interpreter\": ", i == 0 ? "" : ",",
                interpreter_type_of(p.shims[i].type)->name);
        json_string(p.shims[i].interpreter, out);
        fputs("}", out);
    }
    fputs(p.shims.empty() ? "],\n  \"backup_roots\": [" : "\n  ],\n  \"backup_roots\": [", out);
    for (size_t i = 0; i < p.backup_roots.size(); i++) {
        fputs(i == 0 ? "\n    " : ",\n    ", out);
        json_string(p.backup_roots[i].path, out);
    }
    fputs(p.backup_roots.empty() ? "],\n  \"records\": [" : "\n  ],\n  \"records\": [", out);
}

static void write_policy_json_record(const PolicyRecord &r, bool first, FILE *out)
{
    fprintf(out, "%s\n    {\"%s\": ", first ? "" : ",", r.interpreter ? "interpreter" : "program");
    json_string(r.program, out);
    fputs(", \"entries\": [", out);
    for (size_t j = 0; j < r.entries.size(); j++) {
        const PolicyEntry &e = r.entries[j];
        fprintf(out, "%s{\"%s\": ", j == 0 ? "" : ", ", policy_entry_word(e.type));
        char address[POLICY_ADDRESS_TEXT_SIZE];
        if (e.type == APO_ADDRESS && policy_address_chars(e.data(), address) > 0)
            fprintf(out, "\"%s\"", address);
        else
            json_string(e.data(), out);
        fputc('}', out);
    }
    fputs("]}", out);
}

// A stream that collects what is written in *text.
static FILE *text_stream(std::string *text)
{
    FILE *out = fopencookie(text, "w", {nullptr, append_to_string, nullptr, nullptr});
    if (out == nullptr)
        out_of_memory();
    return out;
}

// Writes a whole text that is the product of a command to OUTPUT, or to
// standard output when there is none, and returns STATUS when all of it
// was written. OUTPUT is often in a directory that users shape, and this
// runs as root: it is reached through links of root's or the caller's
// only, a regular file is replaced whole, never left half written, a FIFO
// that nobody reads is refused rather than waited on, and a character
// device is written as it is (trusted_path.h).
static int output_written(const char *output, int error, const PathRefusal &refusal, int status)
{
    if (error != 0)
        fprintf(stderr, "%s: %s: %s\n", program_name, policy_escape(output).c_str(),
                error == -1 ? path_refusal_text(refusal).c_str() : strerror(error));
    return error == 0 ? status : EXIT_REFUSED;
}

static int write_product(const char *output, const std::string &text, int status)
{
    if (output == nullptr) {
        fwrite(text.data(), 1, text.size(), stdout);
        return finish_output(status);
    }
    PathRefusal refusal;
    int error = write_trusted_output(output, text, &refusal);
    return output_written(output, error, refusal, status);
}

// The configuration that export writes, as text or as JSON.
struct Export {
    bool json = false;
    FILE *out = nullptr;
    size_t records = 0;
    Policy policy;
    // What no policy can hold, of the APO records and of the rest, told in
    // that order.
    std::vector<PolicyLoss> record_losses, losses;
    bool streamed = false;  // the APO records are written as they are read
    PolicyResult loaded;    // of the APO records, told once the output is done
};

static void export_head(const Export &e, const Policy &policy)
{
    if (e.json)
        write_policy_json_head(policy, e.out);
    else
        write_policy_head(policy, e.out);
}

static void export_record(void *context, const PolicyRecord &record)
{
    auto *e = static_cast<Export *>(context);
    if (e->json)
        write_policy_json_record(record, e->records == 0, e->out);
    else
        write_policy_record(record, e->out);
    e->records++;
}

// Where nothing half written can reach a reader (REPLACED) the APO records
// are written as they are read; otherwise they are all loaded first, before
// the output is opened, so that a database that cannot be loaded reaches
// no reader at all. False when they cannot be loaded.
static bool prepare_export(void *context, bool replaced)
{
    auto *e = static_cast<Export *>(context);
    e->streamed = replaced;
    if (!replaced)
        e->loaded =
            load_present_records(&e->policy, &e->record_losses, {nullptr, nullptr}, program_name);
    return e->loaded.ok();
}

static bool write_export(void *context, FILE *out)
{
    auto *e = static_cast<Export *>(context);
    e->out = out;
    export_head(*e, e->policy);
    if (e->streamed)
        e->loaded =
            load_present_records(&e->policy, &e->record_losses, {export_record, e}, program_name);
    else {
        for (const PolicyRecord &record : e->policy.records)
            export_record(e, record);
    }
    if (e->loaded.ok() && e->json)
        fputs(e->records == 0 ? "]\n}\n" : "\n  ]\n}\n", out);
    return e->loaded.ok();
}

static int export_status(const Export &e)
{
    for (const auto *losses : {&e.record_losses, &e.losses}) {
        for (const PolicyLoss &loss : *losses)
            fprintf(stderr, "%s: %s\n", program_name, loss.what.c_str());
    }
    return e.record_losses.empty() && e.losses.empty() ? EXIT_DONE : EXIT_REFUSED;
}

// ---------------------------------------------------------------------------
// Commands

static int export_command(int argc, char **argv)
{
    bool json = false;
    const char *output = nullptr;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0)
            json = true;
        else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            output = argv[++i];
        else {
            fprintf(stderr, "%s: export: unknown argument %s\n", program_name,
                    policy_escape(argv[i]).c_str());
            return EXIT_BAD_ARGUMENTS;
        }
    }
    Export e;
    e.json = json;
    if (!told(load_present_policy_head(&e.policy, &e.losses, program_name)))
        return EXIT_REFUSED;
    if (output != nullptr) {
        // A file is written as the records are read, never held whole,
        // and put in place only once all of it is written; a FIFO or a
        // device gets it once all of it is loaded (prepare_export).
        PathRefusal refusal;
        int error = write_trusted_output(output, {write_export, &e, prepare_export}, &refusal);
        if (!told(e.loaded))
            return EXIT_REFUSED;
        return output_written(output, error, refusal, export_status(e));
    }
    // The text is about as long as the databases are: its room is taken
    // once. None of it is written before all of it is made.
    std::string whole;
    struct stat st;
    if (stat(sandboxes_file_name, &st) == 0 && st.st_size > 0)
        whole.reserve(static_cast<size_t>(st.st_size) + static_cast<size_t>(st.st_size) / 4);
    FILE *out = text_stream(&whole);
    prepare_export(&e, true);
    write_export(&e, out);
    if (fclose(out) != 0)
        out_of_memory();
    if (!told(e.loaded))
        return EXIT_REFUSED;
    const int status = export_status(e);
    return write_product(nullptr, whole, status);
}

// Opens the directory --root names: EXIT_DONE, or the status after saying
// why not.
static int open_image_root(const char *root, Fd *fd)
{
    TrustedName where;
    PathRefusal refusal;
    int error = root[0] == '/' ? find_trusted(AT_FDCWD, root, &where, &refusal) : EINVAL;
    if (error == 0) {
        *fd = Fd(openat(where.dir.get(), where.name.c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC | (where.magic ? 0 : O_NOFOLLOW)));
        error = fd->get() < 0 ? errno : 0;
    }
    if (error == -1) {
        fprintf(stderr, "%s: baseline: %s: %s\n", program_name, policy_escape(root).c_str(),
                path_refusal_text(refusal).c_str());
        return EXIT_REFUSED;
    }
    if (error != 0) {
        fprintf(stderr, "%s: baseline: --root takes the absolute path of a directory\n",
                program_name);
        return EXIT_BAD_ARGUMENTS;
    }
    return EXIT_DONE;
}

static int baseline_command(int argc, char **argv)
{
    const char *root = nullptr, *output = nullptr;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc && root == nullptr)
            root = argv[++i];
        else if (strcmp(argv[i], "--root") == 0 && root != nullptr) {
            fprintf(stderr, "%s: baseline: --root is given twice\n", program_name);
            return EXIT_BAD_ARGUMENTS;
        } else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            output = argv[++i];
        else {
            fprintf(stderr, "%s: baseline: unknown argument %s\n", program_name,
                    policy_escape(argv[i]).c_str());
            return EXIT_BAD_ARGUMENTS;
        }
    }
    // The image may be a user's: it is reached through links of root's or
    // the caller's only, and read from the directory so opened.
    Fd root_fd;
    int opened = root != nullptr ? open_image_root(root, &root_fd) : EXIT_DONE;
    if (opened != EXIT_DONE)
        return opened;
    Baseline baseline;
    find_baseline(root != nullptr ? root : "/", root == nullptr, &baseline, root_fd.get());
    if (baseline.error == ENOMEM)
        out_of_memory();
    if (baseline.error != 0) {
        fprintf(stderr, "%s: baseline: %s: %s\n", program_name,
                policy_escape(baseline.error_path).c_str(), strerror(baseline.error));
        return EXIT_REFUSED;
    }
    std::string whole;
    FILE *out = text_stream(&whole);
    write_baseline(baseline, root != nullptr ? root : "/", out);
    if (fclose(out) != 0)
        out_of_memory();
    return write_product(output, whole, EXIT_DONE);
}

static int check_command(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "%s: check takes one policy file or directory\n", program_name);
        return EXIT_BAD_ARGUMENTS;
    }
    // What could be read is checked whatever could not: one run tells
    // every error, up to the most that are told.
    Policy policy;
    std::vector<PolicyError> errors, warnings;
    read_policy(argv[2], &policy, &errors, &warnings);
    check_policy(&policy, &errors, &warnings);
    sort_policy_errors(&errors);
    PolicyResult checked;
    say_policy_errors(&checked, warnings, errors, program_name);
    return told(checked) ? EXIT_DONE : EXIT_REFUSED;
}

// ---------------------------------------------------------------------------
// apply's record of the change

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

static int apply_command(int argc, char **argv)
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

// ---------------------------------------------------------------------------
// Front end

struct PolicyCommand {
    const char *word;
    int (*run)(int argc, char **argv);
};

int main(int argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    const char *name = argc > 0 ? argv[0] : program_name;
    if (argc < 2) {
        usage(name);
        return EXIT_BAD_ARGUMENTS;
    }
    if (long_options_present(argv, {usage, version}))
        return EXIT_DONE;
    static const PolicyCommand commands[] = {
        {"export", export_command},
        {"check", check_command},
        {"apply", apply_command},
        {"baseline", baseline_command},
    };
    for (const PolicyCommand &command : commands) {
        if (strcmp(argv[1], command.word) == 0)
            return command.run(argc, argv);
    }
    fprintf(stderr, "%s: unknown command %s\n", program_name, policy_escape(argv[1]).c_str());
    usage(name);
    return EXIT_BAD_ARGUMENTS;
}
