// The steps of the summary that the comparison with the configuration
// shares with it: the parts of a path, and the deciding of a record from a
// program's facts; and the comparison's own two records. Inside the learner
// only.
#pragma once

#include <string>
#include <string_view>

#include "summary.h"

struct Split {
    std::string_view directory, name;
};

inline Split split_path(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return {slash == 0 ? std::string_view("/") : path.substr(0, slash), path.substr(slash + 1)};
}

inline std::string join_path(std::string_view directory, std::string_view name)
{
    std::string path(directory);
    if (path != "/")
        path += '/';
    path += name;
    return path;
}

// The kind of a program's record and the reasons above its program line.
void decide_program(const LearnFacts &f, const std::string &program, const ProgramFacts &p,
                    FragmentRecord *r);
// The entries of a program's record, with their reasons, sorted.
void decide_entries(const LearnFacts &f, const ProgramFacts &p, FragmentRecord *r);

// The record of a program as --uncovered writes it, against RECORD, the
// configuration's (none when it has none); false when nothing of it is
// uncovered.
bool uncovered_record(const LearnFacts &f, const std::string &program, const ProgramFacts &p,
                      const PolicyRecord *record, FragmentRecord *r);
// The entries of RECORD that nothing of P used, as --unused writes them;
// false when there are none.
bool unused_record(const std::string &program, const ProgramFacts &p, const PolicyRecord *record,
                   FragmentRecord *r);
