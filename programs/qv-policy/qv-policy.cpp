// qv-policy: the whole configuration as text. export writes what the
// databases and settings files hold as a policy (quorvane-policy(5)); check
// reads a policy and tells every error in it, at its FILE:LINE, without
// touching anything; apply makes the configuration what a policy says,
// showing its plan first, and writes only the files that change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "baseline.h"
#include "front_end.h"
#include "policy_apply.h"
#include "policy_check.h"
#include "policy_json.h"
#include "qv_unix.h"
#include "policy_text.h"
#include "trusted_path.h"
#include "qv_paths.h"
#include "replace_file.h"
#include "qv_policy.h"

const char *const version_number = "1.0";

const char *const program_name = "qv-policy";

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

[[noreturn]] void out_of_memory()
{
    abandon_replacement();
    fputs("Insufficient memory to complete this operation\n", stderr);
    _exit(EXIT_REFUSED);
}

bool told(const PolicyResult &result)
{
    fputs(result.message.c_str(), stderr);
    return result.ok();
}

// Standard output as the product of a command: written in full, or said
// not to be.
static PolicyResult standard_output_written()
{
    PolicyResult written;
    if (fflush(stdout) != 0 || ferror(stdout))
        written.fail(PolicyFailure::Write, "%s: standard output: %s", program_name,
                     strerror(errno));
    return written;
}

int finish_output(int status)
{
    return told(standard_output_written()) ? status : EXIT_REFUSED;
}

// The write of a stream that collects what is written in a std::string.
static ssize_t append_to_string(void *string, const char *bytes, size_t size)
{
    static_cast<std::string *>(string)->append(bytes, size);
    return static_cast<ssize_t>(size);
}

// A stream that collects what is written in *text.
static FILE *text_stream(std::string *text)
{
    FILE *out = fopencookie(text, "w", {nullptr, append_to_string, nullptr, nullptr});
    if (out == nullptr)
        out_of_memory();
    return out;
}

// What came of writing the product of a command to OUTPUT, or to standard
// output when there is none. OUTPUT is often in a directory that users
// shape, and this runs as root: it is reached through links of root's or
// the caller's only, a regular file is replaced whole, never left half
// written, a FIFO that nobody reads is refused rather than waited on, and
// a character device is written as it is (trusted_path.h). ERROR is what
// write_trusted_output returned.
static PolicyResult output_written(const char *output, int error, const PathRefusal &refusal)
{
    PolicyResult written;
    if (error != 0)
        written.fail(PolicyFailure::Write, "%s: %s: %s", program_name,
                     policy_escape(output).c_str(),
                     error == -1 ? path_refusal_text(refusal).c_str() : strerror(error));
    return written;
}

static PolicyResult product_written(const char *output, const std::string &text)
{
    if (output == nullptr) {
        fwrite(text.data(), 1, text.size(), stdout);
        return standard_output_written();
    }
    PathRefusal refusal;
    int error = write_trusted_output(output, text, &refusal);
    return output_written(output, error, refusal);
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
        write_policy_json_end(e->records, out);
    return e->loaded.ok();
}

// Says what the export left out, the APO records' first: the export is
// then not the whole configuration, and fails of it.
static void say_losses(const Export &e, PolicyResult *exported)
{
    for (const auto *losses : {&e.record_losses, &e.losses}) {
        for (const PolicyLoss &loss : *losses) {
            exported->say("%s: %s", program_name, loss.what.c_str());
            exported->failed = PolicyFailure::Losses;
        }
    }
}

// Writes the configuration to output, or to standard output when there is
// none.
static PolicyResult export_policy(bool json, const char *output)
{
    Export e;
    e.json = json;
    PolicyResult exported = load_present_policy_head(&e.policy, &e.losses, program_name);
    if (!exported.ok())
        return exported;
    if (output != nullptr) {
        // A file is written as the records are read, never held whole,
        // and put in place only once all of it is written; a FIFO or a
        // device gets it once all of it is loaded (prepare_export).
        PathRefusal refusal;
        int error = write_trusted_output(output, {write_export, &e, prepare_export}, &refusal);
        exported.take(e.loaded);
        if (!exported.ok())
            return exported;
        say_losses(e, &exported);
        exported.take(output_written(output, error, refusal));
        return exported;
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
    exported.take(e.loaded);
    if (!exported.ok())
        return exported;
    say_losses(e, &exported);
    exported.take(product_written(nullptr, whole));
    return exported;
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
    return told(export_policy(json, output)) ? EXIT_DONE : EXIT_REFUSED;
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
    return told(product_written(output, whole)) ? EXIT_DONE : EXIT_REFUSED;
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
