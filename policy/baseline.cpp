#include "baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>

#include "apo_record.h"
#include "baseline_system.h"
#include "policy_text.h"
#include "qv_unix.h"
#include "text_bytes.h"

namespace {

using baseline_system::Place;
using baseline_system::System;
using baseline_system::writable_by;

// Where systemd looks for units, most important first.
const char *const kUnitDirectories[] = {
    "/etc/systemd/system", "/run/systemd/system",     "/usr/local/lib/systemd/system",
    "/lib/systemd/system", "/usr/lib/systemd/system",
};

// The baseline as it is being found: each program once, with every reason.
struct Finder {
    System &system;
    Baseline *baseline;
    std::map<std::string, size_t> index;

    void need(const std::string &path, const std::string &reason)
    {
        auto [at, is_new] = index.emplace(path, baseline->programs.size());
        if (is_new)
            baseline->programs.push_back({path, {}});
        std::vector<std::string> &reasons = baseline->programs[at->second].reasons;
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
            reasons.push_back(reason);
    }

    void need_named(std::string_view name, const std::string &reason)
    {
        std::string path;
        if (system.program_named(name, &path))
            need(path, reason);
        else
            baseline->missing.push_back({std::string(name), reason});
    }
};

// ---------------------------------------------------------------------------
// The init

void find_init(Finder &f, bool running)
{
    if (running) {
        char target[PATH_MAX];
        ssize_t n = readlink("/proc/1/exe", target, sizeof target - 1);
        if (n > 0) {
            std::string exe(target, static_cast<size_t>(n));
            // An init replaced since it started is still the one named.
            const std::string deleted = " (deleted)";
            if (exe.size() > deleted.size() &&
                exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
                exe.resize(exe.size() - deleted.size());
            return f.need_named(exe, "the init, PID 1");
        }
    }
    // The kernel's own order.
    for (const char *init : {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"}) {
        std::string path;
        if (f.system.program(init, &path))
            return f.need(path, std::string("the init, ") + init);
    }
    f.baseline->missing.push_back({"/sbin/init", "the init"});
}

// ---------------------------------------------------------------------------
// systemd units

struct Unit {
    std::string name;  // as found: an alias is followed to the unit it names
    std::vector<std::string> dependencies;
    std::map<std::string, std::vector<std::string>> commands;  // Exec key -> its lines
    std::string service;                                       // of a socket, timer or path
    bool accept = false;                                       // a socket's
};

const char *const kExecKeys[] = {"ExecCondition", "ExecStartPre", "ExecStart", "ExecStartPost",
                                 "ExecReload",    "ExecStopPre",  "ExecStop",  "ExecStopPost"};

std::string_view trimmed(std::string_view s)
{
    size_t start = s.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    size_t end = s.find_last_not_of(" \t\r");
    return s.substr(start, end - start + 1);
}

// The words of a value, split at blanks, quotes honoured; in *bare, for
// each, whether it was written without quotes or escapes.
std::vector<std::string> words_of(std::string_view value, std::vector<bool> *bare = nullptr)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            i++;
        if (i >= value.size())
            break;
        std::string word;
        char quote = 0;
        bool plain = true;
        for (; i < value.size(); i++) {
            char c = value[i];
            if (quote != 0 && c == quote) {
                quote = 0;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
                plain = false;
            } else if (quote == 0 && (c == ' ' || c == '\t')) {
                break;
            } else if (c == '\\' && i + 1 < value.size()) {
                word.push_back(value[++i]);
                plain = false;
            } else {
                word.push_back(c);
            }
        }
        words.push_back(std::move(word));
        if (bare != nullptr)
            bare->push_back(plain);
    }
    return words;
}

// Reads a unit file or drop-in into *unit. An empty Exec line empties the
// list of its key, as systemd has it (so a drop-in replaces ExecStart=).
void parse_unit(std::string_view text, Unit *unit)
{
    std::string section;
    std::string line;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::string_view piece = trimmed(raw);
        if (line.empty() && (piece.empty() || piece[0] == '#' || piece[0] == ';'))
            continue;
        // A line that ends in a backslash goes on in the next one.
        if (!piece.empty() && piece.back() == '\\') {
            line.append(piece.substr(0, piece.size() - 1));
            line.push_back(' ');
            if (!text.empty())
                continue;
        } else {
            line.append(piece);
        }
        std::string_view whole = trimmed(line);
        if (!whole.empty() && whole[0] == '[') {
            section = std::string(whole.substr(1, whole.find(']') - 1));
            line.clear();
            continue;
        }
        size_t equals = whole.find('=');
        if (equals != std::string_view::npos) {
            std::string key(trimmed(whole.substr(0, equals)));
            std::string_view value = trimmed(whole.substr(equals + 1));
            if (section == "Unit" &&
                (key == "Wants" || key == "Requires" || key == "Requisite" || key == "BindsTo")) {
                for (std::string &w : words_of(value))
                    unit->dependencies.push_back(std::move(w));
            } else if ((section == "Service" || section == "Socket") &&
                       std::find(std::begin(kExecKeys), std::end(kExecKeys), key) !=
                           std::end(kExecKeys)) {
                std::vector<std::string> &lines = unit->commands[key];
                if (value.empty())
                    lines.clear();
                else
                    lines.emplace_back(value);
            } else if ((section == "Socket" && key == "Service") ||
                       ((section == "Timer" || section == "Path") && key == "Unit")) {
                unit->service = std::string(value);
            } else if (section == "Socket" && key == "Accept") {
                unit->accept = value == "yes" || value == "true" || value == "1" || value == "on";
            }
        }
        line.clear();
    }
}

std::string_view suffix_of(std::string_view name)
{
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// "getty@tty1.service" -> "getty@.service"; "" for a name of no instance.
std::string template_of(const std::string &name)
{
    size_t at = name.find('@');
    size_t dot = name.rfind('.');
    if (at == std::string::npos || dot == std::string::npos || dot < at || dot == at + 1)
        return {};
    return name.substr(0, at + 1) + name.substr(dot);
}

// "getty@.service" is one.
bool is_template(const std::string &name)
{
    size_t at = name.find('@');
    return at != std::string::npos && at + 1 < name.size() && name[at + 1] == '.';
}

std::string instance_of(const std::string &name)
{
    size_t at = name.find('@');
    size_t dot = name.rfind('.');
    if (at == std::string::npos || dot == std::string::npos || dot < at)
        return {};
    return name.substr(at + 1, dot - at - 1);
}

// A unit's file and drop-ins, as found.
struct UnitFiles {
    Place file;
    std::string real;             // the name of the unit it holds: an alias link is followed
    std::vector<Place> drop_ins;  // in the order they are read
    bool masked = false;          // linked to /dev/null, or empty
    // The first file or directory on the way to any of them that a user
    // other than root may change, and who; "" for none.
    std::string open, open_to;
};

struct Units {
    Finder &f;
    // Where units are looked for, each resolved once for the whole run, in
    // the order of kUnitDirectories, each directory once.
    std::vector<Place> directories;
    Place administrators;  // /etc/systemd/system, when it is a directory
    bool administrators_found = false;
    std::set<std::string> seen;  // wanted, by any name
    std::set<std::string> done;  // read, by the name of the unit itself
    std::deque<std::string> queue;

    explicit Units(Finder &finder) : f(finder)
    {
        for (const char *dir : kUnitDirectories) {
            // The directory as the system itself reaches it.
            Place place;
            struct stat st;
            if (!f.system.walk(f.system.root, dir, false, &place, &st) || !S_ISDIR(st.st_mode))
                continue;
            if (dir == kUnitDirectories[0]) {
                administrators = place;
                administrators_found = true;
            }
            if (std::none_of(directories.begin(), directories.end(),
                             [&](const Place &p) { return p.path == place.path; }))
                directories.push_back(std::move(place));
        }
    }

    void want(const std::string &name)
    {
        if (!name.empty() && seen.insert(name).second)
            queue.push_back(name);
    }

    // Notes what a user other than root may change on the way to PLACE;
    // true when it is so.
    static bool note_open(const Place &place, UnitFiles *files)
    {
        if (place.open.empty())
            return false;
        if (files->open.empty()) {
            files->open = place.open;
            files->open_to = place.open_to;
        }
        return true;
    }

    // The file of a unit, as inside, and the name of the unit it holds (an
    // alias link is followed); masked when it is linked to /dev/null or
    // empty. False when there is none.
    bool file_of(const std::string &name, UnitFiles *files)
    {
        // A unit's name holds no slash: one that does names no unit.
        if (name.find('/') != std::string::npos || name == "." || name == "..")
            return false;
        for (const std::string &candidate : {name, template_of(name)}) {
            if (candidate.empty())
                continue;
            for (const Place &directory : directories) {
                struct stat st;
                const std::string outside = f.system.outside(
                    (directory.path == "/" ? "" : directory.path) + "/" + candidate);
                Fd unit = f.system.at(directory.steps, candidate, outside, &st);
                if (unit.get() < 0)
                    continue;
                // A masked unit is a link to /dev/null, which an image
                // being prepared may not even have yet.
                char target[16];
                ssize_t n =
                    S_ISLNK(st.st_mode) ? readlinkat(unit.get(), "", target, sizeof target) : -1;
                if (n == 9 && memcmp(target, "/dev/null", 9) == 0) {
                    files->masked = true;
                    return true;
                }
                Place place;
                const bool found = f.system.walk(directory, candidate, true, &place, &st);
                // A unit that a user may change is the one systemd would
                // take, whatever it turns out to be.
                if ((found || place.cut) && note_open(place, files))
                    return true;
                if (!found)
                    continue;
                files->masked =
                    place.path == "/dev/null" || (S_ISREG(st.st_mode) && st.st_size == 0);
                if (!files->masked && !S_ISREG(st.st_mode))
                    continue;
                std::string base = place.path.substr(place.path.rfind('/') + 1);
                // An instance keeps its name, whether it is found as its
                // template or linked to it; an alias takes the name of the
                // unit it leads to.
                const bool instance = !template_of(name).empty() && is_template(base);
                files->real = candidate == name && suffix_of(base) == suffix_of(name) && !instance
                                  ? base
                                  : name;
                files->file = std::move(place);
                return true;
            }
        }
        return false;
    }

    // The drop-ins of a unit, each name once (the first directory's wins),
    // in the order of their names.
    void drop_ins(const std::vector<std::string> &names, UnitFiles *files)
    {
        // Each with the place it leads to; "" when that is no regular file.
        std::map<std::string, Place> found;
        for (const std::string &name : names) {
            if (name.empty())
                continue;
            for (const Place &directory : directories) {
                Place d;
                struct stat st;
                if (!f.system.walk(directory, name + ".d", true, &d, &st)) {
                    if (d.cut)  // a user may put any there
                        note_open(d, files);
                    continue;
                }
                if (!S_ISDIR(st.st_mode))
                    continue;
                for (const std::string &conf : f.system.names_in_resolved(d)) {
                    if (conf.size() <= 5 || conf.compare(conf.size() - 5, 5, ".conf") != 0 ||
                        found.count(conf) != 0)
                        continue;
                    Place file;
                    const bool reached = f.system.walk(d, conf, true, &file, &st);
                    if ((reached || file.cut) && note_open(file, files))
                        continue;
                    if (!reached || !S_ISREG(st.st_mode))
                        file.path.clear();
                    found.emplace(conf, std::move(file));
                }
            }
        }
        for (auto &[conf, file] : found) {
            if (!file.path.empty())
                files->drop_ins.push_back(std::move(file));
        }
    }

    // The units listed in NAME.wants/ and NAME.requires/.
    void linked_from(const std::string &name)
    {
        for (const Place &directory : directories) {
            for (const char *kind : {".wants", ".requires"}) {
                for (const std::string &n : f.system.names_in(directory, name + kind))
                    want(n);
            }
        }
    }

    void commands_of(const Unit &unit)
    {
        const std::string instance = instance_of(unit.name);
        for (const char *key : kExecKeys) {
            auto lines = unit.commands.find(key);
            if (lines == unit.commands.end())
                continue;
            std::string reason = (strncmp(key, "ExecStop", 8) == 0 ? "run to stop "
                                  : strcmp(key, "ExecReload") == 0 ? "run to reload "
                                                                   : "started by ") +
                                 unit.name;
            for (const std::string &line : lines->second) {
                std::vector<bool> bare;
                std::vector<std::string> words = words_of(line, &bare);
                bool next_is_program = true;
                for (size_t i = 0; i < words.size(); i++) {
                    // Only a lone, bare ";" parts one command from the next.
                    if (words[i] == ";" && bare[i]) {
                        next_is_program = true;
                        continue;
                    }
                    if (!next_is_program)
                        continue;
                    next_is_program = false;
                    command(words[i], instance, reason);
                }
            }
        }
    }

    void command(std::string program, const std::string &instance, const std::string &reason)
    {
        // The prefixes that change how it runs, not what runs.
        size_t prefix = program.find_first_not_of("-@:+!");
        program.erase(0, prefix == std::string::npos ? program.size() : prefix);
        if (program.empty())
            return;
        if (program[0] == '$') {
            f.baseline->missing.push_back(
                {program, reason + ", a program named by an environment variable"});
            return;
        }
        // The instance specifiers; %% is a percent sign.
        std::string expanded;
        for (size_t i = 0; i < program.size(); i++) {
            if (program[i] == '%' && i + 1 < program.size()) {
                char s = program[++i];
                if (s == 'i' || s == 'I')
                    expanded += instance;
                else if (s == '%')
                    expanded += '%';
                else
                    expanded += std::string("%") + s;
            } else {
                expanded += program[i];
            }
        }
        f.need_named(expanded, reason);
    }

    void follow()
    {
        while (!queue.empty()) {
            std::string name = std::move(queue.front());
            queue.pop_front();
            UnitFiles files;
            if (!file_of(name, &files))
                continue;  // not installed: nothing of it runs
            if (files.masked) {
                f.baseline->masked.push_back(name);
                continue;
            }
            const std::string real = files.real;
            if (files.open.empty()) {
                seen.insert(real);
                if (!done.insert(real).second)
                    continue;
                drop_ins({name, real, template_of(real)}, &files);
            }
            // What a user may change could start anything: none of it,
            // nor what it wants, is taken for the system's own.
            if (!files.open.empty()) {
                f.baseline->writable.push_back({name, files.open, files.open_to});
                continue;
            }
            Unit unit;
            unit.name = real;
            WholeFile text;
            if (f.system.read_resolved(files.file, &text))
                parse_unit(text.text(), &unit);
            for (const Place &drop_in : files.drop_ins) {
                if (f.system.read_resolved(drop_in, &text))
                    parse_unit(text.text(), &unit);
            }
            for (const std::string &d : unit.dependencies)
                want(d);
            linked_from(name);
            if (real != name)
                linked_from(real);
            commands_of(unit);
            std::string_view suffix = suffix_of(real);
            if (suffix == ".socket" || suffix == ".timer" || suffix == ".path") {
                std::string service = unit.service;
                if (service.empty()) {
                    std::string stem = real.substr(0, real.size() - suffix.size());
                    service = stem + (unit.accept ? "@.service" : ".service");
                }
                want(service);
            }
        }
    }
};

void find_units(Finder &f)
{
    Units units(f);
    units.want("default.target");
    // What is enabled: every unit linked from a .wants/ or .requires/
    // directory of the administrator's own, whether a target reaches it or
    // not.
    if (units.administrators_found) {
        const Place &etc = units.administrators;
        for (const std::string &entry : f.system.names_in_resolved(etc)) {
            std::string_view e = entry;
            if (e.size() > 6 && (e.substr(e.size() - 6) == ".wants" ||
                                 (e.size() > 9 && e.substr(e.size() - 9) == ".requires"))) {
                for (const std::string &n : f.system.names_in(etc, entry))
                    units.want(n);
            }
        }
    }
    units.follow();
}

// A system without systemd: what its /etc/inittab runs.
void find_inittab(Finder &f)
{
    WholeFile text;
    if (!f.system.read("/etc/inittab", &text))
        return;
    for_each_line(text.text(), [&](std::string_view line) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            return;
        // id:runlevels:action:process
        size_t colon = std::string_view::npos, from = 0;
        for (int i = 0; i < 3; i++) {
            colon = line.find(':', from);
            if (colon == std::string_view::npos)
                break;
            from = colon + 1;
        }
        if (colon == std::string_view::npos)
            return;
        std::vector<std::string> words = words_of(line.substr(colon + 1));
        if (words.empty())
            return;
        std::string program = words[0];
        if (!program.empty() && program[0] == '+')
            program.erase(0, 1);
        f.need_named(program, "started by /etc/inittab (" +
                                  std::string(line.substr(0, line.find(':'))) + ")");
    });
}

// ---------------------------------------------------------------------------
// The ways in and out

void find_ways_in_and_out(Finder &f)
{
    for (const char *name : {"sshd", "login", "agetty", "su", "sudo"})
        f.need_named(name, std::string("a way in for an administrator: ") + name);
    WholeFile text;
    if (f.system.read("/etc/shells", &text)) {
        for_each_line(text.text(), [&](std::string_view line) {
            line = trimmed(line);
            if (!line.empty() && line[0] == '/')
                f.need_named(line, "a login shell of /etc/shells: " + std::string(line));
        });
    }
    for (const char *name : {"systemctl", "shutdown", "reboot", "poweroff", "halt"})
        f.need_named(name, std::string("the way out: ") + name);
}

}  // namespace

void find_baseline(const std::string &root, bool running, Baseline *baseline, int root_fd)
{
    System system{root == "/" ? std::string() : root, baseline, Fd(), {}};
    while (!system.prefix.empty() && system.prefix.back() == '/')
        system.prefix.pop_back();
    system.root_fd =
        Fd(root_fd >= 0 ? fcntl(root_fd, F_DUPFD_CLOEXEC, 0)
                        : open(system.outside("/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (system.root_fd.get() < 0) {
        system.failed(system.outside("/"));
    } else if (fstat(system.root_fd.get(), &st) == 0) {
        system.root.open_to = writable_by(st);
        if (!system.root.open_to.empty())
            system.root.open = "/";
    }
    Finder f{system, baseline, {}};
    find_init(f, running);
    // A system may have either, or neither; each finds nothing where it has
    // nothing.
    find_units(f);
    find_inittab(f);
    find_ways_in_and_out(f);
}

void write_baseline(const Baseline &baseline, const std::string &root, FILE *out)
{
    fprintf(out,
            "# The programs that the system in %s needs to start up, to let an\n"
            "# administrator in, and to shut down, as qv-policy baseline found them.\n"
            "# In DENIAL state a program without an APO record does not run.\n",
            policy_escape(root).c_str());
    for (const BaselineProgram &p : baseline.programs) {
        fputc('\n', out);
        for (const std::string &reason : p.reasons)
            fprintf(out, "# %s\n", policy_escape(reason).c_str());
        fprintf(out, "program %s\n", policy_escape(p.path).c_str());
    }
    if (!baseline.missing.empty())
        fputs("\n# Not there, so left out:\n", out);
    for (const BaselineGap &gap : baseline.missing)
        fprintf(out, "#   %s (%s)\n", policy_escape(gap.name).c_str(),
                policy_escape(gap.reason).c_str());
    if (!baseline.masked.empty())
        fputs("\n# Masked, so left out:\n", out);
    for (const std::string &unit : baseline.masked)
        fprintf(out, "#   %s\n", policy_escape(unit).c_str());
    if (!baseline.writable.empty())
        fputs("\n# Writable by others than root, so left out:\n", out);
    for (const BaselineWritable &w : baseline.writable)
        fprintf(out, "#   %s (%s is writable by %s)\n", policy_escape(w.unit).c_str(),
                policy_escape(w.path).c_str(), w.by.c_str());
}

namespace {

std::vector<const BaselineProgram *>
programs_not_in(const Baseline &baseline, const std::unordered_set<std::string_view> &recorded)
{
    std::vector<const BaselineProgram *> lacking;
    for (const BaselineProgram &p : baseline.programs) {
        if (recorded.count(p.path) == 0)
            lacking.push_back(&p);
    }
    return lacking;
}

}  // namespace

std::vector<const BaselineProgram *>
programs_without_record(const Baseline &baseline, const std::vector<PolicyRecord> &records)
{
    std::unordered_set<std::string_view> recorded;
    recorded.reserve(records.size());
    for (const PolicyRecord &r : records)
        recorded.insert(r.program);
    return programs_not_in(baseline, recorded);
}

std::vector<const BaselineProgram *> programs_without_record(const Baseline &baseline,
                                                             const SPFNode *apo_records)
{
    std::unordered_set<std::string_view> recorded;
    for (const SPFNode *r = apo_records; r != nullptr; r = r->next) {
        if (const SPFNode *program = apo_named_program(r))
            recorded.emplace(program->data, program->data_length);
    }
    return programs_not_in(baseline, recorded);
}
