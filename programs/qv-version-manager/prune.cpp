// qv-version-manager prune: version lists thinned out by keep rules, and
// the copies that no list names any more removed.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "change_record.h"
#include "front_end.h"
#include "manager_support.h"
#include "open_no_symlinks.h"
#include "qv_versioning_functions.h"
#include "qv_unix.h"
#include "replace_file.h"
#include "text_bytes.h"

#include "prune.h"
#include "version_manager.h"

// ---------------------------------------------------------------------------
// prune
//
// The lists of one mirror directory are pruned together, under the lock
// that the backup writer and replace take there: each new list is written
// beside the old one, all are flushed, then renamed into place and the
// directory flushed, and only then are the copies that no list names any
// more removed. Whatever stops a run, every list is the old or the new one
// and names only whole copies; the copies a stopped run leaves are removed
// by the next one.

// More lists than this in one directory are flushed with one syncfs
// instead of one fsync each: far fewer waits for the journal.
static const size_t fsync_each_limit = 8;

// Writes where a file is as reports show paths (escape_text), so that no
// name a user chose can forge a line or drive a terminal; in JSON as a
// string of that form. The directory and the name are shown as one path,
// so that a blank at the start of the name is no end of the text; a name
// too long for any file is shown after its directory.
static void put_file_name(FILE *out, const FilePlace &place, bool json)
{
    const auto sink = json ? put_into_json_string : put_into_stream;
    char path[PATH_MAX + NAME_MAX];
    const size_t directory_length = strlen(place.directory);
    if (json)
        fputc('"', out);
    if (directory_length + place.length > sizeof path) {
        escape_text_pieces(std::string_view(place.directory, directory_length), sink, out);
        escape_text_pieces(std::string_view(place.name, place.length), sink, out);
    } else {
        memcpy(path, place.directory, directory_length);
        memcpy(path + directory_length, place.name, place.length);
        escape_text_pieces(std::string_view(path, directory_length + place.length), sink, out);
    }
    if (json)
        fputc('"', out);
}

static void json_file_start(PruneRun *run, const FilePlace &place)
{
    fputs(run->json_first ? "\n" : ",\n", stdout);
    run->json_first = false;
    fputs("{\"path\":", stdout);
    put_file_name(stdout, place, true);
}

void report_failure(PruneRun *run, const FilePlace &place, const char *reason, int error)
{
    run->failed = true;
    put_file_name(stderr, place, false);
    fprintf(stderr, ": %s%s%s\n", reason, error != 0 ? ": " : "",
            error != 0 ? strerror(error) : "");
    if (!run->json)
        return;
    json_file_start(run, place);
    fprintf(stdout, ",\"error\":\"%s%s%s\"}", reason, error != 0 ? ": " : "",
            error != 0 ? strerror(error) : "");
}

// prune: one directory's names

struct DirEntry {
    size_t name;  // offset in the names
    size_t length;
    unsigned char type;  // d_type
    long next;           // the next name that belongs to the same list, or -1
};

struct DirListing {
    char *names = nullptr;
    size_t names_used = 0, names_size = 0;
    DirEntry *entries = nullptr;
    size_t count = 0, capacity = 0;
    DirListing() = default;
    DirListing(const DirListing &) = delete;
    DirListing &operator=(const DirListing &) = delete;
    ~DirListing()
    {
        free(names);
        free(entries);
    }
    const char *name(size_t i) const { return names + entries[i].name; }
};

// Adds a name; false when memory is short.
static bool add_name(DirListing *listing, const char *name, size_t length, unsigned char type)
{
    if (listing->names_used + length + 1 > listing->names_size) {
        size_t size = listing->names_size * 2 + length + 4096;
        auto *names = static_cast<char *>(realloc(listing->names, size));
        if (names == nullptr)
            return false;
        listing->names = names;
        listing->names_size = size;
    }
    if (listing->count == listing->capacity) {
        size_t capacity = listing->capacity * 2 + 64;
        auto *entries =
            static_cast<DirEntry *>(reallocarray(listing->entries, capacity, sizeof(DirEntry)));
        if (entries == nullptr)
            return false;
        listing->entries = entries;
        listing->capacity = capacity;
    }
    memcpy(listing->names + listing->names_used, name, length + 1);
    listing->entries[listing->count++] = {listing->names_used, length, type, -1};
    listing->names_used += length + 1;
    return true;
}

// Reads the names of the open directory. 0, or an error number.
static int read_listing(int dir, DirListing *listing)
{
    if (lseek(dir, 0, SEEK_SET) < 0)
        return errno;
    alignas(8) char buffer[32768];
    for (;;) {
        ssize_t n = getdents64(dir, buffer, sizeof buffer);
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            if (!add_name(listing, name, strlen(name), entry->d_type))
                return ENOMEM;
        }
    }
}

static const size_t versions_length = QV_VERSIONS_EXTENSION_LENGTH;

static bool is_list_name(const char *name, size_t length)
{
    return length > versions_length &&
           memcmp(name + length - versions_length, versions_extension, versions_length) == 0;
}

// Orders names by their bytes, a shorter one first where one begins the
// other.
static int compare_names(const char *a, size_t a_length, const char *b, size_t b_length)
{
    int c = memcmp(a, b, std::min(a_length, b_length));
    if (c != 0)
        return c;
    return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// Orders lists by the name of their file, the list's name without
// ".versions".
static int compare_lists(const void *a, const void *b, void *context)
{
    const auto *listing = static_cast<const DirListing *>(context);
    size_t x = *static_cast<const size_t *>(a), y = *static_cast<const size_t *>(b);
    return compare_names(listing->name(x), listing->entries[x].length - versions_length,
                         listing->name(y), listing->entries[y].length - versions_length);
}

// The position among the lists, sorted as compare_lists orders them, of
// the list of the file called base, or -1.
static long find_list(const DirListing &listing, const size_t *lists, size_t count,
                      const char *base, size_t base_length)
{
    size_t low = 0, high = count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        const size_t entry = lists[middle];
        int c = compare_names(listing.name(entry), listing.entries[entry].length - versions_length,
                              base, base_length);
        if (c == 0)
            return static_cast<long>(middle);
        if (c < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// prune: the lists of one directory

enum AttachedKind : unsigned char { ATTACHED_COPY = 1, ATTACHED_LEFTOVER = 2 };

struct ListWork {
    size_t entry = 0;        // the list's name in the listing
    long attached = -1;      // its first copy or left-over new list, chained by DirEntry::next
    char *stamps = nullptr;  // the old list
    size_t count = 0;
    unsigned *reasons = nullptr;
    size_t kept = 0;
    PreparedReplacementAt prepared;  // the new list while it is not in place
    enum : unsigned char { JUDGED, PREPARED, REPLACED, FAILED } state = JUDGED;

    ListWork() = default;
    ListWork(const ListWork &) = delete;
    ListWork &operator=(const ListWork &) = delete;
    ~ListWork()
    {
        free(stamps);
        free(reasons);
    }
};

// Whether the name has the form of a new list that a run writes, the form
// of every new file beside a file that the suite replaces (replace_file.h),
// and is itself no list. Nothing else in a mirror directory has it: a
// file's list ends in ".versions" and its copies in a stamp, whose last
// letter is A or P; a list takes the form only where its eight letters
// spell "versions" (the list of a file called ".NAME.versions"), and a run
// never gives a new list that suffix. So a regular file of this form is a
// run's own, and no user can name a file so that its list or its copies
// have the form.
static bool is_new_list_name(const char *name, size_t length)
{
    return has_new_file_form(std::string_view(name, length)) && !is_list_name(name, length);
}

// Whether the name is what the backup writer of older versions left when it
// was stopped while it wrote a first list: the list's name and ".new". No
// list or copy ends so.
static bool is_old_first_list_name(const char *name, size_t length, size_t *list_length)
{
    static const char old_suffix[] = ".new";
    const size_t suffix_length = sizeof old_suffix - 1;
    if (length <= suffix_length ||
        memcmp(name + length - suffix_length, old_suffix, suffix_length) != 0)
        return false;
    *list_length = length - suffix_length;
    return is_list_name(name, *list_length);
}

// Whether the name is a new list that a stopped run left for the list
// whose name it holds whole (a stem cut short names no list for sure).
// Gives the list's name in it.
static bool is_leftover_name(const char *name, size_t length, const char **list,
                             size_t *list_length)
{
    if (is_old_first_list_name(name, length, list_length)) {
        *list = name;
        return true;
    }
    if (!is_new_list_name(name, length))
        return false;
    *list = name + 1;
    *list_length = length - new_file_suffix_length - 2;
    return is_list_name(*list, *list_length);
}

// Chains each copy and each left-over new list of the directory to the
// list of its file.
static void attach_to_lists(DirListing *listing, const size_t *lists, ListWork *work, size_t count)
{
    for (size_t i = 0; i < listing->count; i++) {
        DirEntry &e = listing->entries[i];
        const char *name = listing->name(i);
        if (e.type == DT_DIR)
            continue;
        long at = -1;
        unsigned char kind = 0;
        const char *list;
        size_t list_length;
        if (e.length > QV_STAMP_LENGTH + 1 && name[e.length - QV_STAMP_LENGTH - 1] == '.' &&
            stamp_is_well_formed(name + e.length - QV_STAMP_LENGTH)) {
            at = find_list(*listing, lists, count, name, e.length - QV_STAMP_LENGTH - 1);
            kind = ATTACHED_COPY;
        } else if (is_leftover_name(name, e.length, &list, &list_length)) {
            at = find_list(*listing, lists, count, list, list_length - versions_length);
            kind = ATTACHED_LEFTOVER;
        }
        if (at < 0)
            continue;
        e.type = kind;
        e.next = work[at].attached;
        work[at].attached = static_cast<long>(i);
    }
}

// Reads and judges one list. Returns 0, or the reason it cannot be pruned
// (with *error).
static const char *judge_list(int dir, const DirListing &listing, ListWork *w,
                              const KeepRules &rules, int *error)
{
    *error = 0;
    Fd list(openat(dir, listing.name(w->entry), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (list.get() < 0 || fstat(list.get(), &st) != 0) {
        *error = errno;
        return "not pruned: its version list cannot be read";
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size % QV_STAMP_LENGTH != 0)
        return "not pruned: its version list is damaged (not whole 14-byte stamps)";
    w->count = static_cast<size_t>(st.st_size) / QV_STAMP_LENGTH;
    w->stamps = static_cast<char *>(malloc(static_cast<size_t>(st.st_size)));
    w->reasons = static_cast<unsigned *>(calloc(w->count, sizeof(unsigned)));
    if (w->stamps == nullptr || w->reasons == nullptr)
        return "not pruned: out of memory";
    if (pread_all(list.get(), w->stamps, static_cast<size_t>(st.st_size), 0) != st.st_size) {
        *error = errno;
        return "not pruned: its version list cannot be read";
    }
    for (size_t i = 0; i < w->count; i++) {
        if (!stamp_is_well_formed(w->stamps + i * QV_STAMP_LENGTH))
            return "not pruned: its version list is damaged (a record that is no stamp)";
    }
    if (judge_versions(w->stamps, w->count, rules, w->reasons) != 0)
        return "not pruned: out of memory";
    w->kept = 0;
    for (size_t i = 0; i < w->count; i++)
        w->kept += w->reasons[i] != 0;
    return nullptr;
}

// Removes name from dir where it is a new list that a run left: a regular
// file (a directory of that name is a user's). 0 when it is gone, EEXIST
// when it is something else, or an error number.
static int remove_leftover(int dir, const char *name)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    const size_t length = strlen(name);
    size_t list_length;
    if (!S_ISREG(st.st_mode) ||
        !(is_new_list_name(name, length) || is_old_first_list_name(name, length, &list_length)))
        return EEXIST;
    return unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : errno;
}

// Writes the kept records of the list (the ListWork) into its new file.
static int write_kept(int fd, const void *context)
{
    const auto *w = static_cast<const ListWork *>(context);
    for (size_t i = 0; i < w->count; i++) {
        if (w->reasons[i] != 0 && !write_all(fd, w->stamps + i * QV_STAMP_LENGTH, QV_STAMP_LENGTH))
            return errno;
    }
    return 0;
}

// Writes the new list beside the old one, with the old one's owner and
// mode; flushed too when flush is set. 0, or an error number (nothing is
// then left). The new list is named for the list's position among the
// count lists of the directory, so that the next run, should this one be
// killed, takes the same name and removes what it left even where a stem
// cut short names no list. Where a user's directory holds that name, the
// next name of the same position modulo count is taken, so that the new
// lists of two lists whose stems are cut alike still never meet.
static int prepare_list(int dir, const DirListing &listing, ListWork *w, size_t position,
                        size_t count, bool flush)
{
    const char *name = listing.name(w->entry);
    for (size_t p = position, attempt = 0; attempt < 8; attempt++, p += count) {
        char new_list[NAME_MAX + 1];
        new_file_name(std::string_view(name, listing.entries[w->entry].length), p, new_list);
        // Only a name that the next run knows for a left-over, never a list's.
        if (!is_new_list_name(new_list, strlen(new_list)))
            continue;
        const ReplaceAtSteps steps = {.new_mode = 0600,
                                      .write_content = write_kept,
                                      .context = w,
                                      .new_file = new_list,
                                      .flush = flush};
        int error = replace_file_prepare_at(dir, name, steps, &w->prepared);
        // A left-over of a stopped run whose stem was cut short, which no
        // list claimed.
        if (error == EEXIST) {
            error = remove_leftover(dir, new_list);
            if (error == EEXIST)
                continue;
            if (error == 0)
                error = replace_file_prepare_at(dir, name, steps, &w->prepared);
        }
        return error;
    }
    return EEXIST;
}

static int compare_stamps(const void *a, const void *b)
{
    return memcmp(a, b, QV_STAMP_LENGTH);
}

// Prints what became of each version of a file, and its totals in JSON.
static void report_file(PruneRun *run, const FilePlace &place, const ListWork &w,
                        unsigned long long freed)
{
    if (run->json) {
        json_file_start(run, place);
        fputs(",\"versions\":[", stdout);
        for (size_t i = 0; i < w.count; i++) {
            printf("%s{\"stamp\":\"%.14s\",\"keep\":%s", i == 0 ? "" : ",",
                   w.stamps + i * QV_STAMP_LENGTH, w.reasons[i] != 0 ? "true" : "false");
            if (w.reasons[i] != 0) {
                fputs(",\"reasons\":[", stdout);
                const char *separator = "";
                for (int bit = 0; bit < QV_KEEP_REASON_COUNT; bit++) {
                    if ((w.reasons[i] & (1u << bit)) != 0) {
                        printf("%s\"%s\"", separator, keep_reason_word(bit));
                        separator = ",";
                    }
                }
                putchar(']');
            }
            putchar('}');
        }
        printf("],\"pruned\":%zu,\"bytes_freed\":%llu}", w.count - w.kept, freed);
        return;
    }
    if (!run->verbose && !run->dry_run)
        return;
    put_file_name(stdout, place, false);
    putchar('\n');
    for (size_t i = 0; i < w.count; i++) {
        const char *stamp = w.stamps + i * QV_STAMP_LENGTH;
        if (w.reasons[i] == 0) {
            printf("  prune %.14s\n", stamp);
            continue;
        }
        printf("  keep %.14s ", stamp);
        const char *separator = "";
        for (int bit = 0; bit < QV_KEEP_REASON_COUNT; bit++) {
            if ((w.reasons[i] & (1u << bit)) != 0) {
                printf("%s%s", separator, keep_reason_word(bit));
                separator = ",";
            }
        }
        putchar('\n');
    }
}

// Removes the copies beside the list that its kept records do not name
// (only counts them on a dry run), and reports the file.
static void finish_list(int dir, const DirListing &listing, const ListWork &w, PruneRun *run,
                        const FilePlace &place)
{
    unsigned long long freed = 0;
    size_t not_removed = 0;
    int error = 0;
    // The kept stamps, sorted, to look each copy up in.
    CharBuffer kept(static_cast<char *>(malloc(w.kept * QV_STAMP_LENGTH + 1)));
    if (kept == nullptr) {
        report_failure(run, place, "out of memory; its list is pruned, its copies not yet", 0);
        return;
    }
    size_t k = 0;
    for (size_t i = 0; i < w.count; i++) {
        if (w.reasons[i] != 0)
            memcpy(kept.get() + QV_STAMP_LENGTH * k++, w.stamps + i * QV_STAMP_LENGTH,
                   QV_STAMP_LENGTH);
    }
    qsort(kept.get(), w.kept, QV_STAMP_LENGTH, compare_stamps);
    for (long at = w.attached; at >= 0; at = listing.entries[at].next) {
        const DirEntry &e = listing.entries[at];
        const char *name = listing.name(static_cast<size_t>(at));
        if (e.type != ATTACHED_COPY || bsearch(name + e.length - QV_STAMP_LENGTH, kept.get(),
                                               w.kept, QV_STAMP_LENGTH, compare_stamps) != nullptr)
            continue;
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!run->dry_run && unlinkat(dir, name, 0) != 0) {
            error = errno;
            not_removed++;
            continue;
        }
        freed += static_cast<unsigned long long>(st.st_blocks) * 512;
    }
    report_file(run, place, w, freed);
    run->versions += w.count - w.kept;
    run->files += w.kept < w.count;
    run->bytes += freed;
    if (not_removed > 0) {
        char reason[96];
        snprintf(reason, sizeof reason,
                 "pruned, but %zu cop%s could not be removed (the next prune removes %s)",
                 not_removed, not_removed == 1 ? "y" : "ies", not_removed == 1 ? "it" : "them");
        report_failure(run, place, reason, error);
    }
}

// Prunes the lists of the open, locked directory (only the list of the
// file called only, when it is given). shown is the directory as reports
// show it. Returns how many lists it found.
static size_t prune_lists(int dir, DirListing *listing, const char *shown, const char *only,
                          PruneRun *run)
{
    size_t count = 0;
    for (size_t i = 0; i < listing->count; i++) {
        const DirEntry &e = listing->entries[i];
        if (e.type != DT_DIR && is_list_name(listing->name(i), e.length) &&
            (only == nullptr || (e.length == strlen(only) + versions_length &&
                                 memcmp(listing->name(i), only, e.length - versions_length) == 0)))
            count++;
    }
    if (count == 0)
        return 0;
    CharBuffer lists_memory(static_cast<char *>(calloc(count, sizeof(size_t))));
    std::unique_ptr<ListWork[]> work(new (std::nothrow) ListWork[count]);
    if (lists_memory == nullptr || work == nullptr) {
        FilePlace place = {shown, "", 0};
        report_failure(run, place, "not pruned: out of memory", 0);
        return count;
    }
    auto *lists = reinterpret_cast<size_t *>(lists_memory.get());
    for (size_t i = 0, n = 0; i < listing->count; i++) {
        const DirEntry &e = listing->entries[i];
        if (e.type != DT_DIR && is_list_name(listing->name(i), e.length) &&
            (only == nullptr || (e.length == strlen(only) + versions_length &&
                                 memcmp(listing->name(i), only, e.length - versions_length) == 0)))
            lists[n++] = i;
    }
    qsort_r(lists, count, sizeof *lists, compare_lists, listing);
    for (size_t i = 0; i < count; i++)
        work[i].entry = lists[i];
    attach_to_lists(listing, lists, work.get(), count);
    const auto place_of = [&](const ListWork &w) {
        return FilePlace{shown, listing->name(w.entry),
                         listing->entries[w.entry].length - versions_length};
    };
    const bool flush_each = count <= fsync_each_limit;
    size_t prepared = 0;
    for (size_t i = 0; i < count; i++) {
        ListWork &w = work[i];
        int error;
        const char *reason = judge_list(dir, *listing, &w, run->rules, &error);
        if (reason == nullptr && !run->dry_run) {
            for (long at = w.attached; at >= 0; at = listing->entries[at].next) {
                if (listing->entries[at].type != ATTACHED_LEFTOVER)
                    continue;
                error = remove_leftover(dir, listing->name(static_cast<size_t>(at)));
                if (error != 0 && error != EEXIST) {
                    reason = "not pruned: a left-over new version list cannot be removed";
                    break;
                }
                error = 0;
            }
        }
        if (reason == nullptr && !run->dry_run && w.kept < w.count) {
            error = prepare_list(dir, *listing, &w, i, count, flush_each);
            if (error != 0)
                reason = "not pruned: the new version list cannot be written";
            else
                prepared++;
            w.state = error == 0 ? ListWork::PREPARED : ListWork::JUDGED;
        }
        if (reason != nullptr) {
            report_failure(run, place_of(w), reason, error);
            w.state = ListWork::FAILED;
        }
    }
    // Every new list is on disk before any is put in place.
    if (prepared > 0 && !flush_each) {
        if (int error = flush_file_system(dir); error != 0) {
            for (size_t i = 0; i < count; i++) {
                if (work[i].state == ListWork::PREPARED) {
                    replace_file_abandon(&work[i].prepared);
                    report_failure(run, place_of(work[i]),
                                   "not pruned: the new version list cannot be flushed", error);
                    work[i].state = ListWork::FAILED;
                }
            }
        }
    }
    size_t replaced = 0;
    for (size_t i = 0; i < count; i++) {
        ListWork &w = work[i];
        if (w.state != ListWork::PREPARED)
            continue;
        if (int error = replace_file_commit_at(&w.prepared, false); error != 0) {
            report_failure(run, place_of(w), "not pruned: the new version list cannot be renamed",
                           error);
            w.state = ListWork::FAILED;
            continue;
        }
        w.state = ListWork::REPLACED;
        replaced++;
    }
    // The names must be on disk before the copies go: a power cut must not
    // bring an old list back over copies already removed.
    if (int error = replaced > 0 ? flush_directory(dir) : 0; error != 0) {
        for (size_t i = 0; i < count; i++) {
            if (work[i].state == ListWork::REPLACED) {
                report_failure(run, place_of(work[i]),
                               "its new version list may not survive a power cut; no copy "
                               "was removed",
                               error);
                work[i].state = ListWork::FAILED;
            }
        }
    }
    for (size_t i = 0; i < count; i++) {
        if (work[i].state != ListWork::FAILED)
            finish_list(dir, *listing, work[i], run, place_of(work[i]));
    }
    return count;
}

// Takes the lock of the open mirror directory as long as the run may wait
// for it; a lock that stayed taken (EWOULDBLOCK) is reported here, of the
// directory of a file, or of a directory of the tree where tree is set.
// 0, or an error number.
static int lock_or_report(int dir, PruneRun *run, const FilePlace &place, bool tree)
{
    MirrorLockWait &wait = run->lock_wait;
    const bool whole_wait = wait.total_seconds - wait.waited >= wait.each_seconds;
    int error = lock_mirror_directory(dir, &wait);
    if (error == EWOULDBLOCK) {
        const char *what = tree ? "the directory" : "its mirror directory";
        char reason[128];
        if (whole_wait)
            snprintf(reason, sizeof reason,
                     "not pruned: %s stayed locked by another run for %d seconds", what,
                     wait.each_seconds);
        else
            snprintf(reason, sizeof reason,
                     "not pruned: %s is locked by another run, and this run has waited for "
                     "locks %d seconds in all",
                     what, wait.waited);
        report_failure(run, place, reason, 0);
    }
    return error;
}

void prune_path(const char *path, PruneRun *run)
{
    const char *slash = strrchr(path, '/');
    size_t directory_length = static_cast<size_t>(slash - path) + 1;
    FilePlace place = {path, slash + 1, strlen(slash + 1)};
    // The directory as shown is the path up to its last '/'.
    char shown[PATH_MAX];
    if (directory_length >= sizeof shown) {
        report_failure(run, {"", path, strlen(path)}, "not pruned: the name is too long", 0);
        return;
    }
    memcpy(shown, path, directory_length);
    shown[directory_length] = '\0';
    place.directory = shown;
    size_t size;
    CharBuffer name = mirror_name(path, &size);
    if (name == nullptr) {
        report_failure(run, place, "not pruned: out of memory", 0);
        return;
    }
    *strrchr(name.get(), '/') = '\0';
    Fd dir(open_no_symlinks(name.get(), O_RDONLY | O_DIRECTORY, 0));
    if (dir.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            report_failure(run, place, "not pruned: no versions of this file", 0);
        else
            report_failure(run, place, "not pruned: its mirror directory cannot be opened", errno);
        return;
    }
    int error = lock_or_report(dir.get(), run, place, false);
    if (error == EWOULDBLOCK)
        return;
    DirListing listing;
    if (error == 0)
        error = read_listing(dir.get(), &listing);
    if (error != 0) {
        report_failure(run, place, "not pruned: its mirror directory cannot be read", error);
        return;
    }
    if (prune_lists(dir.get(), &listing, shown, slash + 1, run) == 0)
        report_failure(run, place, "not pruned: no versions of this file", 0);
}

// ---------------------------------------------------------------------------
// prune: the walk over the tree
//
// Only the directory being pruned is held open, and the top of the tree: a
// user chooses how deep their files lie, and a descriptor a level would
// run out at some depth. Going back up, the parent is opened again through
// ".." from the directory below, or, where that is not the directory it
// was (something moved), from the top by its names; no link is followed
// and what is opened must be the directory that was there before.

// One directory on the way down: its subdirectories, entries first to end
// of the walk's names, next the one to go into; and the directory itself,
// to know it again from below.
struct TreeLevel {
    size_t first, next, end;
    size_t names_used;  // the walk's names before this level's
    size_t length;      // of the directory as shown
    dev_t device;
    ino_t inode;
};

struct TreeWalk {
    DirListing names;  // the subdirectories of every level, level after level
    TreeLevel *levels = nullptr;
    size_t depth = 0, capacity = 0;
    TreeWalk() = default;
    TreeWalk(const TreeWalk &) = delete;
    TreeWalk &operator=(const TreeWalk &) = delete;
    ~TreeWalk() { free(levels); }
};

static int compare_entries(const void *a, const void *b, void *context)
{
    const char *names = static_cast<const char *>(context);
    const auto *x = static_cast<const DirEntry *>(a), *y = static_cast<const DirEntry *>(b);
    return compare_names(names + x->name, x->length, names + y->name, y->length);
}

// Adds the subdirectories of the directory, read in listing, to the walk's
// names in name order, so that a report reads like a listing. false when
// memory is short (then none is added).
static bool add_subdirectories(int dir, const DirListing &listing, TreeWalk *walk)
{
    const size_t first = walk->names.count, names_used = walk->names.names_used;
    for (size_t i = 0; i < listing.count; i++) {
        unsigned char type = listing.entries[i].type;
        struct stat st;
        if (type == DT_UNKNOWN && fstatat(dir, listing.name(i), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            type = DT_DIR;
        if (type == DT_DIR &&
            !add_name(&walk->names, listing.name(i), listing.entries[i].length, DT_DIR)) {
            walk->names.count = first;
            walk->names.names_used = names_used;
            return false;
        }
    }
    qsort_r(walk->names.entries + first, walk->names.count - first, sizeof(DirEntry),
            compare_entries, walk->names.names);
    return true;
}

// Prunes the lists of the open directory, shown as shown (of length), and
// makes it the walk's deepest level with its subdirectories to go into. A
// directory that cannot be read is reported and has none. false when no
// level could be added (reported).
static bool enter_directory(int dir, const char *shown, size_t length, TreeWalk *walk,
                            PruneRun *run)
{
    const FilePlace place = {shown, "", 0};
    if (walk->depth == walk->capacity) {
        size_t capacity = walk->capacity * 2 + 16;
        auto *levels =
            static_cast<TreeLevel *>(reallocarray(walk->levels, capacity, sizeof(TreeLevel)));
        if (levels == nullptr) {
            report_failure(run, place, "not pruned: out of memory", 0);
            return false;
        }
        walk->levels = levels;
        walk->capacity = capacity;
    }
    TreeLevel &level = walk->levels[walk->depth++];
    const size_t n = walk->names.count;
    level = {.first = n,
             .next = n,
             .end = n,
             .names_used = walk->names.names_used,
             .length = length,
             .device = 0,
             .inode = 0};
    struct stat st;
    int locked = fstat(dir, &st) != 0 ? errno : lock_or_report(dir, run, place, true);
    DirListing listing;
    int error = locked == 0 || locked == EWOULDBLOCK ? read_listing(dir, &listing) : locked;
    if (error != 0)
        report_failure(run, place, "not pruned: the directory cannot be read", error);
    if (error == 0) {
        level.device = st.st_dev;
        level.inode = st.st_ino;
        // Below a directory that stayed locked, the others are pruned.
        if (locked == 0)
            prune_lists(dir, &listing, shown, nullptr, run);
        if (!add_subdirectories(dir, listing, walk))
            report_failure(run, place, "not pruned below: out of memory", 0);
        level.end = walk->names.count;
    }
    // Writers of this directory need not wait for those below.
    if (locked == 0)
        flock(dir, LOCK_UN);
    return true;
}

// Whether the open directory is the one the level was.
static bool is_level(int dir, const TreeLevel &level)
{
    struct stat st;
    return dir >= 0 && fstat(dir, &st) == 0 && st.st_dev == level.device &&
           st.st_ino == level.inode;
}

// Opens the directory of the level again: through ".." from the directory
// below, which from holds (or -1), or from the top of the tree by its
// names, the directory as shown. Returns the descriptor, or -1.
static int reopen_level(int top, int from, const TreeLevel &level, const char *shown)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd dir(from >= 0 ? openat(from, "..", flags) : -1);
    if (is_level(dir.get(), level))
        return dir.release();
    dir = Fd(fcntl(top, F_DUPFD_CLOEXEC, 0));
    char name[NAME_MAX + 1];
    for (size_t at = 1; at < level.length && dir.get() >= 0;) {
        const char *slash = static_cast<const char *>(memchr(shown + at, '/', level.length - at));
        if (slash == nullptr || static_cast<size_t>(slash - shown) - at > NAME_MAX)
            return -1;
        const size_t name_length = static_cast<size_t>(slash - shown) - at;
        memcpy(name, shown + at, name_length);
        name[name_length] = '\0';
        dir = Fd(openat(dir.get(), name, flags));
        at += name_length + 1;
    }
    return is_level(dir.get(), level) ? dir.release() : -1;
}

// Back up from the directory that dir holds to the walk's deepest level;
// one that cannot be found again is reported and given up, and the walk
// goes on above it. false when the walk is over.
static bool climb(int top, Fd *dir, TreeWalk *walk, char *shown, PruneRun *run)
{
    while (walk->depth > 0) {
        TreeLevel &level = walk->levels[walk->depth - 1];
        shown[level.length] = '\0';
        *dir = Fd(reopen_level(top, dir->get(), level, shown));
        if (dir->get() >= 0)
            return true;
        report_failure(run, {shown, "", 0}, "not pruned below: the directory was moved", 0);
        walk->names.count = level.first;
        walk->names.names_used = level.names_used;
        walk->depth--;
    }
    return false;
}

// Prunes every list in the backup tree, whose top is open, in the order of
// a listing: a directory's lists, then each of its subdirectories in name
// order.
void prune_tree(int top, PruneRun *run)
{
    char shown[PATH_MAX] = "/";
    TreeWalk walk;
    Fd dir(fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) {
        report_failure(run, {shown, "", 0}, "not pruned: the directory cannot be read", errno);
        return;
    }
    if (!enter_directory(dir.get(), shown, 1, &walk, run))
        return;
    while (walk.depth > 0) {
        TreeLevel &level = walk.levels[walk.depth - 1];
        if (level.next == level.end) {
            walk.names.count = level.first;
            walk.names.names_used = level.names_used;
            walk.depth--;
            if (!climb(top, &dir, &walk, shown, run))
                return;
            continue;
        }
        const DirEntry &e = walk.names.entries[level.next++];
        const char *name = walk.names.names + e.name;
        const FilePlace place = {shown, name, e.length};
        if (level.length + e.length + 2 > PATH_MAX) {
            report_failure(run, place, "not pruned: the name is too long", 0);
            continue;
        }
        Fd below(openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below.get() < 0) {
            report_failure(run, place, "not pruned: the directory cannot be opened", errno);
            continue;
        }
        const size_t length = level.length + e.length + 1;
        memcpy(shown + level.length, name, e.length);
        shown[length - 1] = '/';
        shown[length] = '\0';
        dir = std::move(below);
        // A level could not be added: the one above must be found again.
        if (!enter_directory(dir.get(), shown, length, &walk, run) &&
            !climb(top, &dir, &walk, shown, run))
            return;
    }
}
