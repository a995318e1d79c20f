#include "qv_versioning_functions.h"

#include "replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const QV_prefix = "/.qv/";
const char *const qv_backup_prefix = "/.qv/b/";
const char *const versions_extension = ".versions";

// Stamps are formatted in the C locale (no program sets another), where %p
// is AM or PM; the M is cut, leaving A or P.
static const char *const stamp_format = "%y%m%d_%I%M%S%p";

void create_backup_filename(const char *relative_path, char *buffer, size_t n)
{
    if (n < QV_BACKUP_PREFIX_LENGTH + 1)
        return;
    memcpy(buffer, qv_backup_prefix, QV_BACKUP_PREFIX_LENGTH);
    strncat(buffer, relative_path, n - QV_BACKUP_PREFIX_LENGTH - 1);
}

int path_is_valid_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int containing_dir_exists(char *path)
{
    char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return -1;
    *slash = '\0';
    int result = path_is_valid_dir(path) == 0 ? 0 : -2;
    *slash = '/';
    return result;
}

int find_next_component_end(const char *path, int length, int start)
{
    for (int i = start; i < length; i++) {
        if (path[i] == '/')
            return i;
    }
    return -1;
}

// Makes one directory of a mirror path. Another backup writer may make the
// same directory at the same moment; that is no failure.
static int make_mirror_dir(const char *path)
{
    if (path_is_valid_dir(path) == 0)
        return 0;
    if (mkdir(path, 0700) == 0)
        return 0;
    return errno == EEXIST && path_is_valid_dir(path) == 0 ? 0 : -1;
}

int create_backup_path(char *path)
{
    int length = static_cast<int>(strlen(path));
    int end = QV_BACKUP_PREFIX_LENGTH;
    while ((end = find_next_component_end(path, length, end)) != -1) {
        path[end] = '\0';
        int made = make_mirror_dir(path);
        path[end] = '/';
        if (made != 0)
            return -1;
        end++;
    }
    return 0;
}

int create_timestamp(time_t when, char *stamp)
{
    struct tm local;
    tzset();
    if (localtime_r(&when, &local) == nullptr)
        return -1;
    size_t formatted = strftime(stamp, QV_STAMP_BUFFER_SIZE, stamp_format, &local);
    if (formatted != QV_STAMP_LENGTH + 1)
        return -1;
    stamp[QV_STAMP_LENGTH] = '\0';
    return 0;
}

void remove_extension(char *text)
{
    char *dot = strrchr(text, '.');
    if (dot != nullptr)
        *dot = '\0';
}

// Appends ".versions" to the mirror path in buffer; 0, or -1 when it does
// not fit (the buffer is then unchanged).
static int append_versions_extension(char *buffer, size_t n)
{
    size_t length = strlen(buffer);
    if (length + QV_VERSIONS_EXTENSION_LENGTH >= n)
        return -1;
    memcpy(buffer + length, versions_extension, QV_VERSIONS_EXTENSION_LENGTH + 1);
    return 0;
}

int get_current_version(char *buffer, size_t n, char *stamp)
{
    if (append_versions_extension(buffer, n) != 0)
        return -1;
    int result = -1;
    Fd list(open(buffer, O_RDONLY | O_CLOEXEC));
    if (list.get() < 0)
        result = 1;
    else if (struct stat st; fstat(list.get(), &st) == 0 && st.st_size >= QV_STAMP_LENGTH &&
                             pread_all(list.get(), stamp, QV_STAMP_LENGTH,
                                       st.st_size - QV_STAMP_LENGTH) == QV_STAMP_LENGTH)
        result = 0;
    remove_extension(buffer);
    return result;
}

int versions_match(const char *a, const char *b)
{
    for (int i = 0; i < QV_STAMP_LENGTH; i++) {
        if (a[i] != b[i])
            return 0;
    }
    return -1;
}

int flush_directory_of(const char *path)
{
    Fd fd(open_directory_of(path));
    if (fd.get() < 0)
        return -1;
    if (fsync(fd.get()) != 0 && errno != EINVAL)
        return -1;
    return 0;
}

int lock_mirror_directory(int dir, MirrorLockWait *wait)
{
    const int limit =
        wait == nullptr
            ? -1
            : std::max(0, std::min(wait->each_seconds, wait->total_seconds - wait->waited));
    const int how = limit < 0 ? LOCK_EX : LOCK_EX | LOCK_NB;
    int seconds = 0, error = 0;
    while (flock(dir, how) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || seconds >= limit) {
            error = errno;
            break;
        }
        sleep(1);
        seconds++;
    }
    if (wait != nullptr)
        wait->waited += seconds;
    return error;
}

// Makes the list whose name is in list hold one record: the record goes to
// a new file beside it, which is flushed and then given the list's name
// without replacing anything, so that a crash leaves either no list or a
// list of one whole record, never an empty one. The new file has the form
// of every new file beside a file the suite replaces (replace_file.h), so
// that prune knows what a killed run left; under the mirror directory's
// lock, a file on the name it takes is such a left-over, and so is the
// list's name and ".new", the form of older versions: both are removed
// first. Where a user's directory holds the name, the next is taken.
// Answers as write_new_version; 1 when a list appeared in the meantime.
static int write_first_version(const char *list, const char *stamp)
{
    static const char old_suffix[] = ".new";
    char temporary[PATH_MAX];
    const size_t length = strlen(list);
    if (length + sizeof old_suffix > sizeof temporary)
        return -1;
    memcpy(temporary, list, length);
    memcpy(temporary + length, old_suffix, sizeof old_suffix);
    unlink(temporary);
    const char *slash = strrchr(list, '/');
    const size_t directory = slash != nullptr ? static_cast<size_t>(slash - list) + 1 : 0;
    const int stem = static_cast<int>(new_file_stem_length(length - directory));
    Fd fd;
    for (int attempt = 0; attempt < 8 && fd.get() < 0; attempt++) {
        char suffix[new_file_suffix_length + 1];
        memset(suffix, '0', new_file_suffix_length);
        suffix[new_file_suffix_length - 1] = new_file_letters[attempt];
        suffix[new_file_suffix_length] = '\0';
        if (snprintf(temporary, sizeof temporary, "%.*s.%.*s.%s", static_cast<int>(directory), list,
                     stem, list + directory, suffix) >= static_cast<int>(sizeof temporary))
            return -1;
        unlink(temporary);
        fd = Fd(open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && errno != EEXIST)
            return -1;
    }
    if (fd.get() < 0)
        return -1;
    int result = -1;
    if (write(fd.get(), stamp, QV_STAMP_LENGTH) == QV_STAMP_LENGTH && fsync(fd.get()) == 0 &&
        fd.close() == 0) {
        if (renameat2(AT_FDCWD, temporary, AT_FDCWD, list, RENAME_NOREPLACE) == 0)
            return flush_directory_of(list) == 0 ? 0 : -2;
        // A file system without the flag still has links, which never
        // replace either.
        if ((errno == EINVAL || errno == EOPNOTSUPP) && link(temporary, list) == 0) {
            unlink(temporary);
            return flush_directory_of(list) == 0 ? 0 : -2;
        }
        if (errno == EEXIST)
            result = 1;
    }
    unlink(temporary);
    return result;
}

// Appends one record to the existing list that fd holds open.
static int append_version(int fd, const char *stamp)
{
    // One write, so that a record is never interleaved with another
    // writer's.
    ssize_t written = write(fd, stamp, QV_STAMP_LENGTH);
    if (written == QV_STAMP_LENGTH)
        return fsync(fd) == 0 ? 0 : -2;
    if (written > 0) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        // The list would now end in part of a record; if that cannot be
        // taken out again, it is not known what the list names.
        if (end < written || ftruncate(fd, end - written) != 0)
            return -2;
    }
    return -1;
}

int write_new_version(char *buffer, size_t n, const char *stamp)
{
    if (append_versions_extension(buffer, n) != 0)
        return -1;
    for (;;) {
        Fd list(open(buffer, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (list.get() < 0 && errno != ENOENT)
            return -1;
        if (list.get() < 0) {
            int result = write_first_version(buffer, stamp);
            if (result == 1)
                continue;  // made by another writer: appended to like any list
            return result;
        }
        int result = append_version(list.get(), stamp);
        if (list.close() != 0 && result == 0)
            result = -2;
        return result;
    }
}

int list_names_version(char *buffer, size_t n, const char *stamp)
{
    if (append_versions_extension(buffer, n) != 0)
        return -1;
    Fd list(open(buffer, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    int error = errno;
    remove_extension(buffer);
    if (list.get() < 0)
        return error == ENOENT ? 0 : -1;
    char records[300 * QV_STAMP_LENGTH];
    for (off_t offset = 0;; offset += static_cast<off_t>(sizeof records)) {
        ssize_t got = pread_all(list.get(), records, sizeof records, offset);
        if (got < 0)
            return -1;
        for (ssize_t at = 0; at + QV_STAMP_LENGTH <= got; at += QV_STAMP_LENGTH) {
            if (versions_match(records + at, stamp))
                return 1;
        }
        if (got < static_cast<ssize_t>(sizeof records))
            return 0;
    }
}

int path_is_plain_absolute(const char *path)
{
    if (path[0] != '/')
        return 0;
    const char *component = path + 1;
    for (;;) {
        const char *end = strchrnul(component, '/');
        size_t length = static_cast<size_t>(end - component);
        if (length == 0 || (length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.'))
            return 0;
        if (*end == '\0')
            return 1;
        component = end + 1;
    }
}

int stamp_is_well_formed(const char *text)
{
    // yymmdd_hhmmssX: '_' at 6, A or P at 13, digits elsewhere.
    for (int i = 0; i < QV_STAMP_LENGTH; i++) {
        char c = text[i];
        bool ok = i == 6 ? c == '_' : i == 13 ? c == 'A' || c == 'P' : c >= '0' && c <= '9';
        if (!ok)
            return 0;
    }
    return 1;
}

// Copies length bytes at offset from from to the same offset of to, in the
// kernel where it can, else through buffer. Stops early where from ends
// (it may shrink while it is copied). 0, or -1 with errno set.
static int copy_range(int from, int to, off_t offset, off_t length, char *buffer, size_t n)
{
    off_t in = offset, out = offset, end = offset + length;
    // The kernel moves the data without a trip through this process, and
    // shares blocks where the file system can.
    while (in < end) {
        ssize_t copied = copy_file_range(from, &in, to, &out, static_cast<size_t>(end - in), 0);
        if (copied > 0)
            continue;
        if (copied == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            break;
        return -1;
    }
    if (in < end && (buffer == nullptr || n == 0)) {
        errno = ENOMEM;
        return -1;
    }
    while (in < end) {
        size_t want = static_cast<size_t>(std::min<off_t>(end - in, static_cast<off_t>(n)));
        ssize_t got = pread(from, buffer, want, in);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        if (!pwrite_all(to, buffer, static_cast<size_t>(got), in))
            return -1;
        in += got;
    }
    return 0;
}

int copy_file_data(int from, int to, char *buffer, size_t n)
{
    // Only the data is copied, extent by extent; the holes between stay
    // holes, so a copy never takes more room than its file, however large
    // the file's owner made it look.
    off_t offset = 0;
    for (;;) {
        off_t data = lseek(from, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;  // nothing but a hole, if anything, up to the end
        if (data < 0)
            return -1;
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0)
            return -1;
        if (copy_range(from, to, data, hole - data, buffer, n) != 0)
            return -1;
        offset = hole;
    }
    // A hole at the end is the size alone.
    struct stat st;
    if (fstat(from, &st) != 0)
        return -1;
    return ftruncate(to, st.st_size);
}

// Where the next data of fd at or after offset begins; end when there is
// none before it. -1 on an error.
static off_t next_data(int fd, off_t offset, off_t end)
{
    off_t data = lseek(fd, offset, SEEK_DATA);
    if (data < 0)
        return errno == ENXIO ? end : -1;
    return std::min(data, end);
}

int files_have_same_data(int a, int b, char *buffer, size_t n)
{
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0)
        return -1;
    if (sa.st_size != sb.st_size)
        return 0;
    size_t half = n / 2;
    if (buffer == nullptr || half == 0) {
        errno = ENOMEM;
        return -1;
    }
    const off_t size = sa.st_size;
    for (off_t at = 0; at < size;) {
        // Where both are holes both read as zeros: only data is read, so a
        // file that is nearly all hole is compared as fast as it was copied.
        off_t data_a = next_data(a, at, size), data_b = next_data(b, at, size);
        if (data_a < 0 || data_b < 0)
            return -1;
        if (std::min(data_a, data_b) > at) {
            at = std::min(data_a, data_b);
            continue;
        }
        size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(half)));
        ssize_t got_a = pread_all(a, buffer, want, at);
        ssize_t got_b = pread_all(b, buffer + half, want, at);
        if (got_a < 0 || got_b < 0)
            return -1;
        // One of them shrank meanwhile: not the same.
        if (static_cast<size_t>(got_a) != want || static_cast<size_t>(got_b) != want ||
            memcmp(buffer, buffer + half, want) != 0)
            return 0;
        at += static_cast<off_t>(want);
    }
    return 1;
}

void make_file_size_limit_a_write_error()
{
    sigset_t size_limit;
    sigemptyset(&size_limit);
    sigaddset(&size_limit, SIGXFSZ);
    sigprocmask(SIG_BLOCK, &size_limit, nullptr);
}

// ---------------------------------------------------------------------------
// Keep rules

const char *keep_reason_word(int bit)
{
    static const char *const words[QV_KEEP_REASON_COUNT] = {
        "current", "last", "within", "hourly", "daily", "weekly", "monthly", "yearly"};
    return bit >= 0 && bit < QV_KEEP_REASON_COUNT ? words[bit] : "?";
}

bool keep_rules_given(const KeepRules &rules)
{
    return rules.last > 0 || rules.hourly > 0 || rules.daily > 0 || rules.weekly > 0 ||
           rules.monthly > 0 || rules.yearly > 0 || rules.within;
}

int parse_keep_duration(const char *text, KeepRules *rules)
{
    static const char units[] = "ymwdh";
    long values[5] = {};
    bool seen[5] = {};
    const char *at = text;
    if (*at == '\0')
        return -1;
    while (*at != '\0') {
        long value = 0;
        const char *digits = at;
        // Bounded, so that the calendar arithmetic below cannot overflow.
        while (*at >= '0' && *at <= '9' && value <= 1000000)
            value = value * 10 + (*at++ - '0');
        const char *unit = *at != '\0' ? strchr(units, *at) : nullptr;
        if (at == digits || value > 1000000 || unit == nullptr || seen[unit - units])
            return -1;
        seen[unit - units] = true;
        values[unit - units] = value;
        at++;
    }
    rules->within = true;
    rules->within_years = values[0];
    rules->within_months = values[1];
    rules->within_days = values[2] * 7 + values[3];
    rules->within_hours = values[4];
    return 0;
}

// Days from 1970-01-01 to the proleptic Gregorian date; months and days out
// of range roll over into the next, as a calendar's arithmetic does.
static long long days_from_civil(long long year, long long month, long long day)
{
    year += (month - 1) / 12;
    month = (month - 1) % 12 + 1;
    if (month <= 0) {
        month += 12;
        year--;
    }
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yoe = year - era * 400;
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The date fields of a well-formed stamp.
struct StampDate {
    int year, month, day, hour, minute, second;
};

static int two_digits(const char *text)
{
    return (text[0] - '0') * 10 + (text[1] - '0');
}

static StampDate stamp_date(const char *stamp)
{
    StampDate d;
    int yy = two_digits(stamp);
    // As the version list shows it: 70 to 99 are of the last century.
    d.year = yy >= 70 ? 1900 + yy : 2000 + yy;
    d.month = two_digits(stamp + 2);
    d.day = two_digits(stamp + 4);
    d.hour = two_digits(stamp + 7) % 12 + (stamp[13] == 'P' ? 12 : 0);
    d.minute = two_digits(stamp + 9);
    d.second = two_digits(stamp + 11);
    return d;
}

long long stamp_seconds(const char *stamp)
{
    StampDate d = stamp_date(stamp);
    return days_from_civil(d.year, d.month, d.day) * 86400 + d.hour * 3600LL + d.minute * 60LL +
           d.second;
}

// The ISO week of the date, as year * 100 + week.
static long long iso_week(const StampDate &d)
{
    long long days = days_from_civil(d.year, d.month, d.day);
    // 1970-01-01 was a Thursday; Monday is 0.
    long long weekday = ((days + 3) % 7 + 7) % 7;
    long long thursday = days - weekday + 3;
    // The week belongs to the year its Thursday is in.
    long long year = d.year + 1;
    while (days_from_civil(year, 1, 1) > thursday)
        year--;
    return year * 100 + (thursday - days_from_civil(year, 1, 1)) / 7 + 1;
}

struct JudgedVersion {
    long long seconds;
    size_t index;
    StampDate date;
};

static int newest_first(const void *a, const void *b)
{
    const auto *x = static_cast<const JudgedVersion *>(a);
    const auto *y = static_cast<const JudgedVersion *>(b);
    if (x->seconds != y->seconds)
        return x->seconds > y->seconds ? -1 : 1;
    return x->index > y->index ? -1 : x->index < y->index ? 1 : 0;
}

// The calendar period of a version that a calendar rule counts.
static long long period_of(const StampDate &d, unsigned rule)
{
    switch (rule) {
    case KEEP_HOURLY:
        return ((static_cast<long long>(d.year) * 100 + d.month) * 100 + d.day) * 100 + d.hour;
    case KEEP_DAILY: return (static_cast<long long>(d.year) * 100 + d.month) * 100 + d.day;
    case KEEP_WEEKLY: return iso_week(d);
    case KEEP_MONTHLY: return static_cast<long long>(d.year) * 100 + d.month;
    default: return d.year;
    }
}

int judge_versions(const char *stamps, size_t n, const KeepRules &rules, unsigned *reasons)
{
    if (n == 0)
        return 0;
    auto *order = static_cast<JudgedVersion *>(calloc(n, sizeof(JudgedVersion)));
    if (order == nullptr)
        return -1;
    for (size_t i = 0; i < n; i++) {
        const char *stamp = stamps + i * QV_STAMP_LENGTH;
        order[i] = {stamp_seconds(stamp), i, stamp_date(stamp)};
        reasons[i] = 0;
    }
    qsort(order, n, sizeof *order, newest_first);
    reasons[n - 1] |= KEEP_CURRENT;
    for (size_t i = 0; i < n && i < static_cast<size_t>(rules.last); i++)
        reasons[order[i].index] |= KEEP_LAST;
    if (rules.within) {
        const StampDate &newest = order[0].date;
        long long bound = days_from_civil(newest.year - rules.within_years,
                                          newest.month - rules.within_months, newest.day) *
                              86400 +
                          newest.hour * 3600LL + newest.minute * 60LL + newest.second -
                          rules.within_days * 86400LL - rules.within_hours * 3600LL;
        for (size_t i = 0; i < n && order[i].seconds >= bound; i++)
            reasons[order[i].index] |= KEEP_WITHIN;
    }
    const struct {
        unsigned rule;
        long count;
    } calendar[] = {{KEEP_HOURLY, rules.hourly},
                    {KEEP_DAILY, rules.daily},
                    {KEEP_WEEKLY, rules.weekly},
                    {KEEP_MONTHLY, rules.monthly},
                    {KEEP_YEARLY, rules.yearly}};
    for (const auto &c : calendar) {
        long kept = 0;
        long long last_period = 0;
        for (size_t i = 0; i < n && kept < c.count; i++) {
            long long period = period_of(order[i].date, c.rule);
            if (kept > 0 && period == last_period)
                continue;
            reasons[order[i].index] |= c.rule;
            last_period = period;
            kept++;
        }
    }
    free(order);
    return 0;
}
