// The policy made into the databases' trees and files, and read back from
// them.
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

// Records, shims and backup roots made into the databases' trees and read
// back as a policy are what they were, every kind of entry and the order
// included; a database's own oddities are named, not dropped silently.
TEST(PolicyDatabases, TreesAndPolicyAgree)
{
    const std::string text = "shim PHP /usr/bin/php\n"
                             "shim PYTHON3 /usr/bin/python3\n"
                             "backup-root /srv\n"
                             "backup-root /home\n"
                             "program /usr/sbin/nginx\n"
                             "read-file /etc/hosts\n"
                             "address ::1\n"
                             "write-dir /var/log/nginx\n"
                             "interpreter /usr/bin/perl\n"
                             "program /bin/true\n"
                             "address 10.0.0.1\n";
    Policy policy;
    std::vector<PolicyError> errors;
    parse_policy_text(text, "p", &policy, &errors);
    ASSERT_TRUE(errors.empty());
    SPFNode *apo = nullptr, *shims = nullptr, *backups = nullptr;
    ASSERT_TRUE(apo_chain_of(policy, &apo));
    ASSERT_TRUE(shim_chain_of(policy, &shims));
    ASSERT_TRUE(backup_chain_of(policy, &backups));
    // The managers' layout: program, files group, network group.
    EXPECT_EQ(apo->first_child->next->type, QV_SANDBOX_FILES);
    EXPECT_EQ(apo->first_child->next->next->type, QV_NET_LOCATIONS);
    EXPECT_EQ(apo->next->first_child->next, nullptr);
    Policy back;
    std::vector<PolicyLoss> losses;
    policy_from_databases(apo, shims, backups, &back, &losses);
    EXPECT_TRUE(losses.empty());
    // Within a record, files entries come before addresses.
    EXPECT_EQ(written(back), "shim PHP /usr/bin/php\n"
                             "shim PYTHON3 /usr/bin/python3\n"
                             "backup-root /srv\n"
                             "backup-root /home\n"
                             "\n"
                             "program /usr/sbin/nginx\n"
                             "    read-file /etc/hosts\n"
                             "    write-dir /var/log/nginx\n"
                             "    address ::1\n"
                             "\n"
                             "interpreter /usr/bin/perl\n"
                             "\n"
                             "program /bin/true\n"
                             "    address 10.0.0.1\n");
    // An address of 5 bytes and a field of an unknown type.
    SPFNode *odd = apo->next->next->first_child->next->first_child;
    odd->data_length = 3;
    SPFNode *stray = SPFNode_new_meta_node(99, 0, nullptr);
    apo->next->first_child->next = stray;
    Policy lossy;
    policy_from_databases(apo, nullptr, nullptr, &lossy, &losses);
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_EQ(losses[0].what, "record 2: a field of type 99, which no policy can hold");
    EXPECT_EQ(losses[1].what,
              "record 3: an entry of type 28 and 3 bytes, which no policy can hold");
    SPFNode_deleteSiblings(apo);
    SPFNode_deleteSiblings(shims);
    SPFNode_deleteSiblings(backups);
}

// The databases written from a policy field by field are, byte for byte,
// what a store of its trees writes: records with an interpreter, without
// entries, with only addresses or only files, IPv6, a large record before
// smaller ones over the same nodes, and lists with nothing in them.
TEST(PolicyDatabases, FieldsAreStoredAsTheTreesAre)
{
    std::string dir = temporary_pattern();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string trees = dir + "/trees.spf", fields_file = dir + "/fields.spf";
    const char *const texts[] = {"shim PHP /usr/bin/php\n"
                                 "shim PYTHON3 /usr/bin/python3\n"
                                 "backup-root /srv\n"
                                 "backup-root /home\n"
                                 "program /usr/sbin/nginx\n"
                                 "read-file /etc/hosts\n"
                                 "address ::1\n"
                                 "write-dir /var/log/nginx\n"
                                 "read-dir /usr/share/nginx\n"
                                 "address 192.168.1.20\n"
                                 "write-file /run/nginx.pid\n"
                                 "interpreter /usr/bin/perl\n"
                                 "program /bin/true\n"
                                 "address 10.0.0.1\n"
                                 "address fe80::1\n"
                                 "interpreter /usr/bin/env\n"
                                 "read-dir /etc\n",
                                 "program /bin/true\n", ""};
    struct Database {
        PolicyDatabase which;
        bool (*build)(const Policy &, SPFNode **);
    };
    const Database databases[] = {{PolicyDatabase::Apo, apo_chain_of},
                                  {PolicyDatabase::Shims, shim_chain_of},
                                  {PolicyDatabase::Backups, backup_chain_of}};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const Policy policy = parsed(text);
        for (const Database &d : databases) {
            SCOPED_TRACE(static_cast<int>(d.which));
            SPFNode *chain = nullptr;
            ASSERT_TRUE(d.build(policy, &chain));
            EXPECT_EQ(write_SPFNodes(trees.c_str(), chain), SPF_OK);
            SPFNode_deleteSiblings(chain);
            PolicyFields fields;
            ASSERT_TRUE(policy_fields_start(policy, d.which, &fields));
            PreparedReplacement prepared;
            ASSERT_EQ(
                prepare_SPFFields(fields_file.c_str(), policy_fields_source(&fields), &prepared),
                SPF_OK);
            ASSERT_EQ(replace_file_commit(&prepared), 0);
            EXPECT_EQ(file_bytes(fields_file), file_bytes(trees));
        }
    }
    unlink(trees.c_str());
    unlink(fields_file.c_str());
    rmdir(dir.c_str());
}
