// A policy checked against the rules the managers apply, and its paths
// resolved as they resolve them, before anything is written.
#pragma once

#include <string_view>
#include <vector>

#include "policy_text.h"

// Resolves every path of the policy in place as the managers do (realpath:
// programs, directories and backup roots must exist; a file that does not
// is kept as written, with a warning), and checks what the managers would
// refuse: a relative path, a program or a directory that is not there, the
// same program, shim type or backup root twice, an entry that the record
// already holds or that lies below one of its permitted directories.
// Errors and warnings carry the place of the item; the policy holds no
// error when *errors stays empty.
//
// With PRESENT, the configuration that the policy is to be applied to, a
// program or location written exactly as a record of PRESENT holds it is
// taken as it is: the managers resolved it when it was added, and a path
// that has since become a link is not followed anew. Only what the policy
// changes is looked up in the file system.
void check_policy(Policy *policy, std::vector<PolicyError> *errors,
                  std::vector<PolicyError> *warnings, const Policy *present = nullptr);

// Whether the directory PARENT holds CHILD: the APO manager's rule
// (apo_is_parent_directory), which DirectoryTrie finds in one walk and
// by which the learner calls a path covered by a permitted directory.
bool holds(std::string_view parent, std::string_view child);
