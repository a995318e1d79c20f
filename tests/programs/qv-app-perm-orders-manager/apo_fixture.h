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

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SPF_helper_functions.h"
#include "manager_fixture.h"

namespace apotest {

inline const char *const kDb = "/.qv/sys/qv_app_perm_orders.spf";

std::string render(const SPFNode *first);
SPFNode *parse(const std::string &text);
std::string usage_text(const std::string &name);

class ApoTest : public qvtest::ManagerTest {
protected:
    std::string program_name() const override { return "qv-app-perm-orders-manager"; }
    std::string database() const override { return kDb; }
    std::string render(const SPFNode *first) const override { return apotest::render(first); }
    SPFNode *parse(const std::string &text) const override { return apotest::parse(text); }
    std::string usage_text(const std::string &name) const override
    {
        return apotest::usage_text(name);
    }
};

using Case = qvtest::ManagerCase;
using qvtest::kSame;

}  // namespace apotest
