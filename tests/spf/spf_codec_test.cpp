// Loading hand-made files: byte orders, widths, and every way a file can be
// malformed.
#include <sys/resource.h>

#include "SPF_builder.h"
#include "spf_test_util.h"

using namespace spftest;

namespace {

struct Loaded {
    int status;
    std::string dump;
    uint64_t count;
};

// The fields a walk of the file gives, one at a time, dumped one after
// the other: the same as the dump of the chain a load builds.
Loaded walk_file(const std::string &path)
{
    SPFWalkBytes kept;
    Loaded walked{0, "", 0};
    walked.status = walk_chain(
        path.c_str(), &kept,
        [](void *context, const SPFNode *field, uint64_t) {
            auto *w = static_cast<Loaded *>(context);
            SPFNode alone = *field;  // the field, not what may follow it
            alone.next = nullptr;
            w->dump += dump(&alone);
            w->count++;
        },
        &walked);
    return walked;
}

// Loads the bytes as a file, and checks that the whole-file load gives the
// same both ways, in one pass and in a counting pass and a building one,
// whatever the size would choose, and that a walk gives the same fields.
Loaded load_bytes(const std::string &bytes)
{
    TempDir dir;
    write_file(dir / "db.spf", bytes);
    int status = 12345;
    SPFChain chain = load_chain((dir / "db.spf").c_str(), &status);
    Loaded loaded{status, dump(chain.first), SPFNode_siblingCount(chain.first)};
    Loaded walked = walk_file(dir / "db.spf");
    EXPECT_EQ(walked.status, loaded.status);
    EXPECT_EQ(walked.dump, loaded.dump);
    EXPECT_EQ(walked.count, loaded.count);
    if (bytes.size() < 8 || static_cast<uint8_t>(bytes[0]) > 1)
        return loaded;  // refused before any field is read
    for (bool one_pass : {true, false}) {
        SCOPED_TRACE(one_pass ? "one pass" : "two passes");
        char *copy = static_cast<char *>(SPFLoad_allocate(bytes.size()));
        memcpy(copy, bytes.data(), bytes.size());
        SPFNode *first;
        int way_status;
        bool no_memory;
        SPFLoad *load =
            SPFLoad_buildIn(copy, bytes.size(), &first, &way_status, &no_memory, one_pass);
        SPFChain way(first, load);
        EXPECT_FALSE(no_memory);
        EXPECT_EQ(way_status, loaded.status);
        EXPECT_EQ(dump(way.first), loaded.dump);
    }
    return loaded;
}

// The same small tree in any byte order and width: a named record holding a
// program entry, an empty data field, a named data field and a group.
std::string sample(bool big, uint8_t width)
{
    Bytes b{big, width, {}};
    b.header(2)
        .named_meta(QV_SANDBOX_RECORD, "rec", 4)
        .data(QV_REG_PROG_PATH, "/usr/sbin/nginx")
        .data(QV_NET_IP_ADDRESS, "")
        .named_data(QV_SANDBOX_FILE, "nm", "/etc/hosts")
        .meta(QV_NET_LOCATIONS, 1)
        .data(QV_NET_IP_ADDRESS, std::string("\xc0\xa8\x01\x0a", 4))
        .meta(99, 0);
    return b.b;
}

const char *const kSampleDump = "METAFIELD: type: QV_SANDBOX_RECORD, , name: rec\n"
                                "   DATA: type: QV_REG_PROG_PATH, /usr/sbin/nginx\n"
                                "   DATA: type: QV_NET_IP_ADDRESS, \n"
                                "   DATA: type: QV_SANDBOX_FILE, /etc/hosts\n"
                                "   METAFIELD: type: QV_NET_LOCATIONS, \n"
                                "      DATA: type: QV_NET_IP_ADDRESS, [c0a8010a]\n"
                                "METAFIELD: type: (99), \n";

TEST(SpfLoad, EveryByteOrderAndWidthGivesTheSameTree)
{
    for (bool big : {false, true}) {
        for (uint8_t width : {1, 2, 4, 8}) {
            SCOPED_TRACE(testing::Message() << "big=" << big << " width=" << int(width));
            Loaded l = load_bytes(sample(big, width));
            EXPECT_EQ(l.status, 0);
            EXPECT_EQ(l.dump, kSampleDump);
        }
    }
}

TEST(SpfLoad, OnlyByteOneDecidesTheByteOrder)
{
    // Marker bytes 0x00 0x00: not 0xFE at byte 1, so little-endian.
    std::string b = sample(false, 4);
    b[2] = '\0';
    EXPECT_EQ(load_bytes(b).dump, kSampleDump);
    // Byte 1 is 0xFE and byte 2 anything: big-endian.
    b = sample(true, 4);
    b[2] = '\x77';
    EXPECT_EQ(load_bytes(b).dump, kSampleDump);
}

struct BadFile {
    const char *what;
    std::string bytes;
    int status;
    uint64_t nodes_kept;
};

std::string nested(uint32_t levels)
{
    Bytes b;
    b.header(1);
    for (uint32_t i = 1; i < levels; i++)
        b.meta(QV_SANDBOX_RECORD, 1);
    b.meta(QV_SANDBOX_RECORD, 0);
    return b.b;
}

TEST(SpfLoad, MalformedFilesAreRefused)
{
    const std::string prog = Bytes{}.data(2, "/bin/ls").b;
    std::vector<BadFile> cases = {
        {"empty file", "", SPF_TOO_SHORT, 0},
        {"seven bytes", std::string("\x01\x00\xfe\x04\x00\x00\x00", 7), SPF_TOO_SHORT, 0},
        {"version 2", Bytes{}.header(0, 2).b, SPF_BAD_VERSION, 0},
        {"version 255", Bytes{}.header(0, 255).b, SPF_BAD_VERSION, 0},
        {"two declared, one present", Bytes{}.header(2).b + prog, SPF_MALFORMED, 1},
        {"stray bytes after the last field", Bytes{}.header(1).b + prog + "x", SPF_MALFORMED, 1},
        {"three children declared, two present",
         Bytes{}.header(1).meta(10, 3).data(2, "a").data(2, "b").b, SPF_MALFORMED, 0},
        {"type word cut short", Bytes{}.header(1).b + "\x02", SPF_MALFORMED, 0},
        {"length cut short", Bytes{}.header(1).uint(2, 2).b + "\x07\x00", SPF_MALFORMED, 0},
        {"data past the end", Bytes{}.header(1).uint(2, 2).len(8).raw("/bin/ls").b, SPF_MALFORMED,
         0},
        {"name past the end", Bytes{}.header(1).uint(0x4002, 2).len(50).raw("nm").b, SPF_MALFORMED,
         0},
        {"child count cut short", Bytes{}.header(1).uint(0x800A, 2).raw("\x01").b, SPF_MALFORMED,
         0},
        {"length of 2^31", Bytes{}.header(1).uint(2, 2).len(0x80000000u).b, SPF_MALFORMED, 0},
        {"width 8 length beyond 2^32", Bytes{false, 8, {}}.header(1).uint(2, 2).len(1ull << 40).b,
         SPF_MALFORMED, 0},
        {"width 3", Bytes{false, 3, {}}.header(1).uint(2, 2).uint(1, 3).raw("x").b, SPF_MALFORMED,
         0},
        {"width 0", Bytes{false, 0, {}}.header(1).uint(2, 2).raw("x").b, SPF_MALFORMED, 0},
        {"nesting of 257 levels", nested(257), SPF_MALFORMED, 0},
        {"nesting of 100,000 levels", nested(100000), SPF_MALFORMED, 0},
        {"a good record, then a broken one",
         Bytes{}.header(2).meta(10, 1).data(2, "/bin/ls").meta(10, 2).data(2, "x").b, SPF_MALFORMED,
         1},
    };
    for (const BadFile &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load_bytes(c.bytes);
        EXPECT_EQ(l.status, c.status);
        EXPECT_EQ(l.count, c.nodes_kept);
    }
}

TEST(SpfLoad, AcceptedOddities)
{
    struct Good {
        const char *what;
        std::string bytes;
        const char *dump;
    };
    std::vector<Good> cases = {
        {"version 0", Bytes{}.header(1, 0).data(2, "/x").b, "DATA: type: QV_REG_PROG_PATH, /x\n"},
        {"no top-level fields, bytes after the header", Bytes{}.header(0).raw("junk").b, ""},
        {"width 3 where no length is read", Bytes{false, 3, {}}.header(1).meta(10, 0).b,
         "METAFIELD: type: QV_SANDBOX_RECORD, \n"},
        {"name flag with an empty name", Bytes{}.header(1).named_data(12, "", "/f").b,
         "DATA: type: QV_SANDBOX_FILE, /f\n"},
        {"nesting of 256 levels", nested(256), nullptr},
    };
    for (const Good &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load_bytes(c.bytes);
        EXPECT_EQ(l.status, 0);
        if (c.dump != nullptr) {
            EXPECT_EQ(l.dump, c.dump);
        }
    }
}

// Records that end long before the file does: the load stops where they
// end, whole, and neither reads nor holds the rest in memory (a file of
// several GiB of hole after one record came back at once).
TEST(SpfLoad, HugeFileWhoseRecordsEndEarly)
{
    TempDir dir;
    const std::string path = dir / "db.spf";
    // Little-endian header, width 4, one record: a data field of type 5.
    write_file(path, std::string("\x01\x00\xfe\x04\x01\x00\x00\x00\x05\x00\x01\x00\x00\x00x", 15));
    ASSERT_EQ(truncate(path.c_str(), (off_t{4} << 30) + 1), 0);
    int status = 0;
    SPFChain chain = load_chain(path.c_str(), &status);
    EXPECT_EQ(status, SPF_MALFORMED);
    EXPECT_EQ(SPFNode_siblingCount(chain.first), 1u) << "the whole record before the damage";
    Loaded walked = walk_file(path);
    EXPECT_EQ(walked.status, SPF_MALFORMED);
    EXPECT_EQ(walked.dump, dump(chain.first));
}

// A large file is mapped only where no one else can change it: a program
// that changes a datum in place changes its own copy and never the file.
// Where another user could write it, or a descriptor is still open for
// writing, it is read: changed or cut short after the load, it changes
// nothing in the nodes (mapped, it would change them, or end the process
// when a node is read).
TEST(SpfLoad, LargeFileMappedOnlyWhereNoOneElseCanChangeIt)
{
    struct Case {
        const char *what;
        mode_t mode;
        bool writer_left_open;
    };
    const Case cases[] = {
        {"0644", 0644, false},
        {"group may write", 0664, false},
        {"others may write", 0646, false},
        {"0644, written through a descriptor opened before", 0644, true},
    };
    const std::string big(3u << 20, 'z');
    const std::string bytes = Bytes{}.header(2).data(2, "/bin/ls").data(QV_SANDBOX_FILE, big).b;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "db.spf";
        write_file(path, bytes);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        int writer = c.writer_left_open ? open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        int status = -1;
        SPFChain chain = load_chain(path.c_str(), &status);
        ASSERT_EQ(status, SPF_OK);
        memcpy(chain.first->data, "/usr/bin/", 7);
        chain.first->next->data[big.size() - 1] = 'y';
        EXPECT_EQ(read_file(path), bytes);
        if (c.mode != 0644 || c.writer_left_open) {
            int fd = writer >= 0 ? writer : open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_EQ(pwrite(fd, "zz", 2, 8 + 6), 2);
            EXPECT_EQ(std::string(chain.first->data, 7), "/usr/bi");
            ASSERT_EQ(ftruncate(fd, 0), 0);
            EXPECT_EQ(std::string(chain.first->next->data, 4), "zzzz");
            close(fd);
        }
        EXPECT_EQ(std::string(chain.first->data, 7), "/usr/bi");
    }
}

// Where the address space for a load in one pass cannot be had (a limit on
// it, or a system that commits strictly), the load counts its nodes first
// and builds them in as much as they need.
TEST(SpfLoad, OnePassRefusedItsAddressSpaceStillLoadsWhole)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#endif
#endif
    const std::string bytes =
        Bytes{}.header(2).data(2, "/bin/ls").data(QV_SANDBOX_FILE, std::string(12u << 20, 'z')).b;
    EXPECT_EXIT(
        {
            char *copy = static_cast<char *>(SPFLoad_allocate(bytes.size()));
            memcpy(copy, bytes.data(), bytes.size());
            // What the process has mapped, and 48 MiB more: far less than
            // the reservation (about 100 MiB), more than the nodes need.
            unsigned long pages = 0;
            FILE *statm = fopen("/proc/self/statm", "r");
            if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1)
                _exit(4);
            fclose(statm);
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = pages * 4096 + (48u << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(5);
            SPFNode *first;
            int status;
            bool no_memory;
            SPFLoad *load = SPFLoad_buildIn(copy, bytes.size(), &first, &status, &no_memory, true);
            if (load == nullptr || status != SPF_OK)
                _exit(2);
            if (SPFNode_siblingCount(first) != 2 || first->data_length != 7)
                _exit(3);
            SPFLoad_release(load, first);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SpfLoad, FileThatCannotBeOpened)
{
    int status = 0;
    EXPECT_EQ(create_top_level_nodes("/nonexistent-dir/db.spf", &status), nullptr);
    EXPECT_EQ(status, SPF_CANNOT_OPEN);
}

// What is not a regular file is refused at once: a FIFO without a writer
// would otherwise block the open for ever.
TEST(SpfLoad, OnlyRegularFiles)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (std::string path : {dir / "fifo", dir.path, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        int status = 0;
        EXPECT_EQ(create_top_level_nodes(path.c_str(), &status), nullptr);
        EXPECT_EQ(status, SPF_CANNOT_OPEN);
        EXPECT_EQ(generate_node_by_type(2, path.c_str(), &status), nullptr);
        EXPECT_EQ(status, SPF_CANNOT_OPEN);
    }
}

TEST(SpfReader, ShortFileClosesTheHandle)
{
    TempDir dir;
    write_file(dir / "short", "\x01\x00\xfe");
    SPFFile file;
    ASSERT_EQ(SPFFile_open_read(&file, (dir / "short").c_str()), 0);
    auto reader = std::make_unique<SPFReader>();
    EXPECT_EQ(SPFReader_init(reader.get(), &file), SPF_TOO_SHORT);
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(SPFReader_init(reader.get(), &file), SPF_NOT_OPEN);
}

TEST(SpfReader, IntegerReadPastTheEndConsumesNothing)
{
    TempDir dir;
    write_file(dir / "db", Bytes{}.header(1).raw("\x02").b);
    SPFFile file;
    ASSERT_EQ(SPFFile_open_read(&file, (dir / "db").c_str()), 0);
    auto reader = std::make_unique<SPFReader>();
    ASSERT_EQ(SPFReader_init(reader.get(), &file), 0);
    SPFType type;
    EXPECT_EQ(SPFReader_readType(reader.get(), &type), 0);
    EXPECT_EQ(reader->position, 8u);
    EXPECT_FALSE(SPFReader_eof(reader.get()));
    SPFFile_release(&file);
}

TEST(SpfWriter, FieldEncodings)
{
    TempDir dir;
    SPFFile file;
    ASSERT_EQ(SPFFile_create_write(&file, (dir / "out").c_str()), 0);
    SPFWriter w;
    SPFWriter_init(&w, 4, &file);
    EXPECT_EQ(SPFWriter_writeMetaField(&w, QV_SANDBOX_RECORD, 1), 1);
    EXPECT_EQ(SPFWriter_writeNamedMetaField(&w, 15, 2, "ab", 3), 1);
    EXPECT_EQ(SPFWriter_writeField(&w, 0x4005, 2, "xy", 2), 2u);  // high bits dropped
    EXPECT_EQ(SPFWriter_writeNamedField(&w, 12, 1, "n", 3, "abc", 3), 3u);
    SPFFile_release(&file);
    EXPECT_EQ(read_file(dir / "out"), std::string("\x0a\x80\x01\x00\x00\x00"
                                                  "\x0f\xc0\x02\x00\x00\x00"
                                                  "ab\x03\x00\x00\x00"
                                                  "\x05\x00\x02\x00\x00\x00"
                                                  "xy"
                                                  "\x0c\x40\x01\x00\x00\x00"
                                                  "n\x03\x00\x00\x00"
                                                  "abc",
                                                  40));
}

TEST(SpfWriter, TreeWriterReportsWhatReachedTheFile)
{
    // Every write to /dev/full fails: the tree writer must say so.
    SPFNode *first = chain({data_node(QV_REG_PROG_PATH, "/bin/ls")});
    SPFNode_Writer w;
    ASSERT_EQ(SPFNode_Writer_init(&w, "/dev/full", 4), 0);
    EXPECT_FALSE(SPFNode_Writer_writeTopCount(&w, 1, false));
    EXPECT_FALSE(SPFNode_Writer_writeOnlyNodes(&w, first));
    EXPECT_FALSE(SPFNode_Writer_writeNodes(&w, first));
    SPFNode_Writer_releaseFile(&w);
    SPFNode_deleteSiblings(first);
}

TEST(SpfWriter, WidthOneCutsLongLengths)
{
    // A 300-byte field under width 1 is recorded as 44 long: such a file is
    // corrupt, which is why every store uses width 4.
    TempDir dir;
    SPFFile file;
    ASSERT_EQ(SPFFile_create_write(&file, (dir / "out").c_str()), 0);
    SPFWriter w;
    SPFWriter_init(&w, 1, &file);
    ASSERT_EQ(SPFWriter_writeHeader(&w, 1), 1);
    std::string data(300, 'a');
    EXPECT_EQ(SPFWriter_writeField(&w, 2, data.size(), data.data(), data.size()), 300u);
    SPFFile_release(&file);
    std::string bytes = read_file(dir / "out");
    EXPECT_EQ(static_cast<uint8_t>(bytes[10]), 44);
    EXPECT_EQ(load_bytes(bytes).status, SPF_MALFORMED);
}

}  // namespace
