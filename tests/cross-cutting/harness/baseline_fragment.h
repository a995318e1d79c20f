// The records of a fragment that qv-policy baseline wrote: each program with
// the first reason given above it, as qv-status and qv-policy apply name it.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

inline std::vector<std::pair<std::string, std::string>>
baseline_records(const std::string &fragment)
{
    std::vector<std::pair<std::string, std::string>> records;
    std::istringstream lines(fragment);
    std::string reason;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            reason.clear();
        else if (line.rfind("# ", 0) == 0 && reason.empty())
            reason = line.substr(2);
        else if (line.rfind("program ", 0) == 0)
            records.emplace_back(line.substr(8), reason);
    }
    return records;
}

}  // namespace qvtest
