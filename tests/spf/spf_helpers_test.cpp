// Lookup, edit, fetch-by-type and dump helpers.
#include "spf_test_util.h"

using namespace spftest;

namespace {

// Positions count from zero along the chain and -1 asks for the last node. Other negative numbers
// do not count back from the end: with three nodes, -1 gives "c" but -2 gives nothing, just as 3
// does.
TEST(SpfHelpers, GetNodeByPosition)
{
    SPFNode *first = chain({data_node(2, "a"), data_node(2, "b"), data_node(2, "c")});
    struct Row {
        int64_t index;
        const char *data;  // none when nullptr
    } rows[] = {{0, "a"}, {1, "b"}, {2, "c"}, {-1, "c"}, {3, nullptr}, {-2, nullptr}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.index);
        SPFNode *n = get_node(r.index, first);
        // A row that expects no node ends here, because the comparison below reads through the
        // pointer.
        if (r.data == nullptr) {
            EXPECT_EQ(n, nullptr);
            continue;
        }
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(std::string(n->data, n->data_length), r.data);
    }
    // An empty chain has no last node, so -1 must give nullptr here too.
    EXPECT_EQ(get_node(0, nullptr), nullptr);
    EXPECT_EQ(get_node(-1, nullptr), nullptr);
    SPFNode_deleteSiblings(first);
}

TEST(SpfHelpers, SearchesByTypeAndData)
{
    // Two nodes share type 15, so a search by type has to stop at the first. The data are prefixes
    // of one another ("/u", "/usr", "/usr/bin"), so a search that compared only the wanted length
    // would stop too early.
    SPFNode *first = chain({data_node(2, "/usr/bin"), data_node(15, "/usr"), data_node(15, "/u")});
    int64_t pos = 99;
    EXPECT_EQ(get_matching_node_by_type(15, first, &pos), first->next);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(get_matching_node_by_type(27, first, &pos), nullptr);
    EXPECT_EQ(pos, -1);
    // The search before left -1 in pos. Without a new value the check below would pass even if an
    // empty chain left pos untouched.
    pos = 99;
    EXPECT_EQ(get_matching_node_by_type(15, nullptr, &pos), nullptr);
    EXPECT_EQ(pos, -1);

    EXPECT_EQ(get_matching_data_node(first, 2, "/u", &pos), first->next->next);
    EXPECT_EQ(pos, 2);
    // A longer datum that begins with the wanted bytes is no match.
    EXPECT_EQ(get_matching_data_node(first, 4, "/usr", &pos), first->next);
    EXPECT_EQ(pos, 1);
    // "/us" begins the data of the first two nodes but equals none, so the search fails and pos
    // goes back to -1.
    EXPECT_EQ(get_matching_data_node(first, 3, "/us", &pos), nullptr);
    EXPECT_EQ(pos, -1);

    // Only the given number of bytes is compared: "abc" and "abd" agree over two and differ at the
    // third. A length of zero or less compares nothing and counts as a match.
    EXPECT_EQ(data_matches("abc", "abd", 2), 1);
    EXPECT_EQ(data_matches("abc", "abd", 3), 0);
    EXPECT_EQ(data_matches("a", "b", 0), 1);
    EXPECT_EQ(data_matches("a", "b", -5), 1);
    SPFNode_deleteSiblings(first);
}

TEST(SpfHelpers, ReplaceData)
{
    EXPECT_EQ(replace_data(nullptr, "x", 1), SPF_NO_NODE);

    // An empty datum leaves the node without a buffer, so the first replacement has to start from
    // a null pointer.
    SPFNode *node = data_node(QV_NET_IP_ADDRESS, "");
    ASSERT_EQ(node->data, nullptr);
    EXPECT_EQ(replace_data(node, "\x7f\x00\x00\x01", 4), 0);
    // The value holds zero bytes, so the expected string needs its length; built as a C string it
    // would end after the first byte.
    EXPECT_EQ(std::string(node->data, node->data_length), std::string("\x7f\x00\x00\x01", 4));
    // A shorter value keeps the buffer; only the new length counts.
    char *buffer = node->data;
    EXPECT_EQ(replace_data(node, "ab", 2), 0);
    EXPECT_EQ(node->data, buffer);
    EXPECT_EQ(std::string(node->data, node->data_length), "ab");
    SPFNode_free(node);

    // The length decides how much is copied: 4 of the 6 bytes of "/a/b/c" give "/a/b".
    node = copy_data_and_create_node(QV_SANDBOX_FILE, 4, "/a/b/c");
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->is_meta);
    EXPECT_FALSE(node->is_named);
    EXPECT_EQ(std::string(node->data, node->data_length), "/a/b");
    SPFNode_free(node);
}

TEST(SpfHelpers, GenerateNodeByType)
{
    TempDir dir;
    const std::string file = dir / "shim.spf";
    struct Row {
        const char *what;
        std::string bytes;  // empty: no file at all
        uint16_t type;
        int status;
        // With nullptr only the status and the presence of a node are checked.
        const char *dump;
    } rows[] = {
        {"found after another type",
         Bytes{}.header(2).meta(2, 1).data(1, "/usr/bin/php").meta(3, 1).data(1, "/usr/bin/py3").b,
         3, 0,
         "METAFIELD: type: QV_INTERPRETER_PATH, \n   DATA: type: (1), "
         "[2f7573722f62696e2f707933]\n"},
        {"damage after the match goes unnoticed",
         Bytes{}.header(3).meta(3, 1).data(1, "/py").b + "\xff", 3, 0, nullptr},
        {"no top-level fields", Bytes{}.header(0).b, 3, SPF_NO_TOP_LEVEL, nullptr},
        {"no field of the type", Bytes{}.header(1).meta(2, 0).b, 3, SPF_TYPE_NOT_FOUND, nullptr},
        {"damage before the match", Bytes{}.header(2).meta(2, 2).data(1, "x").b, 3, SPF_MALFORMED,
         nullptr},
        {"missing file", "", 3, SPF_CANNOT_OPEN, nullptr},
        {"short file", "\x01", 3, SPF_TOO_SHORT, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // All rows use one path. Without this the missing-file row would find the file of the row
        // before it.
        unlink(file.c_str());
        if (!r.bytes.empty())
            write_file(file, r.bytes);
        // A start value that no row expects shows that the call sets the status on success as well
        // as on failure.
        int status = 12345;
        SPFNode *node = generate_node_by_type(r.type, file.c_str(), &status);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(node != nullptr, r.status == 0);
        if (node != nullptr) {
            // The match comes back cut off from its siblings, so freeing this one node is enough.
            EXPECT_EQ(node->next, nullptr);
            if (r.dump != nullptr) {
                EXPECT_EQ(dump(node), r.dump);
            }
        }
        // Rows that fail pass nullptr here, so the free has to accept it.
        SPFNode_free(node);
    }
}

TEST(SpfHelpers, Dump)
{
    const std::string v6("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16);
    // Addresses print as hex in brackets at either length, and an empty one prints nothing. Type
    // 99 has no name, so its number and hex data are shown. A group's name appears in the dump,
    // but "hidden name", on a data field, must not.
    SPFNode *first = chain({
        meta_node(
            QV_SANDBOX_RECORD,
            {data_node(QV_REG_PROG_PATH, "/bin/ls"),
             meta_node(QV_SANDBOX_FILES, {data_node(QV_SANDBOX_ROOT_DIR, "/etc"),
                                          data_node(QV_SANDBOX_W_FILE, "/f")}),
             meta_node(QV_NET_LOCATIONS,
                       {data_node(QV_NET_IP_ADDRESS, std::string("\xc0\xa8\x01\x0a", 4)),
                        data_node(QV_NET_IP_ADDRESS, v6), data_node(QV_NET_IP_ADDRESS, "")})}),
        meta_node(99, {data_node(99, "\x01", "hidden name")}, "grp"),
        data_node(QV_BACKUP_ROOT_DIR, "/srv/www"),
    });
    EXPECT_EQ(dump(first),
              "METAFIELD: type: QV_SANDBOX_RECORD, \n"
              "   DATA: type: QV_REG_PROG_PATH, /bin/ls\n"
              "   METAFIELD: type: QV_SANDBOX_FILES, \n"
              "      DATA: type: QV_SANDBOX_ROOT_DIR, /etc\n"
              "      DATA: type: QV_SANDBOX_W_FILE, /f\n"
              "   METAFIELD: type: QV_NET_LOCATIONS, \n"
              "      DATA: type: QV_NET_IP_ADDRESS, [c0a8010a]\n"
              "      DATA: type: QV_NET_IP_ADDRESS, [20010db8000000000000000000000001]\n"
              "      DATA: type: QV_NET_IP_ADDRESS, \n"
              "METAFIELD: type: (99), , name: grp\n"
              "   DATA: type: (99), [01]\n"
              "DATA: type: QV_BACKUP_ROOT_DIR, /srv/www\n");
    SPFNode_deleteSiblings(first);
}

}  // namespace
