// qv-learn: the records a workload needs, learned from what it really did.
// It runs a command (or watches running processes) to the end, or reads
// the traces of earlier runs, and writes a policy fragment for review: a
// record for every program that ran, each entry with its reason above it.
// It never changes the configuration; --uncovered and --unused compare what
// was observed with it.
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "front_end.h"
#include "observe.h"
#include "observe_system.h"
#include "policy_apply.h"
#include "policy_text.h"
#include "summary.h"
#include "trace.h"
#include "trusted_path.h"

const char *const version_number = "1.0";

// Exit statuses of the learner's own; the command's statuses (its own,
// 128+N, 126 and 127) pass through. --system adds EXIT_INCOMPLETE to
// EXIT_UNCOVERED when something was not seen.
enum : int {
    EXIT_DONE = 0,
    EXIT_UNCOVERED = 1,
    EXIT_INCOMPLETE = 2,
    EXIT_NOT_ALLOWED = 4,
    EXIT_CANNOT = 125,
    EXIT_BAD_ARGUMENTS = 255
};

static const char *program_name = "qv-learn";

// ---------------------------------------------------------------------------
// Usage and version texts

static void usage(const char *name)
{
    printf("Usage: \n");
    printf("   %s [options] -- <command> [arguments...]\n", name);
    printf("   %s [options] [--for <span>] --pid <pid>...\n", name);
    printf("   %s [options] --system [--for <span>] [--until-quiet <span>] [--unit <unit>...]\n",
           name);
    printf("   %s [options] [--since <date>] --from <trace>...\n", name);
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
    long span = 0;   // --for, in seconds; 0 when not given
    long quiet = 0;  // --until-quiet, in seconds; 0 when not given
    bool system = false;
    std::vector<std::string> units;
    int64_t since = INT64_MIN;  // --since, ns since the epoch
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

// A day (YYYY-MM-DD, its start) or a time (YYYY-MM-DDTHH:MM:SSZ), in UTC,
// as nanoseconds since the epoch; false for anything else.
static bool read_date(const char *text, int64_t *out)
{
    struct tm when {};
    const char *rest = strptime(text, "%Y-%m-%d", &when);
    if (rest == nullptr || rest - text != 10)
        return false;
    if (*rest != '\0') {
        const char *end = strptime(rest, "T%H:%M:%SZ", &when);
        if (end == nullptr || end - rest != 10 || *end != '\0')
            return false;
    }
    const time_t seconds = timegm(&when);
    if (seconds == static_cast<time_t>(-1))
        return false;
    *out = static_cast<int64_t>(seconds) * 1000000000;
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
    static const long kSeconds[] = {1, 60, 3600, 86400};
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
    } else if (a == "--for" || a == "--until-quiet") {
        long *span = a == "--for" ? &o->span : &o->quiet;
        if ((status = take_value(argc, argv, i, &value)) == EXIT_DONE &&
            !read_number(value, LONG_MAX / 2, "smhd", kSeconds, span))
            return bad_arguments(a == "--for" ? "--for takes a span such as 90s, 30m or 8h:"
                                              : "--until-quiet takes a span such as 30m or 2h:",
                                 value);
    } else if (a == "--system") {
        o->system = true;
    } else if (a == "--since") {
        if ((status = take_value(argc, argv, i, &value)) == EXIT_DONE &&
            !read_date(value, &o->since))
            return bad_arguments("--since takes a date such as 2027-01-05 or 2027-01-05T08:00:00Z:",
                                 value);
    } else {
        return bad_arguments("unknown argument", argv[*i]);
    }
    return status;
}

// The words after --from, --pid or --unit, up to the next option.
static int take_list(int argc, char **argv, int *i, Options *o)
{
    if (strcmp(argv[*i], "--unit") == 0) {
        if (!o->units.empty())
            return bad_arguments("given twice:", argv[*i]);
        for (; *i + 1 < argc && argv[*i + 1][0] != '-'; ++*i) {
            const char *unit = argv[*i + 1];
            if (unit[0] == '\0' || strchr(unit, '/') != nullptr || strcmp(unit, ".") == 0 ||
                strcmp(unit, "..") == 0)
                return bad_arguments("--unit takes unit names:", unit);
            o->units.push_back(unit);
        }
        return o->units.empty() ? bad_arguments("--unit takes one unit or more") : EXIT_DONE;
    }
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
        if (strcmp(argv[i], "--from") == 0 || strcmp(argv[i], "--pid") == 0 ||
            strcmp(argv[i], "--unit") == 0)
            status = take_list(argc, argv, &i, o);
        else
            status = take_option(argc, argv, &i, o);
        if (status != EXIT_DONE)
            return status;
    }
    const int modes = (o->command != nullptr) + !o->from.empty() + !o->pids.empty() + o->system;
    if (modes != 1)
        return bad_arguments(
            "one of -- COMMAND, --pid, --system and --from is needed, and only one");
    if (o->span != 0 && o->pids.empty() && !o->system)
        return bad_arguments("--for goes with --pid or --system");
    if ((o->quiet != 0 || !o->units.empty()) && !o->system)
        return bad_arguments(o->quiet != 0 ? "--until-quiet goes with --system"
                                           : "--unit goes with --system");
    if (o->since != INT64_MIN && o->from.empty())
        return bad_arguments("--since goes with --from");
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
// A trace holds every observed process's arguments, which may hold what
// only their owners should read (a password given on a command line): it
// is root's alone, whatever the umask or the file it replaces said.
constexpr mode_t kTraceMode = 0600;

// ERROR of write_trusted_output for PATH: true for 0, else false after
// the reason.
static bool written(const char *path, int error, const PathRefusal &refusal)
{
    if (error == 0)
        return true;
    fprintf(stderr, "%s: %s: %s\n", program_name, policy_escape(path).c_str(),
            error == -1 ? path_refusal_text(refusal).c_str() : strerror(error));
    return false;
}

static bool write_whole(const char *path, const std::string &text, mode_t mode = 0)
{
    PathRefusal refusal;
    return written(path, write_trusted_output(path, text, &refusal, mode), refusal);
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
    // Where the administrator keeps large temporary files, else the usual
    // places; the file has no name there, so that no other user can reach it.
    const char *chosen = getenv("TMPDIR");
    for (const char *dir :
         {chosen != nullptr && chosen[0] == '/' ? chosen : "/var/tmp", "/var/tmp", "/tmp"}) {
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
        return write_whole(o.trace, l->trace_text, kTraceMode) ? EXIT_DONE : EXIT_CANNOT;
    }
    if (fflush(l->trace) != 0)
        note_trace_error(l);
    PathRefusal refusal;
    // A trace that could not be kept whole as it went is not put in place.
    const int error = l->trace_error != 0 ? l->trace_error
                                          : write_trusted_output(o.trace, {copy_trace, l->trace},
                                                                 &refusal, kTraceMode);
    fclose(l->trace);
    l->trace = nullptr;
    return written(o.trace, error, refusal) ? EXIT_DONE : EXIT_CANNOT;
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
    unsigned char random[16];
    if (getrandom(random, sizeof random, 0) == static_cast<ssize_t>(sizeof random)) {
        static const char kHex[] = "0123456789abcdef";
        for (unsigned char byte : random) {
            run.id += kHex[byte >> 4];
            run.id += kHex[byte & 15];
        }
    }
    if (o.system) {
        run.command.push_back("--system");
        if (!o.units.empty())
            run.command.push_back("--unit");
        run.command.insert(run.command.end(), o.units.begin(), o.units.end());
    } else if (o.command != nullptr) {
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
    // What was seen before the learner could observe no further is written,
    // said to be incomplete, so that a merge of its trace does not take it
    // for a whole run.
    if (observed == learn_cannot_observe) {
        run.ended = true;
        run.end = run.end != 0 ? run.end : run.started;
        run.incomplete.push_back("the learner could not observe the run to its end");
    }
    const int command_status = o.command != nullptr ? run.exit_status : 0;
    const int status = finish_observed(o, l, run, command_status);
    return observed == learn_cannot_observe ? EXIT_CANNOT : status;
}

// ---------------------------------------------------------------------------
// The whole server

// When to stop: the entries found new in each window of the run, per unit
// (with --unit) or per program. An entry is what the fragment would gain:
// a program seen running, a file, a directory written, an address.
constexpr int64_t kWindowNs = int64_t{600} * 1000000000;
constexpr size_t kEntriesBound = size_t{1} << 20;

struct Window {
    uint64_t found = 0;      // in this window
    int64_t last_found = 0;  // when the last one was found
};

struct SystemRun {
    const Options *options = nullptr;
    Learner *learner = nullptr;
    std::unordered_set<std::string> entries;
    std::map<std::string, Window> windows;
    int64_t started = 0;
    int64_t window_start = 0;
    int64_t last_found = 0;  // of any
};

// The key of the entry an event would make, "" for one that makes none.
static std::string entry_key(const LearnEvent &e)
{
    std::string key = e.program + '\0';
    switch (e.access) {
    case LearnAccess::exec: return e.result == 0 ? e.path + '\0' + "program" : "";
    case LearnAccess::read:
    case LearnAccess::list:
    case LearnAccess::write: key += e.path; break;
    case LearnAccess::create:
    case LearnAccess::remove:
    case LearnAccess::rename: key += e.path.substr(0, e.path.rfind('/')) + "/\n"; break;
    case LearnAccess::connect:
    case LearnAccess::send: key += e.address + ' ' + std::to_string(e.port); break;
    case LearnAccess::accept:
    case LearnAccess::bind: return "";
    }
    return e.result == 0 ? key + char('a' + int(e.access)) : "";
}

static void system_event(void *context, const LearnEvent &event, int unit)
{
    auto *r = static_cast<SystemRun *>(context);
    learner_event(r->learner, event);
    std::string key = entry_key(event);
    if (key.empty())
        return;
    if (r->entries.size() >= kEntriesBound)
        r->entries.clear();
    if (!r->entries.insert(std::move(key)).second)
        return;
    const std::string &name = unit >= 0 ? r->options->units[static_cast<size_t>(unit)]
                              : event.access == LearnAccess::exec ? event.path
                                                                  : event.program;
    Window &w = r->windows[name];
    w.found++;
    w.last_found = r->last_found = event.time;
}

// "90 s", "25 min", "2 h": a span as a person reads it.
static std::string span_text(int64_t ns)
{
    const int64_t s = ns / 1000000000;
    if (s < 120)
        return std::to_string(s) + " s";
    if (s < 120 * 60)
        return std::to_string(s / 60) + " min";
    return std::to_string(s / 3600) + " h";
}

// One line each: the entries found in the window that ends now, or, for
// one that found none, for how long it has found none.
static void window_lines(SystemRun *r, int64_t now)
{
    for (auto &[name, w] : r->windows) {
        const int64_t since = w.found > 0 ? r->window_start : std::max(w.last_found, r->started);
        fprintf(stderr, "%s: %llu new %s in the last %s\n", policy_escape(name).c_str(),
                static_cast<unsigned long long>(w.found), w.found == 1 ? "entry" : "entries",
                span_text(now - since).c_str());
        w.found = 0;
    }
    fflush(stderr);
    r->window_start = now;
}

static bool system_tick(void *context, int64_t now)
{
    auto *r = static_cast<SystemRun *>(context);
    if (now - r->window_start >= kWindowNs)
        window_lines(r, now);
    const int64_t quiet = static_cast<int64_t>(r->options->quiet) * 1000000000;
    return quiet > 0 && now - std::max(r->last_found, r->started) >= quiet;
}

// --system: the server until --for, --until-quiet or a signal, then the
// outputs; EXIT_INCOMPLETE is added where something was not seen.
static int observe_system(const Options &o, Learner *l)
{
    LearnRun run = new_run(o);
    start_observed(o, l, run);
    SystemRun r;
    r.options = &o;
    r.learner = l;
    r.started = r.window_start = run.started;
    LearnSystemOptions observing;
    observing.name = program_name;
    observing.span_ns = static_cast<int64_t>(o.span) * 1000000000;
    observing.units = o.units;
    const int observed = learn_system(observing, {&r, system_event, system_tick}, &run);
    if (observed != learn_system_observed) {
        if (l->trace != nullptr)
            fclose(l->trace);
        l->trace = nullptr;
        return observed == learn_system_not_allowed ? EXIT_NOT_ALLOWED : EXIT_CANNOT;
    }
    window_lines(&r, run.end);
    if (run.unattributed > 0)
        fprintf(stderr, "%s: %llu accesses could not be charged to a program\n", program_name,
                static_cast<unsigned long long>(run.unattributed));
    for (const std::string &reason : run.incomplete)
        fprintf(stderr, "%s: coverage incomplete: %s\n", program_name, reason.c_str());
    const int status = finish_observed(o, l, run, 0);
    if (status == EXIT_CANNOT || run.incomplete.empty())
        return status;
    return status | EXIT_INCOMPLETE;
}

// ---------------------------------------------------------------------------
// Saved traces

// What reading the traces keeps: the runs from --since on.
struct FromTraces {
    LearnFacts *facts = nullptr;
    int64_t since = INT64_MIN;
    bool skipping = false;
    size_t skipped = 0;
};

static void trace_run(void *context, const LearnRun &run)
{
    auto *f = static_cast<FromTraces *>(context);
    f->skipping = run.started < f->since;
    if (f->skipping)
        f->skipped++;
    else
        learn_begin_run(f->facts, run);
}

static void trace_event(void *context, const LearnEvent &event)
{
    auto *f = static_cast<FromTraces *>(context);
    if (!f->skipping)
        learn_take(f->facts, event);
}

static void trace_end(void *context, const LearnRun &run)
{
    auto *f = static_cast<FromTraces *>(context);
    if (!f->skipping)
        learn_end_run(f->facts, run);
}

// Every trace is read before anything is written: one that is no trace
// stops the run, so that no fragment stands for fewer runs than were given.
static int from_traces(const Options &o, Learner *l)
{
    FromTraces from{&l->facts, o.since, false, 0};
    const TraceReader reader{&from, trace_run, trace_event, trace_end};
    for (const char *path : o.from) {
        std::string error;
        if (!read_trace(path, reader, &error)) {
            fprintf(stderr, "%s: %s\n", program_name, error.c_str());
            return EXIT_CANNOT;
        }
    }
    if (from.skipped > 0)
        fprintf(stderr, "%s: %zu %s before --since left out\n", program_name, from.skipped,
                from.skipped == 1 ? "run" : "runs");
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
    if (options.system) {
        LearnSystemOptions probe;
        probe.name = program_name;
        if (learn_system_allowed(probe) != learn_system_observed)
            return EXIT_NOT_ALLOWED;
    }
    Learner learner;
    if (!load_configuration(options, &learner))
        return EXIT_CANNOT;
    if (!options.from.empty())
        return from_traces(options, &learner);
    if (options.system)
        return observe_system(options, &learner);
    return observe(options, &learner);
}
