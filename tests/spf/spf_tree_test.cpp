// Node trees: storing then loading gives back the same tree; the worked
// example's bytes; chains long enough to need iterative freeing.
#include <random>

#include "spf_test_util.h"

using namespace spftest;

namespace {

// Compares two chains field by field, recursively.
void expect_same_chain(const SPFNode *a, const SPFNode *b, const std::string &where = "top")
{
    int i = 0;
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next, i++) {
        std::string here = where + "/" + std::to_string(i);
        SCOPED_TRACE(here);
        ASSERT_EQ(a->is_meta, b->is_meta);
        ASSERT_EQ(a->type, b->type);
        ASSERT_EQ(a->is_named, b->is_named);
        ASSERT_EQ(std::string(a->name ? a->name : "", a->name ? a->name_length : 0),
                  std::string(b->name ? b->name : "", b->name ? b->name_length : 0));
        ASSERT_EQ(a->data_length, b->data_length);
        if (a->data_length > 0) {
            ASSERT_EQ(memcmp(a->data, b->data, a->data_length), 0);
        }
        expect_same_chain(a->first_child, b->first_child, here);
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

SPFChain store_and_load(const SPFNode *first, std::string *bytes = nullptr)
{
    TempDir dir;
    EXPECT_EQ(write_SPFNodes((dir / "db.spf").c_str(), first), 0);
    if (bytes != nullptr)
        *bytes = read_file(dir / "db.spf");
    int status = -1;
    SPFChain loaded = load_chain((dir / "db.spf").c_str(), &status);
    EXPECT_EQ(status, 0);
    return loaded;
}

// A random tree of every field kind, with names and data of assorted sizes,
// some larger than the I/O buffers.
SPFNode *random_chain(std::mt19937 &rng, int depth, int width)
{
    SPFNode *first = nullptr, *last = nullptr;
    int count = std::uniform_int_distribution<int>(0, width)(rng);
    for (int i = 0; i < count; i++) {
        std::string name(std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 5 : 0, 'n');
        uint16_t type = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 16383)(rng));
        SPFNode *node;
        if (depth > 0 && std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
            node = meta_node(type, {}, name);
            node->first_child = random_chain(rng, depth - 1, width);
        } else {
            static const size_t sizes[] = {0, 1, 7, 300, 70000, 200000};
            std::string data(sizes[std::uniform_int_distribution<int>(0, 5)(rng)], '\0');
            for (char &c : data)
                c = static_cast<char>(rng());
            node = data_node(type, data, name);
        }
        (last ? last->next : first) = node;
        last = node;
    }
    return first;
}

TEST(SpfTree, WorkedExampleBytes)
{
    SPFNode *first = meta_node(QV_SANDBOX_RECORD, {data_node(QV_REG_PROG_PATH, "/bin/ls")});
    std::string bytes;
    SPFChain loaded_chain = store_and_load(first, &bytes);
    SPFNode *loaded = loaded_chain.first;
    EXPECT_EQ(bytes, std::string("\x01\x00\xfe\x04\x01\x00\x00\x00"
                                 "\x0a\x80\x01\x00\x00\x00"
                                 "\x02\x00\x07\x00\x00\x00/bin/ls",
                                 27));
    expect_same_chain(first, loaded);
    SPFNode_deleteSiblings(first);
}

TEST(SpfTree, EmptyChainIsOnlyAHeader)
{
    std::string bytes;
    SPFChain loaded_chain = store_and_load(nullptr, &bytes);
    SPFNode *loaded = loaded_chain.first;
    EXPECT_EQ(bytes, std::string("\x01\x00\xfe\x04\x00\x00\x00\x00", 8));
    EXPECT_EQ(loaded, nullptr);
}

TEST(SpfTree, RandomTreesSurviveStoreAndLoad)
{
    std::mt19937 rng(20261216);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        SPFNode *first = random_chain(rng, 4, 6);
        SPFChain loaded_chain = store_and_load(first);
        SPFNode *loaded = loaded_chain.first;
        expect_same_chain(first, loaded);
        SPFNode_deleteSiblings(first);
        }
}

TEST(SpfTree, LongChainsStoreLoadAndFree)
{
    // Far more than one I/O buffer of small fields, and a chain long enough
    // that freeing it by recursion on next would exhaust the stack.
    SPFNode *first = nullptr, *last = nullptr;
    for (int i = 0; i < 300000; i++) {
        SPFNode *n = data_node(QV_SANDBOX_FILE, "/srv/" + std::to_string(i));
        (last ? last->next : first) = n;
        last = n;
    }
    SPFChain loaded_chain = store_and_load(first);
    SPFNode *loaded = loaded_chain.first;
    EXPECT_EQ(SPFNode_siblingCount(loaded), 300000u);
    expect_same_chain(first, loaded);
    SPFNode_deleteSiblings(first);
}

// A loaded chain lives in its load's memory: a program still changes it as
// it likes (new data, new nodes, records taken out), stores it, and gives it
// back whole, its own additions included (the sanitizers see any leak or
// double free).
TEST(SpfTree, LoadedChainChangedByHandStoresAndFreesWhole)
{
    SPFNode *original = chain({meta_node(QV_SANDBOX_RECORD, {data_node(2, "/srv/a")}),
                               meta_node(QV_SANDBOX_RECORD, {data_node(2, "/srv/b")}, "named"),
                               meta_node(QV_SANDBOX_RECORD, {data_node(2, "/srv/c")})});
    SPFChain loaded_chain = store_and_load(original);
    SPFNode *loaded = loaded_chain.first;
    ASSERT_NE(loaded, nullptr);
    // New data, longer than the old, for a loaded node; a new entry and a
    // new group under a loaded record; the last record taken out.
    ASSERT_EQ(replace_data(loaded->first_child, "/srv/a-longer", 13), SPF_OK);
    SPFNode *second = loaded->next;
    second->first_child->next = meta_node(QV_SANDBOX_FILES, {data_node(12, "/srv/f")});
    ASSERT_EQ(replace_data(second->first_child, "/b", 2), SPF_OK);
    SPFNode *third = second->next;
    second->next = nullptr;
    SPFNode_free(third);

    SPFNode *expected =
        chain({meta_node(QV_SANDBOX_RECORD, {data_node(2, "/srv/a-longer")}),
               meta_node(QV_SANDBOX_RECORD,
                         {data_node(2, "/b"), meta_node(QV_SANDBOX_FILES, {data_node(12, "/srv/f")})},
                         "named")});
    SPFChain again = store_and_load(loaded);
    expect_same_chain(expected, again.first);
    SPFNode_deleteSiblings(expected);
    SPFNode_deleteSiblings(original);
}

TEST(SpfTree, Counts)
{
    SPFNode *rec = meta_node(QV_SANDBOX_RECORD, {data_node(2, "/a"), meta_node(15, {})});
    EXPECT_EQ(SPFNode_childCount(rec), 2u);
    EXPECT_EQ(SPFNode_siblingCount(rec->first_child), 2u);
    EXPECT_EQ(SPFNode_childCount(nullptr), 0u);
    EXPECT_EQ(SPFNode_siblingCount(nullptr), 0u);
    SPFNode_free(rec);
}

TEST(SpfTree, LongDataRoundTrip)
{
    SPFNode *node = data_node(QV_TIMESTAMP, std::string(8, '\0'));
    SPFNode_long_to_data(-1234567890123LL, node);
    EXPECT_EQ(SPFNode_data_to_long(node), -1234567890123LL);
    SPFNode_free(node);
}

}  // namespace
