// What lockdown_QV froze, and what a package upgrade left unfrozen.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "apo_record.h"
#include "package_pending.h"
#include "protected_files.h"
#include "qv_paths.h"
#include "qv_unix.h"
#include "status.h"

namespace status {

// ---------------------------------------------------------------------------
// Lockdown

void tally(LockState state, uint64_t *files, uint64_t *frozen)
{
    *files += state != LOCK_NO_FILE;
    *frozen += state == LOCK_FROZEN;
}

// A file of the fixed list and what the lockdown made of it.
struct FixedFileView {
    const char *path;
    LockState lock;
};

// Names the files that are not immutable, in the order lockdown_QV takes
// them. A program's lock is known only when its path named a file, so its
// stored bytes are that path.
void list_open_files(Report &report, const ApoWalk &walk, const FixedFileView *fixed)
{
    for (uint64_t i = 0; i < walk.count; i++) {
        if (walk.views[i].lock != LOCK_OPEN)
            continue;
        const SPFNode *entry = apo_program(walk.views[i].node);
        Shown shown(entry->data, entry->data_length);
        add(report, LOCKDOWN, WARNING, &shown, "%s: not immutable", shown.c_str());
    }
    for (size_t k = 0; k < std::size(protected_files); k++) {
        if (fixed[k].lock == LOCK_OPEN) {
            Shown shown(fixed[k].path);
            add(report, LOCKDOWN, WARNING, &shown, "%s: not immutable", shown.c_str());
        }
    }
}

// The files that lockdown_QV covers: the APO programs as it reads them
// (none when the database does not load), then the fixed list. Only the
// files that exist count; lockdown_QV passes over the others.
void check_lockdown(Report &report, const ApoWalk &walk)
{
    FixedFileView fixed[std::size(protected_files)];
    uint64_t files = 0, frozen = 0;
    for (uint64_t i = 0; i < walk.count; i++)
        tally(walk.views[i].lock, &files, &frozen);
    for (size_t i = 0; i < std::size(protected_files); i++) {
        const char *path = protected_files[i];
        struct statx st;
        bool exists = examine(path, &st) == 0;
        fixed[i] = {path, lock_state(path, exists ? &st : nullptr, false)};
        tally(fixed[i].lock, &files, &frozen);
    }
    report.measures.locked_down = files > 0 && frozen == files ? 1 : 0;
    if (files == 0) {
        add(report, LOCKDOWN, FINE, nullptr, "none of the files that lockdown_QV covers exists");
    } else if (frozen == files) {
        add(report, LOCKDOWN, FINE, nullptr,
            "all %" PRIu64 " files that lockdown_QV covers are immutable: locked down", files);
    } else if (frozen == 0) {
        add(report, LOCKDOWN, FINE, nullptr,
            "none of the %" PRIu64 " files that lockdown_QV covers is immutable: not locked down",
            files);
    } else {
        add(report, LOCKDOWN, WARNING, nullptr,
            "%" PRIu64 " of the %" PRIu64 " files that lockdown_QV covers are immutable: half "
            "locked down",
            frozen, files);
        list_open_files(report, walk, fixed);
    }
}

// What a package upgrade unfroze stays open to change until
// qv-package-hook post (or lockdown_QV) freezes it again: a list left
// behind means that this never happened.
void check_package_pending(Report &report)
{
    std::vector<std::string> paths;
    struct timespec since;
    int pending = read_package_pending(&paths, &since);
    Shown shown(package_pending_file_name);
    if (pending < 0) {
        add(report, LOCKDOWN, PROBLEM, &shown, "%s: cannot be read (%s)", shown.c_str(),
            strerror(errno));
        return;
    }
    report.measures.package_pending = static_cast<int64_t>(paths.size());
    if (pending == 0)
        return;
    char when[32];
    struct tm local;
    if (localtime_r(&since.tv_sec, &local) == nullptr ||
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local) == 0)
        snprintf(when, sizeof when, "@%lld", static_cast<long long>(since.tv_sec));
    add(report, LOCKDOWN, PROBLEM, &shown,
        "a package upgrade left %zu file%s unfrozen since %s: run qv-package-hook post",
        paths.size(), paths.size() == 1 ? "" : "s", when);
}

}  // namespace status
