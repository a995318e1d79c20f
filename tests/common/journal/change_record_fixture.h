// Runs the suite's programs in a private root with a journal listening, and
// holds each changing command to exactly one entry with the fields a row
// expects (and the audit record the kernel stand-in took, if any).
#pragma once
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

namespace rectest {

using Fields = std::map<std::string, std::string>;

struct Row {
    const char *what;
    std::vector<std::vector<std::string>>
        setup;                         // each: program, arguments; not recorded;
                                       // {"kstub", call, answer} sets the kernel's answer
    std::vector<std::string> command;  // program, arguments
    std::string input;
    Fields fields;      // expected among the entry's fields
    std::string audit;  // the audit record, "" for none
};

// The MESSAGE_IDs the installed catalog explains.
inline std::set<std::string> catalog_ids()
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

// QV_LOGIN_UID as a program run from here sends it: none for an unset uid.
inline std::string own_login_uid()
{
    std::ifstream in("/proc/self/loginuid");
    std::string uid;
    in >> uid;
    return uid == "4294967295" ? "" : uid;
}

class ChangeRecord : public testing::Test {
protected:
    void SetUp() override { QV_REQUIRE_ROOT(); }

    // A fresh root set up by qv-init, with a journal listening.
    void fresh(bool journal = true)
    {
        listener_.reset();
        root_ = std::make_unique<qvtest::PrivateRoot>();
        root_->kstub_fast_sleep(true);  // qv-backup's pause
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
            for (const auto &step : row.setup) {
                if (step[0] == "kstub")  // {"kstub", call, answer}: the kernel's answer
                    root_->kstub_result(std::stoi(step[1]), std::stol(step[2]));
                else if (step[0] == "file")  // {"file", path, bytes}
                    EXPECT_TRUE(root_->write_file(step[1], step[2]));
                else
                    run(step);
            }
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

inline constexpr const char *kConfig = "2312";  // USER_MAC_CONFIG_CHANGE
inline constexpr const char *kStatus = "2313";  // USER_MAC_STATUS

inline std::string audit(const char *type, bool success, const std::string &fields)
{
    return std::string(type) + " res=" + (success ? "1 " : "0 ") + fields + "\n";
}

}  // namespace rectest
