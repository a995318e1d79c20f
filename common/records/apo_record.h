// The layout of an APO record, owned here alone: a meta node whose first
// child is the program entry (a path, ordinary or interpreter), followed by
// at most one files group (permitted directories and files, each read-only
// or writable) and one network group (IPv4 or IPv6 addresses, as 4 or 16
// bytes in network order). Groups are found by type, never by position.
//
// Everything that makes, reads or changes a record goes through these
// names, so that a change to the layout is a change to this file.
#pragma once

#include <cstdint>

#include "SPF.h"

// The kinds of a record's entries.
enum ApoEntryType : uint16_t {
    APO_PROGRAM = QV_REG_PROG_PATH,
    APO_INTERPRETER = QV_INTERPRETER_PATH,
    APO_READ_DIRECTORY = QV_SANDBOX_ROOT_DIR,
    APO_WRITE_DIRECTORY = QV_SANDBOX_W_ROOT_DIR,
    APO_READ_FILE = QV_SANDBOX_FILE,
    APO_WRITE_FILE = QV_SANDBOX_W_FILE,
    APO_ADDRESS = QV_NET_IP_ADDRESS,
};

// The groups of a record, and the group each kind of entry belongs in.
enum ApoGroupType : uint16_t { APO_FILES = QV_SANDBOX_FILES, APO_NETWORK = QV_NET_LOCATIONS };

inline bool apo_is_record(const SPFNode *node)
{
    return node->type == QV_SANDBOX_RECORD;
}

inline bool apo_is_program_type(uint16_t type)
{
    return type == APO_PROGRAM || type == APO_INTERPRETER;
}
inline uint16_t apo_program_type(bool interpreter)
{
    return interpreter ? APO_INTERPRETER : APO_PROGRAM;
}

inline bool apo_is_directory(uint16_t type)
{
    return type == APO_READ_DIRECTORY || type == APO_WRITE_DIRECTORY;
}
inline bool apo_is_file(uint16_t type)
{
    return type == APO_READ_FILE || type == APO_WRITE_FILE;
}
// A permitted directory or file: what the files group holds.
inline bool apo_is_location(uint16_t type)
{
    return apo_is_directory(type) || apo_is_file(type);
}
inline bool apo_is_writable(uint16_t type)
{
    return type == APO_WRITE_DIRECTORY || type == APO_WRITE_FILE;
}
inline uint16_t apo_directory_type(bool writable)
{
    return writable ? APO_WRITE_DIRECTORY : APO_READ_DIRECTORY;
}
inline uint16_t apo_file_type(bool writable)
{
    return writable ? APO_WRITE_FILE : APO_READ_FILE;
}
inline ApoGroupType apo_group_for(uint16_t entry_type)
{
    return entry_type == APO_ADDRESS ? APO_NETWORK : APO_FILES;
}

// The program entry: the first child, of whatever type (readers that
// insist on a program type check it), or none.
inline SPFNode *apo_program(const SPFNode *record)
{
    return record->first_child;
}

// The program entry of a record as whoever asks which programs have a
// record takes it: none when the node is no record, or its first child
// has no program type.
inline const SPFNode *apo_named_program(const SPFNode *record)
{
    const SPFNode *program = apo_is_record(record) ? apo_program(record) : nullptr;
    return program != nullptr && apo_is_program_type(program->type) ? program : nullptr;
}

// The first child of the group's type, or none.
SPFNode *apo_group(const SPFNode *record, ApoGroupType group);

// A record as its readers see it: its program entry and kind, and its
// groups (apo_group); none for what is missing.
struct ApoRecordView {
    const SPFNode *program;
    bool interpreter;
    const SPFNode *files;
    const SPFNode *network;
};
ApoRecordView apo_view(const SPFNode *record);

// A new record holding only its program entry; none when memory runs out.
SPFNode *apo_new_record(const void *program, uint64_t length, bool interpreter);

// A record laid out over nodes that its user keeps, for a store that
// streams a database's records: nothing is allocated for a record and no
// byte is copied (the nodes point at the caller's bytes), and the same
// nodes are laid out again for the next record. The tree is the one that
// apo_new_record and apo_append_entry build from the program entry and
// the files entries, then the addresses: the program entry, then the
// files group, then the network group, each only when it has an entry.
struct ApoRecordLayout {
    SPFNode record, program, files, network;
    SPFNode *files_last, *network_last;
};

// Starts the layout of a record with its program entry.
void apo_layout_start(ApoRecordLayout *layout, const void *program, uint64_t length,
                      bool interpreter);
// Puts an entry of the type at the end of its group, in entry, a node of
// the caller's that stays as it is while the record is used.
void apo_layout_add(ApoRecordLayout *layout, SPFNode *entry, uint16_t type, const void *bytes,
                    uint64_t length);
// The record laid out, until the layout is started again.
const SPFNode *apo_layout_record(ApoRecordLayout *layout);

// How putting an entry into a record went.
enum class ApoPut { Done, NoMemory, Malformed };

// Puts a new entry of the type in front of its group, making the group
// right after the program entry when there is none: what an administrator
// adds comes first. A record without a program entry has no place for a
// new group (Malformed).
ApoPut apo_add_entry(SPFNode *record, uint16_t type, const void *bytes, uint64_t length);

// Puts a new entry of the type at the end of its group, making the group
// the record's last child when there is none: a record built in a given
// order keeps it. False when memory runs out.
bool apo_append_entry(SPFNode *record, uint16_t type, const void *bytes, uint64_t length);

// The record of the chain whose program entry holds the bytes, or none.
SPFNode *apo_find_program(SPFNode *chain, const void *path, uint64_t length);

// The entry of the group, of any kind, that holds the bytes, or none.
SPFNode *apo_find_entry(const SPFNode *record, ApoGroupType group, const void *bytes,
                        uint64_t length);

// The permitted directory (or file) among the entries from first that holds
// the path. With the writable wish a writable match wins; failing that,
// the last read-only one.
SPFNode *apo_find_directory(SPFNode *first, const char *path, uint64_t length, bool writable);
SPFNode *apo_find_file(SPFNode *first, const char *path, uint64_t length, bool writable);

// Whether the permitted directory DIRECTORY (e bytes) is a parent of PATH
// (n bytes), the rule by which a directory below a permitted one is
// refused: "/" is a parent of every path; any other entry is one when it
// is shorter than the path, its bytes begin the path, and it ends with a
// '/' or a '/' of the path follows it. So an entry that ends inside a
// component is no parent, and an empty entry is a parent of every
// absolute path (a damaged database may hold one; none can be added).
bool apo_is_parent_directory(const char *directory, uint64_t e, const char *path, uint64_t n);

// The first permitted directory among the entries from first that is a
// parent of the path (apo_is_parent_directory): a writable one, or of
// either kind when writable is not wished.
SPFNode *apo_find_parent_directory(SPFNode *first, const char *path, uint64_t length,
                                   bool writable);

// Takes the entry with the bytes out of the record's group; a group never
// stays empty. False when the record has no such entry.
bool apo_remove_entry(SPFNode *record, ApoGroupType group, const void *bytes, uint64_t length);
