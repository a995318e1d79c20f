#include "policy_check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "SPF.h"
#include "apo_record.h"
#include "name_index.h"
#include "path_resolver.h"
#include "qv_paths.h"
#include "qv_unix.h"
#include "text_bytes.h"

namespace {

enum class Want { File, Directory, Anything };

struct Checker {
    std::vector<PolicyError> *errors;
    std::vector<PolicyError> *warnings;
    Resolver resolver;
    PolicyBytes *bytes = nullptr;  // of the policy checked
    std::string resolved;          // the buffer of the entries' lookups
    void error(const PolicyPlace &at, std::string why)
    {
        if (!policy_errors_full(*errors))
            errors->push_back({at, std::move(why)});
    }
    bool full() const { return policy_errors_full(*errors); }
};

enum class Found { Yes, Missing, Unfit };

// Whether PATH can name anything at all: absolute and without NUL; false,
// with *why, when it cannot.
bool can_name(std::string_view path, std::string *why)
{
    if (path.empty() || path[0] != '/') {
        *why = "not an absolute path";
        return false;
    }
    if (path.find('\0') != std::string_view::npos) {
        *why = "a path cannot hold a NUL byte";
        return false;
    }
    return true;
}

// The canonical form of an absolute path that names what is wanted, into
// *resolved; false, with *why, when there is none. *found tells a path that
// leads nowhere from one that cannot be right.
bool look_up(Resolver &resolver, std::string_view path, Want want, std::string *resolved,
             std::string *why, Found *found)
{
    Found ignored;
    Found &result = found != nullptr ? *found : ignored;
    result = Found::Unfit;
    if (!can_name(path, why))
        return false;
    struct stat st;
    if (!resolver.lookup(path, resolved, &st)) {
        *why = "does not exist";
        result = Found::Missing;
        return false;
    }
    if ((want == Want::File && !S_ISREG(st.st_mode)) ||
        (want == Want::Directory && !S_ISDIR(st.st_mode))) {
        *why = want == Want::File ? "is not a regular file" : "is not a directory";
        return false;
    }
    result = Found::Yes;
    return true;
}

// A program's or a backup root's path resolved in place; as it was when
// there is no canonical form.
bool resolve(Resolver &resolver, std::string *path, Want want, std::string *why)
{
    std::string resolved;
    if (!look_up(resolver, *path, want, &resolved, why, nullptr))
        return false;
    *path = std::move(resolved);
    return true;
}

// The same for an entry's path, a view: the canonical form, when it is
// another, is kept in BYTES; RESOLVED is the buffer of the lookups.
bool resolve(Resolver &resolver, std::string_view *path, PolicyBytes *bytes, std::string *resolved,
             Want want, std::string *why, Found *found = nullptr)
{
    if (!look_up(resolver, *path, want, resolved, why, found))
        return false;
    if (*resolved != *path)
        *path = bytes->keep(*resolved);
    return true;
}

const char *kind_of(uint16_t type)
{
    switch (type) {
    case APO_READ_DIRECTORY:
    case APO_WRITE_DIRECTORY: return "directory";
    case APO_READ_FILE:
    case APO_WRITE_FILE: return "file";
    default: return "address";
    }
}

// Whether the databases already hold entry I of a record, as a location
// of the same kind, in the record KNOWN of the same program; the bytes they
// hold it as, or none. A policy in sync holds them in the same order, so
// the same place is looked at first.
class KnownEntries {
public:
    explicit KnownEntries(const PolicyRecord *known) : known_(known) {}
    std::optional<std::string_view> hold(size_t i, const PolicyEntry &e)
    {
        if (known_ == nullptr || e.type == APO_ADDRESS)
            return std::nullopt;
        const PolicyEntries &entries = known_->entries;
        if (i < entries.size() && same(entries[i], e))
            return entries[i].data();
        if (entries.size() <= 16) {
            auto found = std::find_if(entries.begin(), entries.end(),
                                      [&](const PolicyEntry &k) { return same(k, e); });
            if (found == entries.end())
                return std::nullopt;
            return found->data();
        }
        if (directories_.empty() && files_.empty()) {
            for (const PolicyEntry &k : entries) {
                if (k.type != APO_ADDRESS)
                    (apo_is_directory(k.type) ? directories_ : files_).insert(k.data());
            }
        }
        const auto &kept = apo_is_directory(e.type) ? directories_ : files_;
        auto found = kept.find(e.data());
        if (found == kept.end())
            return std::nullopt;
        return *found;
    }

private:
    static bool same(const PolicyEntry &k, const PolicyEntry &e)
    {
        return k.type != APO_ADDRESS && apo_is_directory(k.type) == apo_is_directory(e.type) &&
               k.data() == e.data();
    }
    const PolicyRecord *known_;
    std::unordered_set<std::string_view> directories_, files_;
};

// The directories of one record by their leading parts, so that the
// permitted directories above a path are found in one walk along it, not by
// setting every directory beside every other. E is a parent of N as
// apo_is_parent_directory tells: "/" is every path's parent, and otherwise
// E is a proper prefix of N that ends at a "/" of N or just before one (the
// empty prefix, before N's first "/"). A path is cut into tokens, a "/"
// each and the names between them, so every node is a prefix that ends
// next to a "/": where a parent can end.
class DirectoryTrie {
public:
    static constexpr size_t kNone = SIZE_MAX;

    // Entries are added in the order of their index.
    void add(std::string_view path, size_t index, bool writable)
    {
        uint32_t node = 0;
        for (size_t at = 0; at < path.size();) {
            size_t end = token_end(path, at);
            auto [child, added] = children_.try_emplace(Key{node, path.substr(at, end - at)},
                                                        static_cast<uint32_t>(marks_.size()));
            if (added)
                marks_.push_back({});
            node = child->second;
            at = end;
        }
        mark(&marks_[node], index, writable);
        if (path == "/") {
            keep_two(root_any_, index);
            if (writable)
                keep_two(root_writable_, index);
        }
    }

    // The first index of a directory that is a parent of PATH, entry I, and
    // that holds it (any directory holds a
    // read-only one; a writable one holds only a writable one); kNone when
    // there is none.
    size_t first_parent(std::string_view path, size_t i, bool writable) const
    {
        size_t first = kNone;
        // "/" is everybody's parent, itself included, but never its own.
        for (size_t j : writable ? root_writable_ : root_any_) {
            if (j != i)
                first = std::min(first, j);
        }
        if (path.starts_with('/'))  // an empty entry is a parent of it
            first = std::min(first, writable ? marks_[0].writable : marks_[0].any);
        uint32_t node = 0;
        for (size_t at = 0; at < path.size();) {
            size_t end = token_end(path, at);
            auto child = children_.find(Key{node, path.substr(at, end - at)});
            if (child == children_.end() || end == path.size())
                break;
            node = child->second;
            at = end;
            first = std::min(first, writable ? marks_[node].writable : marks_[node].any);
        }
        return first;
    }

private:
    struct Marks {
        size_t any = kNone, writable = kNone;
    };
    struct Key {
        uint32_t parent;
        std::string_view token;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key &k) const
        {
            return std::hash<std::string_view>{}(k.token) * 31 + k.parent;
        }
    };

    static size_t token_end(std::string_view path, size_t at)
    {
        return path[at] == '/' ? at + 1 : std::min(path.find('/', at), path.size());
    }
    static void keep_two(size_t (&first)[2], size_t index)
    {
        if (first[0] == kNone)
            first[0] = index;
        else if (first[1] == kNone)
            first[1] = index;
    }
    static void mark(Marks *m, size_t index, bool writable)
    {
        if (m->any == kNone)
            m->any = index;
        if (writable && m->writable == kNone)
            m->writable = index;
    }

    std::unordered_map<Key, uint32_t, KeyHash> children_;
    std::vector<Marks> marks_{Marks{}};  // node 0 is the empty prefix
    // The first two "/" entries, and the first two writable ones: a "/" is
    // not its own parent.
    size_t root_any_[2] = {kNone, kNone}, root_writable_[2] = {kNone, kNone};
};

// Most records hold a handful of entries: for them the rules of
// check_entries are applied pair by pair, which costs no allocation, where
// the hash sets and the trie would cost several for each record.
constexpr size_t kFewEntries = 16;

}  // namespace

bool holds(std::string_view parent, std::string_view child)
{
    return apo_is_parent_directory(parent.data(), parent.size(), child.data(), child.size());
}

namespace {

int category_of(uint16_t type)
{
    return apo_is_directory(type) ? 0 : type == APO_ADDRESS ? 2 : 1;
}

void check_few_entries(Checker &c, const PolicyEntries &entries)
{
    constexpr size_t kNone = SIZE_MAX;
    for (size_t i = 0; i < entries.size() && !c.full(); i++) {
        const PolicyEntry &e = entries[i];
        const int category = category_of(e.type);
        size_t same = i;
        for (size_t j = 0; j < i && same == i; j++) {
            if (category_of(entries[j].type) == category && entries[j].data() == e.data())
                same = j;
        }
        size_t parent = kNone;
        const bool writable = apo_is_writable(e.type);
        for (size_t j = 0; category == 0 && j < entries.size() && parent == kNone; j++) {
            const PolicyEntry &d = entries[j];
            if (j != i && apo_is_directory(d.type) && (!writable || apo_is_writable(d.type)) &&
                holds(d.data(), e.data()))
                parent = j;
        }
        if (same < i && same <= parent)
            c.error(e.place, std::string("the same ") + kind_of(e.type) + " as at " +
                                 policy_place_text(entries[same].place));
        else if (parent != kNone)
            c.error(e.place, "below the permitted directory " +
                                 policy_escape(entries[parent].data()) + " at " +
                                 policy_place_text(entries[parent].place));
    }
}

// Looks up the paths of a record's entries that the databases do not hold
// already.
void resolve_entries(Checker &c, PolicyRecord *record, const PolicyRecord *known)
{
    KnownEntries held(known);
    for (size_t i = 0; i < record->entries.size() && !c.full(); i++) {
        PolicyEntry &e = record->entries[i];
        std::string why;
        Found found;
        // Held, the entry is a view of the configuration's bytes, so that
        // the plan knows it for the same without reading it again.
        if (std::optional<std::string_view> bytes = held.hold(i, e)) {
            e.set_data(*bytes);
            continue;
        }
        // Resolved, the entry names its canonical path.
        std::string_view path = e.data();
        bool resolved = false;
        if (apo_is_directory(e.type))
            resolved = resolve(c.resolver, &path, c.bytes, &c.resolved, Want::Directory, &why);
        else if (apo_is_file(e.type))
            resolved =
                resolve(c.resolver, &path, c.bytes, &c.resolved, Want::Anything, &why, &found);
        e.set_data(path);
        if (apo_is_directory(e.type) && !resolved)
            c.error(e.place, "permitted directory " + policy_escape(e.data()) + ": " + why);
        else if (apo_is_file(e.type)) {
            if (resolved)
                continue;
            if (found != Found::Missing)
                c.error(e.place, "permitted file " + policy_escape(e.data()) + ": " + why);
            else
                c.warnings->push_back({e.place, "permitted file " + policy_escape(e.data()) +
                                                    " does not exist; it is kept as written"});
        }
    }
}

void check_entries(Checker &c, PolicyRecord *record, const PolicyRecord *known)
{
    resolve_entries(c, record, known);
    // Against the other entries: the same location twice, and a directory
    // below a permitted one (a read-only one below any, a writable one
    // below a writable one), as add refuses them. Each is told once, of
    // the first other entry it meets.
    const PolicyEntries &entries = record->entries;
    if (entries.size() <= kFewEntries) {
        check_few_entries(c, entries);
        return;
    }
    DirectoryTrie directories;
    for (size_t i = 0; i < entries.size(); i++) {
        if (apo_is_directory(entries[i].type))
            directories.add(entries[i].data(), i, apo_is_writable(entries[i].type));
    }
    std::unordered_map<std::string_view, size_t> first_of[3];  // directories, files, addresses
    for (size_t i = 0; i < entries.size() && !c.full(); i++) {
        const PolicyEntry &e = entries[i];
        auto &seen = first_of[apo_is_directory(e.type) ? 0 : e.type == APO_ADDRESS ? 2 : 1];
        const size_t same = seen.try_emplace(e.data(), i).first->second;
        const size_t parent = apo_is_directory(e.type)
                                  ? directories.first_parent(e.data(), i, apo_is_writable(e.type))
                                  : DirectoryTrie::kNone;
        if (same < i && same <= parent)
            c.error(e.place, std::string("the same ") + kind_of(e.type) + " as at " +
                                 policy_place_text(entries[same].place));
        else if (parent != DirectoryTrie::kNone)
            c.error(e.place, "below the permitted directory " +
                                 policy_escape(entries[parent].data()) + " at " +
                                 policy_place_text(entries[parent].place));
    }
}

// An item named once: a second naming is an error that names the first.
template <typename Seen, typename Key, typename Item>
void named_once(Checker &c, Seen &seen, const Key &key, const Item &item, const char *kind,
                std::string_view name)
{
    auto [at, first] = seen.emplace(key, &item);
    if (!first)
        c.error(item.place, std::string("the ") + kind + " " + policy_escape(name) +
                                " is also at " + policy_place_text(at->second->place));
}

// The shim that PATH finally is, by the name that every link on the way
// leads to, as qv-status tells it; none when it is no shim. A path that
// leads nowhere yet is judged by its own name: once installed there, it
// would still start a shim.
const char *resolved_shim(Resolver &resolver, const std::string &path)
{
    std::string resolved;
    struct stat st;
    return shim_behind(resolver.lookup(path, &resolved, &st) ? resolved : path);
}

}  // namespace

void check_policy(Policy *policy, std::vector<PolicyError> *errors,
                  std::vector<PolicyError> *warnings, const Policy *present)
{
    Checker c{errors, warnings, {}, policy->bytes.get(), {}};
    if (present != nullptr)  // the policy comes to hold views of its bytes
        policy->bytes->held.push_back(present->bytes);
    policy->programs_distinct = false;
    bool distinct = true;
    // The present records by program (the first of each), and the programs
    // the policy has named so far.
    static const std::vector<PolicyRecord> none;
    const bool aligned = present != nullptr && same_programs(present->records, policy->records);
    NameIndex known(present != nullptr && !aligned ? present->records : none);
    if (present != nullptr && !aligned)
        known.insert_all([](size_t, size_t) {});
    // Aligned, no program is resolved to another below, so the repeats are
    // known before the records are checked, and found all at once.
    NameIndex programs(policy->records);
    std::vector<bool> repeated;
    if (aligned) {
        repeated.resize(policy->records.size());
        programs.insert_all(
            [&](size_t at, size_t first) { repeated[at] = first != NameIndex::kNone; });
    }
    for (PolicyRecord &record : policy->records) {
        if (c.full())
            return;
        const size_t at = &record - policy->records.data();
        // Aligned, every program is held, at its own place unless it
        // repeats one (then at the first, told below).
        size_t held = aligned ? at : known.find(record.program);
        if (held == NameIndex::kNone) {
            std::string why;
            if (!resolve(c.resolver, &record.program, c.bytes, &c.resolved, Want::File, &why)) {
                c.error(record.place, "program " + policy_escape(record.program) + ": " + why);
                distinct = false;
                continue;
            }
        }
        const size_t first = !aligned       ? programs.insert(record.program, at)
                             : repeated[at] ? programs.find(record.program)
                                            : NameIndex::kNone;
        if (first != NameIndex::kNone) {
            c.error(record.place, "the program " + policy_escape(record.program) + " is also at " +
                                      policy_place_text(policy->records[first].place));
            distinct = false;
            if (aligned)
                held = first;
        }
        if (held != NameIndex::kNone)
            record.program = present->records[held].program;  // the same, as the entries are
        check_entries(c, &record, held != NameIndex::kNone ? &present->records[held] : nullptr);
    }
    policy->programs_distinct = distinct;
    std::map<uint16_t, const PolicyShim *> shims;
    for (PolicyShim &shim : policy->shims) {
        if (c.full())
            return;
        std::string why;
        if (shim.interpreter[0] != '/')
            c.error(shim.place, "the interpreter " + policy_escape(shim.interpreter) +
                                    " is not an absolute path");
        else if (!can_name(shim.interpreter, &why))
            c.error(shim.place, "the interpreter " + policy_escape(shim.interpreter) + ": " + why);
        else if (const char *shim_name = resolved_shim(c.resolver, shim.interpreter))
            c.error(shim.place,
                    "the interpreter " + policy_escape(shim.interpreter) +
                        (strcmp(shim_name, interpreter_type_of(shim.type)->shim) == 0
                             ? std::string(" is the ") + shim_name +
                                   " shim itself, which would start itself again and again"
                             : std::string(" is the ") + shim_name + " shim, not an interpreter"));
        named_once(c, shims, shim.type, shim, "shim type", interpreter_type_of(shim.type)->name);
    }
    std::map<std::string, const PolicyBackupRoot *> roots;
    for (PolicyBackupRoot &root : policy->backup_roots) {
        if (c.full())
            return;
        std::string why;
        if (!resolve(c.resolver, &root.path, Want::Directory, &why)) {
            c.error(root.place, "backup root " + policy_escape(root.path) + ": " + why);
            continue;
        }
        named_once(c, roots, root.path, root, "backup root", root.path);
    }
}
