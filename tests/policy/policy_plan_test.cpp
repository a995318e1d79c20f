// The plan of a change, and the configuration it leaves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_test_helpers.h"

#include "SPF.h"
#include "SPF_helper_functions.h"
#include "policy_check.h"
#include "policy_databases.h"
#include "policy_plan.h"
#include "policy_text.h"

// Every kind of item added, removed and changed: the plan in words, and the
// configuration it leaves, in which what stays keeps its place and what is
// new comes after. A policy set beside what it leaves is in sync.
TEST(PolicyPlan, AddsRemovesAndChangesInPlace)
{
    const Policy present = parsed("monitor-state on\ncache-size 25\n"
                                  "shim PHP /usr/bin/php\nshim PERL /usr/bin/perl\n"
                                  "backup-root /srv\nbackup-root /home\n"
                                  "program /a\nread-dir /etc\naddress 10.0.0.1\n"
                                  "program /b\n"
                                  "program /c\nread-file /f\n");
    const Policy wanted = parsed("monitor-state off\n"
                                 "shim PYTHON3 /usr/bin/python3\nshim PHP /usr/bin/php8.2\n"
                                 "backup-root /home\nbackup-root /var\n"
                                 "program /new\nwrite-dir /tmp\n"
                                 "interpreter /c\nread-file /f\n"
                                 "program /a\naddress 10.0.0.2\nread-dir /etc\n");
    Policy result;
    PolicyPlan plan = plan_policy(present, wanted, &result);
    EXPECT_EQ(plan_text(plan), "change program /a\n"
                               "    remove address 10.0.0.1\n"
                               "    add address 10.0.0.2\n"
                               "remove program /b\n"
                               "change interpreter /c (was program)\n"
                               "add program /new\n"
                               "    add write-dir /tmp\n"
                               "change shim PHP /usr/bin/php8.2 (was /usr/bin/php)\n"
                               "remove shim PERL /usr/bin/perl\n"
                               "add shim PYTHON3 /usr/bin/python3\n"
                               "remove backup-root /srv\n"
                               "add backup-root /var\n"
                               "change monitor-state off (was on)\n");
    EXPECT_EQ(plan.records_removed, 1u);
    EXPECT_EQ(written(result), "monitor-state off\ncache-size 25\n"
                               "shim PHP /usr/bin/php8.2\nshim PYTHON3 /usr/bin/python3\n"
                               "backup-root /home\nbackup-root /var\n"
                               "\nprogram /a\n    read-dir /etc\n    address 10.0.0.2\n"
                               "\ninterpreter /c\n    read-file /f\n"
                               "\nprogram /new\n    write-dir /tmp\n");
    Policy again;
    EXPECT_TRUE(plan_policy(result, wanted, &again).in_sync());
    EXPECT_EQ(plan_text(plan_policy(result, wanted, &again)), "in sync\n");
    EXPECT_EQ(written(again), written(result));
    // What apply writes is worked out without the steps, to the same end;
    // also for a new record that names an entry twice, which both take once.
    Policy merged;
    merge_policy(present, wanted, &merged);
    EXPECT_EQ(written(merged), written(result));
    const Policy twice = parsed("program /new\nwrite-dir /tmp\nread-dir /srv\nwrite-dir /tmp\n");
    plan_policy(present, twice, &result);
    merge_policy(present, twice, &merged);
    EXPECT_EQ(written(merged), written(result));
    EXPECT_EQ(
        written(merged),
        "monitor-state on\ncache-size 25\n\nprogram /new\n    write-dir /tmp\n    read-dir /srv\n");
    // The plan writes every value as the policy text does.
    const Policy odd = parsed("shim PHP /usr/bin/php\\x1b\nprogram /new\\x0aline\n"
                              "read-file /f\\x20\naddress ::ffff:10.0.0.1\n");
    EXPECT_EQ(plan_text(plan_policy(Policy{}, odd, nullptr)), "add program /new\\x0aline\n"
                                                              "    add read-file /f\\x20\n"
                                                              "    add address ::ffff:10.0.0.1\n"
                                                              "add shim PHP /usr/bin/php\\x1b\n");
}

// A configuration that names the policy's programs in the policy's order
// is matched record to record, without an index: the plan, what it leaves
// and the check are what they are against the same configuration with one
// more record at its end, which no longer has that order (less the removal
// of that record), repeated programs included; and the same again once the
// check has said whether a program repeats.
TEST(PolicyPlan, RecordsInTheSameOrderMatchAsAnyOthers)
{
    const std::pair<const char *, const char *> cases[] = {
        {"program /a\nread-dir /etc\nprogram /b\naddress 10.0.0.1\nprogram /c\n",
         "program /a\nread-dir /etc\nprogram /b\naddress 10.0.0.2\ninterpreter /c\nread-file /f\n"},
        {"program /a\nread-dir /etc\nprogram /b\nprogram /a\nread-file /f\n",
         "program /a\nread-dir /etc\nprogram /b\nwrite-dir /srv\nprogram /a\nread-dir /tmp\n"},
        {"program /a\nprogram /a\nread-dir /tmp\n", "program /a\nprogram /a\nread-dir /tmp\n"},
        // What a repeated program's first record holds is not looked up.
        {"program /a\nread-file /qv-none/f\nprogram /b\nprogram /a\n",
         "program /a\nprogram /b\nprogram /a\nread-file /qv-none/f\n"},
    };
    for (const auto &[present_text, wanted_text] : cases) {
        SCOPED_TRACE(wanted_text);
        const Policy present = parsed(present_text);
        const Policy unordered = parsed(std::string(present_text) + "program /zz\n");
        const Policy wanted = parsed(wanted_text);
        Policy result, other_result;
        const std::string plan = plan_text(plan_policy(present, wanted, &result));
        EXPECT_EQ(plan_text(plan_policy(unordered, wanted, &other_result)),
                  (plan == "in sync\n" ? "" : plan) + "remove program /zz\n");
        EXPECT_EQ(written(result), written(other_result));
        Policy checked = parsed(wanted_text), other_checked = parsed(wanted_text);
        std::vector<PolicyError> errors, warnings, other_errors, other_warnings;
        check_policy(&checked, &errors, &warnings, &present);
        check_policy(&other_checked, &other_errors, &other_warnings, &unordered);
        EXPECT_EQ(errors_text(errors), errors_text(other_errors));
        EXPECT_EQ(errors_text(warnings), errors_text(other_warnings));
        // The check tells whether a program repeats, and a plan that takes
        // its word for it is the same.
        EXPECT_EQ(checked.programs_distinct,
                  errors_text(errors).find("is also at") == std::string::npos);
        Policy checked_result;
        EXPECT_EQ(plan_text(plan_policy(present, checked, &checked_result)), plan);
        EXPECT_EQ(written(checked_result), written(result));
        // A record read after the check leaves it unknown again.
        std::vector<PolicyError> more_errors;
        parse_policy_text("program /a\n", "more.policy", &checked, &more_errors);
        EXPECT_FALSE(checked.programs_distinct);
    }
}
