// The report and what every check needs: shown paths, findings, the facts
// of a file.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protected_files.h"
#include "status.h"
#include "text_bytes.h"

namespace status {

// ---------------------------------------------------------------------------
// Showing paths

// Where a shown path is written: into a buffer made for the longest form
// (every byte as \xHH), so that showing allocates once or not at all.
static void put_into_buffer(void *sink, const char *data, size_t size)
{
    auto **at = static_cast<char **>(sink);
    memcpy(*at, data, size);
    *at += size;
}

// A path as the report shows it: in the suite's escaped form (text_bytes),
// so a finding is always one line of valid UTF-8 that no terminal acts
// upon, names the exact bytes, and reads as the policy text writes the
// path. Returns a new string, or none when memory runs out.
char *show_path(const char *bytes, uint64_t length)
{
    if (length > (SIZE_MAX - 1) / 4)
        return nullptr;
    char *shown = static_cast<char *>(malloc(4 * length + 1));
    if (shown == nullptr)
        return nullptr;
    char *at = shown;
    escape_text_pieces(std::string_view(bytes, length), put_into_buffer, &at);
    *at = '\0';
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

// The finding about a file that a check needs and could not examine
// (error says why).
void add_not_examined(Report &report, Group group, const Shown &shown, int error)
{
    if (missing_error(error))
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
