// The record of each change the suite makes: one entry in the system's
// journal (or, without a journal, one line to syslog) and, where the
// kernel's audit subsystem answers, one audit record. Recording never
// changes what a program does: it keeps errno, gives up on a peer that
// does not take the entry at once, and reports nothing but, once, a
// library of the journal or of audit that cannot be loaded. Those
// libraries are loaded at the first record, so that a program that records
// nothing never loads them; besides that load, recording allocates nothing.
#pragma once

#include <cstddef>
#include <string_view>

// The kinds of change. Each has its own QV_EVENT word and MESSAGE_ID, which
// the journal's catalog explains.
enum ChangeKind {
    CHANGE_APO_ADD,
    CHANGE_APO_DELETE,
    CHANGE_APO_REMOVE,
    CHANGE_APO_MODIFY,
    CHANGE_SHIM_ADD,
    CHANGE_SHIM_DELETE,
    CHANGE_SHIM_MODIFY,
    CHANGE_BACKUP_ROOT_ADD,
    CHANGE_BACKUP_ROOT_DELETE,
    CHANGE_POLICY_APPLY,
    CHANGE_MONITOR_STATE,
    CHANGE_ACTIVATE,
    CHANGE_LOCKDOWN,
    CHANGE_UNLOCK,
    CHANGE_VERSION_REPLACE,
    CHANGE_VERSION_PRUNE,
    CHANGE_INIT,
    CHANGE_PACKAGE_PRE,
    CHANGE_PACKAGE_POST,
    CHANGE_KIND_COUNT
};

enum ChangeResult { CHANGE_DONE, CHANGE_REFUSED, CHANGE_FAILED };

// A further field of an entry (QV_POLICY_SHA256, a plan's counts); one
// without a name is not sent.
struct ChangeField {
    const char *name = nullptr;
    std::string_view value;
};

// One change. The views are the bytes as they are (a path with a newline
// stays one field); only the MESSAGE line is escaped, as it is built, and a
// list of entries in one value is given escaped by whoever gathers it.
//
// Each value is sent whole, or cut with a marker that says so: a field
// NAME_CUT (audit: name_cut) beside it holds the size of the whole value in
// bytes, of which the field has the first. Where the audit subsystem's
// limit on one message cannot hold the values together, each goes in an
// audit record of its own, "op=EVENT" and the value.
struct Change {
    explicit Change(ChangeKind what, ChangeResult outcome = CHANGE_DONE)
        : kind(what), result(outcome)
    {
    }

    ChangeKind kind;
    ChangeResult result;
    std::string_view object;     // the record, path or setting changed
    std::string_view old_value;  // what it was, when that is known
    std::string_view new_value;  // what it is now, or was to be
    // The size of the whole object, old or new value when the view holds
    // only its beginning, cut where it was gathered; 0 when the view is whole.
    size_t object_whole = 0;
    size_t old_whole = 0;
    size_t new_whole = 0;
    ChangeField more[6];
    char message[2048] = "";
    size_t message_size = 0;
};

// The MESSAGE line, a piece at a time: words as they are, and bytes that a
// user chose (a path, a name) escaped as the suite shows them. Cut, with
// "...", where the line would outgrow its buffer.
void change_words(Change *change, const char *format, ...) __attribute__((format(printf, 2, 3)));
void change_shown(Change *change, std::string_view bytes);

// Sends the entry (and the audit record) now.
void record_change(const Change &change);

// The QV_EVENT word and MESSAGE_ID (32 hexadecimal digits) of a kind.
const char *change_event(ChangeKind kind);
const char *change_message_id(ChangeKind kind);
