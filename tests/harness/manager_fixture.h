// Table-driven runs of a database manager in a private root. A suite says
// how its database reads as compact text (one line per record, its own
// notation); each table row then gives the database before, the command
// line, the exact output, error output and status, and the database after.
//
// Header only: a test that includes it links the SPF library itself.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SPF_helper_functions.h"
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
        SPFNode *first = create_top_level_nodes(db_host_path().c_str(), &status);
        std::string text = status == 0 ? render(first) : "<status " + std::to_string(status) + ">";
        SPFNode_deleteSiblings(first);
        return text;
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

  private:
    std::unique_ptr<PrivateRoot> root_;
};

}  // namespace qvtest
