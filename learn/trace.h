// A trace: what one run observed, raw, one JSON object a line, in the form
// that trace_event.h sets out. Written as the observer goes, and read back
// by --from, so that runs of several days or machines are summarised
// together. A trace is read as it comes from a user: every line is checked
// for its form and kept within TRACE_LINE_LIMIT, and a refusal names the
// file and the line, never what the line holds.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "trace_event.h"

// The longest line read. The writer keeps the arguments of an exec within
// TRACE_ARGS_LIMIT bytes, so that no line it writes comes near it even with
// every byte escaped.
constexpr size_t TRACE_LINE_LIMIT = size_t{8} << 20;
constexpr size_t TRACE_ARGS_LIMIT = size_t{1} << 20;

// The word a trace writes for an access, and the access of a word.
const char *learn_access_word(LearnAccess access);
bool learn_access_of(std::string_view word, LearnAccess *access);

// Whether PATH is as the kernel hands paths back: absolute, shorter than
// PATH_MAX, without an empty, "." or ".." component, and without a NUL
// byte (so that no line of a fragment is longer than a policy's).
bool learn_plain_path(std::string_view path);

// The lines of a trace, each ended by a newline.
void write_trace_head(const LearnRun &run, FILE *out);
void write_trace_event(const LearnEvent &event, FILE *out);
void write_trace_end(const LearnRun &run, FILE *out);

// A sink that writes each event into OUT, a stream of the caller's.
LearnSink trace_sink(FILE *out);

// What reading a trace hands on: its head line when it is read (the run;
// ended is false), each event, and its end line (the same run, now with
// what the end line says).
struct TraceReader {
    void *context = nullptr;
    void (*run)(void *context, const LearnRun &run) = nullptr;
    void (*event)(void *context, const LearnEvent &event) = nullptr;
    void (*end)(void *context, const LearnRun &run) = nullptr;
};

// Reads the trace at PATH (opened as open_trusted_input opens a user's
// file). A last line cut short, without its newline, is where a stopped
// learner left off: the run is taken as not ended. False with *error set,
// "PATH:LINE: reason" or "PATH: reason" (PATH escaped as the policy text
// escapes it), when the file cannot be read or is no trace; what was handed
// on before that is the caller's to drop.
bool read_trace(const char *path, const TraceReader &reader, std::string *error);

// The same for a trace already open at FD, named NAME in errors.
bool read_trace_fd(int fd, std::string_view name, const TraceReader &reader, std::string *error);
