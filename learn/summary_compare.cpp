// What was observed against the configuration: what its records cover, by
// the check's own rule for a permitted directory, and what they hold that
// nothing used.
#include <algorithm>
#include <unordered_set>

#include "apo_record.h"
#include "policy_check.h"
#include "summary_steps.h"

namespace {

// What a record covers: a directory by holds(), a file and an address by
// their bytes.
struct Coverage {
    struct Directory {
        std::string_view path;
        bool writable;
    };
    std::vector<Directory> directories;
    std::unordered_set<std::string_view> readable, writable;  // files
    std::unordered_set<std::string_view> addresses;

    explicit Coverage(const PolicyRecord &record)
    {
        for (const PolicyEntry &e : record.entries) {
            if (apo_is_directory(e.type))
                directories.push_back({e.data(), apo_is_writable(e.type)});
            else if (e.type == APO_ADDRESS)
                addresses.insert(e.data());
            else if (apo_is_file(e.type))
                (apo_is_writable(e.type) ? writable : readable).insert(e.data());
        }
    }

    // A writable entry also permits reading.
    bool covers(std::string_view path, bool write) const
    {
        for (const Directory &d : directories) {
            if ((d.writable || !write) && (d.path == path || holds(d.path, path)))
                return true;
        }
        return writable.count(path) > 0 || (!write && readable.count(path) > 0);
    }
};

// The facts of a program that its record does not cover; what is only a
// comment (a /proc/PID path, a name not found, an accepted connection) is
// never uncovered.
ProgramFacts uncovered_part(const ProgramFacts &p, const Coverage &c)
{
    ProgramFacts out;
    out.started = p.started;
    out.runs = p.runs;
    for (const auto &[path, d] : p.directories) {
        DirectoryFacts kept;
        kept.runs = d.runs;
        if (d.listed > 0 && !c.covers(path, false))
            kept.listed = d.listed;
        if (d.overflowed) {
            if (!c.covers(join_path(path, d.least), (d.seen & ~SEEN_READ) != 0)) {
                kept.overflowed = true;
                kept.seen = d.seen;
                kept.times = d.times;
                kept.least = d.least;
            }
        } else {
            for (const auto &[name, n] : d.names) {
                if (c.covers(join_path(path, name), (n.seen & ~SEEN_READ) != 0))
                    continue;
                kept.names.emplace(name, n);
                kept.seen |= n.seen;
                kept.times += n.times;
                if (kept.least.empty() || name < kept.least)
                    kept.least = name;
            }
        }
        if (kept.listed > 0 || kept.overflowed || !kept.names.empty())
            out.directories.emplace(path, std::move(kept));
    }
    for (const auto &[key, a] : p.addresses) {
        if (c.addresses.count(key.bytes) == 0)
            out.addresses.emplace(key, a);
    }
    return out;
}

// Drops the configuration's entries that a new one takes the place of: the
// same location, or a directory below a new one that permits it.
void make_room(const std::vector<FragmentEntry> &added, std::vector<FragmentEntry> *present)
{
    auto replaced = [&](const FragmentEntry &old) {
        for (const FragmentEntry &e : added) {
            if (e.type == APO_ADDRESS || old.type == APO_ADDRESS)
                continue;
            const bool same_kind = apo_is_directory(e.type) == apo_is_directory(old.type);
            if (same_kind && e.data == old.data)
                return true;
            if (apo_is_directory(e.type) && apo_is_directory(old.type) &&
                (apo_is_writable(e.type) || !apo_is_writable(old.type)) && holds(e.data, old.data))
                return true;
        }
        return false;
    };
    present->erase(std::remove_if(present->begin(), present->end(), replaced), present->end());
}

FragmentEntry present_entry(const PolicyEntry &e)
{
    FragmentEntry out;
    out.type = e.type;
    out.data = e.data();
    out.present = true;
    return out;
}

// Whether anything of P used the entry.
bool entry_used(const ProgramFacts &p, const PolicyEntry &entry)
{
    const std::string_view path = entry.data();
    if (entry.type == APO_ADDRESS) {
        for (const auto &[key, a] : p.addresses) {
            if (key.bytes == path)
                return true;
        }
        return false;
    }
    if (path.starts_with("/proc/") && p.proc > 0)
        return true;
    const Split s = split_path(path);
    if (apo_is_directory(entry.type)) {
        for (const auto &[directory, d] : p.directories) {
            if (directory == path || holds(path, directory))
                return true;
        }
    } else if (auto at = p.directories.find(path); at != p.directories.end() && at->second.listed) {
        return true;
    }
    auto at = p.directories.find(s.directory);
    if (at == p.directories.end() || path == "/")
        return false;
    const DirectoryFacts &d = at->second;
    // A directory that forgot its names may have used it.
    return d.overflowed || d.names.count(s.name) > 0;
}

}  // namespace

bool uncovered_record(const LearnFacts &f, const std::string &program, const ProgramFacts &p,
                      const PolicyRecord *record, FragmentRecord *r)
{
    if (record == nullptr) {
        decide_program(f, program, p, r);
        r->why.push_back("no record in the configuration");
        decide_entries(f, p, r);
        for (FragmentEntry &e : r->entries)
            e.is_new = true;
        return true;
    }
    const ProgramFacts rest = uncovered_part(p, Coverage(*record));
    // A program that ran scripts needs an interpreter record, which the
    // kernel gives its scripts' rights.
    FragmentRecord kind;
    decide_program(f, program, p, &kind);
    const bool becomes_interpreter = kind.interpreter && !record->interpreter;
    if (rest.directories.empty() && rest.addresses.empty() && !becomes_interpreter)
        return false;
    r->program = program;
    r->interpreter = record->interpreter || becomes_interpreter;
    r->runs = p.runs;
    r->why.push_back("the configuration's record, with what it does not cover marked new");
    if (becomes_interpreter) {
        r->why.push_back("new: an interpreter record, where the configuration's is a program's");
        r->why.insert(r->why.end(), kind.why.begin() + 1, kind.why.end());
    }
    FragmentRecord learned;
    decide_entries(f, rest, &learned);
    std::vector<FragmentEntry> present;
    for (const PolicyEntry &e : record->entries)
        present.push_back(present_entry(e));
    make_room(learned.entries, &present);
    r->entries = std::move(present);
    for (FragmentEntry &e : learned.entries) {
        e.is_new = true;
        r->entries.push_back(std::move(e));
    }
    return true;
}

bool unused_record(const std::string &program, const ProgramFacts &p, const PolicyRecord *record,
                   FragmentRecord *r)
{
    if (record == nullptr)
        return false;
    r->program = program;
    r->interpreter = record->interpreter;
    r->runs = p.runs;
    for (const PolicyEntry &e : record->entries) {
        if (entry_used(p, e))
            continue;
        FragmentEntry out = present_entry(e);
        out.why = "unused: nothing used it";
        r->entries.push_back(std::move(out));
    }
    return !r->entries.empty();
}
