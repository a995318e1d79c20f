// qv-status: one look at whether the protection is set up soundly. Checks
// the directories under /.qv/ and who may write them, loads the three
// databases, reads the two settings files as the next activation will, and
// follows every record to what it names: the shims' interpreters, the APO
// programs and their permitted locations, the backup roots. Then counts
// how many of the files that lockdown_QV freezes are immutable.
//
// Read-only: it locks nothing and writes nothing but the textfile it is
// asked for, so it may run at any time, during a lockdown and beside a
// manager that is storing (it then sees the old database or the new one,
// each whole). Each database is read once.
//
// The findings are collected first and printed at the end, problems first
// within each group, so that the report and the JSON document hold the same
// findings and a run that runs out of memory prints no half report.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "SPF_helper_functions.h"
#include "status.h"
#include "front_end.h"
#include "qv_paths.h"
#include "text_bytes.h"
#include "trusted_path.h"
#include "qv_unix.h"

using namespace status;

// ---------------------------------------------------------------------------
// Constants: the exit statuses, the messages

const char *const version_number = "1.0";

// Exit statuses, as a monitoring check reads them.
enum : int { STATUS_SOUND = 0, STATUS_WARNINGS = 1, STATUS_PROBLEMS = 2, STATUS_NOT_CHECKED = 3 };

static const char *const severity_words[] = {"ok", "warning", "problem"};

static const char *const MSG_INVALID_ARGUMENT = "Invalid command line argument\n";
static const char *const MSG_NO_MEMORY = "Out of memory; the status could not be checked\n";
static const char *const MSG_NOT_WRITTEN = "The report could not be written\n";

static const char *const program_name = "qv-status";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("--Generally\n");
    printf("   %s [-v] [--json] [--textfile <file>]\n", name);
    printf("       -v: also list what is fine\n");
    printf("       --json: the same findings as one JSON document\n");
    printf("       --textfile: also write the metrics for Prometheus into <file>\n");
    printf("--Exit status\n");
    printf("   0 nothing wrong, 1 warnings only, 2 problems, 3 could not check\n");
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane Status Checker -- server edition; ver. %s\n", version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

static int result_status(const Report &report)
{
    if (report.incomplete)
        return STATUS_NOT_CHECKED;
    if (count_of(report, PROBLEM) > 0)
        return STATUS_PROBLEMS;
    return count_of(report, WARNING) > 0 ? STATUS_WARNINGS : STATUS_SOUND;
}

// ---------------------------------------------------------------------------
// The check

static void check_everything(Report &report)
{
    if (!check_directories(report))
        return;
    // Each load's memory is given back whole by its owner, not node by node.
    bool apo_loaded, shims_loaded, backup_loaded;
    SPFChain apo = load_checked(report, sandboxes_file_name, &apo_loaded);
    SPFChain shims = load_checked(report, shim_config_file_name, &shims_loaded);
    SPFChain backup = load_checked(report, backup_config_file_name, &backup_loaded);
    check_monitor_state(report);
    check_cache_size(report);
    if (shims_loaded)
        check_shims(report, shims.first);
    ApoWalk walk;
    if (apo_loaded && !check_apo_records(report, &walk, apo.first))
        report.out_of_memory = true;
    if (apo_loaded && !report.out_of_memory)
        check_startup(report, apo.first);
    if (backup_loaded)
        check_backup_roots(report, backup.first);
    if (!report.out_of_memory) {
        check_lockdown(report, walk);
        check_package_pending(report);
    }
}

// ---------------------------------------------------------------------------
// Output

static bool shown_in(const Finding &f, Group group, Severity severity, bool verbose)
{
    return f.group == group && f.severity == severity && (verbose || severity != FINE);
}

static void print_count(size_t n, const char *word)
{
    printf("%zu %s%s", n, word, n == 1 ? "" : "s");
}

static void print_report(const Report &report, bool verbose)
{
    for (int g = 0; g < GROUP_COUNT; g++) {
        bool heading = false;
        for (int s = PROBLEM; s >= FINE; s--) {
            for (size_t i = 0; i < report.count; i++) {
                const Finding &f = report.list[i];
                if (!shown_in(f, Group(g), Severity(s), verbose))
                    continue;
                if (!heading)
                    printf("%s\n", group_names[g].heading), heading = true;
                printf("  %-8s %s\n", severity_words[s], f.text);
            }
        }
    }
    print_count(count_of(report, PROBLEM), "problem");
    fputs(", ", stdout);
    print_count(count_of(report, WARNING), "warning");
    fputs(report.incomplete ? "; the rest could not be checked\n" : "\n", stdout);
}

// Texts here are valid UTF-8 (paths are shown escaped), written as every
// JSON string of the suite is.
static void print_json_string(const char *text)
{
    write_json_text(text, stdout);
}

static void print_json_finding(const Finding &f, bool first)
{
    printf("%s\n      {\"severity\": ", first ? "" : ",");
    print_json_string(severity_words[f.severity]);
    if (f.path != nullptr) {
        fputs(", \"path\": ", stdout);
        print_json_string(f.path);
    }
    fputs(", \"text\": ", stdout);
    print_json_string(f.text);
    putchar('}');
}

static void print_json(const Report &report, bool verbose, int status)
{
    printf("{\n  \"status\": %d,\n  \"problems\": %zu,\n  \"warnings\": %zu,\n", status,
           count_of(report, PROBLEM), count_of(report, WARNING));
    printf("  \"complete\": %s,\n  \"groups\": {", report.incomplete ? "false" : "true");
    for (int g = 0; g < GROUP_COUNT; g++) {
        printf("%s\n    \"%s\": [", g == 0 ? "" : ",", group_names[g].key);
        bool first = true;
        for (int s = PROBLEM; s >= FINE; s--) {
            for (size_t i = 0; i < report.count; i++) {
                if (shown_in(report.list[i], Group(g), Severity(s), verbose))
                    print_json_finding(report.list[i], first), first = false;
            }
        }
        fputs(first ? "]" : "\n    ]", stdout);
    }
    fputs("\n  }\n}\n", stdout);
}

// ---------------------------------------------------------------------------

// The programs of the startup check are found with the standard library's
// containers: memory that runs out there ends the run as it does anywhere.
static void out_of_memory()
{
    fputs(MSG_NO_MEMORY, stderr);
    _exit(STATUS_NOT_CHECKED);
}

// The textfile is replaced whole, so node_exporter reads the old one or
// the new one and never half of one, and made readable to it whatever the
// umask. FILE often lies in a directory that its service's user owns, and
// this runs as root: it is reached through links of root's or the
// caller's only, as qv-policy reaches its -o (trusted_path.h). False after
// saying why it was not written; memory that runs out ends the run, with
// nothing written.
static bool write_textfile(const char *path, const Report &report, const struct timespec &run_at)
{
    size_t length;
    std::unique_ptr<char, FreeDeleter> text(textfile_text(report, run_at, &length));
    if (text == nullptr)
        out_of_memory();
    PathRefusal refusal;
    int error = write_trusted_output(path, std::string_view(text.get(), length), &refusal, 0644);
    if (error == 0)
        return true;
    Shown shown(path);
    if (shown.text == nullptr)
        out_of_memory();
    fprintf(stderr, "%s: %s: %s\n", program_name, shown.c_str(),
            error == -1 ? path_refusal_text(refusal).c_str() : strerror(error));
    return false;
}

int main(int argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    if (argc > 1 && long_options_present(argv, {usage, version}))
        return 0;
    bool verbose = false, json = false;
    const char *textfile = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (strcmp(argv[i], "--textfile") == 0 && i + 1 < argc && textfile == nullptr) {
            textfile = argv[++i];
        } else {
            fputs(MSG_INVALID_ARGUMENT, stderr);
            usage(argv[0]);
            return STATUS_NOT_CHECKED;
        }
    }
    struct timespec run_at;
    clock_gettime(CLOCK_REALTIME, &run_at);
    Report report;
    check_everything(report);
    if (report.out_of_memory) {
        fputs(MSG_NO_MEMORY, stderr);
        return STATUS_NOT_CHECKED;
    }
    int status = result_status(report);
    // Before the report, so that memory running out on the way leaves no
    // report printed. A textfile that is not written leaves the metrics
    // stale: the run could not report, as when standard output fails (3),
    // while the report keeps the check's own findings and status.
    const bool textfile_written = textfile == nullptr || write_textfile(textfile, report, run_at);
    if (json)
        print_json(report, verbose, status);
    else
        print_report(report, verbose);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fputs(MSG_NOT_WRITTEN, stderr);
        return STATUS_NOT_CHECKED;
    }
    return textfile_written ? status : STATUS_NOT_CHECKED;
}
