// What the policy module's tests share: its writers' output as a string,
// a place of their own and the errors in words.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captured.h"
#include "policy_plan.h"
#include "policy_text.h"

using qvtest::captured;

inline std::string written(const Policy &policy)
{
    return captured(write_policy, policy);
}

// A directory of the test's own, under TMPDIR.
inline std::string temporary_pattern()
{
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/policy-test-XXXXXX";
}

inline std::string errors_text(const std::vector<PolicyError> &errors)
{
    std::string s;
    for (const PolicyError &e : errors)
        s += policy_place_text(e.place) + ": " + e.reason + "\n";
    return s;
}

inline Policy parsed(const std::string &text)
{
    Policy policy;
    std::vector<PolicyError> errors;
    parse_policy_text(text, "p", &policy, &errors);
    EXPECT_TRUE(errors.empty()) << errors_text(errors);
    return policy;
}

inline std::string file_bytes(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "(none)";
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
        bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

inline std::string plan_text(const PolicyPlan &plan)
{
    return captured(write_plan, plan);
}
