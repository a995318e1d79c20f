#include "policy_check.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "SPF.h"
#include "qv_paths.h"

namespace {

enum class Want { File, Directory, Anything };

// Hashes and compares std::string and std::string_view alike, so a map of
// strings is searched without a copy of the key.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Resolves paths as realpath does, in one lookup a path: the directories
// above them are resolved once and remembered, so a policy of many paths
// in few directories does not walk each of them from the root again.
// Within one run the answer is realpath's, as a file system that does not
// change under it would give it.
class Resolver {
public:
    // Room for the directories of about PATHS paths.
    void expect(size_t paths) { directories_.reserve(paths); }

    // The canonical form of PATH (absolute, without NUL) into *out and what
    // it names into *st; false when it does not exist.
    bool lookup(std::string_view path, std::string *out, struct stat *st)
    {
        size_t slash = path.find_last_of('/');
        std::string_view name = path.substr(slash + 1);
        if (name.empty() || name == "." || name == ".." ||
            path.find("/./") != std::string_view::npos ||
            path.find("/../") != std::string_view::npos)
            return slow_lookup(path, out, st);
        std::string_view parent = path.substr(0, slash);
        while (!parent.empty() && parent.back() == '/')
            parent.remove_suffix(1);
        const std::string *directory = directory_of(parent);
        if (directory == nullptr)
            return false;
        out->reserve(directory->size() + 1 + name.size());
        out->assign(*directory);
        if (out->back() != '/')
            out->push_back('/');
        out->append(name);
        if (lstat(out->c_str(), st) != 0)
            return false;
        // A link is followed where it leads, wherever that is.
        return !S_ISLNK(st->st_mode) || slow_lookup(*out, out, st);
    }

private:
    // The canonical form of a directory named by PATH ("" for the root);
    // none when it is not a directory.
    const std::string *directory_of(std::string_view path)
    {
        static const std::string root = "/";
        if (path.empty())
            return &root;
        auto known = directories_.find(path);
        if (known == directories_.end()) {
            std::string canonical;
            struct stat st;
            if (!lookup(path, &canonical, &st) || !S_ISDIR(st.st_mode))
                canonical.clear();
            known = directories_.emplace(std::string(path), std::move(canonical)).first;
        }
        return known->second.empty() ? nullptr : &known->second;
    }

    static bool slow_lookup(std::string_view path, std::string *out, struct stat *st)
    {
        char resolved[PATH_MAX];
        if (realpath(std::string(path).c_str(), resolved) == nullptr || stat(resolved, st) != 0)
            return false;
        *out = resolved;
        return true;
    }

    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> directories_;
};

struct Checker {
    std::vector<PolicyError> *errors;
    std::vector<PolicyError> *warnings;
    Resolver resolver;
    void error(const PolicyPlace &at, std::string why) { errors->push_back({at, std::move(why)}); }
};

// The canonical form of an absolute path that names what is wanted, into
// *path; false, with *why, when there is none, and *path as it was.
bool resolve(Resolver &resolver, std::string *path, Want want, std::string *why)
{
    if (path->empty() || (*path)[0] != '/') {
        *why = "not an absolute path";
        return false;
    }
    if (path->find('\0') != std::string::npos) {
        *why = "a path cannot hold a NUL byte";
        return false;
    }
    std::string resolved;
    struct stat st;
    if (!resolver.lookup(*path, &resolved, &st)) {
        *why = "does not exist";
        return false;
    }
    if ((want == Want::File && !S_ISREG(st.st_mode)) ||
        (want == Want::Directory && !S_ISDIR(st.st_mode))) {
        *why = want == Want::File ? "is not a regular file" : "is not a directory";
        return false;
    }
    *path = std::move(resolved);
    return true;
}

// E is a parent of N as the APO manager judges it: "/" is every path's
// parent, and otherwise E is a proper prefix that ends at a '/' of N.
bool is_parent(const std::string &e, const std::string &n)
{
    if (e == "/")
        return true;
    return e.size() < n.size() && n.compare(0, e.size(), e) == 0 &&
           (e.back() == '/' || n[e.size()] == '/');
}

bool is_directory(uint16_t type)
{
    return type == QV_SANDBOX_ROOT_DIR || type == QV_SANDBOX_W_ROOT_DIR;
}
bool is_writable(uint16_t type)
{
    return type == QV_SANDBOX_W_ROOT_DIR || type == QV_SANDBOX_W_FILE;
}

const char *kind_of(uint16_t type)
{
    switch (type) {
    case QV_SANDBOX_ROOT_DIR:
    case QV_SANDBOX_W_ROOT_DIR: return "directory";
    case QV_SANDBOX_FILE:
    case QV_SANDBOX_W_FILE: return "file";
    default: return "address";
    }
}

// Whether the databases already hold entry I of a record, as a location
// of the same kind, in the record KNOWN of the same program. A policy in
// sync holds them in the same order, so the same place is looked at first.
class KnownEntries {
public:
    explicit KnownEntries(const PolicyRecord *known) : known_(known) {}
    bool hold(size_t i, const PolicyEntry &e)
    {
        if (known_ == nullptr || e.type == QV_NET_IP_ADDRESS)
            return false;
        const std::vector<PolicyEntry> &entries = known_->entries;
        if (i < entries.size() && same(entries[i], e))
            return true;
        if (entries.size() <= 16)
            return std::any_of(entries.begin(), entries.end(),
                               [&](const PolicyEntry &k) { return same(k, e); });
        if (directories_.empty() && files_.empty()) {
            for (const PolicyEntry &k : entries) {
                if (k.type != QV_NET_IP_ADDRESS)
                    (is_directory(k.type) ? directories_ : files_).insert(k.data);
            }
        }
        return (is_directory(e.type) ? directories_ : files_).count(e.data) != 0;
    }

private:
    static bool same(const PolicyEntry &k, const PolicyEntry &e)
    {
        return k.type != QV_NET_IP_ADDRESS && is_directory(k.type) == is_directory(e.type) &&
               k.data == e.data;
    }
    const PolicyRecord *known_;
    std::unordered_set<std::string_view> directories_, files_;
};

void check_entries(Checker &c, PolicyRecord *record, const PolicyRecord *known)
{
    KnownEntries held(known);
    for (size_t i = 0; i < record->entries.size(); i++) {
        PolicyEntry &e = record->entries[i];
        std::string why;
        if (held.hold(i, e))
            continue;
        if (is_directory(e.type) && !resolve(c.resolver, &e.data, Want::Directory, &why))
            c.error(e.place, "permitted directory " + e.data + ": " + why);
        else if (e.type == QV_SANDBOX_FILE || e.type == QV_SANDBOX_W_FILE) {
            if (!resolve(c.resolver, &e.data, Want::Anything, &why)) {
                if (e.data[0] != '/')
                    c.error(e.place, "permitted file " + e.data + ": " + why);
                else
                    c.warnings->push_back({e.place, "permitted file " + e.data +
                                                        " does not exist; it is kept as written"});
            }
        }
    }
    // Against the entries before it: the same location twice, and a
    // directory below a permitted one (a read-only one below any, a
    // writable one below a writable one), as add refuses them.
    for (size_t i = 0; i < record->entries.size(); i++) {
        const PolicyEntry &e = record->entries[i];
        for (size_t j = 0; j < record->entries.size(); j++) {
            const PolicyEntry &before = record->entries[j];
            if (j == i)
                continue;
            bool same_kind = is_directory(e.type) == is_directory(before.type) &&
                             (e.type == QV_NET_IP_ADDRESS) == (before.type == QV_NET_IP_ADDRESS);
            if (j < i && same_kind && e.data == before.data) {
                c.error(e.place, std::string("the same ") + kind_of(e.type) + " as at " +
                                     policy_place_text(before.place));
                break;
            }
            if (is_directory(e.type) && is_directory(before.type) &&
                is_parent(before.data, e.data) &&
                (!is_writable(e.type) || is_writable(before.type))) {
                c.error(e.place, "below the permitted directory " + before.data + " at " +
                                     policy_place_text(before.place));
                break;
            }
        }
    }
}

// An item named once: a second naming is an error that names the first.
template <typename Seen, typename Key, typename Item>
void named_once(Checker &c, Seen &seen, const Key &key, const Item &item, const char *kind,
                std::string_view name)
{
    auto [at, first] = seen.emplace(key, &item);
    if (!first)
        c.error(item.place, std::string("the ") + kind + " " + std::string(name) + " is also at " +
                                policy_place_text(at->second->place));
}

}  // namespace

void check_policy(Policy *policy, std::vector<PolicyError> *errors,
                  std::vector<PolicyError> *warnings, const Policy *present)
{
    Checker c{errors, warnings, {}};
    std::unordered_map<std::string_view, const PolicyRecord *> known;
    if (present != nullptr) {
        known.reserve(present->records.size());
        for (const PolicyRecord &record : present->records)
            known.emplace(record.program, &record);
    }
    std::unordered_map<std::string_view, const PolicyRecord *> programs;
    programs.reserve(policy->records.size());
    size_t paths = policy->records.size();
    for (const PolicyRecord &record : policy->records)
        paths += record.entries.size();
    c.resolver.expect(paths);
    for (PolicyRecord &record : policy->records) {
        auto held = known.find(record.program);
        if (held == known.end()) {
            std::string why;
            if (!resolve(c.resolver, &record.program, Want::File, &why)) {
                c.error(record.place, "program " + record.program + ": " + why);
                continue;
            }
        }
        named_once(c, programs, std::string_view(record.program), record, "program",
                   record.program);
        check_entries(c, &record, held != known.end() ? held->second : nullptr);
    }
    std::map<uint16_t, const PolicyShim *> shims;
    for (PolicyShim &shim : policy->shims) {
        if (shim.interpreter[0] != '/')
            c.error(shim.place, "the interpreter " + shim.interpreter + " is not an absolute path");
        named_once(c, shims, shim.type, shim, "shim type", interpreter_type_of(shim.type)->name);
    }
    std::map<std::string, const PolicyBackupRoot *> roots;
    for (PolicyBackupRoot &root : policy->backup_roots) {
        std::string why;
        if (!resolve(c.resolver, &root.path, Want::Directory, &why)) {
            c.error(root.place, "backup root " + root.path + ": " + why);
            continue;
        }
        named_once(c, roots, root.path, root, "backup root", root.path);
    }
}
