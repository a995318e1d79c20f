// qv-learn: the records a workload needs, learned from what it really did.
// It runs a command (or watches running processes) to the end, or reads
// the traces of earlier runs, and writes a policy fragment for review: a
// record for every program that ran, each entry with its reason above it.
// It never changes the configuration; --uncovered and --unused compare what
// was observed with it.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "front_end.h"
#include "observe.h"
#include "policy_apply.h"
#include "policy_text.h"
#include "summary.h"
#include "trace.h"
#include "trusted_path.h"

const char *const version_number = "1.0";

// Exit statuses of the learner's own; the command's statuses (its own,
// 128+N, 126 and 127) pass through.
enum : int { EXIT_DONE = 0, EXIT_UNCOVERED = 1, EXIT_CANNOT = 125, EXIT_BAD_ARGUMENTS = 255 };

static const char *program_name = "qv-learn";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("   %s [options] -- <command> [arguments...]\n", name);
    printf("   %s [options] [--for <span>] --pid <pid>...\n", name);
    printf("   %s [options] --from <trace>...\n", name);
    printf("    options: [--uncovered | --unused] [--json] [-o <file>] [--trace <file>]\n");
    printf("             [--min-files <n>]\n");
    printf("--Additional usages\n");
    printf("   %s --help\n", name);
    printf("   %s --version\n", name);
}

static void version()
{
    printf("Quorvane Learner -- server edition; ver. %s\n", version_number);
    printf("Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
}

// ---------------------------------------------------------------------------
// The command line

struct Options {
    FragmentKind kind = FragmentKind::Learned;
    bool json = false;
    size_t min_files = 8;
    const char *output = nullptr;
    const char *trace = nullptr;
    long span = 0;  // --for, in seconds; 0 when not given
    std::vector<const char *> from;
    std::vector<pid_t> pids;
    char **command = nullptr;  // after --, ended by a null pointer
};

// Running out of memory ends the run with the suite's words; nothing has
// been written by then, as the fragment is written only once it is whole.
[[noreturn]] static void out_of_memory()
{
    fputs("Insufficient memory to complete this operation\n", stderr);
    _exit(EXIT_CANNOT);
}

static int bad_arguments(const char *what, const char *argument = nullptr)
{
    if (argument != nullptr)
        fprintf(stderr, "%s: %s %s\n", program_name, what, policy_escape(argument).c_str());
    else
        fprintf(stderr, "%s: %s\n", program_name, what);
    return EXIT_BAD_ARGUMENTS;
}

// A positive decimal number of at most MOST, with an optional unit of
// UNITS (each letter's seconds in SECONDS); false for anything else.
static bool read_number(const char *text, long most, const char *units, const long *seconds,
                        long *out)
{
    long n = 0;
    const char *at = text;
    for (; *at >= '0' && *at <= '9'; at++) {
        n = n * 10 + (*at - '0');
        if (n > most)
            return false;
    }
    if (at == text || n == 0)
        return false;
    if (*at != '\0') {
        const char *unit = units != nullptr ? strchr(units, *at) : nullptr;
        if (unit == nullptr || at[1] != '\0' || n > most / seconds[unit - units])
            return false;
        n *= seconds[unit - units];
    }
    *out = n;
    return true;
}

// The value of the option at argv[*i], which must be there and not given
// before.
static int take_value(int argc, char **argv, int *i, const char **value)
{
    if (*i + 1 >= argc)
        return bad_arguments("a value is missing after", argv[*i]);
    if (*value != nullptr)
        return bad_arguments("given twice:", argv[*i]);
    *value = argv[++*i];
    return EXIT_DONE;
}

static int take_option(int argc, char **argv, int *i, Options *o)
{
    const std::string_view a = argv[*i];
    const char *value = nullptr;
    static const long kSeconds[] = {1, 60, 3600};
    long n = 0;
    int status = EXIT_DONE;
    if (a == "--json") {
        o->json = true;
    } else if (a == "--uncovered" || a == "--unused") {
        if (o->kind != FragmentKind::Learned)
            return bad_arguments("--uncovered and --unused are one at a time");
        o->kind = a == "--unused" ? FragmentKind::Unused : FragmentKind::Uncovered;
    } else if (a == "-o") {
        status = take_value(argc, argv, i, &o->output);
    } else if (a == "--trace") {
        status = take_value(argc, argv, i, &o->trace);
    } else if (a == "--min-files") {
        if ((status = take_value(argc, argv, i, &value)) == EXIT_DONE &&
            !read_number(value, 1000000, nullptr, nullptr, &n))
            return bad_arguments("--min-files takes a count from 1:", value);
        o->min_files = static_cast<size_t>(n);
    } else if (a == "--for") {
        if ((status = take_value(argc, argv, i, &value)) == EXIT_DONE &&
            !read_number(value, LONG_MAX / 2, "smh", kSeconds, &o->span))
            return bad_arguments("--for takes a span such as 90s, 30m or 8h:", value);
    } else {
        return bad_arguments("unknown argument", argv[*i]);
    }
    return status;
}

// The words after --from or --pid, up to the next option.
static int take_list(int argc, char **argv, int *i, Options *o)
{
    const bool pids = strcmp(argv[*i], "--pid") == 0;
    if ((pids && !o->pids.empty()) || (!pids && !o->from.empty()))
        return bad_arguments("given twice:", argv[*i]);
    for (; *i + 1 < argc && argv[*i + 1][0] != '-'; ++*i) {
        long pid = 0;
        if (!pids)
            o->from.push_back(argv[*i + 1]);
        else if (read_number(argv[*i + 1], INT_MAX, nullptr, nullptr, &pid))
            o->pids.push_back(static_cast<pid_t>(pid));
        else
            return bad_arguments("--pid takes process numbers:", argv[*i + 1]);
    }
    if (pids ? o->pids.empty() : o->from.empty())
        return bad_arguments(pids ? "--pid takes one process number or more"
                                  : "--from takes one trace or more");
    return EXIT_DONE;
}

static int read_options(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; i++) {
        int status;
        if (strcmp(argv[i], "--") == 0) {
            if (i + 1 >= argc)
                return bad_arguments("-- takes the command to run");
            o->command = argv + i + 1;
            break;
        }
        if (strcmp(argv[i], "--from") == 0 || strcmp(argv[i], "--pid") == 0)
            status = take_list(argc, argv, &i, o);
        else
            status = take_option(argc, argv, &i, o);
        if (status != EXIT_DONE)
            return status;
    }
    const int modes = (o->command != nullptr) + !o->from.empty() + !o->pids.empty();
    if (modes != 1)
        return bad_arguments("one of -- COMMAND, --pid and --from is needed, and only one");
    if (o->span != 0 && o->pids.empty())
        return bad_arguments("--for goes with --pid");
    if (o->trace != nullptr && !o->from.empty())
        return bad_arguments("--trace goes with what is observed, not with --from");
    return EXIT_DONE;
}

// ---------------------------------------------------------------------------
// What the summary needs from the system

// The shells of /etc/shells, as listed and as realpath resolves them; none
// when there is no such file. Running out of memory is never taken for
// a shorter list, which would make a shell's record another.
static std::vector<std::string> read_shells()
{
    std::vector<std::string> shells;
    FILE *in = fopen("/etc/shells", "re");
    if (in == nullptr) {
        if (errno == ENOMEM)
            out_of_memory();
        return shells;
    }
    char *line = nullptr;
    size_t room = 0;
    ssize_t n;
    errno = 0;
    while ((n = getline(&line, &room, in)) > 0) {
        std::string shell(line, static_cast<size_t>(n));
        while (!shell.empty() && (shell.back() == '\n' || shell.back() == ' '))
            shell.pop_back();
        if (shell.empty() || shell[0] != '/')
            continue;
        if (char *resolved = realpath(shell.c_str(), nullptr)) {
            shells.push_back(resolved);
            free(resolved);
        } else if (errno == ENOMEM) {
            out_of_memory();
        }
        shells.push_back(std::move(shell));
        errno = 0;
    }
    if (errno == ENOMEM)
        out_of_memory();
    free(line);
    fclose(in);
    return shells;
}

// What the learner holds while it learns: the facts of every run, and the
// configuration they are compared with.
struct Learner {
    LearnFacts facts;
    Policy present;
    // --trace: the trace as it goes, in a file of no name that only this
    // process holds (or, where none can be made, in memory), written where
    // --trace names it as -o is once the run is over: a file of a user's is
    // never written through as it goes, a run that cannot finish leaves no
    // half trace, and a long run's trace is not held in memory.
    FILE *trace = nullptr;
    bool trace_in_memory = false;
    std::string trace_text;
    // The error of the first write into the trace's file that failed (a
    // full disk there): the stream keeps only that one did.
    int trace_error = 0;
};

// After each write into the trace: the error of the first that failed.
static void note_trace_error(Learner *l)
{
    if (l->trace_error == 0 && ferror(l->trace))
        l->trace_error = errno != 0 ? errno : EIO;
}

// The configuration: the shims always (an interpreter they name is one),
// the records only for a comparison. False after the reason.
static bool load_configuration(const Options &o, Learner *l)
{
    std::vector<PolicyLoss> losses;
    const PolicyResult loaded =
        o.kind == FragmentKind::Learned
            ? load_present_policy_head(&l->present, &losses, program_name)
            : load_present_policy(&l->present, &losses, false, program_name);
    fputs(loaded.message.c_str(), stderr);
    if (!loaded.ok())
        return false;
    l->facts.options.min_files = o.min_files;
    l->facts.options.shells = read_shells();
    for (const PolicyShim &shim : l->present.shims)
        l->facts.options.shim_interpreters.push_back(shim.interpreter);
    return true;
}

// ---------------------------------------------------------------------------
// Writing what was learned

static ssize_t append_to_string(void *text, const char *bytes, size_t size)
{
    static_cast<std::string *>(text)->append(bytes, size);
    return static_cast<ssize_t>(size);
}

// TEXT as the file at PATH, as qv-policy export -o writes: through links of
// root's or the caller's only, replaced whole or not at all. False after
// the reason.
static bool write_whole(const char *path, const std::string &text)
{
    PathRefusal refusal;
    const int error = write_trusted_output(path, text, &refusal);
    if (error == 0)
        return true;
    fprintf(stderr, "%s: %s: %s\n", program_name, policy_escape(path).c_str(),
            error == -1 ? path_refusal_text(refusal).c_str() : strerror(error));
    return false;
}

// The fragment of what the learner holds, to standard output or -o (as
// qv-policy export writes: through links of root's or the caller's only, a
// file replaced whole or not at all). EXIT_DONE, EXIT_UNCOVERED when
// --uncovered found something, or EXIT_CANNOT after the reason.
static int write_learned(const Options &o, const Learner &l)
{
    const Fragment fragment = learn_fragment(l.facts, &l.present, o.kind);
    // Written into a string that grows through operator new, whose failure
    // ends the run: a stream of glibc's own in memory drops a piece it
    // could not make room for, and says nothing.
    std::string text;
    FILE *out = fopencookie(&text, "w", {nullptr, append_to_string, nullptr, nullptr});
    if (out == nullptr)
        out_of_memory();
    if (o.json)
        write_fragment_json(fragment, out);
    else
        write_fragment(fragment, out);
    if (fclose(out) != 0)
        out_of_memory();
    const int status =
        o.kind == FragmentKind::Uncovered && !fragment.records.empty() ? EXIT_UNCOVERED : EXIT_DONE;
    if (o.output == nullptr) {
        if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0) {
            fprintf(stderr, "%s: standard output: %s\n", program_name, strerror(errno));
            return EXIT_CANNOT;
        }
        return status;
    }
    return write_whole(o.output, text) ? status : EXIT_CANNOT;
}

// Where -- COMMAND and --pid meet the summary: the observer starts the run
// with start_observed, puts each event into learner_sink as it comes (the
// facts take it, and the --trace stream, when there is one, gets its line),
// and when the run is over hands its account of the run and the command's
// status (its own, 128+N after signal N, 126 or 127; 0 for --pid ended by
// --for or a signal) to finish_observed, which writes the outputs in every
// case and gives the exit status.
static void learner_event(void *context, const LearnEvent &event)
{
    auto *l = static_cast<Learner *>(context);
    learn_take(&l->facts, event);
    if (l->trace != nullptr) {
        write_trace_event(event, l->trace);
        note_trace_error(l);
    }
}

static LearnSink learner_sink(Learner *l)
{
    return {l, learner_event};
}

static void start_observed(const Options &o, Learner *l, const LearnRun &run)
{
    learn_begin_run(&l->facts, run);
    if (o.trace == nullptr)
        return;
    for (const char *dir : {"/var/tmp", "/tmp"}) {
        const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 && (l->trace = fdopen(fd, "w+")) == nullptr)
            close(fd);
        if (l->trace != nullptr)
            break;
    }
    if (l->trace == nullptr) {
        l->trace_in_memory = true;
        l->trace = fopencookie(&l->trace_text, "w", {nullptr, append_to_string, nullptr, nullptr});
    }
    if (l->trace == nullptr)
        out_of_memory();
    write_trace_head(run, l->trace);
    note_trace_error(l);
}

// The trace's file, from its start, into OUT.
static bool copy_trace(void *context, FILE *out)
{
    FILE *trace = static_cast<FILE *>(context);
    if (fflush(trace) != 0 || ferror(trace) || fseek(trace, 0, SEEK_SET) != 0)
        return false;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, trace)) > 0)
        if (fwrite(chunk, 1, n, out) != n)
            return false;
    return !ferror(trace);
}

// The trace, whole, where --trace names it; EXIT_DONE or EXIT_CANNOT after
// the reason.
static int write_trace(const Options &o, Learner *l, const LearnRun &run)
{
    write_trace_end(run, l->trace);
    if (l->trace_in_memory) {
        if (fclose(l->trace) != 0)
            out_of_memory();
        l->trace = nullptr;
        return write_whole(o.trace, l->trace_text) ? EXIT_DONE : EXIT_CANNOT;
    }
    if (fflush(l->trace) != 0)
        note_trace_error(l);
    PathRefusal refusal;
    // A trace that could not be kept whole as it went is not put in place.
    const int error = l->trace_error != 0
                          ? l->trace_error
                          : write_trusted_output(o.trace, {copy_trace, l->trace}, &refusal);
    fclose(l->trace);
    l->trace = nullptr;
    if (error == 0)
        return EXIT_DONE;
    fprintf(stderr, "%s: %s: %s\n", program_name, policy_escape(o.trace).c_str(),
            error == -1 ? path_refusal_text(refusal).c_str() : strerror(error));
    return EXIT_CANNOT;
}

static int finish_observed(const Options &o, Learner *l, const LearnRun &run, int command_status)
{
    learn_end_run(&l->facts, run);
    const int traced = o.trace != nullptr ? write_trace(o, l, run) : EXIT_DONE;
    const int written = write_learned(o, *l);
    if (written == EXIT_CANNOT || traced == EXIT_CANNOT)
        return EXIT_CANNOT;
    return command_status != 0 ? command_status : written;
}

// The run as the trace's head names it: when, where, and what was run.
static LearnRun new_run(const Options &o)
{
    LearnRun run;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    run.started = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    run.host = host;
    char when[32];
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    run.run = std::string(when) + " " + run.host;
    if (o.command != nullptr) {
        for (char **arg = o.command; *arg != nullptr; arg++)
            run.command.push_back(*arg);
    } else {
        run.command.push_back("--pid");
        for (pid_t pid : o.pids)
            run.command.push_back(std::to_string(pid));
    }
    return run;
}

// -- COMMAND and --pid: the observer's run, then the outputs. A PID that
// is not there is a bad argument (nothing is written); a run that cannot
// be observed to its end still writes what was seen, and ends with 125.
static int observe(const Options &o, Learner *l)
{
    LearnRun run = new_run(o);
    start_observed(o, l, run);
    LearnObserveOptions observing;
    observing.name = program_name;
    observing.span_ns = static_cast<int64_t>(o.span) * 1000000000;
    const int observed =
        o.command != nullptr
            ? learn_run_command(observing, o.command, learner_sink(l), &run)
            : learn_attach(observing, o.pids.data(), o.pids.size(), learner_sink(l), &run);
    if (observed == learn_bad_target) {
        // Nothing is written; the stream into the trace's text goes before
        // that text does, or exit would flush it there.
        if (l->trace != nullptr)
            fclose(l->trace);
        l->trace = nullptr;
        return EXIT_BAD_ARGUMENTS;
    }
    const int command_status = o.command != nullptr ? run.exit_status : 0;
    const int status = finish_observed(o, l, run, command_status);
    return observed == learn_cannot_observe ? EXIT_CANNOT : status;
}

// ---------------------------------------------------------------------------
// Saved traces

static void trace_run(void *context, const LearnRun &run)
{
    learn_begin_run(static_cast<LearnFacts *>(context), run);
}

static void trace_event(void *context, const LearnEvent &event)
{
    learn_take(static_cast<LearnFacts *>(context), event);
}

static void trace_end(void *context, const LearnRun &run)
{
    learn_end_run(static_cast<LearnFacts *>(context), run);
}

// Every trace is read before anything is written: one that is no trace
// stops the run, so that no fragment stands for fewer runs than were given.
static int from_traces(const Options &o, Learner *l)
{
    const TraceReader reader{&l->facts, trace_run, trace_event, trace_end};
    for (const char *path : o.from) {
        std::string error;
        if (!read_trace(path, reader, &error)) {
            fprintf(stderr, "%s: %s\n", program_name, error.c_str());
            return EXIT_CANNOT;
        }
    }
    return write_learned(o, *l);
}

// ---------------------------------------------------------------------------
// Front end

int main(int argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    const char *name = argc > 0 ? argv[0] : program_name;
    if (argc < 2) {
        usage(name);
        return EXIT_BAD_ARGUMENTS;
    }
    if (long_options_present(argv, {usage, version}))
        return EXIT_DONE;
    Options options;
    const int status = read_options(argc, argv, &options);
    if (status != EXIT_DONE)
        return status;
    Learner learner;
    if (!load_configuration(options, &learner))
        return EXIT_CANNOT;
    if (!options.from.empty())
        return from_traces(options, &learner);
    return observe(options, &learner);
}
