// The fault loop that every program's tests share: run a program again and
// again with one fault injected by tests/cross-cutting/faults/qv_faults.c, the N-th
// allocation or write-side call failing (or the process killed there), for
// N = 1, 2, ... until a run meets no fault.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_root.h"

namespace qvtest {

enum class Fault { Alloc, NoSpace, IoError, Kill };

inline const char *fault_name(Fault fault)
{
    switch (fault) {
    case Fault::Alloc: return "allocation failing";
    case Fault::NoSpace: return "write failing with ENOSPC";
    case Fault::IoError: return "write failing with EIO";
    case Fault::Kill: return "killed at write";
    }
    return "?";
}

// Whether text is a sequence of the messages (none at all included).
inline bool made_of(std::string text, const std::vector<std::string> &messages)
{
    while (!text.empty()) {
        auto m = std::find_if(messages.begin(), messages.end(), [&](const std::string &m) {
            return !m.empty() && text.compare(0, m.size(), m) == 0;
        });
        if (m == messages.end())
            return false;
        text.erase(0, m->size());
    }
    return true;
}

// Runs inv with the N-th call failing, N = 1, 2, ...: prepare() puts the
// files in place before each run, check(result) looks at each run that met
// a fault (the fault's report line is in the trace). Stops at the first run
// that meets none, which it returns in *clean, or at the first failed
// check. Returns how many faults were injected.
inline int run_with_each_fault(PrivateRoot &root, const Invocation &inv, Fault fault,
                               const std::function<void()> &prepare,
                               const std::function<void(const RunResult &)> &check,
                               RunResult *clean)
{
    static constexpr const char *kReport = "/.fault-report";
    int faults = 0;
    for (int n = 1; !testing::Test::HasFailure(); n++) {
        prepare();
        Invocation faulty = inv;
        const std::string at = std::to_string(n);
        faulty.env.push_back("LD_PRELOAD=" + faults_path());
        faulty.env.push_back(std::string("QV_FAULT_REPORT=") + kReport);
        faulty.env.push_back((fault == Fault::Alloc ? "QV_FAULT_ALLOC=" : "QV_FAULT_WRITE=") + at);
        if (fault == Fault::NoSpace)
            faulty.env.push_back("QV_FAULT_ERRNO=28");
        if (fault == Fault::IoError)
            faulty.env.push_back("QV_FAULT_ERRNO=5");
        if (fault == Fault::Kill)
            faulty.env.push_back("QV_FAULT_KILL=1");
        RunResult r = root.run(faulty);
        EXPECT_EQ(r.setup_error, "");
        std::string report = root.exists(kReport) ? root.read_file(kReport) : "";
        unlink(root.host_path(kReport).c_str());
        if (report.empty()) {
            *clean = r;
            break;
        }
        SCOPED_TRACE(report);
        faults++;
        EXPECT_FALSE(r.timed_out);
        if (fault == Fault::Kill) {
            EXPECT_EQ(r.status, 128 + 9) << "killed";
        }
        check(r);
    }
    return faults;
}

// The check of an output file that a program replaces whole or not at all
// (-o), under every fault in turn: after each run the file at path is the
// old one or the whole new one (whole), and nothing is left beside it; a
// run that met a fault ends with 0 and the whole file, or with
// failure_status after a message (a kill only with the old or whole file);
// the run that met none writes it whole.
inline void expect_output_whole_under_faults(PrivateRoot &root, const Invocation &inv,
                                             const std::string &path, const std::string &whole,
                                             int failure_status)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    for (Fault fault : {Fault::Alloc, Fault::NoSpace, Fault::IoError, Fault::Kill}) {
        SCOPED_TRACE(fault_name(fault));
        auto restore = [&] {
            ASSERT_EQ(system(("rm -rf " + root.host_path(dir) + "/.[!.]*").c_str()), 0);
            ASSERT_TRUE(root.write_file(path, "old\n"));
        };
        auto check = [&](const RunResult &r) {
            const std::string now = root.read_file(path);
            EXPECT_TRUE(now == "old\n" || now == whole) << now.size() << " bytes";
            if (fault == Fault::Kill)
                return;
            EXPECT_TRUE(r.status == 0 || r.status == failure_status) << r.status << r.err;
            if (r.status == 0) {
                EXPECT_TRUE(now == whole) << now.size() << " bytes";
            } else {
                EXPECT_NE(r.err, "");
            }
            EXPECT_EQ(root.entries(dir), std::vector<std::string>{name});
        };
        RunResult clean;
        EXPECT_GT(run_with_each_fault(root, inv, fault, restore, check, &clean), 0);
        EXPECT_EQ(clean.status, 0) << clean.err;
        EXPECT_TRUE(root.read_file(path) == whole);
    }
}

}  // namespace qvtest
