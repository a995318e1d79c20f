// The policy as text: the whole configuration that the suite keeps, in
// line-based files that an administrator keeps in git. This module reads
// and writes the format (quorvane-policy(5)); what the words mean for the
// databases, and the checks against the file system, are qv-policy's.
//
// One item a line; blank lines and lines whose first non-blank character
// is # are free. Indentation is free. The items:
//
//   monitor-state on | off        the monitor state (off: DENIAL state)
//   cache-size N                  the cache size, 0 to 255
//   backup-root PATH              a root of the backup configuration
//   shim TYPE PATH                the interpreter of a shim type
//   program PATH                  an APO record for a program...
//   interpreter PATH              ...or for an interpreter program
//   read-dir PATH, write-dir PATH, read-file PATH, write-file PATH,
//   address ADDRESS               the record's permitted locations: they
//                                 belong to the program or interpreter
//                                 line above them in the same file
//
// A PATH is the rest of the line, less the blanks at its end. Its bytes
// are taken as they are, except for the escapes \\, and \xHH for any byte
// (export writes control bytes, a backslash, and a blank at either end
// that way), so every path that a database can hold can be written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Where an item was written. The name of a file is shared by all the
// items read from it.
struct PolicyPlace {
    std::shared_ptr<const std::string> file;
    unsigned line = 0;
};

// A permitted location of a record: its type code in the APO database
// (a directory or file entry, or an address) and its bytes as stored.
struct PolicyEntry {
    uint16_t type = 0;
    std::string data;
    PolicyPlace place;
};

struct PolicyRecord {
    bool interpreter = false;
    std::string program;
    std::vector<PolicyEntry> entries;  // in the order written
    PolicyPlace place;
};

struct PolicyShim {
    uint16_t type = 0;
    std::string interpreter;
    PolicyPlace place;
};

struct PolicyBackupRoot {
    std::string path;
    PolicyPlace place;
};

struct Policy {
    std::vector<PolicyRecord> records;
    std::vector<PolicyShim> shims;
    std::vector<PolicyBackupRoot> backup_roots;
    int monitor_state = -1;  // the byte, or -1 when the policy does not name it
    int cache_size = -1;
    PolicyPlace monitor_state_place, cache_size_place;
};

// One error of a policy: "FILE:LINE: reason".
struct PolicyError {
    PolicyPlace place;
    std::string reason;
};

// "FILE:LINE" of a place.
std::string policy_place_text(const PolicyPlace &place);

// Writes text as a JSON string: quotes and backslashes escaped, and every
// byte below 0x20 or above 0x7f as \u00XX.
void write_json_text(std::string_view text, FILE *out);

// Reads the items of one file's text into *policy, after those already
// there; what cannot be read goes to *errors. Checks the format only.
void parse_policy_text(std::string_view text, const std::string &file, Policy *policy,
                       std::vector<PolicyError> *errors);

// The longest policy file and the longest line that are read.
constexpr size_t POLICY_FILE_LIMIT = size_t{1} << 30;
constexpr size_t POLICY_LINE_LIMIT = 65536;

// Reads a policy file, or every *.policy file of a directory in the order
// of their names. A file is opened without waiting (a FIFO is refused, not
// waited on) and must be a regular file within POLICY_FILE_LIMIT. False
// when any file could not be read; the reasons are in *errors.
bool read_policy(const char *path, Policy *policy, std::vector<PolicyError> *errors);

// The word of an entry's type ("read-dir" ... "address"); none for a type
// that is no entry.
const char *policy_entry_word(uint16_t type);

// The text of an address of 4 or 16 bytes; false for any other length.
bool policy_address_text(std::string_view bytes, std::string *text);

// The escapes of a path as the format writes it.
std::string policy_escape(std::string_view bytes);

// Writes the policy in the format, in its order: the settings, the shims,
// the backup roots, then the records.
void write_policy(const Policy &policy, FILE *out);
