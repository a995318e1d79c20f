// Fixture for the APO manager's tests: runs the real binary in a private
// root, and describes databases in a compact one-line-per-record text so
// that a table row can say what the database holds before and after.
//
// A record line is its children joined by " | ":
//   prog /usr/sbin/nginx | files f:/etc/nginx/nginx.conf D:/var/log/nginx | net 192.168.1.10
// "prog" or "interp" is the program entry (type 2 or 3); in a files group
// d: and D: are read-only and writable directories, f: and F: read-only and
// writable files; a network group lists addresses in text form (x:HEX for a
// length that is neither 4 nor 16). Lines are joined with "\n".
#pragma once

#include <arpa/inet.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SPF_helper_functions.h"
#include "private_root.h"

namespace apotest {

inline const char *const kDb = "/.qv/sys/qv_app_perm_orders.spf";

std::string render(const SPFNode *first);
SPFNode *parse(const std::string &text);
std::string usage_text(const std::string &name);

class ApoTest : public testing::Test {
  protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT();
        root_ = std::make_unique<qvtest::PrivateRoot>();
    }

    qvtest::PrivateRoot &root() { return *root_; }
    static std::string program() { return qvtest::program_path("qv-app-perm-orders-manager"); }

    // Writes the database from its compact text ("" is an empty database).
    void put_db(const std::string &text);
    // The database as compact text, or "<status N>" when it does not load.
    std::string db();
    qvtest::RunResult apo(const std::vector<std::string> &args, const std::string &cwd = "/",
                          const std::vector<std::string> &env = {});

  private:
    std::unique_ptr<qvtest::PrivateRoot> root_;
};

// One row of a table: the command line after the program name, the
// database before, and what must come out.
struct Case {
    const char *what;
    std::string before;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::string after;  // the database afterwards; kSame: unchanged
};

inline const char *const kSame = "<same>";

}  // namespace apotest
