// The textfile: what the report counts and what the checks measured, as
// metrics in the Prometheus text format, for node_exporter's textfile
// collector. Every metric is a gauge, since each run measures afresh.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <charconv>

#include "status.h"

namespace status {

static void describe(FILE *out, const char *name, const char *help)
{
    fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

// A measure that no check could take is left out whole: a scrape that
// finds no sample cannot mistake it for a 0.
static void count_metric(FILE *out, const char *name, const char *help, int64_t value)
{
    if (value < 0)
        return;
    describe(out, name, help);
    fprintf(out, "%s %" PRId64 "\n", name, value);
}

// The shortest digits that read back as the same double: no rounding in
// the printing moves a value across the bound of an alerting rule.
static void ratio_metric(FILE *out, const char *name, const char *help, double value)
{
    if (value < 0)
        return;
    char digits[32];
    std::to_chars_result end = std::to_chars(digits, digits + sizeof digits - 1, value);
    *end.ptr = '\0';
    describe(out, name, help);
    fprintf(out, "%s %s\n", name, digits);
}

// A label value as the format quotes it: a backslash, a double quote and a
// line feed escaped, every other byte as it is.
static void label_value(FILE *out, const char *value)
{
    for (const char *c = value; *c != '\0'; c++) {
        if (*c == '\\' || *c == '"')
            putc('\\', out), putc(*c, out);
        else if (*c == '\n')
            fputs("\\n", out);
        else
            putc(*c, out);
    }
}

static bool has_problem(const Report &report, Group group)
{
    for (size_t i = 0; i < report.count; i++) {
        if (report.list[i].group == group && report.list[i].severity == PROBLEM)
            return true;
    }
    return false;
}

static void write_metrics(const Report &report, const struct timespec &run_at, FILE *out)
{
    const Measures &m = report.measures;
    count_metric(out, "quorvane_problems", "Problems that qv-status found.",
                 static_cast<int64_t>(count_of(report, PROBLEM)));
    count_metric(out, "quorvane_warnings", "Warnings that qv-status found.",
                 static_cast<int64_t>(count_of(report, WARNING)));
    count_metric(out, "quorvane_denial_state",
                 "1 when the next activation uses DENIAL state, else 0.", m.denial);
    count_metric(out, "quorvane_locked_down",
                 "1 when every file that lockdown_QV covers is immutable, else 0.", m.locked_down);
    count_metric(out, "quorvane_apo_records", "Records in the APO database.", m.apo_records);
    count_metric(out, "quorvane_startup_programs_without_record",
                 "Programs the server needs to start up, let an administrator in and shut "
                 "down that have no APO record.",
                 m.startup_without_record);
    count_metric(out, "quorvane_package_upgrade_pending",
                 "Files that a package upgrade left unfrozen.", m.package_pending);
    ratio_metric(out, "quorvane_backup_filesystem_free_ratio",
                 "Share of the file system holding /.qv/b/ that is free, as df counts it.",
                 m.backup_free_ratio);
    // A check that could not be completed stopped in the first group: the
    // others were never looked at, and no sample says they are sound.
    const int checked = report.incomplete ? DIRECTORIES + 1 : GROUP_COUNT;
    describe(out, "quorvane_check_failed", "1 when the group of checks found a problem, else 0.");
    for (int g = 0; g < checked; g++) {
        fputs("quorvane_check_failed{group=\"", out);
        label_value(out, group_names[g].key);
        fprintf(out, "\"} %d\n", has_problem(report, Group(g)) ? 1 : 0);
    }
    describe(out, "quorvane_status_last_run_timestamp_seconds",
             "When qv-status ran, in seconds since the epoch.");
    fprintf(out, "quorvane_status_last_run_timestamp_seconds %lld\n",
            static_cast<long long>(run_at.tv_sec));
}

char *textfile_text(const Report &report, const struct timespec &run_at, size_t *length)
{
    char *text = nullptr;
    FILE *out = open_memstream(&text, length);
    if (out == nullptr)
        return nullptr;
    write_metrics(report, run_at, out);
    const bool failed = ferror(out) != 0;
    if (fclose(out) != 0 || failed) {
        free(text);
        return nullptr;
    }
    return text;
}

}  // namespace status
