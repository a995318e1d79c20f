// The version store that the backup writer and the version manager share.
//
// A file with the absolute path /R is mirrored under the backup tree: each
// of its versions is the read-only copy /.qv/b/R.<stamp>, and its version
// list /.qv/b/R.versions is a flat file of 14-byte stamps with no separator,
// appended in the order the file held them; the last one names the version
// the file holds now. A stamp is the local time yymmdd_hhmmss on the 12-hour
// clock followed by A or P, so stamps do not sort in time: only the order of
// the list carries history.
//
// Names are built in place in one zero-filled buffer of at least
// strlen(R) + QV_NAME_BUFFER_EXTRA bytes, which holds /.qv/b/R and, in turn,
// that followed by "." and a stamp or by ".versions". Nothing here prints;
// every function answers through its result.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <ctime>

#include "qv_unix.h"

extern const char *const QV_prefix;           // "/.qv/": files under it are never backed up
extern const char *const qv_backup_prefix;    // "/.qv/b/": root of the backup tree
extern const char *const versions_extension;  // ".versions": suffix of a version list

constexpr int QV_BACKUP_PREFIX_LENGTH = 7;  // "/.qv/b/"
constexpr int QV_STAMP_LENGTH = 14;         // yymmdd_hhmmss and A or P
constexpr int QV_STAMP_BUFFER_SIZE = 16;    // what strftime fills before the M is cut
constexpr int QV_VERSIONS_EXTENSION_LENGTH = 9;
// The tree's prefix, ".", a stamp and the terminator around R.
constexpr size_t QV_NAME_BUFFER_EXTRA = 23;

// The buffer (zero-filled, size n) becomes "/.qv/b/" followed by at most
// n - 8 characters of the relative path R.
void create_backup_filename(const char *relative_path, char *buffer, size_t n);

// 0 when the part of path before its last '/' is an existing directory, -1
// when path has no '/', -2 otherwise. The path is the same again on return.
int containing_dir_exists(char *path);

// Makes each missing directory of a mirror path below /.qv/b/ with mode
// 0700 (less the umask); never the last component. 0, or -1 at the first
// directory that cannot be made (those made so far stay).
int create_backup_path(char *path);

// Writes the 14-character stamp of the local time of when, terminated, into
// stamp (at least QV_STAMP_BUFFER_SIZE bytes). 0, or -1.
int create_timestamp(time_t when, char *stamp);

// The index of the first '/' at or after start and before length, or -1.
int find_next_component_end(const char *path, int length, int start);

// Reads the last stamp of the version list of the mirror path in buffer
// (size n) into stamp, unterminated: 0; 1 when there is no list; -1 when it
// cannot be read or is shorter than a stamp. The buffer holds the mirror
// path again on return.
int get_current_version(char *buffer, size_t n, char *stamp);

// 0 when path exists (links followed) and is a directory, else -1.
int path_is_valid_dir(const char *path);

// Cuts text at its last '.', if it has one.
void remove_extension(char *text);

// -1 when the two 14-character stamps are equal, 0 otherwise.
int versions_match(const char *a, const char *b);

// Appends the 14 characters of stamp to the version list of the mirror path
// in buffer (size n) and flushes it. A list that does not exist yet is
// made with that one record (mode 0600, less the umask) in a way that never
// leaves it empty. The buffer is left holding the list's name.
//   0   the record is in the list, on disk;
//  -1   it is not in the list, which is as it was;
//  -2   it is in the list, but may not survive a power cut (the flush or
//       the close failed), or it is not known whether it is there.
int write_new_version(char *buffer, size_t n, const char *stamp);

// Whether the version list of the mirror path in buffer (size n) holds
// stamp as one of its records: 1, or 0 (also when there is no list); -1
// when it cannot be read. The buffer holds the mirror path again on return.
int list_names_version(char *buffer, size_t n, const char *stamp);

// 1 when path is absolute and none of its components is empty, "." or "..":
// mirror names are built from the text, so such a component would reach
// outside the file's own mirror.
int path_is_plain_absolute(const char *path);

// 1 when the first 14 characters of text are digits yymmdd, '_', digits
// hhmmss and A or P.
int stamp_is_well_formed(const char *text);

// Copies the regular file from into the empty regular file to: its data
// extents only, in the kernel where it can, else through buffer (n bytes),
// so that its holes stay holes; to ends with from's size. The descriptors'
// offsets are not used. 0, or -1 (errno tells why).
int copy_file_data(int from, int to, char *buffer, size_t n);

// Whether the two regular files hold the same bytes: 1 or 0; -1 on a read
// error. buffer (n bytes) holds a part of each in turn.
int files_have_same_data(int a, int b, char *buffer, size_t n);

// Flushes the directory that holds path, so that a name just made there
// survives a power cut. 0, or -1; a file system that cannot flush a
// directory (EINVAL) is no failure.
int flush_directory_of(const char *path);

// How long a run that takes the locks of many mirror directories waits for
// them: at most each_seconds for one, and no longer than is left of
// total_seconds for all of them; waited counts the seconds.
struct MirrorLockWait {
    int each_seconds;
    int total_seconds;
    int waited = 0;
};

// Takes the lock that the writers of one mirror directory share, on the
// open directory dir: the backup writer, a restore's record and prune
// change the copies and lists there only under it, so that two runs for
// one path (the file renamed over between them) never take each other's
// copy or list for a leftover. The directory is under /.qv/b/, which only
// root can open. Without wait, waits for the lock as long as it takes;
// with it, as long as wait allows (looked at again once a second), so that
// a run stuck while it holds a lock does not stop every later one. The
// lock is held until dir is closed or unlocked. 0, EWOULDBLOCK when
// another run still held it, or an error number.
int lock_mirror_directory(int dir, MirrorLockWait *wait = nullptr);

// Blocks the signal of the file size limit, so that a write beyond the
// limit fails (EFBIG) and is reported as a failed write, instead of ending
// the run half way.
void make_file_size_limit_a_write_error();

// ---------------------------------------------------------------------------
// Keep rules, for pruning a version list.
//
// A version's time is its stamp, read on the clock it was written in: the
// calendar rules group versions by the stamp's own hour, day, ISO week,
// month and year, so no time zone is needed to judge a list.

// Why a version is kept: any of these bits.
enum KeepReason : unsigned {
    KEEP_CURRENT = 1u << 0,
    KEEP_LAST = 1u << 1,
    KEEP_WITHIN = 1u << 2,
    KEEP_HOURLY = 1u << 3,
    KEEP_DAILY = 1u << 4,
    KEEP_WEEKLY = 1u << 5,
    KEEP_MONTHLY = 1u << 6,
    KEEP_YEARLY = 1u << 7,
};
constexpr int QV_KEEP_REASON_COUNT = 8;

// The reason's word in reports ("current", "last", "within", "hourly", ...)
// for bit number 0 to QV_KEEP_REASON_COUNT - 1.
const char *keep_reason_word(int bit);

// The rules of one prune; a count of 0 is a rule not given.
struct KeepRules {
    long last = 0, hourly = 0, daily = 0, weekly = 0, monthly = 0, yearly = 0;
    bool within = false;  // then the span back from the newest version:
    long within_years = 0, within_months = 0, within_days = 0, within_hours = 0;
};

// Whether any rule is given.
bool keep_rules_given(const KeepRules &rules);

// Reads a span such as 36h, 14d, 8w, 6m, 1y or 1y6m (numbers with the
// units h, d, w, m, y, each at most once) into the within rule. 0, or -1
// for anything else.
int parse_keep_duration(const char *text, KeepRules *rules);

// The stamp's time in seconds on its own clock (as if it were UTC).
long long stamp_seconds(const char *stamp);

// Judges the n well-formed stamps of a version list (14 bytes each, in the
// list's order, the last the current version) by the rules, as the
// well-known backup tools do: the versions are taken newest first (by
// stamp, the later record first among equal ones); --keep-last N keeps the
// first N; a calendar rule N keeps the first version of each hour, day,
// week, month or year met, until N have been kept; --keep-within keeps
// every version no older than the span before the newest one. The last
// record is always kept. reasons[i] gets the KeepReason bits of record i,
// 0 for one to prune. 0, or -1 when memory is short.
int judge_versions(const char *stamps, size_t n, const KeepRules &rules, unsigned *reasons);
