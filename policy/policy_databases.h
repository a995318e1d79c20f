// The policy and the databases: what the suite keeps, read as a policy,
// and a policy made into the databases' trees. Both sides keep the order
// they are given in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SPF.h"
#include "SPF_helper_functions.h"
#include "apo_record.h"
#include "policy_text.h"
#include "qv_unix.h"

// What a database holds that no policy can say (an address that is
// neither 4 nor 16 bytes, a record without its program, a node of a type
// the layout does not have): "record N: what".
struct PolicyLoss {
    std::string what;
};

// The three databases' chains (none for an empty one) as a policy's
// records, shims and backup roots, in database order; the settings are the
// caller's. What no policy can say goes to *losses and is left out.
void policy_from_databases(const SPFNode *apo, const SPFNode *shims, const SPFNode *backups,
                           Policy *policy, std::vector<PolicyLoss> *losses);

// The same for one record of one database, the NUMBERth (from 1), after
// those already in *policy: for a reader that walks a database record by
// record rather than keeping its tree.
enum class PolicyDatabase { Apo, Shims, Backups };

void policy_take_record(PolicyDatabase database, const SPFNode *record, size_t number,
                        Policy *policy, std::vector<PolicyLoss> *losses);

// The trees of the policy's records, shims and backup roots, as the
// managers build them: a record's program entry first, then its files
// group and its network group, each only when it has an entry. None in
// *chain for an empty list. False when memory ran out (nothing is kept).
// A store takes the fields below instead: these hold every record at once,
// and serve to read the trees back and to hold the fields to them.
bool apo_chain_of(const Policy &policy, SPFNode **chain);
bool shim_chain_of(const Policy &policy, SPFNode **chain);
bool backup_chain_of(const Policy &policy, SPFNode **chain);

// The same trees one at a time, for prepare_SPFFields to write without the
// whole chain in memory: each record is laid out over a few nodes of the
// producer's own, again for the next one, and points at the policy's
// bytes. Only a node for each entry of the largest record is allocated,
// at the start.
struct PolicyFields {
    const Policy *policy = nullptr;
    PolicyDatabase database = PolicyDatabase::Apo;
    size_t next = 0;  // the record to give next
    ApoRecordLayout record = {};
    std::unique_ptr<SPFNode[], FreeDeleter> entries;
    SPFNode top = {}, child = {};  // a shim record and its path, or a backup root
};

// Sets *fields up to give the database's fields of the policy, which must
// stay as it is while they are given. False when memory ran out.
bool policy_fields_start(const Policy &policy, PolicyDatabase database, PolicyFields *fields);
// The source of the fields, which must stay where they are while it is used.
SPFFieldSource policy_fields_source(PolicyFields *fields);
