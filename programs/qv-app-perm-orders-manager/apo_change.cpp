// The record of a changing command's run: what it found, changed and
// stored, gathered as the command goes and sent once when it returns.
//
// Everything is copied into fixed buffers as it is noted: a mod overwrites
// an entry's bytes in place and a del frees the record, and a run whose
// memory has run out must still be able to say so.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "apo_manager.h"
#include "apo_record.h"
#include "manager_support.h"
#include "qv_paths.h"
#include "text_bytes.h"

namespace {

// Entries as QV_OLD and QV_NEW hold them, one line each: a location as view
// shows it without the indent ("W" before a writable path, "  (d)" after a
// directory, an address in its usual notation), and a program entry as
// "program PATH" or "interpreter PATH". A created or deleted record is
// given whole, its program entry first; other changes give only the
// entries they touched. A path is escaped as messages show it, so that a
// newline in it cannot make a second line that reads as another entry.
// What outgrows the buffer is cut, and the size the whole would have had
// is told with it.
struct EntryLines {
    char bytes[32 * 1024];
    size_t size = 0;
    size_t whole = 0;  // the size of all lines, also what did not fit
    int count = 0;
};

struct ApoChange {
    bool begun = false;
    ChangeKind kind = CHANGE_APO_ADD;
    int number = 0;        // the record's, 0 while it is not known
    bool created = false;  // an add that made a new record
    bool interpreter = false;
    char program[4096];  // the record's program, as it was when first seen
    size_t program_size = 0;
    size_t program_whole = 0;  // the path's size, also what did not fit
    bool has_program = false;
    EntryLines old_entries;
    EntryLines new_entries;
    int stores = 0;         // stores that were done
    bool failed = false;    // a store or an allocation went wrong
    bool unparsed = false;  // the first reason: an argument did not parse
    char reason[256] = "";  // why the command stopped, the first reason only
};

ApoChange change;

void append(EntryLines *lines, const void *bytes, size_t size)
{
    size_t room = sizeof lines->bytes - lines->size;
    size_t taken = size < room ? size : room;
    if (taken > 0)  // an empty entry may have no data at all
        memcpy(lines->bytes + lines->size, bytes, taken);
    lines->size += taken;
    lines->whole += size;
}

void append_escaped(EntryLines *lines, const void *bytes, uint64_t length)
{
    escape_text_pieces(
        std::string_view(static_cast<const char *>(bytes), length),
        [](void *sink, const char *data, size_t size) {
            append(static_cast<EntryLines *>(sink), data, size);
        },
        lines);
}

void append_text(EntryLines *lines, const char *text)
{
    append(lines, text, strlen(text));
}

// The address as view prints it.
void append_address(EntryLines *lines, const unsigned char *bytes, uint64_t length)
{
    char text[48];
    if (length == 4) {
        snprintf(text, sizeof text, "%hhu.%hhu.%hhu.%hhu", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else if (length == 16) {
        size_t used = 0;
        for (int group = 0; group < 8; group++)
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used,
                                                 group == 0 ? "%.2hhx%.2hhx" : ":%.2hhx%.2hhx",
                                                 bytes[2 * group], bytes[2 * group + 1]));
    } else {
        snprintf(text, sizeof text, "(unknown network format)");
    }
    append_text(lines, text);
}

void add_line(EntryLines *lines, uint16_t type, const void *bytes, uint64_t length)
{
    if (lines->count > 0)
        append_text(lines, "\n");
    lines->count++;
    if (type == APO_ADDRESS) {
        append_address(lines, static_cast<const unsigned char *>(bytes), length);
        return;
    }
    if (apo_is_program_type(type))
        append_text(lines, type == APO_INTERPRETER ? "interpreter " : "program ");
    else if (apo_is_writable(type))
        append_text(lines, "W");
    append_escaped(lines, bytes, length);
    if (apo_is_directory(type))
        append_text(lines, "  (d)");
}

void add_lines(EntryLines *lines, const SPFNode *record)
{
    const ApoRecordView view = apo_view(record);
    if (view.program != nullptr)
        add_line(lines, view.program->type, view.program->data, view.program->data_length);
    for (const SPFNode *group : {view.files, view.network}) {
        for (const SPFNode *entry = group != nullptr ? group->first_child : nullptr;
             entry != nullptr; entry = entry->next)
            add_line(lines, entry->type, entry->data, entry->data_length);
    }
}

void set_program(const void *bytes, uint64_t length)
{
    change.program_size = length < sizeof change.program ? length : sizeof change.program;
    change.program_whole = length;
    if (change.program_size > 0)
        memcpy(change.program, bytes, change.program_size);
    change.has_program = true;
}

void set_reason(const char *format, va_list ap)
{
    if (change.reason[0] == '\0')
        vsnprintf(change.reason, sizeof change.reason, format, ap);
}

const char *entries_word(int count)
{
    return count == 1 ? "entry" : "entries";
}

// What was done, as the past tense of the command.
void done_words(Change *record)
{
    const int number = change.number;
    switch (change.kind) {
    case CHANGE_APO_ADD:
        if (change.created)
            change_words(record, "added record %d", number);
        else
            change_words(record, "added %d %s to record %d", change.new_entries.count,
                         entries_word(change.new_entries.count), number);
        break;
    case CHANGE_APO_DELETE: change_words(record, "deleted record %d", number); break;
    case CHANGE_APO_REMOVE:
        change_words(record, "removed %d %s from record %d", change.old_entries.count,
                     entries_word(change.old_entries.count), number);
        break;
    default:
        change_words(record, "changed %d %s of record %d", change.new_entries.count,
                     entries_word(change.new_entries.count), number);
        break;
    }
}

// What was asked, for a change that was not made.
void attempt_words(Change *record)
{
    const int number = change.number;
    switch (change.kind) {
    case CHANGE_APO_ADD:
        if (number > 0 && !change.created)
            change_words(record, "add to record %d", number);
        else
            change_words(record, "add record");
        break;
    case CHANGE_APO_DELETE: change_words(record, "delete record %d", number); break;
    case CHANGE_APO_REMOVE: change_words(record, "remove from record %d", number); break;
    default: change_words(record, "change record %d", number); break;
    }
}

}  // namespace

void change_begin(ChangeKind kind)
{
    change.begun = true;
    change.kind = kind;
}

void change_target(const SPFNode *record, int number)
{
    change.number = number;
    const SPFNode *program = record != nullptr ? apo_program(record) : nullptr;
    if (program != nullptr && apo_is_program_type(program->type)) {
        set_program(program->data, program->data_length);
        change.interpreter = program->type == APO_INTERPRETER;
    }
}

void change_created(const SPFNode *record, int number)
{
    change_target(record, number);
    change.created = true;
    add_lines(&change.new_entries, record);
}

void change_deleted(const SPFNode *record, int number)
{
    change_target(record, number);
    add_lines(&change.old_entries, record);
}

void change_program(const char *path)
{
    set_program(path, strlen(path));
}

void change_old_entry(uint16_t type, const void *bytes, uint64_t length)
{
    add_line(&change.old_entries, type, bytes, length);
}

void change_new_entry(uint16_t type, const void *bytes, uint64_t length)
{
    add_line(&change.new_entries, type, bytes, length);
}

void change_refused(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    set_reason(format, ap);
    va_end(ap);
}

void change_unparsed(const char *reason)
{
    if (change.reason[0] == '\0')
        change.unparsed = true;
    change_refused("%s", reason);
}

void change_failed(const char *reason)
{
    change.failed = true;
    change_refused("%s", reason);
}

void store_change(const char *failure_message)
{
    if (store_database(sandboxes_file_name, sandboxes, failure_message) == SPF_OK) {
        change.stores++;
    } else {
        change.failed = true;
        change_refused("database not written");
    }
}

void change_send()
{
    if (!change.begun)
        return;
    change.begun = false;
    // Bad arguments alone: nothing was attempted.
    if (change.unparsed && change.stores == 0 && !change.failed)
        return;
    const ChangeResult result = change.failed       ? CHANGE_FAILED
                                : change.stores > 0 ? CHANGE_DONE
                                                    : CHANGE_REFUSED;
    Change record(change.kind, result);
    if (result == CHANGE_DONE)
        done_words(&record);
    else
        attempt_words(&record);
    if (change.has_program) {
        record.object = std::string_view(change.program, change.program_size);
        if (change.program_whole > change.program_size)
            record.object_whole = change.program_whole;
        change_words(&record, ", program ");
        change_shown(&record, record.object);
        if (change.created && change.interpreter)
            change_words(&record, " (interpreter)");
    }
    // Each stop names its reason; a command with nothing left to do has none.
    const char *reason = change.reason[0] != '\0' ? change.reason : "nothing to change";
    if (result == CHANGE_REFUSED)
        change_words(&record, " refused: %s", reason);
    else if (result == CHANGE_FAILED)
        change_words(&record, " failed: %s", reason);
    else if (change.reason[0] != '\0')
        change_words(&record, "; the rest refused: %s", reason);
    record.old_value = std::string_view(change.old_entries.bytes, change.old_entries.size);
    record.new_value = std::string_view(change.new_entries.bytes, change.new_entries.size);
    if (change.old_entries.whole > change.old_entries.size)
        record.old_whole = change.old_entries.whole;
    if (change.new_entries.whole > change.new_entries.size)
        record.new_whole = change.new_entries.whole;
    char number[16];
    if (change.number > 0) {
        snprintf(number, sizeof number, "%d", change.number);
        record.more[0] = {"QV_RECORD", number};
    }
    record_change(record);
}
