/*
 * Gathers what traced programs did and turns it into the records of a policy fragment. learn_take
 * sorts events into LearnFacts by program, then by directory, name or address, within the bounds
 * of its options. learn_fragment later reads those facts without changing them: decide_directory
 * proposes entries, absorb folds the narrower into the wider, and the reasons are written last. A
 * run is known by its position in the facts' list, so learn_begin_run has to precede a run's
 * events; positions become the printed run numbers only when a fragment is made.
 */
#include "summary.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <unordered_set>

#include "apo_record.h"
#include "policy_check.h"
#include "summary_steps.h"
#include "text_bytes.h"
#include "trace.h"

namespace {

// ---------------------------------------------------------------------------
// Paths and names

std::string_view base_name(std::string_view path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
    return path.substr(path.rfind('/') + 1);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_alnum(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The name with each run of digits as one '#': names that differ only in
// their numbers share it.
std::string skeleton(std::string_view name)
{
    // For example "out-12.part3" becomes "out-#.part#", and "out-7.part40" gives the same text.
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        if (!is_digit(name[i]))
            out += name[i];
        else if (i == 0 || !is_digit(name[i - 1]))
            out += '#';
    }
    return out;
}

// /proc/NUMBER or below it, and /proc/self and /proc/thread-self: a
// process's own files, which the next run finds under another number.
bool process_path(std::string_view path, std::string *shown)
{
    if (!path.starts_with("/proc/"))
        return false;
    // 6 is the length of "/proc/". For "/proc/812/fd/3" the rest is "812/fd/3", its first part
    // "812", and the path shown "/proc/PID/fd/3".
    std::string_view rest = path.substr(6);
    const size_t end = std::min(rest.find('/'), rest.size());
    std::string_view first = rest.substr(0, end);
    // all_of is true for an empty range, so the test for an empty part keeps "/proc/" itself from
    // passing as a number.
    const bool number = !first.empty() &&
                        std::all_of(first.begin(), first.end(), [](char c) { return is_digit(c); });
    if (!number && first != "self" && first != "thread-self")
        return false;
    *shown = "/proc/PID" + std::string(rest.substr(end));
    return true;
}

// ---------------------------------------------------------------------------
// Taking events in

// Names from a command line that may be the script a program reads: the
// first few arguments that are no option, in a path's length in all, for
// a bounded number of processes at a time.
constexpr size_t kScriptCandidates = 8;
// The bytes are a limit for one process's names together; the next constant limits how many
// processes are followed at once.
constexpr size_t kCandidateBytes = 4096;
constexpr size_t kCandidateProcesses = 4096;
// How many texts each LeastTexts filled here keeps; those beyond it are counted, not kept.
constexpr size_t kLeastTexts = 16;

// Whether a command-line argument can mean this absolute path. The working directory is not known
// here, so a relative argument matches as the tail of the path, from a slash on: "./run.py"
// matches "/srv/app/run.py" but not "/srv/app/prerun.py".
bool names_script(std::string_view arg, std::string_view path)
{
    if (arg.starts_with("./"))
        arg.remove_prefix(2);
    // An argument of just "./" is empty by now, and reading its first character below needs at
    // least one.
    if (arg.empty())
        return false;
    if (arg[0] == '/')
        return arg == path;
    // The path has to be strictly longer, or the index of the character before the tail would wrap
    // below zero.
    return path.size() > arg.size() && path.ends_with(arg) &&
           path[path.size() - arg.size() - 1] == '/';
}

// Finds or makes a program's facts. Null means that the event is to be dropped: the name is empty
// or not a plain path, or the table is full. Only the last case counts in not_kept, once for each
// event turned away.
ProgramFacts *program_of(LearnFacts *f, std::string_view program)
{
    if (program.empty() || !learn_plain_path(program))
        return nullptr;
    auto at = f->programs.find(program);
    if (at != f->programs.end())
        return &at->second;
    if (f->programs.size() >= f->options.programs) {
        f->not_kept++;
        return nullptr;
    }
    return &f->programs.emplace(std::string(program), ProgramFacts{}).first->second;
}

// The position of the newest run in the list, which is what a RunSet holds while facts are
// gathered. With no run begun it is 0.
size_t current_run(const LearnFacts *f)
{
    return f->runs.empty() ? 0 : f->runs.size() - 1;
}

// Finds or makes a directory's facts, or gives null when the budget is spent. names_kept is one
// budget over all programs, and directories, names and addresses each take one unit of it.
DirectoryFacts *directory_of(LearnFacts *f, ProgramFacts *p, std::string_view directory)
{
    auto at = p->directories.find(directory);
    if (at != p->directories.end())
        return &at->second;
    if (f->names_kept >= f->options.names_total) {
        f->not_kept++;
        return nullptr;
    }
    f->names_kept++;
    return &p->directories.emplace(std::string(directory), DirectoryFacts{}).first->second;
}

// A name seen in a directory. Past the bound, the directory forgets its
// names and keeps what was seen and how often.
void take_name(LearnFacts *f, ProgramFacts *p, std::string_view path, uint8_t seen, bool counted)
{
    // The root has no name within a parent directory, so there is nothing to file it under.
    if (path == "/")
        return;
    const Split s = split_path(path);
    DirectoryFacts *d = directory_of(f, p, s.directory);
    if (d == nullptr)
        return;
    const size_t run = current_run(f);
    // The directory's own facts are brought up to date before its names are looked at, so they
    // stay complete after the names are forgotten or when a new name finds no room.
    d->seen |= seen;
    d->times += counted ? 1 : 0;
    d->runs.add(run);
    // The least name rather than the first one seen, so the example shown does not depend on the
    // order of events.
    if (d->least.empty() || s.name < d->least)
        d->least = s.name;
    if (d->overflowed)
        return;
    auto at = d->names.find(s.name);
    if (at == d->names.end()) {
        // A new name that finds the directory full gives back the units of all names held and is
        // not stored itself. With a bound of 3, the fourth different name lowers names_kept by 3;
        // the directory's own unit stays taken. From then on the function returns at the
        // overflowed test above.
        if (d->names.size() >= f->options.names_per_directory) {
            f->names_kept -= d->names.size();
            d->names.clear();
            d->overflowed = true;
            return;
        }
        if (f->names_kept >= f->options.names_total) {
            f->not_kept++;
            return;
        }
        f->names_kept++;
        at = d->names.emplace(std::string(s.name), NameFacts{}).first;
    }
    at->second.seen |= seen;
    // An uncounted sighting sets the bits and the run but not the number of times. take_exec uses
    // it for a #! script, for which there was no read event to count.
    at->second.times += counted ? 1 : 0;
    at->second.runs.add(run);
}

void take_exec(LearnFacts *f, const LearnEvent &e)
{
    // A successful exec is charged to the program that was started, not to the one that started
    // it.
    ProgramFacts *p = program_of(f, e.path);
    if (p == nullptr)
        return;
    p->started++;
    p->runs.add(current_run(f));
    // The script was handed to the interpreter by the #! line. Marking it as read gives the
    // interpreter's record an entry that covers it.
    if (!e.script.empty()) {
        p->shebang = true;
        p->scripts.add(e.script, kLeastTexts);
        take_name(f, p, e.script, SEEN_READ, false);
    }
    // The process runs another program now, so names from its earlier command line no longer say
    // anything about its reads.
    f->candidates.erase(e.process);
    LearnFacts::Candidates c{e.path, {}};
    size_t room = kCandidateBytes;
    // Starts at 1 because the first argument is the program's own name. An argument too long for
    // the room left is passed over without ending the search: after one of 4000 bytes, 96 are
    // left, so one of 100 is skipped and a following one of 20 is still taken.
    for (size_t i = 1; i < e.args.size() && c.args.size() < kScriptCandidates; i++) {
        if (!e.args[i].empty() && e.args[i][0] != '-' && e.args[i].size() <= room) {
            c.args.push_back(e.args[i]);
            room -= e.args[i].size();
        }
    }
    // With the table full the process is simply not followed: its reads are still recorded, but
    // none of them can show that it ran a script.
    if (!c.args.empty() && f->candidates.size() < kCandidateProcesses)
        f->candidates.emplace(e.process, std::move(c));
}

// A read of a file that the process's command line named, by the program
// the command line started: its script, if it runs scripts.
void take_script(LearnFacts *f, ProgramFacts *p, const LearnEvent &e)
{
    auto at = f->candidates.find(e.process);
    // The process may be running something other than the program whose command line was kept, and
    // then the names do not apply to it.
    if (at == f->candidates.end() || at->second.program != e.program)
        return;
    for (const std::string &arg : at->second.args) {
        if (names_script(arg, e.path)) {
            p->ran_script = true;
            p->scripts.add(e.path, kLeastTexts);
            // The first match settles the question. The erase destroys the list being looped over,
            // so the function has to return without touching arg again.
            f->candidates.erase(at);
            return;
        }
    }
}

void take_address(LearnFacts *f, ProgramFacts *p, const LearnEvent &e)
{
    unsigned char bytes[16];
    // The address as raw bytes in network order; its length, 4 or 16, tells the family. Text that
    // parses as neither family is dropped.
    std::string key;
    if (inet_pton(AF_INET, e.address.c_str(), bytes) == 1)
        key.assign(reinterpret_cast<char *>(bytes), 4);
    else if (inet_pton(AF_INET6, e.address.c_str(), bytes) == 1)
        key.assign(reinterpret_cast<char *>(bytes), 16);
    else
        return;
    // An IPv4-mapped IPv6 address is the IPv4 one.
    if (key.size() == 16 &&
        key.compare(0, 12, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) == 0)
        key.erase(0, 12);
    if (e.access == LearnAccess::accept) {
        p->accepted++;
        return;
    }
    // A bound address becomes a note and not an entry, so it takes nothing from the names budget;
    // LeastTexts limits it instead.
    if (e.access == LearnAccess::bind) {
        std::string shown;
        policy_address_text(key, &shown);
        p->bound.add(shown + " port " + std::to_string(e.port), kLeastTexts);
        return;
    }
    // Port and direction are part of the key: connecting to one address on ports 80 and 443 makes
    // two rows, which decide_addresses joins into one entry.
    AddressKey k{key, e.access == LearnAccess::connect ? 'c' : 's', e.port};
    auto at = p->addresses.find(k);
    if (at == p->addresses.end()) {
        if (f->names_kept >= f->options.names_total) {
            f->not_kept++;
            return;
        }
        f->names_kept++;
        at = p->addresses.emplace(k, AddressFacts{}).first;
    }
    at->second.times++;
    at->second.runs.add(current_run(f));
}

// The callback given out by learn_sink; context has to be the LearnFacts pointer stored beside it.
void take_event(void *context, const LearnEvent &event)
{
    learn_take(static_cast<LearnFacts *>(context), event);
}

// ---------------------------------------------------------------------------
// Deciding the entries of a record

struct Tally {
    // Numbers of files, not of accesses. listed is the exception: it counts directories that were
    // listed.
    uint64_t created = 0, removed = 0, renamed = 0, written = 0, read = 0, listed = 0;
    void add(const Tally &t)
    {
        created += t.created, removed += t.removed, renamed += t.renamed;
        written += t.written, read += t.read, listed += t.listed;
    }
    // Counts a file once, under the first kind that applies in this order. A file that was
    // created, then written, then removed adds one to created and nothing else, so the counts of a
    // directory add up to its number of files.
    void count(uint8_t seen)
    {
        if (seen & SEEN_CREATE)
            created++;
        else if (seen & SEEN_REMOVE)
            removed++;
        else if (seen & SEEN_RENAME)
            renamed++;
        else if (seen & SEEN_WRITE)
            written++;
        else
            read++;
    }
};

// A possible entry, for a file or a directory, before absorb has decided whether a directory above
// it stands for it. runs uses the positions in the facts' list, not the printed numbers.
struct Candidate {
    uint16_t type = 0;
    std::string path;
    Tally tally;
    RunSet runs;
    std::string example;  // the least path
    uint8_t seen = 0;     // a file's
    uint64_t times = 0;
    // gone marks an entry that a directory has taken in; decide_entries leaves it out.
    bool changing = false, overflowed = false, gone = false;
    std::vector<std::string> notes;
};

std::string plural(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char *temporary_hint(std::string_view directory)
{
    for (std::string_view temporary : {"/tmp", "/var/tmp"}) {
        // holds takes the outer directory first, so this covers the temporary directory itself and
        // whatever lies below it.
        if (directory == temporary || holds(temporary, directory))
            return "; a private temporary directory for the service would make them one entry";
    }
    return "";
}

// Names that change from run to run: random-looking or numbered ones, and
// two names that differ only in their numbers (a log's generations, the
// parts of an output).
bool names_change(const DirectoryFacts &d)
{
    std::unordered_set<std::string> skeletons;
    for (const auto &[name, n] : d.names) {
        if (learn_changing_name(name))
            return true;
        // Only names with a digit are compared. "app.log.1" puts "app.log.#" into the set, and
        // "app.log.2" then fails to go in, which is the sign looked for.
        if (std::any_of(name.begin(), name.end(), is_digit) &&
            !skeletons.insert(skeleton(name)).second)
            return true;
    }
    return false;
}

Candidate file_candidate(std::string_view directory, const std::string &name, const NameFacts &n)
{
    Candidate c;
    // Any bit besides reading makes the entry a writable one.
    c.type = apo_file_type((n.seen & ~SEEN_READ) != 0);
    c.path = join_path(directory, name);
    c.tally.count(n.seen);
    c.runs = n.runs;
    c.example = c.path;
    c.seen = n.seen;
    c.times = n.times;
    return c;
}

// Why a directory is never taken whole, though its files would make it one:
// it is too broad, or it was removed during the run (one that the next run
// makes again, often under another name, and that no check could find);
// none when it may be taken.
const char *why_not_taken(const ProgramFacts &p, const std::string &path)
{
    // This has to come first: it also answers for "/", which has no parent to look in.
    if (learn_broad_directory(path))
        return "a directory this broad is never taken";
    const Split s = split_path(path);
    // A removed directory is found as a name in its parent: the removal of "/srv/app/work" is kept
    // under "/srv/app" as "work". If the parent's facts do not hold the name, nothing speaks
    // against taking the directory.
    auto parent = p.directories.find(s.directory);
    if (parent == p.directories.end())
        return nullptr;
    auto name = parent->second.names.find(s.name);
    return name != parent->second.names.end() && (name->second.seen & SEEN_REMOVE) != 0
               ? "it was removed during the run"
               : nullptr;
}

// Settles one directory in one of three ways: a writable directory entry, a read-only one with
// separate entries for the files changed in it, or an entry for each file. What cannot become an
// entry is told in notes.
void decide_directory(const LearnFacts &f, const ProgramFacts &p, const std::string &path,
                      const DirectoryFacts &d, std::vector<Candidate> *out,
                      std::vector<std::string> *notes)
{
    // all counts each file; reads counts just those that were read and nothing more, since a
    // read-only directory entry stands for no others.
    Tally all, reads;
    for (const auto &[name, n] : d.names) {
        all.count(n.seen);
        if ((n.seen & ~SEEN_READ) == 0)
            reads.count(n.seen);
    }
    // After an overflow the names are gone and the tallies are zero, so the bits kept on the
    // directory itself have to answer instead.
    const bool naming = all.created + all.removed + all.renamed > 0 ||
                        (d.overflowed && (d.seen & SEEN_NAMING) != 0);
    const bool changing = names_change(d);
    const bool wide = d.names.size() >= f.options.min_files || d.overflowed;
    const char *why_not = why_not_taken(p, path);
    const std::string example = d.least.empty() ? "" : join_path(path, d.least);
    auto directory = [&](bool writable, const Tally &tally) {
        Candidate c;
        c.type = apo_directory_type(writable);
        c.path = path;
        c.tally = tally;
        c.runs = d.runs;
        c.example = example;
        // One for each listed directory, however often it was listed, so that after absorb the sum
        // is a number of directories.
        c.tally.listed = d.listed > 0 ? 1 : 0;
        c.changing = changing;
        c.overflowed = d.overflowed;
        if (d.overflowed)
            c.seen = d.seen;
        out->push_back(std::move(c));
    };
    // One created, removed or renamed file is enough for a writable directory. Files that were
    // just written need min_files of them or changing names: with min_files at 5, four written
    // files with steady names do not widen the entry.
    if (why_not == nullptr &&
        (naming || (all.written > 0 && (all.written >= f.options.min_files || changing)) ||
         (d.overflowed && (d.seen & SEEN_WRITE) != 0))) {
        directory(true, all);
        return;
    }
    // Reading is enough here, and so is a single listing. The few files that were written get
    // entries of their own, which this read-only directory cannot take in because compatible
    // refuses it.
    if (why_not == nullptr && (wide || changing || d.listed > 0)) {
        directory(false, reads);
        for (const auto &[name, n] : d.names) {
            if ((n.seen & ~SEEN_READ) != 0)
                out->push_back(file_candidate(path, name, n));
        }
        return;
    }
    const std::string shown = policy_escape(path);
    if (why_not != nullptr && d.listed > 0)
        notes->push_back("listed " + shown + ": " + why_not);
    // An overflowed directory counts as wide, so one that may be taken has already returned above.
    // why_not is therefore not null here, which the string being built relies on.
    if (d.overflowed) {
        notes->push_back("more than " + plural(f.options.names_per_directory, "file", "files") +
                         " in " + shown + ", e.g. " + policy_escape(example) +
                         ": too many to list, and " + why_not + temporary_hint(path));
        return;
    }
    const size_t first = out->size();
    for (const auto &[name, n] : d.names)
        out->push_back(file_candidate(path, name, n));
    // The explanation goes on the first file's entry alone and speaks for all of them. That entry
    // is reached by index because the pushes in between may move the vector's storage.
    if (why_not != nullptr && first < out->size() && (naming || wide || changing))
        (*out)[first].notes.push_back(shown + ": " + why_not + ", so its " +
                                      plural(d.names.size(), "file is", "files are") + " listed" +
                                      temporary_hint(path));
}

// A writable directory may stand for any entry, a read-only one just for entries that are
// read-only too. Otherwise the right to write would be lost in the merge.
bool compatible(const Candidate &directory, const Candidate &c)
{
    return apo_is_writable(directory.type) || !apo_is_writable(c.type);
}

// Takes each entry below a directory entry that permits it into the
// directory's count, innermost first: the check refuses such an entry, and
// the directory's reason says how much it stands for. The directories above
// a path are found by its leading parts; whether one holds it is the
// check's rule.
void absorb(std::vector<Candidate> *candidates)
{
    // The keys are views into the candidates' own paths, so no candidate may be added, removed or
    // have its path moved while this map is in use.
    std::map<std::string_view, size_t> directories;
    for (size_t i = 0; i < candidates->size(); i++) {
        if (apo_is_directory((*candidates)[i].type))
            directories.emplace((*candidates)[i].path, i);
    }
    std::vector<size_t> order(candidates->size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    // Longest paths first: a path is longer than any directory above it, so each candidate has
    // collected everything below it before it is itself passed up. A file in "/srv/a/b" goes into
    // that entry, and the sum then goes into "/srv/a". Equal lengths are ordered by text to keep
    // the result steady.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const std::string &pa = (*candidates)[a].path, &pb = (*candidates)[b].path;
        return pa.size() != pb.size() ? pa.size() > pb.size() : pa < pb;
    });
    for (size_t i : order) {
        Candidate &c = (*candidates)[i];
        std::string_view up = c.path;
        // Walks from the parent up to the root: "/srv/app/x" tries "/srv/app", "/srv" and "/". The
        // root has length 1, which ends the loop.
        while (up.size() > 1) {
            const size_t slash = up.rfind('/');
            up = slash == 0 ? std::string_view("/") : up.substr(0, slash);
            auto at = directories.find(up);
            if (at == directories.end() || at->second == i)
                continue;
            Candidate &d = (*candidates)[at->second];
            // A directory that cannot take the entry does not end the walk. A written file below a
            // read-only "/srv/app/conf" can still go into a writable "/srv/app".
            if (d.gone || !compatible(d, c) || !holds(d.path, c.path))
                continue;
            d.tally.add(c.tally);
            d.runs.merge(c.runs);
            d.overflowed = d.overflowed || c.overflowed;
            if (d.example.empty() || (!c.example.empty() && c.example < d.example))
                d.example = c.example;
            // Marked instead of erased, because the map and the order refer to candidates by
            // index. Stopping at the first fit keeps the file from being counted in two
            // directories.
            c.gone = true;
            break;
        }
    }
}

// Words the reason from the merged tally, so the numbers include entries that absorb took in from
// further down. bound is the limit on names in a directory, quoted when the exact number is not
// known.
std::string directory_reason(const Candidate &c, size_t bound)
{
    const Tally &t = c.tally;
    std::string why;
    if (c.overflowed) {
        // Its names are forgotten: what was done to them is what is known.
        why = "more than " + plural(bound, "file", "files") +
              ((c.seen & SEEN_NAMING) != 0  ? " created, removed or renamed"
               : (c.seen & SEEN_WRITE) != 0 ? " written"
                                            : " read") +
              " below it";
        if (c.changing)
            why += " (names change every run)";
        return why + ", e.g. " + policy_escape(c.example);
    }
    // With 3 files created, 1 only written, 2 only read and a listing, the text is "created 3
    // files, wrote 1 more, read 2, listed", followed by an example.
    const uint64_t naming = t.created + t.removed + t.renamed;
    if (naming > 0) {
        std::vector<std::string> parts;
        if (t.created > 0)
            parts.push_back("created " + plural(t.created, "file", "files"));
        if (t.removed > 0)
            parts.push_back("removed " + std::to_string(t.removed));
        if (t.renamed > 0)
            parts.push_back("renamed " + std::to_string(t.renamed));
        if (t.written > 0)
            parts.push_back("wrote " + std::to_string(t.written) + " more");
        if (t.read > 0)
            parts.push_back("read " + std::to_string(t.read));
        for (size_t i = 0; i < parts.size(); i++)
            why += (i > 0 ? ", " : "") + parts[i];
    } else if (t.written > 0) {
        why = plural(t.written, "file", "files") + " written below it";
        if (t.read > 0)
            why += ", " + std::to_string(t.read) + " read";
    } else if (t.read > 0) {
        why = plural(t.read, "file", "files") + " read below it";
    }
    // A directory that was listed while none of its files counts gets the bare word, without a
    // leading comma.
    if (t.listed > 0)
        why += why.empty() ? "listed" : ", listed";
    if (c.changing)
        why += " (names change every run)";
    if (!c.example.empty())
        why += ", e.g. " + policy_escape(c.example);
    return why;
}

// Names each kind of access the file saw, unlike a tally, which keeps one. Created and read in 4
// accesses gives "created and read, 4 times". The number is left out when it is 1, and also when
// it is 0, as for a script known just from an exec.
std::string file_reason(const Candidate &c)
{
    static const std::pair<uint8_t, const char *> kWords[] = {{SEEN_CREATE, "created"},
                                                              {SEEN_REMOVE, "removed"},
                                                              {SEEN_RENAME, "renamed"},
                                                              {SEEN_WRITE, "written"},
                                                              {SEEN_READ, "read"}};
    std::vector<const char *> words;
    for (const auto &[bit, word] : kWords) {
        if (c.seen & bit)
            words.push_back(word);
    }
    std::string why;
    for (size_t i = 0; i < words.size(); i++)
        why += std::string(i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    if (c.times > 1)
        why += ", " + std::to_string(c.times) + " times";
    return why;
}

std::string times_text(uint64_t n)
{
    return n == 1 ? "once" : std::to_string(n) + " times";
}

void decide_addresses(const ProgramFacts &p, std::vector<FragmentEntry> *entries)
{
    // Makes one entry for each address by gathering neighbouring rows with equal bytes, so it
    // needs the map to be sorted by the bytes before direction and port. The inner loop is what
    // moves the iterator on, and it takes at least the row that the entry was started from.
    for (auto at = p.addresses.begin(); at != p.addresses.end();) {
        FragmentEntry e;
        e.type = APO_ADDRESS;
        e.data = at->first.bytes;
        size_t ports = 0;
        for (; at != p.addresses.end() && at->first.bytes == e.data; ++at, ++ports) {
            // Rows past the eighth are counted but not described: ten rows give eight phrases and
            // "; and 2 more ports". Their runs are still merged in.
            if (ports < 8)
                e.why += std::string(ports == 0 ? "" : "; ") +
                         (at->first.direction == 'c' ? "connect to port " : "send to port ") +
                         std::to_string(at->first.port) + ", " + times_text(at->second.times);
            e.runs.merge(at->second.runs);
        }
        if (ports > 8)
            e.why += "; and " + std::to_string(ports - 8) + " more ports";
        entries->push_back(std::move(e));
    }
}

void least_notes(const LeastTexts &texts, const char *what, const char *more,
                 std::vector<std::string> *notes)
{
    for (const std::string &text : texts.kept)
        notes->push_back(what + policy_escape(text));
    if (texts.others > 0)
        notes->push_back("and " + std::to_string(texts.others) + more);
}

void record_notes(const ProgramFacts &p, std::vector<std::string> *notes)
{
    least_notes(p.missing, "not found: ", " more not found", notes);
    if (p.proc > 0)
        notes->push_back("its processes' own " + std::string("/proc/PID/..., ") +
                         times_text(p.proc) + ", e.g. " + policy_escape(p.proc_example) +
                         " (no entry: the numbers change every run)");
    if (p.accepted > 0)
        notes->push_back("accepted " + plural(p.accepted, "connection", "connections") +
                         " from others (they need no entry)");
    least_notes(p.bound, "bound a socket to ", " more sockets bound", notes);
}

bool scripting_name(std::string_view name)
{
    // A prefix is enough for these, so that names with a version at the end, such as "python3",
    // match. "node" has to be the whole name.
    for (const char *prefix : {"python", "perl", "php", "ruby"}) {
        if (name.starts_with(prefix))
            return true;
    }
    return name == "node";
}

bool listed(const std::vector<std::string> &list, std::string_view path)
{
    return std::find(list.begin(), list.end(), path) != list.end();
}

}  // namespace

// The kind of the record and the reasons above its program line.
void decide_program(const LearnFacts &f, const std::string &program, const ProgramFacts &p,
                    FragmentRecord *r)
{
    r->program = program;
    r->runs = p.runs;
    // A program that was never seen starting can still have facts, from the accesses charged to
    // it.
    r->why.push_back(p.started > 0 ? "started " + times_text(p.started) : "seen running");
    const bool shim = listed(f.options.shim_interpreters, program);
    // Reading a file named on the command line is not proof by itself, since "cat notes.txt" does
    // the same. The program also has to be a configured shell or have the name of a scripting
    // language.
    const bool runs_scripts =
        p.ran_script && (listed(f.options.shells, program) || scripting_name(base_name(program)));
    r->interpreter = shim || p.shebang || runs_scripts;
    if (shim)
        r->why.push_back("an interpreter: the shim configuration names it");
    if (p.shebang)
        r->why.push_back("an interpreter: started through #! for a script");
    if (runs_scripts)
        r->why.push_back("an interpreter: it read a script named on its command line");
    // take_script collects names for any program that reads its arguments, so they are shown as
    // scripts only once the program is held to be an interpreter.
    if (r->interpreter)
        least_notes(p.scripts, "its script: ", " more scripts", &r->why);
}

void decide_entries(const LearnFacts &f, const ProgramFacts &p, FragmentRecord *r)
{
    std::vector<Candidate> candidates;
    for (const auto &[path, d] : p.directories)
        decide_directory(f, p, path, d, &candidates, &r->notes);
    // Has to wait until every directory has been decided, since an entry may be taken in by a
    // directory that comes from another row of the facts.
    absorb(&candidates);
    for (Candidate &c : candidates) {
        if (c.gone)
            continue;
        FragmentEntry e;
        e.type = c.type;
        // The path can be moved out now that absorb, whose map pointed into it, is done. The
        // reasons below are built from the example and the counts and do not read the path.
        e.data = std::move(c.path);
        e.why = apo_is_directory(c.type) ? directory_reason(c, f.options.names_per_directory)
                                         : file_reason(c);
        e.notes = std::move(c.notes);
        e.runs = c.runs;
        r->entries.push_back(std::move(e));
    }
    decide_addresses(p, &r->entries);
    // Sorted by the entry's word and then by its data, so the order does not depend on how the
    // candidates were collected.
    std::sort(r->entries.begin(), r->entries.end(),
              [](const FragmentEntry &a, const FragmentEntry &b) {
                  const int words = strcmp(policy_entry_word(a.type), policy_entry_word(b.type));
                  return words != 0 ? words < 0 : a.data < b.data;
              });
}

namespace {

// The numbers of the runs in the fragment: by when they started, then by
// name and host, so that the order of the traces given changes nothing.
std::vector<size_t> run_numbers(const std::vector<LearnRun> &runs)
{
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const LearnRun &x = runs[a], &y = runs[b];
        if (x.started != y.started)
            return x.started < y.started;
        return x.run != y.run ? x.run < y.run : x.host < y.host;
    });
    // Turns the sorted order around, so that it is indexed by a run's position in the facts.
    // Starts of 30, 10 and 20 give the order 1, 2, 0 and the numbers 2, 0, 1.
    std::vector<size_t> number(runs.size());
    for (size_t i = 0; i < order.size(); i++)
        number[order[i]] = i;
    return number;
}

RunSet renumbered(const RunSet &runs, const std::vector<size_t> &number)
{
    RunSet out;
    // Goes through the known runs, so a position without a run behind it is dropped. With the
    // numbers 2, 0, 1, a set of positions 0 and 1 becomes the numbers 2 and 0.
    for (size_t i = 0; i < number.size(); i++) {
        if (runs.has(i))
            out.add(number[i]);
    }
    return out;
}

// To be applied once to a record: a second pass would take the new numbers for positions and mix
// the runs up.
void renumber(FragmentRecord *r, const std::vector<size_t> &number)
{
    r->runs = renumbered(r->runs, number);
    for (FragmentEntry &e : r->entries)
        e.runs = renumbered(e.runs, number);
}

void head_of(const LearnFacts &f, const std::vector<size_t> &number, Fragment *out)
{
    const std::string runs = plural(f.runs.size(), "run", "runs");
    switch (out->kind) {
    case FragmentKind::Learned:
        out->head.push_back("qv-learn: what " + runs + " did, for review before qv-policy apply");
        break;
    case FragmentKind::Uncovered:
        out->head.push_back("qv-learn: what the configuration does not cover of what " + runs +
                            " did; each entry its record lacks is marked new");
        break;
    case FragmentKind::Unused:
        out->head.push_back("qv-learn: the entries of the configuration's records that nothing "
                            "used in " +
                            runs + ", as candidates to remove");
        break;
    }
    // Sized first because the runs are put in place by number and not in the order they are read.
    // The numbers are a permutation of the positions, so each slot is filled once.
    out->runs.resize(f.runs.size());
    for (size_t i = 0; i < f.runs.size(); i++)
        out->runs[number[i]] = f.runs[i];
    for (size_t i = 0; i < out->runs.size(); i++) {
        const LearnRun &run = out->runs[i];
        // Numbers are kept from 0 and shown from 1.
        const std::string at = "run " + std::to_string(i + 1) + ": ";
        std::string command;
        for (const std::string &arg : run.command)
            command += (command.empty() ? "" : " ") + policy_escape(arg);
        out->head.push_back(at + policy_escape(run.run) + " on " + policy_escape(run.host) + ": " +
                            command +
                            (run.ended ? ", ended with status " + std::to_string(run.exit_status)
                                       : ", its trace ends before the run did"));
        // Attached processes' and a whole server's addresses come from the
        // socket tables, looked at on a schedule: they show only what is
        // alive at a look.
        if (!run.command.empty() && (run.command[0] == "--pid" || run.command[0] == "--system"))
            out->head.push_back(at + "addresses of connections alive at a look every 100 ms");
        if (run.unattributed > 0)
            out->head.push_back(at + plural(run.unattributed, "access", "accesses") +
                                " could not be charged to a program");
        for (const std::string &reason : run.incomplete)
            out->head.push_back(at + "coverage incomplete: " + policy_escape(reason));
    }
    if (f.not_kept > 0)
        out->head.push_back(plural(f.not_kept, "access was", "accesses were") +
                            " not kept: more names or programs than the learner keeps");
}

}  // namespace

bool learn_broad_directory(std::string_view directory)
{
    static const std::string_view kBroad[] = {
        "/",     "/etc",  "/usr", "/usr/lib", "/usr/share", "/var", "/var/lib",
        "/home", "/root", "/tmp", "/var/tmp", "/run",       "/dev", "/proc",
        "/sys",  "/srv",  "/opt", "/mnt",     "/media"};
    for (std::string_view broad : kBroad) {
        // Here the directory is the outer one: whatever contains a listed directory is broad as
        // well, while one below it is not. "/etc" is broad, "/etc/ssl" is not.
        if (directory == broad || holds(directory, broad))
            return true;
    }
    return false;
}

// Judges a single name by its unbroken runs of letters and digits; any other character separates
// them. One run that looks random or like a long number is enough.
bool learn_changing_name(std::string_view name)
{
    size_t digits = 0;
    for (size_t i = 0; i < name.size();) {
        if (!is_alnum(name[i])) {
            i++;
            continue;
        }
        size_t end = i;
        // changes counts steps between a letter and a digit, cases steps between upper and lower
        // case; the rest count characters of a kind.
        int changes = 0, cases = 0, hex = 0, numbers = 0, letters = 0;
        for (; end < name.size() && is_alnum(name[end]); end++) {
            const char c = name[end];
            hex += is_hex(c) ? 1 : 0;
            numbers += is_digit(c) ? 1 : 0;
            letters += is_digit(c) ? 0 : 1;
            if (end > i) {
                const char b = name[end - 1];
                changes += is_digit(b) != is_digit(c) ? 1 : 0;
                // Both characters are known to be letters here, and in ASCII the small letters
                // come after the capitals, so comparing with 'a' tells the case.
                cases += !is_digit(b) && !is_digit(c) && ((b >= 'a') != (c >= 'a')) ? 1 : 0;
            }
            // The length of the current stretch of digits. "core.48213" reaches 5 and counts as
            // changing; "v1234" does not.
            digits = is_digit(c) ? digits + 1 : 0;
            if (digits >= 5)
                return true;  // a process number, a time
        }
        const size_t length = end - i;
        // Letters and digits mixed again and again, a long hexadecimal
        // number with both, or a case that keeps changing.
        if (length >= 6 && changes >= 3)
            return true;
        // Needs digits as well as letters, so a word that happens to be spelled in hexadecimal
        // letters, such as "deadbeef", does not count, while "deadbe12" does.
        if (length >= 8 && hex == static_cast<int>(length) && numbers > 0 && letters > 0)
            return true;
        if (length >= 6 && cases >= 3)
            return true;
        i = end;
        // Digits on the two sides of a separator are not added together: "123-456" is two
        // stretches of three.
        digits = 0;
    }
    return false;
}

// The first 64 runs fit in low without any allocation. Later ones go to high, whose first word
// starts at run 64: run 130 is bit 2 of high[1]. Adding a run twice changes nothing.
void RunSet::add(size_t run)
{
    if (run < 64) {
        low |= uint64_t{1} << run;
        return;
    }
    const size_t word = run / 64 - 1;
    if (high.size() <= word)
        high.resize(word + 1);
    high[word] |= uint64_t{1} << (run % 64);
}

void RunSet::merge(const RunSet &other)
{
    low |= other.low;
    // Grows but never shrinks, so runs that only this set has are kept when the other is shorter.
    if (high.size() < other.high.size())
        high.resize(other.high.size());
    for (size_t i = 0; i < other.high.size(); i++)
        high[i] |= other.high[i];
}

bool RunSet::has(size_t run) const
{
    if (run < 64)
        return (low >> run & 1) != 0;
    const size_t word = run / 64 - 1;
    // A run beyond the stored words was never added; asking for it does not make the set grow.
    return word < high.size() && (high[word] >> (run % 64) & 1) != 0;
}

size_t RunSet::count() const
{
    size_t n = static_cast<size_t>(std::popcount(low));
    for (uint64_t w : high)
        n += static_cast<size_t>(std::popcount(w));
    return n;
}

// Keeps the least texts up to the limit, so which ones are shown does not depend on the order they
// came in. With a limit of 2 and "b" and "d" kept, adding "a" drops "d" and raises others to 1.
// The limit has to be at least 1, because a full set is asked for its greatest text.
void LeastTexts::add(std::string_view text, size_t limit)
{
    if (kept.count(text) > 0)
        return;
    if (kept.size() < limit) {
        kept.emplace(text);
        return;
    }
    others++;
    if (text < *kept.rbegin()) {
        kept.erase(std::prev(kept.end()));
        kept.emplace(text);
    }
}

void learn_begin_run(LearnFacts *facts, const LearnRun &run)
{
    facts->runs.push_back(run);
    // Process numbers mean something within one run only; names left from an earlier run could be
    // matched with an unrelated process.
    facts->candidates.clear();
}

// Takes in one event of the newest run. result is an errno value, with 0 for success. Events that
// cannot be filed are dropped without an error.
void learn_take(LearnFacts *f, const LearnEvent &e)
{
    if (e.access == LearnAccess::exec) {
        // A failed exec started nothing, so it is charged to the program that tried, and just when
        // the file did not exist.
        if (e.result == 0)
            take_exec(f, e);
        else if (e.result == ENOENT && learn_plain_path(e.path))
            if (ProgramFacts *p = program_of(f, e.program))
                p->missing.add(e.path, kLeastTexts);
        return;
    }
    ProgramFacts *p = program_of(f, e.program);
    if (p == nullptr)
        return;
    // Noted before the result is looked at, so a run in which all the program's accesses failed
    // still counts as one of its runs.
    p->runs.add(current_run(f));
    // Relies on the order of the enumeration: the network accesses have to come at connect or
    // after it, and the file accesses before it.
    const bool network = e.access >= LearnAccess::connect;
    if (e.result != 0) {
        // Only what succeeded grants anything; what was not there is said.
        if (e.result == ENOENT && !network && learn_plain_path(e.path))
            p->missing.add(e.path, kLeastTexts);
        return;
    }
    if (network) {
        take_address(f, p, e);
        return;
    }
    if (!learn_plain_path(e.path) || (e.access == LearnAccess::rename && !learn_plain_path(e.to)))
        return;
    std::string shown;
    // Has to come before the names are taken, or each process number would become a directory of
    // its own and use up the budget. These accesses end up in a note.
    if (process_path(e.path, &shown)) {
        p->proc++;
        if (p->proc_example.empty() || shown < p->proc_example)
            p->proc_example = shown;
        return;
    }
    switch (e.access) {
    case LearnAccess::read:
        take_script(f, p, e);
        take_name(f, p, e.path, SEEN_READ, true);
        break;
    case LearnAccess::write: take_name(f, p, e.path, SEEN_WRITE, true); break;
    case LearnAccess::create: take_name(f, p, e.path, SEEN_CREATE, true); break;
    case LearnAccess::remove: take_name(f, p, e.path, SEEN_REMOVE, true); break;
    // Both the old and the new name are marked, since the program changed the directory of each;
    // for a move between directories that is two directories.
    case LearnAccess::rename:
        take_name(f, p, e.path, SEEN_RENAME, true);
        take_name(f, p, e.to, SEEN_RENAME, true);
        break;
    case LearnAccess::list:
        // A listing belongs to the directory itself, so the path is the key here, where the file
        // accesses are filed under their parent.
        if (DirectoryFacts *d = directory_of(f, p, e.path)) {
            d->listed++;
            d->runs.add(current_run(f));
        }
        break;
    default: break;
    }
}

void learn_end_run(LearnFacts *facts, const LearnRun &run)
{
    // The whole description is replaced, so the caller has to pass a complete one and not just how
    // the run ended. The position stays the same, and with it the meaning of the sets that refer
    // to it.
    if (!facts->runs.empty())
        facts->runs.back() = run;
    facts->candidates.clear();
}

// The sink holds the bare pointer, so the facts have to outlive it.
LearnSink learn_sink(LearnFacts *facts)
{
    return {facts, take_event};
}

Fragment learn_fragment(const LearnFacts &f, const Policy *present, FragmentKind kind)
{
    Fragment out;
    out.kind = kind;
    const std::vector<size_t> number = run_numbers(f.runs);
    head_of(f, number, &out);
    // Keyed by views into the present policy's records, which therefore must stay unchanged during
    // the call. Without a policy the map stays empty, and each program is handled as having no
    // record.
    std::unordered_map<std::string_view, const PolicyRecord *> records;
    if (present != nullptr) {
        for (const PolicyRecord &r : present->records)
            records.emplace(r.program, &r);
    }
    // Goes through the programs that have facts, not through the policy's records: a record whose
    // program has none appears in no kind of fragment.
    for (const auto &[program, p] : f.programs) {
        auto at = records.find(program);
        const PolicyRecord *record = at == records.end() ? nullptr : at->second;
        FragmentRecord r;
        bool kept = true;
        if (kind == FragmentKind::Learned) {
            decide_program(f, program, p, &r);
            // Called before decide_entries so that these notes come ahead of those about
            // directories, which go to the same list.
            record_notes(p, &r.notes);
            decide_entries(f, p, &r);
        } else if (kind == FragmentKind::Uncovered) {
            kept = uncovered_record(f, program, p, record, &r);
        } else {
            kept = unused_record(program, p, record, &r);
        }
        if (!kept)
            continue;
        // Only now, when everything about the record is decided: until here its sets hold
        // positions in the facts' list, as the facts they were merged from do.
        renumber(&r, number);
        out.records.push_back(std::move(r));
    }
    if (out.records.empty() && kind == FragmentKind::Uncovered)
        out.head.push_back("nothing is uncovered");
    if (out.records.empty() && kind == FragmentKind::Unused)
        out.head.push_back("every entry of the programs that ran was used");
    return out;
}
