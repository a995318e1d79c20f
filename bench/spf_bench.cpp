// spf_bench: what a whole-file load and an atomic store of the APO database
// cost, set beside the cheapest durable way to move the same bytes.
//
// Run it from the top of the tree:
//
//   cmake --preset default && cmake --build --preset default --target spf_bench &&
//   build/default/bench/spf_bench
//
// Usual benchmark flags apply (--benchmark_filter=/100000/,
// --benchmark_repetitions=5, --benchmark_out=figures.json ...).
//
// For databases of 1,000, 10,000 and 100,000 records it reports:
//   load/N       load_chain of the file. The chain is given back outside
//                the timed part: loading is what a program pays before its
//                work.
//   store/N      write_SPFNodes of the loaded chain, as a program stores
//                it, over the same file: temporary
//                file, write-behind buffer, fsync, rename, fsync of the
//                directory.
//   copy/N       the floor for store: the file read and written in 1 MiB
//                blocks to a new file in the same directory, then fsync,
//                rename over a target and fsync of the directory, exactly
//                the durability steps of a store.
//   peak_load/N  peak RSS growth of one load, measured in a freshly started
//                child so that memory the parent already freed cannot hide
//                it: reset VmHWM through /proc/self/clear_refs, read VmRSS,
//                load, read VmHWM. The child also times that load
//                (cold_load_ms, cold_load_faults): it is the load a one-shot
//                program pays, page faults of a never-used heap included,
//                which the repeated load/N does not see.
// Counters: time_per_record, bytes_per_second (of the file), file_bytes,
// peak_load_bytes, peak_per_file_byte, peak_per_floor, cold_load_ms,
// cold_load_faults. All
// times are wall-clock, since the fsyncs are part of what a store costs.
//
// At the end a summary on stderr gives the figures per size and checks the
// acceptance targets on the 100,000-record database: (load + store) / copy
// at most 2; the cold load of a one-shot program at most 1.5 times the
// copy; and a load's peak memory at most 1.1 times its floor, the nodes'
// own 56 bytes a field plus one copy of the file's bytes (peak_per_floor).
// The program exits 1 when a step failed (the benchmark then shows the
// error) and 2 when a target is missed.
//
// Each record has the shape of an APO record: a program path, a files group
// with a root directory, a file and a writable file, and a network group
// with one IPv4 address. Everything is
// made in a private directory under $TMPDIR (or /tmp) that is removed at the
// end.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SPF_helper_functions.h"
#include "apo_records.h"
#include "qv_unix.h"

using bench::make_record;

namespace {

constexpr size_t kSizes[] = {1000, 10000, 100000};
constexpr size_t kAcceptanceSize = 100000;
constexpr double kMaxTimeRatio = 2.0;
constexpr double kMaxColdLoadRatio = 1.5;
constexpr double kMaxPeakPerFloor = 1.1;
constexpr size_t kCopyBlock = size_t{1} << 20;

// Asks a re-executed copy of this program to measure one load.
constexpr char kPeakChildFlag[] = "--qv-measure-peak-load";

bool fail(std::string *error, const std::string &what)
{
    *error = what;
    return false;
}

bool fail_errno(std::string *error, const char *call, const std::string &path)
{
    return fail(error, std::string(call) + " " + path + ": " + strerror(errno));
}

bool sync_directory(const std::string &dir, std::string *error)
{
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail_errno(error, "open", dir);
    if (fsync(fd.get()) != 0)
        return fail_errno(error, "fsync", dir);
    if (fd.close() != 0)
        return fail_errno(error, "close", dir);
    return true;
}

// The private directory everything is made in.
class ScratchDir {
public:
    bool create(std::string *error)
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/spf_bench-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr)
            return fail_errno(error, "mkdtemp", tmpl);
        path_ = name.data();
        return true;
    }

    const std::string &path() const { return path_; }

    // Removes the directory and the files in it. It only ever holds regular
    // files that this program made, so one level is enough.
    bool remove(std::string *error)
    {
        if (path_.empty())
            return true;
        DIR *dir = opendir(path_.c_str());
        if (dir == nullptr)
            return fail_errno(error, "opendir", path_);
        bool ok = true;
        for (;;) {
            errno = 0;
            dirent *entry = readdir(dir);
            if (entry == nullptr) {
                if (errno != 0)
                    ok = fail_errno(error, "readdir", path_);
                break;
            }
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (unlinkat(dirfd(dir), name.c_str(), 0) != 0)
                ok = fail_errno(error, "unlink", path_ + "/" + name);
        }
        if (closedir(dir) != 0)
            ok = fail_errno(error, "closedir", path_);
        if (ok && rmdir(path_.c_str()) != 0)
            ok = fail_errno(error, "rmdir", path_);
        if (ok)
            path_.clear();
        return ok;
    }

    ~ScratchDir()
    {
        std::string error;
        if (!remove(&error))
            fprintf(stderr, "spf_bench: cannot remove %s: %s\n", path_.c_str(), error.c_str());
    }

private:
    std::string path_;
};

ScratchDir scratch;

// ---------------------------------------------------------------------------
// The databases

struct Database {
    size_t records = 0;
    std::string path;
    // The copy benchmark writes copy_temp and renames it over copy_target.
    std::string copy_temp;
    std::string copy_target;
    SPFNode *tree = nullptr;
    uint64_t file_bytes = 0;

    Database() = default;
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database() { SPFNode_deleteSiblings(tree); }
};

// Loads the file at path and checks that it holds the expected records.
bool check_loads(const std::string &path, size_t records, std::string *error)
{
    int status = -1;
    SPFChain chain = load_chain(path.c_str(), &status);
    uint64_t count = SPFNode_siblingCount(chain.first);
    if (status != SPF_OK || count != records)
        return fail(error, "loading " + path + " gave status " + std::to_string(status) + " and " +
                               std::to_string(count) + " records, expected " +
                               std::to_string(records));
    return true;
}

bool build_and_store(Database *db, std::string *error)
{
    SPFNode *last = nullptr;
    for (size_t i = 0; i < db->records; i++) {
        SPFNode *record = make_record(i);
        if (record == nullptr)
            return fail(error, "out of memory building the records");
        (last != nullptr ? last->next : db->tree) = record;
        last = record;
    }
    if (write_SPFNodes(db->path.c_str(), db->tree) != SPF_OK)
        return fail(error, "write_SPFNodes " + db->path + " failed");
    struct stat st;
    if (stat(db->path.c_str(), &st) != 0)
        return fail_errno(error, "stat", db->path);
    db->file_bytes = static_cast<uint64_t>(st.st_size);
    return check_loads(db->path, db->records, error);
}

std::map<size_t, std::unique_ptr<Database>> &databases()
{
    static std::map<size_t, std::unique_ptr<Database>> made;
    return made;
}

// Builds each size once, on first use, so that a filtered run pays only for
// the sizes it measures.
Database *database(size_t records, std::string *error)
{
    auto found = databases().find(records);
    if (found != databases().end())
        return found->second.get();

    auto db = std::make_unique<Database>();
    db->records = records;
    const std::string stem = scratch.path() + "/apo-" + std::to_string(records);
    db->path = stem + ".spf";
    db->copy_temp = stem + ".copy.tmp";
    db->copy_target = stem + ".copy";

    if (!build_and_store(db.get(), error))
        return nullptr;
    Database *result = db.get();
    databases().emplace(records, std::move(db));
    return result;
}

// ---------------------------------------------------------------------------
// The benchmarks

void set_throughput(benchmark::State &state, const Database &db)
{
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(db.file_bytes));
    // Seconds per record; the console prints it with its prefix ("480ns").
    state.counters["time_per_record"] = benchmark::Counter(
        static_cast<double>(db.records),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["file_bytes"] = static_cast<double>(db.file_bytes);
}

void bm_load(benchmark::State &state, size_t records)
{
    std::string error;
    Database *db = database(records, &error);
    if (db == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        int status = -1;
        SPFChain chain = load_chain(db->path.c_str(), &status);
        bool ok = status == SPF_OK && chain.first != nullptr;
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("load_chain failed");
            break;
        }
    }
    set_throughput(state, *db);
}

void bm_store(benchmark::State &state, size_t records)
{
    std::string error;
    Database *db = database(records, &error);
    if (db == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    // A program stores what it loaded, changed here and there: the chain
    // of load_chain, not one built node by node.
    int status = -1;
    SPFChain chain = load_chain(db->path.c_str(), &status);
    if (status != SPF_OK) {
        state.SkipWithError("load_chain failed");
        return;
    }
    for (auto _ : state) {
        if (write_SPFNodes(db->path.c_str(), chain.first) != SPF_OK) {
            state.SkipWithError("write_SPFNodes failed");
            break;
        }
    }
    // The stored file is what the other benchmarks read: it must still be
    // the whole database.
    if (!state.error_occurred() && !check_loads(db->path, records, &error))
        state.SkipWithError(error.c_str());
    set_throughput(state, *db);
}

// Copies the database to its copy target with the durability steps of
// write_SPFNodes.
bool durable_copy(const Database &db, std::vector<char> &block, std::string *error)
{
    Fd in(open(db.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return fail_errno(error, "open", db.path);
    Fd out(open(db.copy_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664));
    if (out.get() < 0)
        return fail_errno(error, "open", db.copy_temp);
    uint64_t copied = 0;
    for (;;) {
        ssize_t n = read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail_errno(error, "read", db.path);
        if (n == 0)
            break;
        if (!write_all(out.get(), block.data(), static_cast<size_t>(n)))
            return fail_errno(error, "write", db.copy_temp);
        copied += static_cast<uint64_t>(n);
    }
    if (copied != db.file_bytes)
        return fail(error, "copied " + std::to_string(copied) + " bytes of " +
                               std::to_string(db.file_bytes));
    if (fsync(out.get()) != 0)
        return fail_errno(error, "fsync", db.copy_temp);
    if (out.close() != 0)
        return fail_errno(error, "close", db.copy_temp);
    if (in.close() != 0)
        return fail_errno(error, "close", db.path);
    if (rename(db.copy_temp.c_str(), db.copy_target.c_str()) != 0)
        return fail_errno(error, "rename", db.copy_temp);
    return sync_directory(scratch.path(), error);
}

void bm_copy(benchmark::State &state, size_t records)
{
    std::string error;
    Database *db = database(records, &error);
    if (db == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<char> block(kCopyBlock);
    for (auto _ : state) {
        if (!durable_copy(*db, block, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    set_throughput(state, *db);
}

// Reads a "Name:   123 kB" line of /proc/self/status, in bytes. Plain
// system calls and a stack buffer: the measurement must not allocate.
bool status_bytes(const char *field, int64_t *bytes)
{
    char text[8192];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t used = 0;
    bool ok = true;
    while (used < sizeof text - 1) {
        ssize_t n = read(fd, text + used, sizeof text - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    if (close(fd) != 0 || !ok)
        return false;
    text[used] = '\0';
    size_t length = strlen(field);
    for (const char *line = text; *line != '\0';) {
        if (strncmp(line, field, length) == 0 && line[length] == ':') {
            long long kib;
            if (sscanf(line + length + 1, "%lld kB", &kib) != 1)
                return false;
            *bytes = kib * 1024;
            return true;
        }
        const char *end = strchr(line, '\n');
        if (end == nullptr)
            break;
        line = end + 1;
    }
    return false;
}

bool now_and_faults(timespec *now, long *minor_faults)
{
    rusage usage;
    if (clock_gettime(CLOCK_MONOTONIC, now) != 0 || getrusage(RUSAGE_SELF, &usage) != 0)
        return false;
    *minor_faults = usage.ru_minflt;
    return true;
}

// Nodes in the chain and below it.
uint64_t node_count(const SPFNode *first)
{
    uint64_t count = 0;
    for (const SPFNode *node = first; node != nullptr; node = node->next)
        count += 1 + node_count(node->first_child);
    return count;
}

// The re-executed child: prints "rss_before peak status records nanoseconds
// faults nodes" for one load of path on its standard output.
int peak_load_child(const char *path)
{
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("spf_bench: open /proc/self/clear_refs");
        return 1;
    }
    bool reset = write_all(fd, "5", 1);
    if (close(fd) != 0 || !reset) {
        perror("spf_bench: resetting the peak RSS");
        return 1;
    }
    int64_t before = 0;
    if (!status_bytes("VmRSS", &before)) {
        fputs("spf_bench: cannot read VmRSS\n", stderr);
        return 1;
    }
    timespec start, end;
    long faults_before, faults_after;
    if (!now_and_faults(&start, &faults_before)) {
        perror("spf_bench: clock or usage");
        return 1;
    }
    int status = -1;
    SPFChain chain = load_chain(path, &status);
    const SPFNode *first = chain.first;
    if (!now_and_faults(&end, &faults_after)) {
        perror("spf_bench: clock or usage");
        return 1;
    }
    int64_t nanoseconds =
        (end.tv_sec - start.tv_sec) * INT64_C(1000000000) + (end.tv_nsec - start.tv_nsec);
    int64_t peak = 0;
    if (!status_bytes("VmHWM", &peak)) {
        fputs("spf_bench: cannot read VmHWM\n", stderr);
        return 1;
    }
    uint64_t records = SPFNode_siblingCount(first);
    uint64_t nodes = node_count(first);
    chain.reset();
    if (printf("%" PRId64 " %" PRId64 " %d %" PRIu64 " %" PRId64 " %ld %" PRIu64 "\n", before, peak,
               status, records, nanoseconds, faults_after - faults_before, nodes) < 0 ||
        fflush(stdout) != 0) {
        perror("spf_bench: reporting the peak");
        return 1;
    }
    return 0;
}

struct PeakSample {
    int64_t rss_before = 0;
    int64_t peak = 0;
    int64_t load_nanoseconds = 0;
    int64_t load_faults = 0;
    int64_t nodes = 0;
};

// Runs peak_load_child in a new process image. The child starts with an
// empty heap, which a plain fork would not give: there a load can reuse
// pages that the parent's earlier loads freed and never show them in RSS.
bool measure_peak_load(const Database &db, PeakSample *sample, std::string *error)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail_errno(error, "pipe2", "");
    Fd from_child(pipe_fds[0]);
    Fd to_parent(pipe_fds[1]);
    char self[] = "/proc/self/exe";
    std::string flag = kPeakChildFlag;
    std::string path = db.path;
    char *argv[] = {self, flag.data(), path.data(), nullptr};

    pid_t pid = fork();
    if (pid < 0)
        return fail_errno(error, "fork", "");
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        if (dup2(pipe_fds[1], STDOUT_FILENO) < 0)
            _exit(126);
        execv(self, argv);
        _exit(127);
    }
    bool ok = (to_parent.close() == 0);
    if (!ok)
        fail_errno(error, "close", "pipe");
    std::string output;
    char chunk[256];
    for (;;) {
        ssize_t n = read(from_child.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = ok && fail_errno(error, "read", "pipe");
            break;
        }
        if (n == 0)
            break;
        output.append(chunk, static_cast<size_t>(n));
    }
    int wstatus = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &wstatus, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return fail_errno(error, "waitpid", std::to_string(pid));
    if (!ok)
        return false;
    if (from_child.close() != 0)
        return fail_errno(error, "close", "pipe");
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
        return fail(error,
                    "the measuring child failed (wait status " + std::to_string(wstatus) + ")");
    long long before = 0, peak = 0, records = 0, nanoseconds = 0, faults = 0, nodes = 0;
    int status = -1;
    if (sscanf(output.c_str(), "%lld %lld %d %lld %lld %lld %lld", &before, &peak, &status,
               &records, &nanoseconds, &faults, &nodes) != 7)
        return fail(error, "unreadable report from the measuring child: " + output);
    if (status != SPF_OK || records != static_cast<long long>(db.records))
        return fail(error, "the measuring child loaded " + std::to_string(records) +
                               " records with status " + std::to_string(status));
    sample->rss_before = before;
    sample->peak = peak;
    sample->load_nanoseconds = nanoseconds;
    sample->load_faults = faults;
    sample->nodes = nodes;
    return true;
}

void bm_peak_load(benchmark::State &state, size_t records)
{
    std::string error;
    Database *db = database(records, &error);
    if (db == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    PeakSample sample;
    for (auto _ : state) {
        if (!measure_peak_load(*db, &sample, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    int64_t growth = sample.peak - sample.rss_before;
    state.counters["peak_load_bytes"] = static_cast<double>(growth);
    state.counters["peak_per_file_byte"] =
        static_cast<double>(growth) / static_cast<double>(db->file_bytes);
    state.counters["file_bytes"] = static_cast<double>(db->file_bytes);
    // What no load can go below: each node's record, and the file's bytes
    // once.
    double floor =
        static_cast<double>(sample.nodes) * sizeof(SPFNode) + static_cast<double>(db->file_bytes);
    state.counters["peak_per_floor"] = static_cast<double>(growth) / floor;
    // The same load as a one-shot program does it, on a heap that has never
    // held a tree: every page of the tree is a fresh page fault, which the
    // repeated load/N, reusing its freed heap, does not pay.
    state.counters["cold_load_ms"] = static_cast<double>(sample.load_nanoseconds) / 1e6;
    state.counters["cold_load_faults"] = static_cast<double>(sample.load_faults);
}

// ---------------------------------------------------------------------------
// Reporting

// Prints as the usual console output does and keeps what the summary needs:
// the time per iteration ("seconds") and the counters of every benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred) {
                failed_ = true;
                continue;
            }
            // With --benchmark_report_aggregates_only only the aggregates
            // come here; their median is the figure then.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median)
                continue;
            auto &figures = figures_[run.run_name.function_name];
            auto keep = [&](const std::string &key, double value) {
                Samples &samples = figures[key];
                if (median)
                    samples.median = value;
                else
                    samples.values.push_back(value);
            };
            keep("seconds",
                 run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
            for (const auto &[key, counter] : run.counters)
                keep(key, counter.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    bool failed() const { return failed_; }

    // The median over repetitions of a figure of a benchmark, or -1 when the
    // benchmark did not run.
    double figure(const std::string &benchmark, const std::string &key) const
    {
        auto figures = figures_.find(benchmark);
        if (figures == figures_.end())
            return -1;
        auto samples = figures->second.find(key);
        if (samples == figures->second.end())
            return -1;
        if (samples->second.median >= 0)
            return samples->second.median;
        std::vector<double> v = samples->second.values;
        if (v.empty())
            return -1;
        std::sort(v.begin(), v.end());
        size_t mid = v.size() / 2;
        return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    }

private:
    struct Samples {
        std::vector<double> values;
        double median = -1;
    };
    std::map<std::string, std::map<std::string, Samples>> figures_;
    bool failed_ = false;
};

std::string name_of(const char *what, size_t records)
{
    return std::string(what) + "/" + std::to_string(records);
}

// Prints the figures table and the targets; false when a measured target
// is missed.
bool print_summary(const SummaryReporter &r)
{
    fputs("\nSPF load/store summary (wall clock; medians over repetitions; MB = 10^6 bytes;"
          " -1: not measured in this run)\n",
          stderr);
    fprintf(stderr,
            "%8s %11s | %8s %7s %6s | %8s %7s %6s | %8s %6s | %5s | %11s %6s %6s | %8s %5s\n",
            "records", "file bytes", "load ms", "ns/rec", "MB/s", "store ms", "ns/rec", "MB/s",
            "copy ms", "MB/s", "ratio", "peak bytes", "peak/B", "/floor", "cold ms", "/copy");
    bool met = true;
    for (size_t n : kSizes) {
        auto made = databases().find(n);
        if (made == databases().end())
            continue;
        const std::string peak_load = name_of("peak_load", n);
        double load = r.figure(name_of("load", n), "seconds");
        double store = r.figure(name_of("store", n), "seconds");
        double copy = r.figure(name_of("copy", n), "seconds");
        double peak_ratio = r.figure(peak_load, "peak_per_floor");
        double cold = r.figure(peak_load, "cold_load_ms");
        double bytes = static_cast<double>(made->second->file_bytes);
        auto ms = [](double s) { return s < 0 ? -1 : s * 1e3; };
        auto per_record = [n](double s) { return s < 0 ? -1 : s * 1e9 / static_cast<double>(n); };
        auto mbps = [bytes](double s) { return s <= 0 ? -1 : bytes / s / 1e6; };
        double ratio = load > 0 && store > 0 && copy > 0 ? (load + store) / copy : -1;
        double cold_ratio = cold >= 0 && copy > 0 ? cold / ms(copy) : -1;
        fprintf(stderr,
                "%8zu %11.0f | %8.2f %7.0f %6.0f | %8.2f %7.0f %6.0f | %8.2f %6.0f | %5.2f | "
                "%11.0f %6.2f %6.2f | %8.1f %5.2f\n",
                n, bytes, ms(load), per_record(load), mbps(load), ms(store), per_record(store),
                mbps(store), ms(copy), mbps(copy), ratio, r.figure(peak_load, "peak_load_bytes"),
                r.figure(peak_load, "peak_per_file_byte"), peak_ratio, cold, cold_ratio);
        if (n != kAcceptanceSize)
            continue;
        if (ratio >= 0) {
            bool ok = ratio <= kMaxTimeRatio;
            met = met && ok;
            fprintf(stderr, "target (load + store) / copy <= %.0f at %zu records: %.2f, %s\n",
                    kMaxTimeRatio, n, ratio, ok ? "met" : "MISSED");
        }
        if (cold_ratio >= 0) {
            bool ok = cold_ratio <= kMaxColdLoadRatio;
            met = met && ok;
            fprintf(stderr, "target cold load / copy <= %.1f at %zu records: %.2f, %s\n",
                    kMaxColdLoadRatio, n, cold_ratio, ok ? "met" : "MISSED");
        }
        if (peak_ratio >= 0) {
            bool ok = peak_ratio <= kMaxPeakPerFloor;
            met = met && ok;
            fprintf(stderr,
                    "target peak load memory <= %.1f x (56 bytes a node + the file) at %zu "
                    "records: %.2f, %s\n",
                    kMaxPeakPerFloor, n, peak_ratio, ok ? "met" : "MISSED");
        }
    }
    return met;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], kPeakChildFlag) == 0)
        return peak_load_child(argv[2]);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    std::string error;
    if (!scratch.create(&error)) {
        fprintf(stderr, "spf_bench: %s\n", error.c_str());
        return 1;
    }
    for (size_t n : kSizes) {
        auto add = [n](const char *what, void (*fn)(benchmark::State &, size_t)) {
            return benchmark::RegisterBenchmark(name_of(what, n).c_str(), fn, n)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        };
        add("load", bm_load);
        add("store", bm_store);
        add("copy", bm_copy);
        // One load is one figure: memory does not vary from run to run.
        add("peak_load", bm_peak_load)->Iterations(1);
    }

    SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool met = print_summary(reporter);
    benchmark::Shutdown();

    int rc = reporter.failed() ? 1 : met ? 0 : 2;
    if (!scratch.remove(&error)) {
        fprintf(stderr, "spf_bench: cannot remove the scratch directory: %s\n", error.c_str());
        rc = 1;
    }
    return rc;
}
