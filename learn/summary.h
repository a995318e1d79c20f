// What a workload did, made into a policy fragment (quorvane-policy(5)) for
// an administrator to review: a record for every program that ran, its
// entries as small and exact as what was observed allows, and the reason
// above each. The events of one or more runs are taken in as they come
// (learn_take) into facts whose size is bounded whatever a workload does;
// the fragment is then decided from the facts into data (learn_fragment),
// and only then written, as text or as JSON. The fragment depends on what
// was observed, never on its order: the same observations give the same
// bytes.
//
// The rules, for each program:
//   - a file read is a read-file, a file opened for writing a write-file,
//     and a name created, removed or renamed in a directory makes it a
//     write-dir; listing a directory reads it (read-dir);
//   - at least min_files files in one directory, or names that change from
//     run to run (random-looking, numbered, or not the same in every run),
//     make a read-dir or write-dir of the directory, with the count and the
//     least path as the example;
//   - no directory at or above the broad ones (learn_broad_directory), nor
//     one removed during the run, is ever taken: its files are listed, with
//     a comment saying why;
//   - /proc/PID/... is one comment, a name looked for and not found a
//     comment, connections accepted from others a count in a comment;
//   - addresses connected or sent to are exact, with the port and the
//     direction in the comment;
//   - an entry below a directory entry that permits it is taken into that
//     directory's count rather than written, so the fragment passes the
//     check;
//   - a program is an interpreter when the shim configuration names it,
//     when it was started through "#!", or when it is a shell of
//     /etc/shells or a python*, perl*, php*, ruby* or node program that read
//     a file named on its command line as its script; its scripts are named
//     in a comment above it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy_text.h"
#include "trace_event.h"

struct SummaryOptions {
    size_t min_files = 8;
    // The shells of /etc/shells, each as listed and as realpath gives it.
    std::vector<std::string> shells;
    // The interpreters that the shim configuration names.
    std::vector<std::string> shim_interpreters;
    // The bounds of memory: the distinct names kept of one directory, past
    // which it is kept as its count; the names and directories kept in
    // all, past which what is new is counted as not kept; the programs.
    size_t names_per_directory = 4096;
    size_t names_total = size_t{1} << 20;
    size_t programs = size_t{1} << 16;
};

// Whether a directory is at or above one that is never taken whole (/,
// /etc, /usr, /usr/lib, /usr/share, /var, /var/lib, /home, /root, /tmp,
// /var/tmp, /run, /dev, /proc, /sys, /srv, /opt, /mnt, /media).
bool learn_broad_directory(std::string_view directory);

// Whether a name looks made to change from run to run: a random-looking
// part (letters and digits mixed, a long hexadecimal number, case changed
// again and again) or a long number (a process number, a time).
bool learn_changing_name(std::string_view name);

// The runs that saw something: a set of run numbers (from 0).
struct RunSet {
    uint64_t low = 0;
    std::vector<uint64_t> high;  // runs from 64 on
    void add(size_t run);
    void merge(const RunSet &other);
    bool has(size_t run) const;
    size_t count() const;
    bool operator==(const RunSet &) const = default;
};

// A set of texts that keeps the least LIMIT and counts the others.
struct LeastTexts {
    std::set<std::string, std::less<>> kept;
    uint64_t others = 0;
    void add(std::string_view text, size_t limit);
};

enum : uint8_t {
    SEEN_READ = 1,
    SEEN_WRITE = 2,
    SEEN_CREATE = 4,
    SEEN_REMOVE = 8,
    SEEN_RENAME = 16,
};
constexpr uint8_t SEEN_NAMING = SEEN_CREATE | SEEN_REMOVE | SEEN_RENAME;

struct NameFacts {
    uint8_t seen = 0;
    uint32_t times = 0;
    RunSet runs;
};

struct DirectoryFacts {
    std::map<std::string, NameFacts, std::less<>> names;
    // Past the bound of names: only what was seen, how often, and the
    // least name are kept.
    bool overflowed = false;
    uint8_t seen = 0;
    uint64_t times = 0;
    std::string least;  // the least name seen
    uint32_t listed = 0;
    RunSet runs;
};

// An address by its bytes (4 or 16), the direction ('c'onnect, 's'end)
// and the port.
struct AddressKey {
    std::string bytes;
    char direction;
    uint16_t port;
    auto operator<=>(const AddressKey &) const = default;
};

struct AddressFacts {
    uint64_t times = 0;
    RunSet runs;
};

struct ProgramFacts {
    std::map<std::string, DirectoryFacts, std::less<>> directories;
    std::map<AddressKey, AddressFacts> addresses;
    uint64_t started = 0;  // the successful execs of it
    RunSet runs;
    bool shebang = false;      // started through "#!"
    bool ran_script = false;   // read a file named on its command line
    LeastTexts scripts;        // its scripts
    LeastTexts missing;        // looked for and not found
    uint64_t proc = 0;         // accesses of /proc/PID/...
    std::string proc_example;  // the least, with PID for the number
    uint64_t accepted = 0;
    LeastTexts bound;  // "ADDRESS port N"
};

// The facts of all runs taken in.
struct LearnFacts {
    SummaryOptions options;
    std::vector<LearnRun> runs;
    std::map<std::string, ProgramFacts, std::less<>> programs;
    // For each process that started a program, the arguments that may name
    // its script, until it reads one.
    struct Candidates {
        std::string program;
        std::vector<std::string> args;
    };
    std::unordered_map<pid_t, Candidates> candidates;
    size_t names_kept = 0;
    uint64_t not_kept = 0;  // accesses past the bounds of names or programs
};

// Starts a run: its events follow (learn_take) until learn_end_run. The
// run's number is its place in facts->runs.
void learn_begin_run(LearnFacts *facts, const LearnRun &run);
void learn_take(LearnFacts *facts, const LearnEvent &event);
void learn_end_run(LearnFacts *facts, const LearnRun &run);

// A sink that takes each event into FACTS.
LearnSink learn_sink(LearnFacts *facts);

// The fragment decided, before it is written.
struct FragmentEntry {
    uint16_t type = 0;
    std::string data;                // a path, or an address's 4 or 16 bytes
    std::string why;                 // the reason, as a comment's text (escaped)
    std::vector<std::string> notes;  // more comments above it
    RunSet runs;
    bool is_new = false;   // --uncovered: not in the configuration's record
    bool present = false;  // --uncovered: the configuration's own entry, as it holds it
};

struct FragmentRecord {
    std::string program;
    bool interpreter = false;
    std::vector<std::string> why;    // comments above its program line
    std::vector<std::string> notes;  // comments below it: what is no entry
    std::vector<FragmentEntry> entries;
    RunSet runs;
};

enum class FragmentKind { Learned, Uncovered, Unused };

struct Fragment {
    FragmentKind kind = FragmentKind::Learned;
    std::vector<std::string> head;  // the comments at its top
    std::vector<LearnRun> runs;
    std::vector<FragmentRecord> records;
};

// The fragment of what FACTS hold. Uncovered and Unused compare with
// PRESENT, the configuration: Uncovered keeps the programs that something
// is uncovered for (a program without a record with all its entries; one
// with a record with the record as PRESENT holds it and what is missing,
// marked new); Unused lists, for each program that ran and has a record,
// the entries of its record that nothing used.
Fragment learn_fragment(const LearnFacts &facts, const Policy *present, FragmentKind kind);

void write_fragment(const Fragment &fragment, FILE *out);
void write_fragment_json(const Fragment &fragment, FILE *out);
