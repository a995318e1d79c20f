// The APO records, and the programs the server needs to start up, let an
// administrator in and shut down.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apo_record.h"
#include "baseline.h"
#include "protected_files.h"
#include "qv_unix.h"
#include "status.h"

namespace status {

// ---------------------------------------------------------------------------
// APO records

void record_finding(Report &report, Severity severity, uint64_t number, const char *what,
                    const SPFNode *entry, const char *problem)
{
    Shown shown(entry->data, entry->data_length);
    add(report, APO_RECORDS, severity, &shown, "record %" PRIu64 ": %s %s %s", number, what,
        shown.c_str(), problem);
}

// The program entry must name an executable regular file.
bool check_program(Report &report, uint64_t number, const SPFNode *record,
                   const ProgramCheck &check)
{
    const char *problem = nullptr;
    char words[128];
    switch (check.file) {
    case ProgramFile::SOUND: return true;
    case ProgramFile::NO_ENTRY:
        add(report, APO_RECORDS, PROBLEM, nullptr, "record %" PRIu64 " has no program entry",
            number);
        return false;
    case ProgramFile::UNNAMED:
        problem = "cannot name a file: too long, or holding a zero byte";
        break;
    case ProgramFile::THROUGH_LINK:
        problem = "is reached through a symbolic link: lockdown_QV skips it";
        break;
    case ProgramFile::MISSING: problem = "does not exist"; break;
    case ProgramFile::NOT_EXAMINED:
        snprintf(words, sizeof words, "cannot be examined (%s)", strerror(check.error));
        problem = words;
        break;
    case ProgramFile::NOT_REGULAR: problem = "is not a regular file"; break;
    case ProgramFile::NOT_EXECUTABLE: problem = "is not executable"; break;
    }
    record_finding(report, PROBLEM, number, "program", apo_program(record), problem);
    return false;
}

// What a permitted location lacks, in words, or none. Only whether it is
// there counts, which the access check answers more cheaply than a full
// look at the file (a large database names hundreds of thousands); a
// trailing slash makes it a check for a directory as well.
static const char *location_problem(const SPFNode *entry, bool dir, char *name)
{
    uint64_t length = entry->data_length;
    if (length == 0 || !path_name(entry->data, length, name))
        return "does not exist";
    if (dir && length + 1 >= PROGRAM_NAME_BUFFER_SIZE) {
        struct statx st;
        if (examine(name, &st) != 0)
            return "does not exist";
        return S_ISDIR(st.stx_mode) ? nullptr : "is not a directory";
    }
    if (dir)
        name[length] = '/', name[length + 1] = '\0';
    if (faccessat(AT_FDCWD, name, F_OK, AT_EACCESS) == 0)
        return nullptr;
    if (!dir || errno != ENOTDIR)
        return "does not exist";
    name[length] = '\0';
    return faccessat(AT_FDCWD, name, F_OK, AT_EACCESS) == 0 ? "is not a directory"
                                                            : "does not exist";
}

// Permitted directories and files that are gone: the program will be
// refused there, or they were left behind.
bool check_files_group(Report &report, uint64_t number, const SPFNode *files, char *name)
{
    bool sound = true;
    for (const SPFNode *e = files->first_child; e != nullptr; e = e->next) {
        bool dir = apo_is_directory(e->type);
        bool file = apo_is_file(e->type);
        if (e->is_meta || (!dir && !file))
            continue;
        const char *problem = location_problem(e, dir, name);
        if (problem != nullptr) {
            record_finding(report, WARNING, number, dir ? "permitted directory" : "permitted file",
                           e, problem);
            sound = false;
        }
    }
    return sound;
}

// Addresses of a length that the kernel component cannot read.
bool check_network_group(Report &report, uint64_t number, const SPFNode *network)
{
    bool sound = true;
    for (const SPFNode *e = network->first_child; e != nullptr; e = e->next) {
        if (e->is_meta || e->type != APO_ADDRESS || e->data_length == 4 || e->data_length == 16)
            continue;
        add(report, APO_RECORDS, WARNING, nullptr,
            "record %" PRIu64 ": a network address of %" PRIu64 " bytes is neither IPv4 nor IPv6",
            number, e->data_length);
        sound = false;
    }
    return sound;
}

// Like every reader of the database, takes the first group of each type.
bool check_locations(Report &report, uint64_t number, const SPFNode *record, char *name)
{
    const SPFNode *files = nullptr, *network = nullptr;
    for (const SPFNode *child = record->first_child; child != nullptr; child = child->next) {
        if (child->is_meta && child->type == APO_FILES && files == nullptr)
            files = child;
        if (child->is_meta && child->type == APO_NETWORK && network == nullptr)
            network = child;
    }
    bool sound = files == nullptr || check_files_group(report, number, files, name);
    return (network == nullptr || check_network_group(report, number, network)) && sound;
}

// Program entries in the order of their paths: by length, then bytes.
int compare_programs(const SPFNode *a, const SPFNode *b)
{
    if (a->data_length != b->data_length)
        return a->data_length < b->data_length ? -1 : 1;
    return a->data_length == 0 ? 0 : memcmp(a->data, b->data, a->data_length);
}

bool program_before(const RecordView *a, const RecordView *b)
{
    int order = compare_programs(apo_program(a->node), apo_program(b->node));
    return order != 0 ? order < 0 : a->number < b->number;
}

// Sorted by path, the records of one program lie together; each is named
// with the first of them. What is sorted is an index of the records with a
// program entry, so the views stay in file order for the lockdown. False
// when there is no memory for the index.
bool check_duplicates(Report &report, const ApoWalk &walk)
{
    using Index = std::unique_ptr<const RecordView *[], FreeDeleter>;
    Index index(static_cast<const RecordView **>(calloc(walk.count, sizeof(RecordView *))));
    if (walk.count > 0 && index == nullptr)
        return false;
    size_t count = 0;
    for (uint64_t i = 0; i < walk.count; i++) {
        if (is_program_entry(apo_program(walk.views[i].node)))
            index[count++] = &walk.views[i];
    }
    std::sort(index.get(), index.get() + count, program_before);
    for (size_t first = 0, i = 1; i < count; i++) {
        const SPFNode *entry = apo_program(index[i]->node);
        if (compare_programs(apo_program(index[first]->node), entry) != 0) {
            first = i;
            continue;
        }
        Shown shown(entry->data, entry->data_length);
        add(report, APO_RECORDS, PROBLEM, &shown,
            "records %" PRIu64 " and %" PRIu64 " both name the program %s", index[first]->number,
            index[i]->number, shown.c_str());
    }
    return true;
}

// One record: its program, as the checks and the lockdown see it (one
// look at the file serves both), and its permitted locations.
void walk_record(Report &report, ApoWalk *walk, const SPFNode *record, char *name)
{
    RecordView &view = walk->views[walk->count];
    view = {record, ++walk->count, LOCK_NO_FILE};
    const ProgramCheck check = check_program_file(record, &walk->checked, name);
    view.lock = check.lock;
    bool sound = check_program(report, view.number, record, check);
    sound = check_locations(report, view.number, record, name) && sound;
    walk->with_findings += sound ? 0 : 1;
}

bool check_apo_records(Report &report, ApoWalk *walk, const SPFNode *apo_records)
{
    uint64_t count = SPFNode_siblingCount(apo_records);
    report.measures.apo_records = static_cast<int64_t>(count);
    if (count == 0) {
        add(report, APO_RECORDS, WARNING, nullptr,
            "the APO database holds no records: in DENIAL state no program may run");
        return true;
    }
    walk->views.reset(static_cast<RecordView *>(calloc(count, sizeof(RecordView))));
    if (walk->views == nullptr)
        return false;
    char name[PROGRAM_NAME_BUFFER_SIZE];
    for (const SPFNode *r = apo_records; r != nullptr && !report.out_of_memory; r = r->next)
        walk_record(report, walk, r, name);
    if (!check_duplicates(report, *walk))
        return false;
    add(report, APO_RECORDS, FINE, nullptr,
        "%" PRIu64 " records, %" PRIu64 " of them without a finding", walk->count,
        walk->count - walk->with_findings);
    return true;
}

// ---------------------------------------------------------------------------
// Programs the server needs to start up, let an administrator in and shut down

// Each of them without an APO record would not run in DENIAL state, and
// the server would not start, or not let anyone in, or not stop: a problem
// when the next activation uses DENIAL state. In monitor state nothing is
// denied, and they are only listed.
void check_startup(Report &report, const SPFNode *apo_records)
{
    const bool denial = next_activation_denies();
    StartupCheck check;
    check_startup_programs(apo_records, &check);
    const Baseline &baseline = check.baseline;
    if (baseline.error == ENOMEM) {
        report.out_of_memory = true;
        return;
    }
    if (baseline.error != 0) {
        Shown shown(baseline.error_path.data(), baseline.error_path.size());
        add(report, STARTUP, denial ? PROBLEM : FINE, &shown,
            "%s: cannot be read (%s); the programs the server needs may not all be known",
            shown.c_str(), strerror(baseline.error));
    }
    const size_t with_record = baseline.programs.size() - check.lacking.size();
    for (const BaselineProgram *p : check.lacking) {
        Shown shown(p->path.data(), p->path.size());
        Shown why(p->reasons[0].data(), p->reasons[0].size());
        if (why.text == nullptr) {
            report.out_of_memory = true;
            return;
        }
        if (denial)
            add(report, STARTUP, PROBLEM, &shown, "would not start in DENIAL state: %s, %s",
                shown.c_str(), why.c_str());
        else
            add(report, STARTUP, FINE, &shown,
                "no APO record: %s, %s; it would not start in DENIAL state", shown.c_str(),
                why.c_str());
    }
    add(report, STARTUP, FINE, nullptr, "%zu of %zu have an APO record", with_record,
        baseline.programs.size());
    // A file that could not be read may name more: the count would be too
    // low.
    if (baseline.error == 0)
        report.measures.startup_without_record =
            static_cast<int64_t>(baseline.programs.size() - with_record);
}

}  // namespace status
