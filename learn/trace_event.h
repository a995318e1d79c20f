// What qv-learn observes: one event a process's access, as the observer
// reads it from the kernel and as a trace file keeps it. The observer
// (observe.h) produces events into a sink; the trace (trace.h) writes and
// reads them as one JSON object a line; the summary turns them into a
// policy fragment. This header is the one meeting point of the three.
//
// A trace file's lines:
//   {"trace":"qv-learn","version":1,"run":"RUN","started":T,"host":"H","command":["A",...],
//    "id":"ID"}
//       once, first: the run the events below belong to (RUN names it in
//       the fragment's reasons; a merge of several traces tells runs apart
//       by it); ID, random, tells apart two runs of one host in the same
//       second (a trace of an older learner has none)
//   {"time":T,"process":PID,"program":"P","access":"WORD","path":"X","result":R}
//   {"time":T,"process":PID,"program":"P","access":"connect","address":"A","port":N,"result":R}
//   {"time":T,"process":PID,"program":"P","access":"exec","path":"X","args":["A",...],"result":R}
//       with "script":"S" when the kernel started X for the script S
//       through "#!"
//   {"end":T,"exit":S,"unattributed":N,"incomplete":["REASON",...]}
//       once, last, when the run ended cleanly: what could not be charged
//       and what could not be seen
// T is nanoseconds since the epoch (CLOCK_REALTIME); R is 0 for success or
// the positive errno the call failed with (only what succeeded grants
// anything; ENOENT is what was looked for and not found). Strings are JSON strings of the
// path's bytes: a byte that is not part of valid UTF-8 is written \u00HH
// with HH the byte (and read back as that byte), so that every path a
// kernel can hand back survives the round trip.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The accesses, by the word a trace writes for each.
enum class LearnAccess : uint8_t {
    exec,     // "exec": the process now runs program `path` (realpath);
              // `program` is what it ran before ("" for the command's
              // first exec); `args` its argv
    read,     // "read": a file opened for reading
    write,    // "write": a file opened with write access, or truncated
    list,     // "list": a directory read (its entries listed)
    create,   // "create": a name the kernel made (file, directory, link)
    remove,   // "remove": a name removed
    rename,   // "rename": a name renamed; `path` the old name, `to` the new
    connect,  // "connect": a connection to `address`:`port`
    send,     // "send": a datagram sent to `address`:`port`
    accept,   // "accept": a connection accepted from `address`:`port`
    bind,     // "bind": a socket bound to `address`:`port`
};

struct LearnEvent {
    int64_t time = 0;  // ns since the epoch
    pid_t process = 0;
    std::string program;  // what the process ran at that moment
    LearnAccess access = LearnAccess::read;
    std::string path;     // the path the kernel resolved; for rename the old one
    std::string to;       // rename: the new name
    std::string address;  // connect, send, accept, bind: text form; an
                          // IPv4-mapped IPv6 address is written as IPv4
    uint16_t port = 0;
    std::vector<std::string> args;  // exec: the argument vector
    std::string script;             // exec: the script (realpath) that the kernel ran
                                    // `path` for through "#!", else empty
    int result = 0;                 // 0, or the errno
};

// What a run says of itself: its first and last trace lines.
struct LearnRun {
    std::string run;  // its name, e.g. "2027-01-05T02:30:00Z web1"
    std::string id;   // 32 hexadecimal digits, random; "" in older traces
    int64_t started = 0;
    std::string host;
    std::vector<std::string> command;
    bool ended = false;  // the end line was read or written
    int64_t end = 0;
    int exit_status = 0;
    uint64_t unattributed = 0;            // accesses never charged to a program
    std::vector<std::string> incomplete;  // e.g. "2 queue overflows"
};

// Where the observer puts what it sees, as a table of functions: the
// program writes a trace, keeps the events for the summary, or both.
struct LearnSink {
    void *context = nullptr;
    void (*event)(void *context, const LearnEvent &event) = nullptr;
};
