// The policy as text: the whole configuration that the suite keeps, in
// line-based files that an administrator keeps in git. This module reads
// and writes the format (quorvane-policy(5)); what the words mean for the
// databases is policy_databases.cpp's, and the checks against the file
// system are policy_check.cpp's.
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
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text_bytes.h"

// Where an item was written. The name of a file is kept once for the run
// (policy_file_name) and numbered; a place holds the number, so that each
// of a policy's 500,000 items carries eight bytes of where it came from.
struct PolicyPlace {
    uint32_t file = 0;  // 0 for none
    uint32_t line = 0;
};

// The number of a policy file's name, kept for the rest of the run.
uint32_t policy_file_name(const std::string &name);

// A permitted location of a record: its type code in the APO database
// (a directory or file entry, or an address) and its bytes as stored, a
// view into what its policy keeps (PolicyBytes). The view is kept in two
// parts, a pointer and a 32-bit length (a path is at most a line, an entry
// of a database less than 2 GiB), so that an entry takes 24 bytes: a
// policy holds 400,000 of them, and a plan two policies.
struct PolicyEntry {
    uint16_t type = 0;
    PolicyPlace place;
    uint32_t size = 0;
    const char *bytes = nullptr;

    PolicyEntry() = default;
    PolicyEntry(uint16_t t, std::string_view data, PolicyPlace p)
        : type(t), place(p), size(static_cast<uint32_t>(data.size())), bytes(data.data())
    {
    }
    std::string_view data() const { return {bytes, size}; }
    void set_data(std::string_view data)
    {
        bytes = data.data();
        size = static_cast<uint32_t>(data.size());
    }
};

// Whether two views hold the same bytes; views of the same bytes are told
// without reading them (the check makes a wanted entry that the
// configuration holds already a view of the configuration's own bytes).
inline bool same_bytes(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && (a.data() == b.data() || a == b);
}

// The entries of a record, in the order written: a view of the entries,
// which lie one after another in blocks that its policy keeps (added with
// PolicyBytes::add_entry), so that a policy's 400,000 entries take a few
// large blocks rather than a list of their own for each record. A copy of
// a record shares its entries.
class PolicyEntries {
public:
    PolicyEntry *begin() { return first_; }
    PolicyEntry *end() { return first_ + count_; }
    const PolicyEntry *begin() const { return first_; }
    const PolicyEntry *end() const { return first_ + count_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    PolicyEntry &operator[](size_t i) { return first_[i]; }
    const PolicyEntry &operator[](size_t i) const { return first_[i]; }

private:
    friend struct PolicyBytes;
    PolicyEntry *first_ = nullptr;
    uint32_t count_ = 0;
};

struct PolicyRecord {
    bool interpreter = false;
    std::string_view program;  // a view, as an entry's data
    PolicyEntries entries;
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

// What the entries of a policy are views into, so that a policy of 500,000
// entries holds no string of its own for each: the databases it was taken
// from, the bytes it kept or made (the paths of the texts it was read from,
// as written or unescaped, an address, a path resolved to another), and
// the policies a plan took entries from. Shared by the copies of a policy.
struct PolicyBytes {
    std::vector<std::shared_ptr<const void>> held;  // databases, other policies' bytes
    std::vector<std::unique_ptr<char[]>> made;
    char *next = nullptr;  // the free part of made.back()
    size_t room = 0;
    // Blocks of entries, as allocated: each entry is written once, when it
    // is added.
    struct EntryBlockDeleter {
        void operator()(PolicyEntry *block) const { ::operator delete(block); }
    };
    std::vector<std::unique_ptr<PolicyEntry, EntryBlockDeleter>> entry_blocks;
    PolicyEntry *next_entry = nullptr;  // the free part of entry_blocks.back()
    size_t entry_room = 0;

    // A copy of BYTES kept here.
    std::string_view keep(std::string_view bytes)
    {
        // Written here, as it is for nearly every one of 500,000 paths, a
        // copy costs no call but memcpy's.
        if (bytes.empty() || bytes.size() > room)
            return keep_in_new_block(bytes);
        char *at = next;
        memcpy(at, bytes.data(), bytes.size());
        next += bytes.size();
        room -= bytes.size();
        return {at, bytes.size()};
    }
    // Room for one more entry after the others of ENTRIES, a record's of a
    // policy that these are the bytes of, which the caller writes at once;
    // a policy's entries are added one record at a time. The caller writes
    // the entry's fields straight into their place, not a copy of them
    // through memory: that copy cost as much as the rest of reading a line.
    PolicyEntry *add_entry(PolicyEntries *entries)
    {
        if (entry_room == 0 ||
            (entries->count_ != 0 && entries->first_ + entries->count_ != next_entry))
            move_to_new_block(entries);
        if (entries->count_ == 0)
            entries->first_ = next_entry;
        entry_room--;
        entries->count_++;
        return next_entry++;
    }

    // Where the next entry goes. The entries added after it are given back
    // by rewind_entries, for a record that was written out and not kept;
    // those of a record that took a new block stay there, as the next ones
    // go on in it.
    struct EntryMark {
        size_t blocks;
        PolicyEntry *next;
        size_t room;
    };
    EntryMark entry_mark() const { return {entry_blocks.size(), next_entry, entry_room}; }
    void rewind_entries(const EntryMark &mark)
    {
        if (entry_blocks.size() == mark.blocks) {
            next_entry = mark.next;
            entry_room = mark.room;
        }
    }

private:
    std::string_view keep_in_new_block(std::string_view bytes);
    void move_to_new_block(PolicyEntries *entries);
};

struct Policy {
    std::shared_ptr<PolicyBytes> bytes = std::make_shared<PolicyBytes>();
    std::vector<PolicyRecord> records;
    std::vector<PolicyShim> shims;
    std::vector<PolicyBackupRoot> backup_roots;
    // No two records name one program, as check_policy found, so that the
    // plan need not look for it again; false when that is not known.
    // Whoever adds a record or changes a program after the check sets it
    // false (reading and loading do).
    bool programs_distinct = false;
    int monitor_state = -1;  // the byte, or -1 when the policy does not name it
    int cache_size = -1;
    PolicyPlace monitor_state_place, cache_size_place;
};

// One error of a policy: "FILE:LINE: reason".
struct PolicyError {
    PolicyPlace place;
    std::string reason;
};

// "FILE:LINE" of a place, or "FILE" for the whole file (line 0), the name
// escaped as policy_escape does.
std::string policy_place_text(const PolicyPlace &place);

// What a step of reading, checking, applying or writing a policy came to:
// what failed, if anything, and every line to be said of it, warnings
// too, in the user's words and in the order they came. A step says
// nothing itself: the command line prints the message once, and decides
// by what failed what it records and how it ends.
enum class PolicyFailure : uint8_t {
    None,
    Read,           // the policy could not be read
    Configuration,  // the configuration could not be read
    Errors,         // the policy has errors
    LossGuard,      // applying would drop what no policy can hold
    Losses,         // an export left out what no policy can hold
    LockedDownGuard,
    ShrinkGuard,
    LockoutGuard,
    OutOfMemory,
    Write,   // a new file could not be written: nothing was changed
    Commit,  // a file could not be put in place: some were changed
};
struct PolicyResult {
    PolicyFailure failed = PolicyFailure::None;
    std::string message;

    bool ok() const { return failed == PolicyFailure::None; }
    // Appends one line, the format with its arguments and a newline.
    __attribute__((format(printf, 2, 3))) void say(const char *format, ...);
    // Says the line and takes the failure; returns itself, for a step's
    // return.
    __attribute__((format(printf, 3, 4))) PolicyResult &fail(PolicyFailure failure,
                                                             const char *format, ...);
    // Takes what another step said and its failure, if it had one.
    void take(const PolicyResult &other);
};

// The most errors told of one policy. Reading and checking keep one more,
// which says that there were too many, and stop there: a policy of
// nothing but errors costs no more than its text.
constexpr size_t POLICY_ERROR_LIMIT = 100;
inline bool policy_errors_full(const std::vector<PolicyError> &errors)
{
    return errors.size() > POLICY_ERROR_LIMIT;
}

// The errors in the order of their places: by file, in the order the
// files were read, and by line within each, the errors of the whole file
// first; errors of one place keep their order. Reading and checking find
// them in two rounds, each in its own order.
void sort_policy_errors(std::vector<PolicyError> *errors);

// Says the warnings, then the errors, of reading and checking, at most
// POLICY_ERROR_LIMIT of each and that there were too many; with errors,
// the result failed of them (PolicyFailure::Errors), unless it had
// failed already.
void say_policy_errors(PolicyResult *result, const std::vector<PolicyError> &warnings,
                       const std::vector<PolicyError> &errors, const char *who);

// Reads the items of one file's text into *policy, after those already
// there; what cannot be read goes to *errors. Checks the format only. A
// line that cannot be read is one error: the entries after a program line
// that cannot be read are read for errors of their own and not kept, and a
// word that is no item leaves the entries after it in their record.
void parse_policy_text(std::string_view text, const std::string &file, Policy *policy,
                       std::vector<PolicyError> *errors);

// The longest policy file and the longest line that are read.
constexpr size_t POLICY_FILE_LIMIT = size_t{1} << 30;
constexpr size_t POLICY_LINE_LIMIT = 65536;

// Reads a policy file, or every *.policy file of a directory in the order
// of their names. A file is opened without waiting (a FIFO is refused, not
// waited on) and must be a regular file within POLICY_FILE_LIMIT. The
// policy, the directory and every fragment must be reached through links
// of root's or the caller's only, be owned by one of them and not be
// writable by group or other (trusted_path.h): otherwise they are refused,
// unread, and nothing of them can reach a message. False when any file
// could not be read; the reasons are in *errors. Each other entry of a
// directory whose name is not hidden is named in *warnings.
// Whoever wants the text as it was read (apply's digest of it) is given
// each file's text, in the order read.
struct PolicyTextSeen {
    void (*see)(void *context, std::string_view text) = nullptr;
    void *context = nullptr;
};
bool read_policy(const char *path, Policy *policy, std::vector<PolicyError> *errors,
                 std::vector<PolicyError> *warnings, const PolicyTextSeen &seen = {});

// The word of an entry's type ("read-dir" ... "address"); none for a type
// that is no entry.
const char *policy_entry_word(uint16_t type);

// The text of an address of 4 or 16 bytes; false for any other length.
bool policy_address_text(std::string_view bytes, std::string *text);
// The same into BUFFER, of POLICY_ADDRESS_TEXT_SIZE bytes, terminated,
// without allocating (for what writes into a file as it goes): its length,
// or 0.
constexpr size_t POLICY_ADDRESS_TEXT_SIZE = 46;
size_t policy_address_chars(std::string_view bytes, char *buffer);

// The escapes of a path as the format writes it: a backslash, the control
// characters of ASCII and of Unicode (C1), the bidirectional controls that
// would make a line read other than it is, a byte that is not valid UTF-8,
// and a blank at either end, each byte as \xHH. Every path and every
// excerpt of a policy in a message is written this way, so nothing that was
// read can rewrite a terminal or forge a line.
std::string policy_escape(std::string_view bytes);

// At most the first 32 bytes of text, escaped, with "..." when cut: enough
// to find what a message is about, never a whole line of what was read.
std::string policy_excerpt(std::string_view text);

// Writes the policy in the format, in its order: the settings, the shims,
// the backup roots, then the records.
void write_policy(const Policy &policy, FILE *out);
// The same in its two parts, for a writer that has the records one at a
// time: all but the records, then each record.
void write_policy_head(const Policy &policy, FILE *out);
void write_policy_record(const PolicyRecord &record, FILE *out);
