// The record of each change: every command that changes the configuration
// or the protection sends exactly one journal entry (and, for a change of
// the protection, one audit record to the kernel stand-in); commands that
// only read send none; and whatever the journal does (missing, stalled),
// what the programs print, return and write stays the same.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal_listener.h"
#include "private_root.h"

namespace {

using Fields = std::map<std::string, std::string>;

struct Row {
    const char *what;
    std::vector<std::vector<std::string>> setup;  // each: program, arguments; not recorded
    std::vector<std::string> command;             // program, arguments
    std::string input;
    Fields fields;      // expected among the entry's fields
    std::string audit;  // the audit record, "" for none
};

// The MESSAGE_IDs the installed catalog explains.
std::set<std::string> catalog_ids()
{
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/packaging/systemd/quorvane.catalog");
    std::set<std::string> ids;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("-- ", 0) == 0)
            ids.insert(line.substr(3));
    }
    return ids;
}

std::string own_login_uid()
{
    std::ifstream in("/proc/self/loginuid");
    std::string uid;
    in >> uid;
    return uid;
}

class ChangeRecord : public testing::Test {
protected:
    void SetUp() override { QV_REQUIRE_ROOT(); }

    // A fresh root set up by qv-init, with a journal listening.
    void fresh(bool journal = true)
    {
        listener_.reset();
        root_ = std::make_unique<qvtest::PrivateRoot>();
        if (journal)
            listener_ = std::make_unique<qvtest::JournalListener>(*root_);
        run({"qv-init"});
        if (listener_)
            listener_->take();
        root_->take_audit_log();
    }

    qvtest::RunResult run(const std::vector<std::string> &command, const std::string &input = "",
                          const std::vector<std::string> &env = {})
    {
        qvtest::Invocation inv;
        inv.argv.push_back(command[0][0] == '/' ? command[0] : qvtest::program_path(command[0]));
        inv.argv.insert(inv.argv.end(), command.begin() + 1, command.end());
        inv.stdin_data = input;
        inv.env = env;
        inv.timeout_s = 30;
        qvtest::RunResult r = root_->run(inv);
        EXPECT_EQ(r.setup_error, "");
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    void check_rows(const std::vector<Row> &rows)
    {
        const std::set<std::string> catalog = catalog_ids();
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            fresh();
            for (const auto &step : row.setup)
                run(step);
            listener_->take();
            root_->take_audit_log();
            qvtest::RunResult r = run(row.command, row.input);
            SCOPED_TRACE(r.err);
            std::vector<qvtest::JournalEntry> entries = listener_->take();
            ASSERT_EQ(entries.size(), 1u);
            const qvtest::JournalEntry &e = entries[0];
            for (const auto &[name, value] : row.fields) {
                auto at = e.find(name);
                EXPECT_TRUE(at != e.end() && at->second == value)
                    << name << ": expected " << testing::PrintToString(value) << ", got "
                    << (at == e.end() ? "nothing" : testing::PrintToString(at->second));
            }
            std::string program = row.command[0].substr(row.command[0].rfind('/') + 1);
            EXPECT_EQ(e.count("SYSLOG_IDENTIFIER") ? e.at("SYSLOG_IDENTIFIER") : "", program);
            const std::string result = e.count("QV_RESULT") ? e.at("QV_RESULT") : "";
            EXPECT_EQ(e.count("PRIORITY") ? e.at("PRIORITY") : "", result == "done" ? "5" : "4");
            EXPECT_TRUE(e.count("MESSAGE_ID") && catalog.count(e.at("MESSAGE_ID")))
                << "a MESSAGE_ID the catalog does not explain";
            EXPECT_EQ(e.count("QV_LOGIN_UID") ? e.at("QV_LOGIN_UID") : "", own_login_uid());
            EXPECT_EQ(e.count("QV_SUDO_USER"), 0u);
            EXPECT_EQ(root_->take_audit_log(), row.audit);
        }
    }

    std::unique_ptr<qvtest::PrivateRoot> root_;
    std::unique_ptr<qvtest::JournalListener> listener_;
};

constexpr const char *kConfig = "2312";  // USER_MAC_CONFIG_CHANGE
constexpr const char *kStatus = "2313";  // USER_MAC_STATUS

std::string audit(const char *type, bool success, const std::string &fields)
{
    return std::string(type) + " res=" + (success ? "1 " : "0 ") + fields + "\n";
}

TEST_F(ChangeRecord, MonitorState)
{
    check_rows({
        {"off, confirmed",
         {{"qv-monitor-state", "on"}},
         {"qv-monitor-state", "off"},
         "YES\n",
         {{"QV_EVENT", "monitor-state"},
          {"QV_RESULT", "done"},
          {"QV_OBJECT", "monitor-state"},
          {"QV_OLD", "on"},
          {"QV_NEW", "off"},
          {"MESSAGE", "monitor state off (DENIAL state), was on"}},
         audit(kStatus, true, "op=monitor-state object=\"monitor-state\" old=\"on\" new=\"off\"")},
        {"off, not confirmed",
         {{"qv-monitor-state", "on"}},
         {"qv-monitor-state", "off"},
         "no\n",
         {{"QV_EVENT", "monitor-state"},
          {"QV_RESULT", "refused"},
          {"MESSAGE", "monitor state off (DENIAL state) refused: not confirmed, was on"}},
         audit(kStatus, false, "op=monitor-state object=\"monitor-state\" old=\"on\" new=\"off\"")},
        {"on",
         {},
         {"qv-monitor-state", "on"},
         "",
         {{"QV_RESULT", "done"},
          {"QV_OLD", "on"},
          {"QV_NEW", "on"},
          {"MESSAGE", "monitor state on, was on"}},
         audit(kStatus, true, "op=monitor-state object=\"monitor-state\" old=\"on\" new=\"on\"")},
    });
}

}  // namespace
