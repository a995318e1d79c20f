// Table-driven runs of a database manager in a private root. A suite says
// how its database reads as compact text (one line per record, its own
// notation); each table row then gives the database before, the command
// line, the exact output, error output and status, and the database after.
//
// Header only: a test that includes it links the SPF library itself.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SPF_helper_functions.h"
#include "fault_loop.h"
#include "private_root.h"

namespace qvtest {

struct ManagerCase {
    const char *what;
    std::string before;
    std::vector<std::string> args;  // after the program name
    std::string out;                // "<usage>" stands for the usage text
    std::string err;
    int status;
    std::string after;  // kSame: unchanged
};

inline const char *const kSame = "<same>";

// A changing command for the fault checks: the database before it, and the
// messages that standard error may be made of when a fault hits it.
struct FaultCase {
    std::string before;
    std::vector<std::string> args;
    std::vector<std::string> messages;
};

// A stored row of the immutable-store check.
struct RefusedStore {
    std::vector<std::string> args;
    std::string err;
};

class ManagerTest : public testing::Test {
protected:
    // The program's name, its database inside the root, and the texts.
    virtual std::string program_name() const = 0;
    virtual std::string database() const = 0;
    virtual std::string render(const SPFNode *first) const = 0;
    virtual SPFNode *parse(const std::string &text) const = 0;
    virtual std::string usage_text(const std::string &name) const = 0;

    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        root_ = std::make_unique<PrivateRoot>();
    }

    PrivateRoot &root() { return *root_; }
    std::string program() const { return program_path(program_name()); }
    std::string db_host_path() const { return root_->host_path(database()); }

    // Writes the database from its compact text ("" is an empty database).
    void put_db(const std::string &text)
    {
        SPFNode *first = parse(text);
        ASSERT_EQ(write_SPFNodes(db_host_path().c_str(), first), 0);
        SPFNode_deleteSiblings(first);
    }

    // Writes raw bytes as the database; none at all when bytes is empty.
    void put_raw_db(const std::string &bytes)
    {
        unlink(db_host_path().c_str());
        if (!bytes.empty()) {
            ASSERT_TRUE(root_->write_file(database(), bytes, 0664));
        }
    }

    // The database's bytes; "" when there is no file.
    std::string raw_db()
    {
        return root_->exists(database()) ? root_->read_file(database()) : std::string();
    }

    // The database as compact text, or "<status N>" when it does not load.
    std::string db()
    {
        int status;
        SPFChain chain = load_chain(db_host_path().c_str(), &status);
        return status == 0 ? render(chain.first) : "<status " + std::to_string(status) + ">";
    }

    RunResult run(const std::vector<std::string> &args, const std::string &cwd = "/",
                  const std::vector<std::string> &env = {})
    {
        Invocation inv;
        inv.argv.push_back(program());
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.cwd = cwd;
        inv.env = env;
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        return r;
    }

    // Puts the bytes in place as the database; every command line must then
    // stop with the message and status 255, and leave the file as it was
    // (or absent: no program creates its database).
    void expect_refused(const std::string &bytes,
                        const std::vector<std::vector<std::string>> &commands,
                        const std::string &message)
    {
        put_raw_db(bytes);
        for (const std::vector<std::string> &args : commands) {
            SCOPED_TRACE(args[0]);
            RunResult r = run(args);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, message);
            EXPECT_EQ(r.status, 255);
        }
        EXPECT_EQ(raw_db(), bytes) << "never created or rewritten";
    }

    void run_table(const std::vector<ManagerCase> &cases, const std::string &cwd = "/")
    {
        for (const ManagerCase &c : cases) {
            SCOPED_TRACE(c.what);
            put_db(c.before);
            RunResult r = run(c.args, cwd);
            EXPECT_EQ(r.out, c.out == "<usage>" ? usage_text(program()) : c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(db(), c.after == kSame ? c.before : c.after);
        }
    }

    // ---- Checks that every database manager gets ----

    // Each command line must fail its store with its message while the
    // database is immutable, and leave the file byte for byte as it was.
    void expect_stores_refused_while_immutable(const std::string &before,
                                               const std::vector<RefusedStore> &rows)
    {
        put_db(before);
        const std::string bytes = raw_db();
        ASSERT_TRUE(root_->set_immutable(database(), true));
        for (const RefusedStore &row : rows) {
            SCOPED_TRACE(row.args[0]);
            RunResult r = run(row.args);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, row.err);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(raw_db(), bytes);
        }
        ASSERT_TRUE(root_->set_immutable(database(), false));
        EXPECT_EQ(raw_db(), bytes);
    }

    // Runs the command lines at the same time; every change must land, as
    // the database's record count shows.
    void expect_concurrent_changes_all_land(const std::string &before,
                                            const std::vector<std::vector<std::string>> &commands,
                                            uint64_t records_after)
    {
        put_db(before);
        std::string script;
        for (const std::vector<std::string> &args : commands) {
            script += program();
            for (const std::string &a : args)
                script += " '" + a + "'";
            script += " & ";
        }
        script += "wait";
        Invocation inv;
        inv.argv = {"/bin/sh", "-c", script};
        RunResult r = root_->run(inv);
        EXPECT_EQ(r.err, "");
        int status;
        SPFChain chain = load_chain(db_host_path().c_str(), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(SPFNode_siblingCount(chain.first), records_after);
    }

    // A FIFO in the database's place: every command line stops at once with
    // the message and status 255.
    void expect_fifo_refused(const std::vector<std::vector<std::string>> &commands,
                             const std::string &message)
    {
        unlink(db_host_path().c_str());
        ASSERT_EQ(mkfifo(db_host_path().c_str(), 0664), 0);
        for (const std::vector<std::string> &args : commands) {
            SCOPED_TRACE(args[0]);
            Invocation inv;
            inv.argv.push_back(program());
            inv.argv.insert(inv.argv.end(), args.begin(), args.end());
            inv.timeout_s = 10;
            RunResult r = root_->run(inv);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.err, message);
            EXPECT_EQ(r.status, 255);
        }
        unlink(db_host_path().c_str());
    }

    // An ordinary user locks everything it can open in the database's
    // directory; the command must still complete and change the database.
    void expect_not_stalled_by_user_locks(const std::string &before,
                                          const std::vector<std::string> &args,
                                          const std::string &after)
    {
        put_db(before);
        RunResult first = run(args);  // leaves the update lock's file in place
        ASSERT_EQ(first.status, 0);
        put_db(before);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0)
            hold_locks_as_nobody(ready[1]);
        close(ready[1]);
        int locked = 0;
        ASSERT_EQ(read(ready[0], &locked, sizeof locked), static_cast<ssize_t>(sizeof locked));
        close(ready[0]);
        EXPECT_GE(locked, 2) << "the directory and the database itself";
        Invocation inv;
        inv.argv.push_back(program());
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.timeout_s = 20;
        RunResult r = root_->run(inv);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(db(), after);
    }

    // Runs the command with its N-th allocation or write-side call failing
    // (or the process killed there), N = 1, 2, ... until a run meets no
    // fault. After every run the database is the old or the new one, byte
    // for byte, with its owner and mode, and nothing else is left in its
    // directory (after a kill: once the next change has run).
    // Prints, for each command, how many faults it met and survived.
    void expect_survives_faults(const std::vector<FaultCase> &cases, Fault fault)
    {
        for (const FaultCase &c : cases) {
            std::string command;
            for (const std::string &a : c.args)
                command += (command.empty() ? "" : " ") + a;
            SCOPED_TRACE(command);
            int faults = survive_faults(c, fault);
            std::printf("%s: %s: %d faults survived\n", command.c_str(), fault_name(fault), faults);
            if (HasFailure())
                return;
        }
    }

private:
    // After every run the database is the old or the new one, byte for
    // byte, with its owner and mode, and nothing else is left in its
    // directory (after a kill: once the next change has run).
    int survive_faults(const FaultCase &c, Fault fault)
    {
        put_db(c.before);
        const std::string old_bytes = raw_db();
        put_fault_db(old_bytes);
        const std::vector<std::string> entries = directory_entries();
        const RunResult clean = run(c.args);
        const std::string new_bytes = raw_db();
        EXPECT_EQ(clean.status, 0);
        EXPECT_NE(new_bytes, old_bytes) << "the command must change the database";
        Invocation inv;
        inv.argv.push_back(program());
        inv.argv.insert(inv.argv.end(), c.args.begin(), c.args.end());
        RunResult last;
        int faults = run_with_each_fault(
            *root_, inv, fault, [&] { put_fault_db(old_bytes); },
            [&](const RunResult &r) {
                const std::string bytes = raw_db();
                EXPECT_TRUE(bytes == old_bytes || bytes == new_bytes) << "the database is neither";
                expect_owner_and_mode_kept();
                if (fault == Fault::Kill) {
                    put_fault_db(old_bytes);
                    EXPECT_EQ(run(c.args), clean) << "the next change after the kill";
                } else {
                    EXPECT_TRUE(r.status == 0 || r.status == 255) << "ended by a signal?";
                    EXPECT_TRUE(made_of(r.err, c.messages)) << "unexpected message: " << r.err;
                }
                EXPECT_EQ(directory_entries(), entries) << "a file was left behind";
            },
            &last);
        if (!HasFailure()) {
            EXPECT_EQ(last, clean) << "a run that meets no fault";
        }
        return faults;
    }

    static constexpr uid_t kOwner = 1234;
    static constexpr gid_t kGroup = 5678;
    static constexpr mode_t kMode = 0640;

    // The database before a fault run, with an owner and mode of its own
    // that every store must keep. Written in place, unflushed: the loops
    // put it back hundreds of times.
    void put_fault_db(const std::string &bytes)
    {
        ASSERT_TRUE(root_->write_file(database(), bytes, kMode));
        ASSERT_EQ(chown(db_host_path().c_str(), kOwner, kGroup), 0);
    }

    void expect_owner_and_mode_kept()
    {
        struct stat st;
        ASSERT_EQ(stat(db_host_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOwner);
        EXPECT_EQ(st.st_gid, kGroup);
        EXPECT_EQ(st.st_mode & 07777, kMode);
    }

    // The names in the database's directory, but for the update lock.
    std::vector<std::string> directory_entries()
    {
        std::string dir = db_host_path().substr(0, db_host_path().rfind('/'));
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr)
            return names;
        while (const dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != SPF_LOCK_FILE_NAME)
                names.push_back(name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    // In a child: opens, as the user nobody, everything in the database's
    // directory that this user may open, the directory itself included,
    // locks each one it can, tells the parent how many, and waits to be
    // killed. The directory is reached through a descriptor opened as root,
    // so that only the permissions of what lies in it count.
    [[noreturn]] void hold_locks_as_nobody(int ready)
    {
        std::string dir = db_host_path().substr(0, db_host_path().rfind('/'));
        int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir_fd < 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        std::vector<std::string> names = {"."};
        if (DIR *d = fdopendir(dup(dir_fd))) {
            while (const dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
        }
        int locked = 0;
        for (const std::string &name : names) {
            int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
                locked++;
        }
        if (write(ready, &locked, sizeof locked) != static_cast<ssize_t>(sizeof locked))
            _exit(1);
        for (;;)
            pause();
    }

    std::unique_ptr<PrivateRoot> root_;
};

}  // namespace qvtest
