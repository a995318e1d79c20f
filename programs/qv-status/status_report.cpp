// The report and what every check needs: shown paths, findings, the facts
// of a file.
#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protected_files.h"
#include "status.h"

namespace status {

// ---------------------------------------------------------------------------
// Showing paths

// The length of the printable UTF-8 character at s (n bytes left), or 0
// when there is none: a control character, DEL, a backslash, a C1 control
// or bytes that are not UTF-8 (overlong forms and surrogates included).
size_t printable_character(const unsigned char *s, size_t n)
{
    unsigned char b = s[0];
    if (b < 0x80)
        return b >= 0x20 && b != 0x7f && b != '\\' ? 1 : 0;
    size_t length;
    uint32_t code;
    unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
        length = 2, code = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        length = 3, code = b & 0x0f;
        low = b == 0xe0 ? 0xa0 : 0x80, high = b == 0xed ? 0x9f : 0xbf;
    } else if (b >= 0xf0 && b <= 0xf4) {
        length = 4, code = b & 0x07;
        low = b == 0xf0 ? 0x90 : 0x80, high = b == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (length > n)
        return 0;
    for (size_t i = 1; i < length; i++) {
        if (s[i] < (i == 1 ? low : 0x80) || s[i] > (i == 1 ? high : 0xbf))
            return 0;
        code = code << 6 | (s[i] & 0x3f);
    }
    return code >= 0xa0 ? length : 0;
}

// A path as the report shows it: printable UTF-8 as it is, a backslash
// doubled, every other byte as \xHH. So a finding is always one line of
// valid UTF-8 that no terminal acts upon, and still names the exact bytes.
// Returns a new string, or none when memory runs out.
char *show_path(const char *bytes, uint64_t length)
{
    if (length > (SIZE_MAX - 1) / 4)
        return nullptr;
    char *shown = static_cast<char *>(malloc(4 * length + 1));
    if (shown == nullptr)
        return nullptr;
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    size_t out = 0;
    for (size_t i = 0; i < length;) {
        size_t n = printable_character(s + i, length - i);
        if (n > 0) {
            memcpy(shown + out, s + i, n);
            out += n, i += n;
        } else if (s[i] == '\\') {
            shown[out++] = '\\', shown[out++] = '\\', i++;
        } else {
            out += static_cast<size_t>(snprintf(shown + out, 5, "\\x%02X", s[i++]));
        }
    }
    shown[out] = '\0';
    return shown;
}

// ---------------------------------------------------------------------------
// The report

const GroupName group_names[GROUP_COUNT] = {
    {"directories", "Directories and files under /.qv/"},
    {"databases", "Databases"},
    {"settings", "Monitor state and cache size"},
    {"shims", "Shims"},
    {"apo_records", "APO records"},
    {"startup", "Programs the server needs to start up, let an administrator in and shut down"},
    {"backup_roots", "Backup roots"},
    {"lockdown", "Lockdown"},
};

size_t count_of(const Report &report, Severity severity)
{
    size_t n = 0;
    for (size_t i = 0; i < report.count; i++)
        n += report.list[i].severity == severity;
    return n;
}

bool make_room(Report &report)
{
    if (report.count < report.capacity)
        return true;
    size_t capacity = report.capacity == 0 ? 64 : report.capacity * 2;
    auto *grown = static_cast<Finding *>(reallocarray(report.list, capacity, sizeof(Finding)));
    if (grown == nullptr)
        return false;
    report.list = grown;
    report.capacity = capacity;
    return true;
}

// Records a finding about path (a shown path, or none); the line is the
// format with its arguments.
__attribute__((format(printf, 5, 6))) void add(Report &report, Group group, Severity severity,
                                               const Shown *path, const char *format, ...)
{
    if (path != nullptr && path->text == nullptr)
        report.out_of_memory = true;
    if (report.out_of_memory)
        return;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char *text = length < 0 ? nullptr : static_cast<char *>(malloc(size_t(length) + 1));
    if (text != nullptr)
        vsnprintf(text, size_t(length) + 1, format, again);
    va_end(again);
    char *shown = path != nullptr ? strdup(path->c_str()) : nullptr;
    if (text == nullptr || (path != nullptr && shown == nullptr) || !make_room(report)) {
        free(text);
        free(shown);
        report.out_of_memory = true;
        return;
    }
    report.list[report.count++] = {group, severity, shown, text};
}

// ---------------------------------------------------------------------------
// Files

// The facts of the file a path leads to (links followed, unless nofollow):
// type, mode, owner and the immutable attribute. 0, or -1 with errno set.
int examine(const char *path, struct statx *st, bool nofollow)
{
    const unsigned wanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID;
    return statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT | (nofollow ? AT_SYMLINK_NOFOLLOW : 0),
                 wanted, st);
}

bool missing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// The finding about a file that a check needs and could not examine
// (error says why).
void add_not_examined(Report &report, Group group, const Shown &shown, int error)
{
    if (missing(error))
        add(report, group, PROBLEM, &shown, "%s: missing", shown.c_str());
    else
        add(report, group, PROBLEM, &shown, "%s: cannot be examined (%s)", shown.c_str(),
            strerror(error));
}

// Copies the bytes of a stored path into name as a C string; false when
// they cannot name a file (too long, or holding a NUL).
bool path_name(const char *bytes, uint64_t length, char *name)
{
    if (length >= PROGRAM_NAME_BUFFER_SIZE ||
        (length > 0 && memchr(bytes, '\0', length) != nullptr))
        return false;
    if (length > 0)
        memcpy(name, bytes, length);
    name[length] = '\0';
    return true;
}

}  // namespace status
