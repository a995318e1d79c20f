// Node trees: storing then loading gives back the same tree; the worked
// example's bytes; chains long enough to need iterative freeing.
#include <functional>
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

    SPFNode *expected = chain(
        {meta_node(QV_SANDBOX_RECORD, {data_node(2, "/srv/a-longer")}),
         meta_node(QV_SANDBOX_RECORD,
                   {data_node(2, "/b"), meta_node(QV_SANDBOX_FILES, {data_node(12, "/srv/f")})},
                   "named")});
    SPFChain again = store_and_load(loaded);
    expect_same_chain(expected, again.first);
    SPFNode_deleteSiblings(expected);
    SPFNode_deleteSiblings(original);
}

// A copy of the chain in nodes of its own, which a store writes field by
// field.
SPFNode *copy_chain(const SPFNode *from)
{
    SPFNode *first = nullptr, *last = nullptr;
    for (; from != nullptr; from = from->next) {
        std::string_view name(from->name, from->name != nullptr ? from->name_length : 0);
        SPFNode *node;
        if (from->is_meta) {
            node = meta_node(from->type, {}, name);
            node->first_child = copy_chain(from->first_child);
        } else {
            node = data_node(from->type, std::string_view(from->data, from->data_length), name);
        }
        node->is_named = from->is_named;
        (last ? last->next : first) = node;
        last = node;
    }
    return first;
}

std::string stored_bytes(const SPFNode *first)
{
    TempDir dir;
    EXPECT_EQ(write_SPFNodes((dir / "db.spf").c_str(), first), SPF_OK);
    return read_file(dir / "db.spf");
}

// A store copies the records that a program loaded and left alone straight
// from the loaded bytes. Whatever a program changed, and however, the file
// must be byte for byte what the same chain built node by node stores.
TEST(SpfTree, LoadedChainStoresAsItsNodesSay)
{
    struct Change {
        const char *what;
        std::function<void(SPFNode *&)> apply;
    };
    auto record = [](SPFNode *first, int n) {
        while (n-- > 0)
            first = first->next;
        return first;
    };
    const std::vector<Change> changes = {
        {"nothing", [](SPFNode *&) {}},
        {"data replaced",
         [=](SPFNode *&f) { replace_data(record(f, 1)->first_child, "/srv/longer", 11); }},
        {"data changed where it lies",
         [=](SPFNode *&f) { record(f, 1)->first_child->data[1] = 'X'; }},
        {"data shortened where it lies",
         [=](SPFNode *&f) { record(f, 1)->first_child->data_length -= 2; }},
        {"data of another field, as long",
         [=](SPFNode *&f) { record(f, 1)->first_child->data = record(f, 0)->first_child->data; }},
        {"type changed", [=](SPFNode *&f) { record(f, 2)->type = 77; }},
        {"type beyond 14 bits", [=](SPFNode *&f) { record(f, 2)->first_child->type |= 0xC000; }},
        {"name dropped", [=](SPFNode *&f) { record(f, 2)->is_named = 0; }},
        {"name given", [=](SPFNode *&f) { record(f, 0)->is_named = 1; }},
        {"empty data given bytes",
         [=](SPFNode *&f) { replace_data(record(f, 3)->first_child, "v", 1); }},
        {"meta field made data", [=](SPFNode *&f) { record(f, 4)->is_meta = 0; }},
        {"first record taken out",
         [=](SPFNode *&f) {
             SPFNode *gone = f;
             f = f->next;
             gone->next = nullptr;
             SPFNode_free(gone);
         }},
        {"middle record taken out",
         [=](SPFNode *&f) {
             SPFNode *gone = f->next;
             f->next = gone->next;
             gone->next = nullptr;
             SPFNode_free(gone);
         }},
        {"record added",
         [=](SPFNode *&f) {
             SPFNode *added = meta_node(10, {data_node(2, "/new")});
             added->next = f->next;
             f->next = added;
         }},
        {"child added",
         [=](SPFNode *&f) { record(f, 0)->first_child->next = data_node(12, "/f"); }},
        {"child taken out",
         [=](SPFNode *&f) {
             SPFNode *r = record(f, 3);
             SPFNode *gone = r->first_child;
             r->first_child = gone->next;
             gone->next = nullptr;
             SPFNode_free(gone);
         }},
        {"records swapped",
         [=](SPFNode *&f) {
             SPFNode *second = f->next;
             f->next = second->next;
             second->next = f;
             f = second;
         }},
        {"child moved to another record",
         [=](SPFNode *&f) {
             SPFNode *from = record(f, 3);
             SPFNode *moved = from->first_child;
             from->first_child = moved->next;
             moved->next = record(f, 1)->first_child;
             record(f, 1)->first_child = moved;
         }},
    };
    // Records of every shape: a program, a named one, one whose first bytes
    // come after empty fields, one without any bytes, and one large enough
    // to take the file past the size that loads in one pass.
    SPFNode *original = chain({
        meta_node(10, {data_node(2, "/srv/a")}),
        meta_node(10, {data_node(2, "/srv/b"), meta_node(15, {data_node(12, "/etc/x")})}),
        meta_node(10, {data_node(2, "/srv/c")}, "named"),
        meta_node(10, {data_node(2, ""), meta_node(15, {}), data_node(12, "/f", "nm")}),
        meta_node(99, {}),
        meta_node(10, {data_node(2, std::string(1500000, 'z'))}),
    });
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        SPFChain loaded = store_and_load(original);
        c.apply(loaded.first);
        SPFNode *built = copy_chain(loaded.first);
        EXPECT_EQ(stored_bytes(loaded.first), stored_bytes(built));
        SPFNode_deleteSiblings(built);
    }
    SPFNode_deleteSiblings(original);

    // A writer of another width never copies loaded bytes, written in 4.
    {
        SPFNode *small =
            chain({meta_node(10, {data_node(2, "/bin/ls")}), data_node(12, "/f", "n")});
        SPFChain loaded = store_and_load(small);
        SPFNode_deleteSiblings(small);
        for (uint8_t width : {1, 2, 8}) {
            SCOPED_TRACE(testing::Message() << "writer width " << int(width));
            TempDir dir;
            SPFNode_Writer w;
            ASSERT_EQ(SPFNode_Writer_init(&w, (dir / "db.spf").c_str(), width), SPF_OK);
            EXPECT_TRUE(SPFNode_Writer_writeNodes(&w, loaded.first));
            SPFNode_Writer_releaseFile(&w);
            int status = -1;
            SPFChain again = load_chain((dir / "db.spf").c_str(), &status);
            EXPECT_EQ(status, SPF_OK);
            expect_same_chain(loaded.first, again.first);
        }
    }

    // A file in another width or byte order is never copied as it lies.
    for (bool big : {false, true}) {
        for (uint8_t width : {1, 2, 4, 8}) {
            SCOPED_TRACE(testing::Message() << "big=" << big << " width=" << int(width));
            TempDir dir;
            write_file(dir / "db.spf", Bytes{big, width, {}}
                                           .header(2)
                                           .meta(10, 1)
                                           .data(2, "/bin/ls")
                                           .named_data(12, "n", "/f")
                                           .b);
            int status = -1;
            SPFChain loaded = load_chain((dir / "db.spf").c_str(), &status);
            ASSERT_EQ(status, SPF_OK);
            SPFNode *built = copy_chain(loaded.first);
            EXPECT_EQ(stored_bytes(loaded.first), stored_bytes(built));
            SPFNode_deleteSiblings(built);
        }
    }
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
