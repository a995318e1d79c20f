// The APO record module on trees in memory: the order and grouping that
// every writer of the database relies on, and the lookups the manager's
// add refuses or upgrades by.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SPF_helper_functions.h"
#include "apo_record.h"

namespace {

// A tree as "type:bytes" for data nodes and "type[...]" for meta nodes.
std::string shape(const SPFNode *node)
{
    // The function walks the siblings and calls itself for the children of a meta node, so an
    // empty group reads 15[] and a null pointer gives the empty string. Data is taken by its
    // length, since an entry's bytes need not end in a null.
    std::string s;
    for (; node != nullptr; node = node->next) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(node->type);
        if (node->is_meta)
            s += '[' + shape(node->first_child) + ']';
        else
            s += ':' + std::string(node->data, node->data_length);
    }
    return s;
}

std::string shape_of(const SPFNodeOwner &record)
{
    return shape(record.get());
}

bool append(SPFNode *record, uint16_t type, const std::string &bytes)
{
    return apo_append_entry(record, type, bytes.data(), bytes.size());
}

ApoPut add(SPFNode *record, uint16_t type, const std::string &bytes)
{
    return apo_add_entry(record, type, bytes.data(), bytes.size());
}

SPFNodeOwner new_record(const char *program, bool interpreter = false)
{
    // The interpreter flag decides the type of the program entry: 3 when it is set and 2
    // otherwise, as the shapes below show.
    return SPFNodeOwner(apo_new_record(program, strlen(program), interpreter));
}

TEST(ApoRecord, AppendKeepsOrderAndMakesGroupsInTheOrderFirstNeeded)
{
    SPFNodeOwner r = new_record("/p", true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(shape_of(r), "10[3:/p]");
    ASSERT_TRUE(append(r.get(), APO_READ_DIRECTORY, "/a"));
    ASSERT_TRUE(append(r.get(), APO_ADDRESS, "abcd"));
    // The file joins group 15, which /a made, although the address has opened group 27 in the
    // meantime: an existing group is used again wherever it stands.
    ASSERT_TRUE(append(r.get(), APO_WRITE_FILE, "/f"));
    EXPECT_EQ(shape_of(r), "10[3:/p 15[11:/a 14:/f] 27[28:abcd]]");
    ApoRecordView view = apo_view(r.get());
    EXPECT_TRUE(view.interpreter);
    EXPECT_EQ(view.program->type, APO_INTERPRETER);
    EXPECT_EQ(view.files->type, APO_FILES);
    EXPECT_EQ(view.network->type, APO_NETWORK);
}

// The first file makes group 15, the address then puts group 27 between the program and that
// group, and /d goes to the front of the existing group 15. The same calls through append would
// give both the groups and the entries in the opposite order.
TEST(ApoRecord, AddPutsEntriesFirstAndNewGroupsRightAfterTheProgram)
{
    SPFNodeOwner r = new_record("/p");
    ASSERT_EQ(add(r.get(), APO_READ_FILE, "/f"), ApoPut::Done);
    ASSERT_EQ(add(r.get(), APO_ADDRESS, "abcd"), ApoPut::Done);
    ASSERT_EQ(add(r.get(), APO_WRITE_DIRECTORY, "/d"), ApoPut::Done);
    EXPECT_EQ(shape_of(r), "10[2:/p 27[28:abcd] 15[13:/d 12:/f]]");

    // Without a program entry there is no place for a group.
    SPFNodeOwner bare(SPFNode_new_meta_node(APO_FILES, 0, nullptr));
    EXPECT_EQ(add(bare.get(), APO_READ_FILE, "/f"), ApoPut::Malformed);
    EXPECT_EQ(shape_of(bare), "15[]");
}

TEST(ApoRecord, RemoveTakesAnEmptiedGroupAwayAndLeavesTheRestAlone)
{
    SPFNodeOwner r = new_record("/p");
    ASSERT_TRUE(append(r.get(), APO_READ_DIRECTORY, "/a"));
    ASSERT_TRUE(append(r.get(), APO_READ_FILE, "/f"));
    ASSERT_TRUE(append(r.get(), APO_ADDRESS, "abcd"));
    // The bytes /a are in the record, but among the files, so asking the network group finds
    // nothing. Of the two removals that follow, /f leaves /a behind and group 15 stays, while the
    // address is the last of its group and takes group 27 with it.
    EXPECT_FALSE(apo_remove_entry(r.get(), APO_NETWORK, "/a", 2));
    EXPECT_TRUE(apo_remove_entry(r.get(), APO_FILES, "/f", 2));
    EXPECT_TRUE(apo_remove_entry(r.get(), APO_NETWORK, "abcd", 4));
    EXPECT_EQ(shape_of(r), "10[2:/p 15[11:/a]]");

    // A group that is already empty (a damaged file) is not the entry asked for.
    SPFNode *empty = SPFNode_new_meta_node(APO_NETWORK, 0, nullptr);
    ASSERT_NE(empty, nullptr);
    // This overwrites the next pointer, so it relies on the files group being the last child, as
    // it is once the network group is gone. From here on the empty group is part of the record's
    // tree.
    apo_group(r.get(), APO_FILES)->next = empty;
    EXPECT_FALSE(apo_remove_entry(r.get(), APO_NETWORK, "", 0));
    EXPECT_EQ(shape_of(r), "10[2:/p 15[11:/a] 27[]]");
}

TEST(ApoRecord, FindsProgramsAndEntriesByTheirBytes)
{
    SPFNodeOwner first = new_record("/p");
    SPFNodeOwner second = new_record("/q");
    first->next = second.get();
    ASSERT_TRUE(append(second.get(), APO_ADDRESS, "abcd"));
    EXPECT_EQ(apo_find_program(first.get(), "/q", 2), second.get());
    EXPECT_EQ(apo_find_program(first.get(), "/", 1), nullptr);
    EXPECT_NE(apo_find_entry(second.get(), APO_NETWORK, "abcd", 4), nullptr);
    EXPECT_EQ(apo_find_entry(second.get(), APO_FILES, "abcd", 4), nullptr);
    // The second record has an owner of its own, so the link is cut before the owners end and the
    // first no longer reaches it.
    first->next = nullptr;
}

TEST(ApoRecord, DirectoryLookupsPreferWritableAndCoverWholeComponents)
{
    SPFNodeOwner r = new_record("/p");
    ASSERT_TRUE(append(r.get(), APO_READ_DIRECTORY, "/srv/a"));
    ASSERT_TRUE(append(r.get(), APO_WRITE_DIRECTORY, "/srv/a"));
    ASSERT_TRUE(append(r.get(), APO_READ_FILE, "/srv/a"));
    SPFNode *first = apo_group(r.get(), APO_FILES)->first_child;
    EXPECT_EQ(apo_find_directory(first, "/srv/a", 6, true)->type, APO_WRITE_DIRECTORY);
    EXPECT_EQ(apo_find_directory(first, "/srv/a", 6, false)->type, APO_READ_DIRECTORY);
    EXPECT_EQ(apo_find_file(first, "/srv/a", 6, true)->type, APO_READ_FILE);

    EXPECT_NE(apo_find_parent_directory(first, "/srv/a/b", 8, true), nullptr);
    EXPECT_EQ(apo_find_parent_directory(first, "/srv/ab", 7, false), nullptr);
    EXPECT_EQ(apo_find_parent_directory(first, "/srv/a", 6, false), nullptr);

    // Whether an entry is a parent of a path, read-only entries asked
    // for a read-only directory: "/" of all, a whole leading component
    // otherwise; an empty entry of every absolute path.
    const struct {
        // An entry without a slash at its end is a parent when the path begins with it and the
        // next byte is a slash: /srv covers /srv/ but not /srvx, and the empty entry covers /x but
        // not x. An entry with one needs the path to go on after it, so /srv/ does not cover
        // itself; only / does.
        const char *entry, *path;
        bool parent;
    } parents[] = {
        {"/srv", "/srv/a", true}, {"/srv/", "/srv/a", true}, {"/srv", "/srvx", false},
        {"/srv", "/srv", false},  {"/srv/a", "/srv", false}, {"/srv", "/srv/", true},
        {"/", "/", true},         {"/", "/x", true},         {"", "/x", true},
        {"", "x", false},         {"", "", false},           {"/srv/", "/srv/", false},
    };
    for (const auto &c : parents) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.path);
        SPFNodeOwner one = new_record("/p");
        ASSERT_TRUE(append(one.get(), APO_READ_DIRECTORY, c.entry));
        SPFNode *entry = apo_group(one.get(), APO_FILES)->first_child;
        EXPECT_EQ(apo_find_parent_directory(entry, c.path, strlen(c.path), false) != nullptr,
                  c.parent);
    }

    SPFNodeOwner root = new_record("/p");
    ASSERT_TRUE(append(root.get(), APO_READ_DIRECTORY, "/"));
    SPFNode *slash = apo_group(root.get(), APO_FILES)->first_child;
    EXPECT_NE(apo_find_parent_directory(slash, "/x", 2, false), nullptr);
    // The last argument asks for a writable directory, so the read-only / does not count here,
    // although it covers the path in the line before.
    EXPECT_EQ(apo_find_parent_directory(slash, "/x", 2, true), nullptr);
}

}  // namespace
