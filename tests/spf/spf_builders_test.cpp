// The two builders of node trees, the stream builder (files too large to
// load whole, and the lookup of one record) and the whole-file builder,
// read the same format: whatever the file, they must agree.
#include "spf_test_util.h"

using namespace spftest;

namespace {

struct Built {
    int status;
    std::string stored;  // the chain as a store writes it: names included
};

Built stored(const TempDir &dir, const SPFNode *first, int status)
{
    const std::string path = dir / "stored.spf";
    EXPECT_EQ(write_SPFNodes(path.c_str(), first), SPF_OK);
    return {status, read_file(path)};
}

// The stream builder over the file, reading ahead through a buffer of the
// capacity (none for 0).
Built stream_built(const TempDir &dir, const std::string &path, uint32_t capacity)
{
    SPFFile file;
    EXPECT_EQ(SPFFile_open_read(&file, path.c_str()), SPF_OK);
    auto gen = std::make_unique<SPFNode_Gen>();
    std::vector<uint8_t> buffer(capacity);
    SPFReader_useBuffer(&gen->reader, buffer.data(), capacity);
    EXPECT_EQ(SPFNode_Gen_init(gen.get(), &file), SPF_OK);
    int status = 12345;
    SPFNode *first = SPFNode_Gen_createTopLevelNodes(gen.get(), &status);
    SPFFile_release(&file);
    Built built = stored(dir, first, status);
    SPFNode_deleteSiblings(first);
    return built;
}

std::string nested(uint32_t levels)
{
    Bytes b;
    b.header(1);
    for (uint32_t i = 1; i < levels; i++)
        b.meta(QV_SANDBOX_RECORD, 1);
    b.meta(QV_SANDBOX_RECORD, 0);
    return b.b;
}

// Every way a field can end the load, each after whole records, so that
// what is kept is compared too; under the sanitizers, a field that fails
// must also give back what the stream builder allocated for it. The buffer
// of 5 bytes is smaller than most fields: they straddle its refills.
TEST(SpfBuilders, StreamAndWholeFileAgree)
{
    const std::string record =
        Bytes{}.named_meta(QV_SANDBOX_RECORD, "rec", 2).data(2, "/bin/ls").meta(15, 1).b +
        Bytes{}.named_data(12, "nm", "/etc/hosts").b;
    auto after_record = [&](uint32_t declared, const std::string &rest) {
        return Bytes{}.header(declared).b + record + rest;
    };
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"whole", after_record(3, Bytes{}.data(QV_BACKUP_ROOT_DIR, "").meta(99, 0).b)},
        {"big-endian, width 2", Bytes{true, 2, {}}
                                    .header(2)
                                    .named_meta(10, "r", 1)
                                    .named_data(12, "n", "/f")
                                    .data(2, "/x")
                                    .b},
        {"width 1",
         Bytes{false, 1, {}}.header(1).meta(10, 2).data(2, "/a").named_data(12, "", "/b").b},
        {"width 8", Bytes{false, 8, {}}.header(1).named_data(40, "n", "/srv").b},
        {"fewer records than declared", after_record(2, "")},
        {"stray bytes after the last record", after_record(1, "x")},
        {"type word cut short", after_record(2, "\x02")},
        {"name length cut short", after_record(2, Bytes{}.uint(0x4002, 2).raw("\x01").b)},
        {"name past the end", after_record(2, Bytes{}.uint(0x4002, 2).len(50).raw("nm").b)},
        {"data length cut short after a name",
         after_record(2, Bytes{}.uint(0x4002, 2).len(2).raw("nm").raw("\x07").b)},
        {"data past the end after a name",
         after_record(2, Bytes{}.uint(0x4002, 2).len(2).raw("nm").len(9).raw("/bin").b)},
        {"length of 2^31", after_record(2, Bytes{}.uint(2, 2).len(0x80000000u).b)},
        {"child count cut short after a name",
         after_record(2, Bytes{}.uint(0xC00A, 2).len(1).raw("r").raw("\x01").b)},
        {"a child broken after whole ones",
         after_record(2, Bytes{}.named_meta(10, "r", 3).data(2, "a").meta(15, 1).data(12, "b").b +
                             "\x02")},
        {"width 3", Bytes{false, 3, {}}.header(1).uint(2, 2).uint(1, 3).raw("x").b},
        {"nesting of 256 levels", nested(256)},
        {"nesting of 257 levels", nested(257)},
    };
    TempDir dir;
    const std::string path = dir / "db.spf";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.bytes);
        int status = 12345;
        SPFChain chain = load_chain(path.c_str(), &status);
        const Built whole = stored(dir, chain.first, status);
        for (uint32_t capacity : {0u, 5u, 4096u}) {
            SCOPED_TRACE(testing::Message() << "read-ahead of " << capacity);
            const Built stream = stream_built(dir, path, capacity);
            EXPECT_EQ(stream.status, whole.status);
            EXPECT_EQ(stream.stored, whole.stored);
        }
    }
}

}  // namespace
