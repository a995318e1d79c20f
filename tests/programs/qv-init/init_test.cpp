// qv-init in a private root: what a fresh root gets (names, types, modes,
// bytes), that nothing which exists is ever changed, the refusals, the
// update lock, and runs cut short by a failing or killed write.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SPF_helper_functions.h"
#include "fault_loop.h"
#include "private_root.h"

namespace {

using qvtest::Invocation;
using qvtest::PrivateRoot;
using qvtest::RunResult;

const std::string kEmptyDb = "0100fe0400000000";  // written on a little-endian machine

const std::string kCreatedAll =
    "created /.qv/\n"
    "created /.qv/sys/\n"
    "created /.qv/sys/qv_app_perm_orders.spf (APO database, 0 records)\n"
    "created /.qv/sys/shim_config.spf (shim configuration, 0 records)\n"
    "created /.qv/sys/qv_backup_config.spf (backup configuration, 0 records)\n"
    "created /.qv/sys/qv_monitor_state.bin (monitor state 7)\n"
    "created /.qv/sys/qv_cache_size.bin (cache size 25)\n"
    "created /.qv/b/ (backup tree)\n";

const std::string kKeptAll =
    "kept /.qv/\n"
    "kept /.qv/sys/\n"
    "kept /.qv/sys/qv_app_perm_orders.spf (APO database, 0 records)\n"
    "kept /.qv/sys/shim_config.spf (shim configuration, 0 records)\n"
    "kept /.qv/sys/qv_backup_config.spf (backup configuration, 0 records)\n"
    "kept /.qv/sys/qv_monitor_state.bin (monitor state)\n"
    "kept /.qv/sys/qv_cache_size.bin (cache size)\n"
    "kept /.qv/b/ (backup tree)\n";

// A fresh root after qv-init with the umask 022.
const std::string kFreshTree = "d0755 /.qv\n"
                               "d0700 /.qv/b\n"
                               "d0755 /.qv/sys\n"
                               "f0600 /.qv/sys/.qv_update.lock \n"
                               "f0644 /.qv/sys/qv_app_perm_orders.spf " +
                               kEmptyDb +
                               "\n"
                               "f0644 /.qv/sys/qv_backup_config.spf " +
                               kEmptyDb +
                               "\n"
                               "f0644 /.qv/sys/qv_cache_size.bin 19\n"
                               "f0644 /.qv/sys/qv_monitor_state.bin 07\n"
                               "f0644 /.qv/sys/shim_config.spf " +
                               kEmptyDb + "\n";

const std::string kUsage =
    "Usage: \n"
    "--Generally\n"
    "   qv-init\n"
    "    creates /.qv/, /.qv/sys/, the three databases (empty), the monitor state\n"
    "    (7, on) and cache size (25) files and /.qv/b/; keeps whatever exists\n"
    "--Additional usages\n"
    "   qv-init --help\n"
    "   qv-init --version\n";

std::string hex(const std::string &bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// The lines in the order of their paths (a line's path is its second word).
std::string sorted_lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        v.push_back(line);
    auto path = [](const std::string &line) { return line.substr(line.find(' ') + 1); };
    std::sort(v.begin(), v.end(),
              [&](const std::string &a, const std::string &b) { return path(a) < path(b); });
    std::string out;
    for (const std::string &line : v)
        out += line + "\n";
    return out;
}

class Init : public testing::Test {
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        fresh_root();
    }

    // The harness lays out /.qv for the managers; qv-init starts from nothing.
    void fresh_root()
    {
        root_ = std::make_unique<PrivateRoot>();
        for (const char *dir : {"/.qv/sys", "/.qv/b", "/.qv"})
            ASSERT_EQ(rmdir(host(dir).c_str()), 0) << dir;
    }

    std::string host(const std::string &inside) const { return root_->host_path(inside); }

    RunResult run(const std::vector<std::string> &args = {}, mode_t umask = 022,
                  const std::vector<std::string> &env = {})
    {
        Invocation inv;
        inv.argv = {qvtest::program_path("qv-init")};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.umask = umask;
        inv.env = env;
        inv.timeout_s = 30;
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    // Everything under /.qv, one line each in name order: type and mode,
    // the path, and a file's bytes (in hex, when short) or a link's target.
    // With identity set, each line also holds the inode and modification
    // time, which any replacement or rewrite changes.
    std::string tree(bool identity = false) const
    {
        std::vector<std::string> lines;
        walk("/.qv", identity, &lines);
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        return sorted_lines(text);
    }

    void put_db(const std::string &inside, const std::vector<std::string> &dirs)
    {
        SPFNode *first = nullptr;
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            SPFNode *node = copy_data_and_create_node(QV_BACKUP_ROOT_DIR, it->size(), it->data());
            node->next = first;
            first = node;
        }
        ASSERT_EQ(write_SPFNodes(host(inside).c_str(), first), 0);
        SPFNode_deleteSiblings(first);
    }

    PrivateRoot &root() { return *root_; }

private:
    void walk(const std::string &inside, bool identity, std::vector<std::string> *lines) const
    {
        struct stat st;
        std::string path = host(inside);
        if (lstat(path.c_str(), &st) != 0)
            return;
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        // Appended one by one: g++ 12 at -O2 takes a literal + string chain
        // for an overlapping copy (-Wrestrict, a false alarm).
        std::string line(S_ISDIR(st.st_mode)   ? "d"
                         : S_ISREG(st.st_mode) ? "f"
                         : S_ISLNK(st.st_mode) ? "l"
                                               : "?");
        line += mode;
        line += ' ';
        line += inside;
        if (S_ISREG(st.st_mode)) {
            std::string bytes = root_->read_file(inside);
            line +=
                " " + (bytes.size() <= 16 ? hex(bytes) : std::to_string(bytes.size()) + " bytes");
        } else if (S_ISLNK(st.st_mode)) {
            char target[256] = {};
            ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            line += " -> " + std::string(target, n > 0 ? n : 0);
        }
        // A directory's time changes with what is created in it.
        if (identity)
            line += " ino " + std::to_string(st.st_ino);
        if (identity && !S_ISDIR(st.st_mode))
            line += " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
        lines->push_back(line);
        if (!S_ISDIR(st.st_mode))
            return;
        DIR *d = opendir(path.c_str());
        ASSERT_NE(d, nullptr) << path;
        while (const dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                walk(inside + "/" + name, identity, lines);
        }
        closedir(d);
    }

    std::unique_ptr<PrivateRoot> root_;
};

TEST_F(Init, FreshRoot)
{
    RunResult r = run();
    EXPECT_EQ(r.out, kCreatedAll);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree(), kFreshTree);
    // What qv-init makes, the managers take as their databases.
    for (const char *name : {"qv_app_perm_orders.spf", "shim_config.spf", "qv_backup_config.spf"}) {
        int status;
        SPFChain chain = load_chain(host(std::string("/.qv/sys/") + name).c_str(), &status);
        EXPECT_EQ(status, 0) << name;
        EXPECT_EQ(chain.first, nullptr) << name;
    }
}

// Files get 0664 (databases) and 0644 (settings) less the umask, as the
// programs create them; the directories get their modes whatever the umask.
TEST_F(Init, Umask)
{
    RunResult r = run({}, 077);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree(), "d0755 /.qv\n"
                      "d0700 /.qv/b\n"
                      "d0755 /.qv/sys\n"
                      "f0600 /.qv/sys/.qv_update.lock \n"
                      "f0600 /.qv/sys/qv_app_perm_orders.spf " +
                          kEmptyDb +
                          "\n"
                          "f0600 /.qv/sys/qv_backup_config.spf " +
                          kEmptyDb +
                          "\n"
                          "f0600 /.qv/sys/qv_cache_size.bin 19\n"
                          "f0600 /.qv/sys/qv_monitor_state.bin 07\n"
                          "f0600 /.qv/sys/shim_config.spf " +
                          kEmptyDb + "\n");
}

TEST_F(Init, SecondRunKeepsEverything)
{
    ASSERT_EQ(run().status, 0);
    std::string before = tree(true);
    RunResult r = run();
    EXPECT_EQ(r.out, kKeptAll);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree(true), before) << "nothing rewritten, replaced or touched";
}

// What an administrator set up before is kept byte for byte, whatever it
// holds; only what is missing is created.
TEST_F(Init, KeepsWhatExists)
{
    ASSERT_TRUE(root().mkdir("/.qv/sys", 0750));
    ASSERT_TRUE(root().mkdir("/.qv/b", 0755));
    put_db("/.qv/sys/qv_backup_config.spf", {"/srv/www", "/srv/data"});
    ASSERT_TRUE(root().write_file("/.qv/sys/qv_monitor_state.bin", std::string(1, '\0'), 0600));
    // A database reached through a link is kept like the programs read it.
    put_db("/srv/apo.spf", {"/srv"});
    ASSERT_EQ(symlink("/srv/apo.spf", host("/.qv/sys/qv_app_perm_orders.spf").c_str()), 0);
    std::string before = tree(true);
    RunResult r = run();
    EXPECT_EQ(r.out, "kept /.qv/\n"
                     "kept /.qv/sys/\n"
                     "kept /.qv/sys/qv_app_perm_orders.spf (APO database, 1 record)\n"
                     "created /.qv/sys/shim_config.spf (shim configuration, 0 records)\n"
                     "kept /.qv/sys/qv_backup_config.spf (backup configuration, 2 records)\n"
                     "kept /.qv/sys/qv_monitor_state.bin (monitor state)\n"
                     "created /.qv/sys/qv_cache_size.bin (cache size 25)\n"
                     "kept /.qv/b/ (backup tree)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string after = tree(true);
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(after.find(line), std::string::npos) << "changed: " << line;
}

// Lines of a text at or below a path (a line's path is its second word).
std::string lines_under(const std::string &text, const std::string &inside, bool keep)
{
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t from = line.find(' ') + 1;
        std::string path = line.substr(from, line.find(' ', from) - from);
        if (path.back() == '/')
            path.pop_back();
        bool under = path == inside || path.rfind(inside + "/", 0) == 0;
        if (under == keep)
            out += line + "\n";
    }
    return out;
}

struct RefusalCase {
    const char *what;
    std::function<void(PrivateRoot &)> prepare;
    std::string refused;  // the item's path
    std::string err;
    // "": every other item created (the directories that prepare made,
    // kept), and the tree of a fresh root but for the refused item, which
    // stays as prepared
    std::string out = "", tree = "";
};

const std::string kLeft = "; it is left as it is\n";

TEST_F(Init, Refusals)
{
    const std::vector<RefusalCase> cases = {
        {"/.qv is a file: nothing else can be set up",
         [](PrivateRoot &t) { ASSERT_TRUE(t.write_file("/.qv", "x")); }, "/.qv",
         "qv-init: /.qv/ exists but is not a directory" + kLeft, "", "f0644 /.qv 78\n"},
        {"/.qv/sys is a file: nothing in it can be set up",
         [](PrivateRoot &t) { ASSERT_TRUE(t.write_file("/.qv/sys", "")); }, "/.qv/sys",
         "qv-init: /.qv/sys/ exists but is not a directory" + kLeft, "kept /.qv/\n",
         "d0755 /.qv\nf0644 /.qv/sys \n"},
        {"a directory as the shim configuration",
         [](PrivateRoot &t) { ASSERT_TRUE(t.mkdir("/.qv/sys/shim_config.spf", 0755)); },
         "/.qv/sys/shim_config.spf",
         "qv-init: /.qv/sys/shim_config.spf exists but is not a regular file" + kLeft},
        {"a FIFO as the backup configuration does not block",
         [](PrivateRoot &t) {
             ASSERT_TRUE(t.mkdir("/.qv/sys", 0755));
             ASSERT_EQ(mkfifo(t.host_path("/.qv/sys/qv_backup_config.spf").c_str(), 0664), 0);
         },
         "/.qv/sys/qv_backup_config.spf",
         "qv-init: /.qv/sys/qv_backup_config.spf exists but is not a regular file" + kLeft},
        {"a database too short to load",
         [](PrivateRoot &t) {
             ASSERT_TRUE(t.write_file("/.qv/sys/qv_app_perm_orders.spf", "abc", 0664));
         },
         "/.qv/sys/qv_app_perm_orders.spf",
         "qv-init: /.qv/sys/qv_app_perm_orders.spf does not load as a database: too short for "
         "the 8-byte header (-201); it is left as it is (see qv-spf-dump "
         "/.qv/sys/qv_app_perm_orders.spf)\n"},
        {"a database whose records are missing",
         [](PrivateRoot &t) {
             ASSERT_TRUE(t.write_file("/.qv/sys/shim_config.spf",
                                      std::string("\x01\x00\xfe\x04\x02\x00\x00\x00", 8), 0664));
         },
         "/.qv/sys/shim_config.spf",
         "qv-init: /.qv/sys/shim_config.spf does not load as a database: damaged: its fields do "
         "not form the records that its header declares (or nest too deep, are too many, or did "
         "not fit in memory) (-206); it is left as it is (see qv-spf-dump "
         "/.qv/sys/shim_config.spf)\n"},
        {"a link to nothing as the monitor state: nothing is created where it points",
         [](PrivateRoot &t) {
             ASSERT_TRUE(t.mkdir("/.qv/sys", 0755));
             ASSERT_EQ(symlink("/srv/state", t.host_path("/.qv/sys/qv_monitor_state.bin").c_str()),
                       0);
         },
         "/.qv/sys/qv_monitor_state.bin",
         "qv-init: /.qv/sys/qv_monitor_state.bin is a symbolic link to nothing" + kLeft},
        {"/.qv/b is a file", [](PrivateRoot &t) { ASSERT_TRUE(t.write_file("/.qv/b", "", 0600)); },
         "/.qv/b", "qv-init: /.qv/b/ exists but is not a directory" + kLeft},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_root();
        c.prepare(root());
        const std::string prepared = tree();
        RunResult r = run();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        std::string out = c.out, expected_tree = c.tree;
        if (out.empty()) {
            out = lines_under(kCreatedAll, c.refused, false);
            for (const std::string dir : {"/.qv", "/.qv/sys"}) {
                if (prepared.find("d0755 " + dir + "\n") != std::string::npos)
                    out.replace(out.find("created " + dir + "/\n"), 7, "kept");
            }
            expected_tree = sorted_lines(lines_under(kFreshTree, c.refused, false) +
                                         lines_under(prepared, c.refused, true));
        }
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(tree(), expected_tree);
        if (HasFailure())
            return;
    }
}

TEST_F(Init, FrontEnd)
{
    const std::string name = qvtest::program_path("qv-init");
    std::string usage = kUsage;
    for (size_t at; (at = usage.find("   qv-init")) != std::string::npos;)
        usage.replace(at + 3, 7, name);
    RunResult r = run({"--help"});
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.status, 0);
    r = run({"--v"});
    EXPECT_EQ(r.out, "Quorvane Setup -- server edition; ver. 1.0\n"
                     "Copyright (c) the Quorvane developers. Provided as is, without warranty.\n");
    EXPECT_EQ(r.status, 0);
    r = run({"x"});
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "Invalid argument\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tree(), "") << "nothing set up";
}

// After a lockdown the directory takes no new file: what is missing is
// reported, what is there is kept.
TEST_F(Init, DirectoryTakesNoNewFile)
{
    ASSERT_TRUE(root().mkdir("/.qv/sys", 0755));
    put_db("/.qv/sys/qv_app_perm_orders.spf", {});
    ASSERT_TRUE(root().set_immutable("/.qv/sys", true));
    RunResult r = run();
    ASSERT_TRUE(root().set_immutable("/.qv/sys", false));
    const std::string denied = ": Operation not permitted\n";
    EXPECT_EQ(r.out, "kept /.qv/\n"
                     "kept /.qv/sys/\n"
                     "kept /.qv/sys/qv_app_perm_orders.spf (APO database, 0 records)\n"
                     "created /.qv/b/ (backup tree)\n");
    EXPECT_EQ(r.err, "qv-init: could not create /.qv/sys/shim_config.spf" + denied +
                         "qv-init: could not create /.qv/sys/qv_backup_config.spf" + denied +
                         "qv-init: could not create /.qv/sys/qv_monitor_state.bin" + denied +
                         "qv-init: could not create /.qv/sys/qv_cache_size.bin" + denied);
    EXPECT_EQ(r.status, 1);
}

// A manager that holds the update lock while qv-init starts: qv-init waits
// for it, and then keeps the database that the manager stored, where
// without the lock it would have created one first and said so.
TEST_F(Init, WaitsForTheUpdateLock)
{
    ASSERT_TRUE(root().mkdir("/.qv/sys", 0755));
    const std::string lock = host("/.qv/sys/.qv_update.lock");
    const std::string db = host("/.qv/sys/qv_app_perm_orders.spf");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1)
            _exit(1);
        usleep(500 * 1000);
        SPFNode *record = SPFNode_new_meta_node(QV_SANDBOX_RECORD, 0, nullptr);
        record->first_child = copy_data_and_create_node(QV_REG_PROG_PATH, 7, "/bin/ls");
        _exit(write_SPFNodes(db.c_str(), record) == 0 ? 0 : 1);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    RunResult r = run();
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(st, 0);
    EXPECT_NE(r.out.find("kept /.qv/sys/qv_app_perm_orders.spf (APO database, 1 record)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 0);
}

// Every write-side call in turn fails, or the process is killed just before
// it. The run cut short leaves no setting file without its byte and no
// database that does not load, and a second run completes the set-up.
TEST_F(Init, WritesCutShort)
{
    Invocation inv;
    inv.argv = {qvtest::program_path("qv-init")};
    inv.timeout_s = 30;
    auto check = [&](const RunResult &cut) {
        std::istringstream lines(tree());
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find(".bin \n"), std::string::npos) << "a setting without its byte";
            bool database = line.find(".spf ") != std::string::npos &&
                            line.find("/.qv/sys/.") == std::string::npos;
            if (database) {
                EXPECT_NE(line.find(" " + kEmptyDb), std::string::npos) << line;
            }
        }
        if (cut.status == 1) {
            EXPECT_EQ(cut.err.rfind("qv-init: ", 0), 0u) << cut.err;
        }
        RunResult again = run();
        EXPECT_EQ(again.status, 0) << again.err;
        // A store killed half way leaves its temporary file, which the next
        // change of that database removes.
        std::string after;
        std::istringstream again_lines(tree());
        for (std::string line; std::getline(again_lines, line);) {
            bool leftover = line.find(" /.qv/sys/.") != std::string::npos &&
                            line.find(".qv_update.lock") == std::string::npos;
            if (!leftover)
                after += line + "\n";
        }
        EXPECT_EQ(after, kFreshTree);
    };
    for (qvtest::Fault fault : {qvtest::Fault::NoSpace, qvtest::Fault::Kill}) {
        SCOPED_TRACE(qvtest::fault_name(fault));
        RunResult clean;
        int faults = qvtest::run_with_each_fault(
            root(), inv, fault, [&] { std::filesystem::remove_all(host("/.qv")); }, check, &clean);
        EXPECT_GT(faults, 0);
        EXPECT_EQ(clean.status, 0) << clean.err;
    }
}

}  // namespace
