#include "policy_check.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>

#include "SPF.h"
#include "qv_paths.h"

namespace {

struct Checker {
    std::vector<PolicyError> *errors;
    std::vector<PolicyError> *warnings;
    void error(const PolicyPlace &at, std::string why) { errors->push_back({at, std::move(why)}); }
};

enum class Want { File, Directory, Anything };

// The canonical form of an absolute path that names what is wanted, into
// *path; false, with *why, when there is none.
bool resolve(std::string *path, Want want, std::string *why)
{
    if (path->empty() || (*path)[0] != '/') {
        *why = "not an absolute path";
        return false;
    }
    if (path->find('\0') != std::string::npos) {
        *why = "a path cannot hold a NUL byte";
        return false;
    }
    char resolved[PATH_MAX];
    struct stat st;
    if (realpath(path->c_str(), resolved) == nullptr || stat(resolved, &st) != 0) {
        *why = "does not exist";
        return false;
    }
    if ((want == Want::File && !S_ISREG(st.st_mode)) ||
        (want == Want::Directory && !S_ISDIR(st.st_mode))) {
        *why = want == Want::File ? "is not a regular file" : "is not a directory";
        return false;
    }
    *path = resolved;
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

void check_entries(Checker &c, PolicyRecord *record)
{
    for (size_t i = 0; i < record->entries.size(); i++) {
        PolicyEntry &e = record->entries[i];
        std::string why;
        if (is_directory(e.type) && !resolve(&e.data, Want::Directory, &why))
            c.error(e.place, "permitted directory " + e.data + ": " + why);
        else if (e.type == QV_SANDBOX_FILE || e.type == QV_SANDBOX_W_FILE) {
            std::string typed = e.data;
            if (!resolve(&e.data, Want::Anything, &why)) {
                if (typed[0] != '/')
                    c.error(e.place, "permitted file " + typed + ": " + why);
                else
                    c.warnings->push_back({e.place, "permitted file " + typed +
                                                        " does not exist; it is kept as written"});
                e.data = typed;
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

}  // namespace

void check_policy(Policy *policy, std::vector<PolicyError> *errors,
                  std::vector<PolicyError> *warnings)
{
    Checker c{errors, warnings};
    std::map<std::string, const PolicyRecord *> programs;
    for (PolicyRecord &record : policy->records) {
        std::string why, typed = record.program;
        if (!resolve(&record.program, Want::File, &why)) {
            c.error(record.place, "program " + typed + ": " + why);
            continue;
        }
        auto [at, first] = programs.emplace(record.program, &record);
        if (!first)
            c.error(record.place, "the program " + record.program + " is also at " +
                                      policy_place_text(at->second->place));
        check_entries(c, &record);
    }
    std::map<uint16_t, const PolicyShim *> shims;
    for (PolicyShim &shim : policy->shims) {
        if (shim.interpreter[0] != '/')
            c.error(shim.place, "the interpreter " + shim.interpreter + " is not an absolute path");
        auto [at, first] = shims.emplace(shim.type, &shim);
        if (!first)
            c.error(shim.place, std::string("the shim type ") +
                                    interpreter_type_of(shim.type)->name + " is also at " +
                                    policy_place_text(at->second->place));
    }
    std::map<std::string, const PolicyBackupRoot *> roots;
    for (PolicyBackupRoot &root : policy->backup_roots) {
        std::string why, typed = root.path;
        if (!resolve(&root.path, Want::Directory, &why)) {
            c.error(root.place, "backup root " + typed + ": " + why);
            continue;
        }
        auto [at, first] = roots.emplace(root.path, &root);
        if (!first)
            c.error(root.place, "the backup root " + root.path + " is also at " +
                                    policy_place_text(at->second->place));
    }
}
