// What the parts of qv-status share: the report that the checks add their
// findings to, the paths as it shows them, and the walk of the APO records
// that the lockdown's count reads again. Each group of checks lives in a
// file of its own, which words the facts that checks/ finds where
// qv-package-hook tells them too; qv-status.cpp runs the groups in order
// and prints the report.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "SPF_helper_functions.h"
#include "checks.h"
#include "qv_unix.h"

namespace status {

enum Severity : uint8_t { FINE, WARNING, PROBLEM };

// The report's groups, in the order in which it prints them.
enum Group : uint8_t {
    DIRECTORIES,
    DATABASES,
    SETTINGS,
    SHIMS,
    APO_RECORDS,
    STARTUP,
    BACKUP_ROOTS,
    LOCKDOWN,
    GROUP_COUNT
};

// How each group is named: its key in the JSON document, and the report's
// heading.
struct GroupName {
    const char *key;
    const char *heading;
};
extern const GroupName group_names[GROUP_COUNT];

// A path as the report shows it: the suite's escaped form of a user's
// bytes (escape_text). A new string, or none when memory runs out.
char *show_path(const char *bytes, uint64_t length);

// Owns a shown path for the time a finding is made about it. When memory
// runs out for it, the finding made about it fails (add), not the showing:
// a path that no finding names needs no memory.
struct Shown {
    char *text;
    Shown(const char *bytes, uint64_t length) : text(show_path(bytes, length)) {}
    explicit Shown(const char *path) : Shown(path, strlen(path)) {}
    ~Shown() { free(text); }
    Shown(const Shown &) = delete;
    Shown &operator=(const Shown &) = delete;
    const char *c_str() const { return text != nullptr ? text : ""; }
};

struct Finding {
    Group group;
    Severity severity;
    char *path;  // the path the finding is about, as shown; none for some
    char *text;  // the whole line, path included
};

// What the checks measured on the way, beside their findings, for the
// textfile. Each stays -1 while no check could take it: a number that was
// never measured is left out there, not given as 0.
struct Measures {
    int denial = -1;       // the next activation uses DENIAL state: 1, or 0
    int locked_down = -1;  // every file that lockdown_QV covers is immutable: 1, or 0
    int64_t apo_records = -1;
    int64_t startup_without_record = -1;  // only when all the programs needed are known
    int64_t package_pending = -1;         // files that a package upgrade left unfrozen
    double backup_free_ratio = -1;        // of the file system holding /.qv/b/
};

// Every finding of the run so far. A failed allocation is remembered and
// ends the run without a report: a report that missed a finding would pass
// for sound.
struct Report {
    Finding *list = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool out_of_memory = false;
    bool incomplete = false;  // what the rest lives in could not be checked
    Measures measures;

    Report() = default;
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;
    ~Report()
    {
        for (size_t i = 0; i < count; i++) {
            free(list[i].path);
            free(list[i].text);
        }
        free(list);
    }
};

// How many findings of the severity the report holds.
size_t count_of(const Report &report, Severity severity);

// Records a finding about path (a shown path, or none); the line is the
// format's text. Memory that runs out is remembered in the report.
__attribute__((format(printf, 5, 6))) void add(Report &report, Group group, Severity severity,
                                               const Shown *path, const char *format, ...);

// The finding about a file that a check needs and could not examine
// (examine, of the checks: error says why).
void add_not_examined(Report &report, Group group, const Shown &shown, int error);
// Copies the bytes of a stored path into name (PATH_MAX bytes) as a C
// string; false when it cannot name a file.
bool path_name(const char *bytes, uint64_t length, char *name);

// One APO record as the walk found it: its node, its number (from 1, in
// file order) and what the lockdown made of its program.
struct RecordView {
    const SPFNode *node;
    uint64_t number;
    LockState lock;
};

// What the walk of the APO records gathers for the checks after it.
struct ApoWalk {
    std::unique_ptr<RecordView[], FreeDeleter> views;  // in file order
    uint64_t count = 0;                                // of views made
    uint64_t with_findings = 0;
    CheckedDirectory checked;
};

// The groups of checks, in the order the report gives them.
bool check_directories(Report &report);
SPFChain load_checked(Report &report, const char *path, bool *loaded);
void check_monitor_state(Report &report);
void check_cache_size(Report &report);
void check_shims(Report &report, const SPFNode *shim_records);
bool check_apo_records(Report &report, ApoWalk *walk, const SPFNode *apo_records);
void check_startup(Report &report, const SPFNode *apo_records);
void check_backup_roots(Report &report, const SPFNode *backup_records);
void check_lockdown(Report &report, const ApoWalk &walk);
void check_package_pending(Report &report);

// The textfile for node_exporter's textfile collector: the report's counts
// and measures as metrics in the Prometheus text format, for a run that
// began at run_at. A new string that the caller frees, with its length in
// *length; none when memory runs out.
char *textfile_text(const Report &report, const struct timespec &run_at, size_t *length);

}  // namespace status
