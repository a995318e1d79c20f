// Storing a database: the old file survives every failure untouched, with no
// temporary file left behind; writers serialise on the update lock.
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>

#include "spf_test_util.h"

using namespace spftest;

namespace {

// Each record is a group holding a numbered program path and a group with one file, so
// sample_chain(2) gives prog0 and prog1. Zero records give nullptr. The caller frees the chain
// with SPFNode_deleteSiblings.
SPFNode *sample_chain(int records)
{
    // Keeping the tail lets each record be appended without walking the chain, which matters for
    // the tests that build thousands.
    SPFNode *first = nullptr, *last = nullptr;
    for (int i = 0; i < records; i++) {
        SPFNode *rec = meta_node(QV_SANDBOX_RECORD,
                                 {data_node(QV_REG_PROG_PATH, "/usr/bin/prog" + std::to_string(i)),
                                  meta_node(QV_SANDBOX_FILES, {data_node(13, "/var/log")})});
        (last ? last->next : first) = rec;
        last = rec;
    }
    return first;
}

// Runs fn in a child process and returns its exit status (or 128+signal).
int in_child(const std::function<int()> &fn)
{
    // The child leaves through _exit, so it neither runs the exit handlers it inherited nor
    // unwinds into the parent's stack frames and their destructors. An exit status carries eight
    // bits, so fn must return a value from 0 to 255 for the caller to see it unchanged.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // Adding 128 keeps death by a signal apart from small results: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SpfStore, NewFileTakesModeFromUmask)
{
    TempDir dir;
    // A new file asks for 0666, and 0666 without the bits of 027 is 0640. The mask belongs to the
    // whole process, so it is put back right after the store.
    mode_t old = umask(027);
    EXPECT_EQ(write_SPFNodes((dir / "db.spf").c_str(), nullptr), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir / "db.spf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"db.spf"});
}

TEST(SpfStore, ReplacementKeepsModeAndOwner)
{
    if (!is_root())
        GTEST_SKIP() << "needs root: gives the database another owner";
    TempDir dir;
    std::string db = dir / "db.spf";
    write_file(db, "old");
    // Owner and group differ from each other and from root's, so a store that kept its own ids or
    // mixed the two up would show.
    ASSERT_EQ(chown(db.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(db.c_str(), 0640), 0);
    SPFNode *chain = sample_chain(2);
    EXPECT_EQ(write_SPFNodes(db.c_str(), chain), 0);
    SPFNode_deleteSiblings(chain);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"db.spf"});
}

// A caller that vets the file it replaces (another user's may not be, in a
// directory others write) is shown the file whose owner the new one takes,
// as it is when it is taken, not as an earlier look found it; a refusal
// changes nothing.
TEST(SpfStore, VettedFileIsTheOneTakenOver)
{
    if (!is_root())
        GTEST_SKIP() << "needs root: gives the file another owner";
    struct Run {
        int answer;  // the vet's
        uid_t seen;  // the owner it was shown
        bool shown;  // whether it was shown a file
    };
    // The vet's answer decides: 0 lets the replacement go on, and the -1 used below stops it and
    // comes back as the result. The context arrives as const, but the Run objects behind it are
    // not const, so casting that away to record what was seen is allowed.
    auto vet = [](const struct stat *old, const void *context) {
        auto *run = static_cast<Run *>(const_cast<void *>(context));
        run->shown = old != nullptr;
        run->seen = old != nullptr ? old->st_uid : 0;
        return run->answer;
    };
    auto write_new = [](int fd, const void *) { return write(fd, "new", 3) == 3 ? 0 : errno; };
    TempDir dir;
    const std::string out = dir / "out";
    int d = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d, 0);

    // shown starts as true, so the check below holds only if the vet was called and given a null
    // stat.
    Run none{0, 0, true};
    EXPECT_EQ(replace_file_at(d, "out", 0644, write_new, &none, vet), 0);
    EXPECT_FALSE(none.shown) << "nothing was there";
    // Another user's file put in place after that first write.
    ASSERT_EQ(chown(out.c_str(), 1234, 5678), 0);
    Run refused{-1, 0, false};
    write_file(out, "old");
    EXPECT_EQ(replace_file_at(d, "out", 0644, write_new, &refused, vet), -1);
    EXPECT_TRUE(refused.shown);
    EXPECT_EQ(refused.seen, 1234u);
    EXPECT_EQ(read_file(out), "old");
    // A refusal must not leave a temporary file beside the old one either.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out"});
    Run taken{0, 0, false};
    EXPECT_EQ(replace_file_at(d, "out", 0644, write_new, &taken, vet), 0);
    // This looks at the file after the replacement, so it matches the owner the vet saw only if
    // the new file took that owner over.
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(taken.seen, st.st_uid);
    EXPECT_EQ(read_file(out), "new");
    close(d);
}

TEST(SpfStore, SymbolicLinkStaysAndItsTargetIsReplaced)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    write_file(dir / "real/db.spf", "old");
    // The link's text is relative, so it has to be resolved from the directory of the link and not
    // from the working directory of the process.
    ASSERT_EQ(symlink("real/db.spf", (dir / "link.spf").c_str()), 0);
    EXPECT_EQ(write_SPFNodes((dir / "link.spf").c_str(), nullptr), 0);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link had survived.
    ASSERT_EQ(lstat((dir / "link.spf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Eight bytes are a header with no fields after it, which is what a null chain is stored as.
    // The old content had three.
    EXPECT_EQ(read_file(dir / "real/db.spf").size(), 8u);
}

// Gives a chain's fields one at a time, each a copy in the same node, as a
// producer that lays every field out over its own nodes does; its copy
// leads nowhere, so that a writer that follows a field's next misses the
// rest.
struct ReusingProducer {
    // first is kept for restart, and at is the field to give next, or nullptr at the end. The
    // chain is borrowed and must outlive the producer.
    const SPFNode *first, *at;
    // Each call of next overwrites this node, so a pointer it returned is good only until the
    // following call.
    SPFNode field = {};

    explicit ReusingProducer(const SPFNode *chain) : first(chain), at(chain) {}
    // The source carries a plain pointer to this object, so the producer must stay alive and in
    // place while the source is used.
    SPFFieldSource source() { return {next, restart, this}; }
    // The copy is shallow: its data and children are still those of the chain, and only the
    // sibling link is cut. Once the end is reached it keeps giving nullptr until restart is
    // called.
    static const SPFNode *next(void *context)
    {
        auto *p = static_cast<ReusingProducer *>(context);
        if (p->at == nullptr)
            return nullptr;
        p->field = *p->at;
        p->field.next = nullptr;
        // The step is taken from the chain's own node, because the copy's next has just been
        // cleared.
        p->at = p->at->next;
        return &p->field;
    }
    static void restart(void *context)
    {
        auto *p = static_cast<ReusingProducer *>(context);
        p->at = p->first;
    }
};

// Stores the chain through a producer of its fields, in two steps.
int producer_store(const std::string &db, const SPFNode *chain)
{
    ReusingProducer producer(chain);
    PreparedReplacement prepared;
    int rc = prepare_SPFFields(db.c_str(), producer.source(), &prepared);
    // Nothing is abandoned after a failed prepare, so prepare has to clean up by itself; the
    // failure cases below look for leftovers.
    if (rc != SPF_OK)
        return rc;
    // A commit that fails gives an error number. It becomes the status that write_SPFNodes
    // reports, so both kinds of store can be checked alike.
    return replace_file_commit(&prepared) == 0 ? SPF_OK : SPF_CANNOT_OPEN;
}

// A producer's fields are stored byte for byte as the chain of them is:
// fields of every shape, loaded fields that go in runs beside a changed
// one, and none. Under a file size limit the producer is walked to size
// the file, then again from the start to write it.
TEST(SpfStore, FieldsFromAProducerAreStoredAsTheirChain)
{
    TempDir dir;
    // The shapes include an empty datum, an empty group, groups inside groups, and names on data
    // fields and groups at both levels.
    SPFNode *shapes = chain(
        {data_node(QV_BACKUP_ROOT_DIR, "/srv"),
         meta_node(QV_SANDBOX_RECORD,
                   {data_node(QV_REG_PROG_PATH, "/bin/prog"),
                    meta_node(QV_SANDBOX_FILES, {data_node(13, "/var/log"), data_node(12, "")}),
                    meta_node(QV_NET_LOCATIONS, {})}),
         data_node(7, "value", "a name"), meta_node(8, {data_node(9, "x", "inner")}, "outer")});
    SPFNode *stored = sample_chain(40);
    ASSERT_EQ(write_SPFNodes((dir / "loaded.spf").c_str(), stored), SPF_OK);
    SPFNode_deleteSiblings(stored);
    int status;
    SPFChain loaded = load_chain((dir / "loaded.spf").c_str(), &status);
    ASSERT_EQ(status, SPF_OK);
    // Record 20 lies in the middle, so records 0 to 19 and 21 to 39 stay as loaded on either side.
    // The new path has 16 bytes against 15 in "/usr/bin/prog20", so what follows also moves in the
    // file.
    ASSERT_EQ(replace_data(get_node(20, loaded.first)->first_child, "/usr/bin/changed", 16), 0);
    struct Case {
        const char *what;
        const SPFNode *chain;
    };
    for (const Case &c :
         {Case{"fields of every shape", shapes}, Case{"loaded fields, one changed", loaded.first},
          Case{"none", nullptr}}) {
        SCOPED_TRACE(c.what);
        const std::string expected = dir / "chain.spf", got = dir / "fields.spf";
        ASSERT_EQ(write_SPFNodes(expected.c_str(), c.chain), SPF_OK);
        ASSERT_EQ(producer_store(got, c.chain), SPF_OK);
        EXPECT_EQ(read_file(got), read_file(expected));
        // The first result is removed, so the comparison under the limit cannot pass on a file
        // left from before.
        unlink(got.c_str());
        // The limit is set in a child because a lowered hard limit cannot be raised again without
        // privilege. 1 MiB is far more than these files need: the store must succeed, and the
        // limit is there to make it size the file first.
        EXPECT_EQ(in_child([&] {
                      struct rlimit lim = {1 << 20, 1 << 20};
                      return setrlimit(RLIMIT_FSIZE, &lim) == 0 ? producer_store(got, c.chain) : 99;
                  }),
                  SPF_OK);
        EXPECT_EQ(read_file(got), read_file(expected)) << "under a file size limit";
    }
    SPFNode_deleteSiblings(shapes);
}

// One way to make a store fail. The loop calls arrange, store and undo in that order and looks at
// the old file only after undo. A case that makes its trouble inside the store, often in a child
// process, leaves the other two empty.
struct Failure {
    const char *what;
    bool needs_root;
    std::function<void(TempDir &)> arrange;  // makes the store fail
    std::function<int(const std::string &db, const SPFNode *chain)> store;
    std::function<void(TempDir &)> undo;
};

int plain_store(const std::string &db, const SPFNode *chain)
{
    return write_SPFNodes(db.c_str(), chain);
}

TEST(SpfStore, FailedStoreLeavesTheOldFileAsItWas)
{
    const std::string old_content =
        Bytes{}.header(1).meta(QV_SANDBOX_RECORD, 1).data(QV_REG_PROG_PATH, "/bin/old").b;
    std::vector<Failure> cases = {
        {"immutable database", true, [](TempDir &d) { set_immutable(d / "sys/db.spf", true); },
         plain_store, [](TempDir &d) { set_immutable(d / "sys/db.spf", false); }},
        {"immutable directory", true, [](TempDir &d) { set_immutable(d / "sys", true); },
         plain_store, [](TempDir &d) { set_immutable(d / "sys", false); }},
        {"directory mounted read-only", true, [](TempDir &) {},
         [](const std::string &db, const SPFNode *chain) {
             return in_child([&] {
                 std::string sys = db.substr(0, db.rfind('/'));
                 // The order matters. The new namespace and private propagation keep the mounts
                 // from reaching the rest of the system. The directory is then bound onto itself
                 // to become a mount point, and only a remount makes that read-only, since a first
                 // bind ignores the flag. It all ends with the child, so there is nothing to undo.
                 if (unshare(CLONE_NEWNS) != 0 ||
                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     mount(sys.c_str(), sys.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                     mount(nullptr, sys.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                           nullptr) != 0)
                     return 99;
                 return write_SPFNodes(db.c_str(), chain);
             });
         },
         [](TempDir &) {}},
        {"a datum too long for the format", false, [](TempDir &) {},
         [](const std::string &db, const SPFNode *) {
             char byte = 'x';
             SPFNode huge = {};
             // The node claims the greatest length but has one byte behind it, so the store must
             // refuse by the length alone; copying the datum would read far past that byte.
             SPFNode_init_data(&huge, QV_SANDBOX_FILE, 0, nullptr, SPF_MAX_FIELD_LENGTH, &byte);
             return write_SPFNodes(db.c_str(), &huge);
         },
         [](TempDir &) {}},
        {"file size limit", false, [](TempDir &) {},
         [](const std::string &db, const SPFNode *chain) {
             // The limit's signal keeps its default action: the store must
             // refuse before it writes past the limit, not die there.
             return in_child([&] {
                 // 4096 bytes hold fewer than 90 of these records, each of which takes at least
                 // 46.
                 struct rlimit lim = {4096, 4096};
                 if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                     return 99;
                 return write_SPFNodes(db.c_str(), chain);
             });
         },
         [](TempDir &) {}},
        {"a datum too long for the format, from a producer", false, [](TempDir &) {},
         [](const std::string &db, const SPFNode *chain) {
             char byte = 'x';
             SPFNode huge = {};
             SPFNode_init_data(&huge, QV_SANDBOX_FILE, 0, nullptr, SPF_MAX_FIELD_LENGTH, &byte);
             // The record's first child is the program path and the next one its group of files.
             // Placing the bad field there, a hundred records in, makes the producer give many
             // good fields before the bad one turns up, nested in a group.
             SPFNode *record = get_node(100, const_cast<SPFNode *>(chain));
             SPFNode *files = record->first_child->next;
             huge.next = files->first_child;
             files->first_child = &huge;
             int rc = producer_store(db, chain);
             // The bad field lives on this function's stack. It has to be unlinked before the
             // return, because later cases use the same chain and the test frees it at the end.
             files->first_child = huge.next;
             return rc;
         },
         [](TempDir &) {}},
        {"file size limit, from a producer", false, [](TempDir &) {},
         [](const std::string &db, const SPFNode *chain) {
             return in_child([&] {
                 struct rlimit lim = {4096, 4096};
                 if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                     return 99;
                 return producer_store(db, chain);
             });
         },
         [](TempDir &) {}},
    };
    // With 46 to 49 bytes to a record, this comes to about 97 KB.
    SPFNode *chain = sample_chain(2000);  // well over the size limit above
    for (const Failure &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !is_root()) {
            fprintf(stderr, "skipped \"%s\": needs root\n", c.what);
            // Only this case is passed over; GTEST_SKIP would leave the whole test and drop the
            // cases that need no root.
            continue;
        }
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "sys").c_str(), 0755), 0);
        std::string db = dir / "sys/db.spf";
        write_file(db, old_content);
        c.arrange(dir);
        // The cases that run in a child deliver this through the exit status, so a setup that
        // failed (99) or death by a signal (above 128) does not pass for a refusal.
        EXPECT_EQ(c.store(db, chain), SPF_CANNOT_OPEN);
        // An immutable file or directory could not be removed afterwards, so the flag is cleared
        // before anything else.
        c.undo(dir);
        EXPECT_EQ(read_file(db), old_content);
        EXPECT_EQ(dir_entries(dir / "sys"), std::vector<std::string>{"db.spf"});
    }
    SPFNode_deleteSiblings(chain);
}

// A change of two files in two steps: neither is in place before both are
// written and flushed, and an abandoned one leaves nothing behind.
TEST(SpfStore, PreparedStoresGoInPlaceOnlyWhenCommitted)
{
    TempDir dir;
    const std::string a = dir / "a.spf", b = dir / "b.spf";
    const std::string old_content = Bytes{}.header(0).b;
    write_file(a, old_content);
    write_file(b, old_content);
    SPFNode *chain = sample_chain(3);
    PreparedReplacement first, second;
    // Each new file is complete on disk once prepare returns, and its PreparedReplacement is what
    // the later commit or abandon acts on.
    ASSERT_EQ(prepare_SPFNodes(a.c_str(), chain, &first), SPF_OK);
    ASSERT_EQ(prepare_SPFNodes(b.c_str(), chain, &second), SPF_OK);
    EXPECT_EQ(read_file(a), old_content);
    EXPECT_EQ(read_file(b), old_content);
    EXPECT_EQ(dir_entries(dir.path).size(), 4u) << "two new files beside the old ones";
    EXPECT_EQ(replace_file_commit(&first), 0);
    replace_file_abandon(&second);
    // Each of the two steps touches its own file only: a has changed, while b keeps its old
    // content.
    EXPECT_NE(read_file(a), old_content);
    EXPECT_EQ(read_file(b), old_content);
    EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string>{"a.spf", "b.spf"}));
    EXPECT_EQ(replace_file_commit(&second), EINVAL) << "abandoned";
    SPFNode_deleteSiblings(chain);
}

// Many files of one directory changed together, as prune changes its
// lists: new files named by their number, one flush for all of them and
// one for the directory; a name that is taken makes nothing, and what is
// neither committed nor abandoned goes with its owner.
TEST(SpfStore, PreparedReplacementsOfOneDirectory)
{
    TempDir dir;
    write_file(dir / "a", "old");
    write_file(dir / "b", "old");
    int d = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d, 0);
    auto write_new = [](int fd, const void *) { return write(fd, "new", 3) == 3 ? 0 : errno; };
    char first_name[NAME_MAX + 1], second_name[NAME_MAX + 1];
    new_file_name("a", 0, first_name);
    new_file_name("b", 37, second_name);
    EXPECT_STREQ(second_name, ".b.00000011");
    PreparedReplacementAt first, second;
    ReplaceAtSteps steps = {.new_mode = 0644, .write_content = write_new, .context = nullptr};
    steps.flush = false;
    steps.new_file = first_name;
    ASSERT_EQ(replace_file_prepare_at(d, "a", steps, &first), 0);
    steps.new_file = second_name;
    ASSERT_EQ(replace_file_prepare_at(d, "b", steps, &second), 0);
    {
        PreparedReplacementAt taken;
        EXPECT_EQ(replace_file_prepare_at(d, "a", steps, &taken), EEXIST);
        PreparedReplacementAt dropped;
        steps.new_file = nullptr;
        ASSERT_EQ(replace_file_prepare_at(d, "a", steps, &dropped), 0);
        EXPECT_EQ(dir.entries().size(), 5u);
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{".a.00000000", ".b.00000011", "a", "b"}));
    EXPECT_EQ(read_file(dir / "a"), "old");
    EXPECT_EQ(flush_file_system(d), 0);
    EXPECT_EQ(replace_file_commit_at(&first, false), 0);
    EXPECT_EQ(replace_file_commit_at(&second, false), 0);
    EXPECT_EQ(flush_directory(d), 0);
    EXPECT_EQ(read_file(dir / "a"), "new");
    EXPECT_EQ(read_file(dir / "b"), "new");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b"}));
    close(d);
}

TEST(SpfStore, FullFileSystemLeavesTheOldFileAsItWas)
{
    if (!is_root())
        GTEST_SKIP() << "needs root: mounts a small file system";
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sys").c_str(), 0755), 0);
    const std::string sys = dir / "sys";
    // About 240 KB when stored, against 64 KiB of space. It is built before the fork, so the child
    // works on its own copy.
    SPFNode *chain = sample_chain(5000);  // far more than the file system holds
    // In a child with a mount namespace of its own: a 64 KiB file system
    // holding the old database, where the new one's writes come back short.
    int result = in_child([&] {
        // Propagation is made private before the mount, so the small file system is seen by the
        // child alone and goes away with it. 99 and 98 mean that the setup failed, apart from the
        // results 1 to 3 of the check itself.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", sys.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 99;
        // The old database has to be written after the mount, which hides whatever the directory
        // held before.
        SPFNode *old = sample_chain(3);
        std::string db = sys + "/db.spf";
        if (write_SPFNodes(db.c_str(), old) != 0)
            return 98;
        SPFNode_deleteSiblings(old);
        std::string before = read_file(db);
        if (write_SPFNodes(db.c_str(), chain) != SPF_CANNOT_OPEN)
            return 1;
        if (read_file(db) != before)
            return 2;
        if (dir_entries(sys) != std::vector<std::string>{"db.spf"})
            return 3;
        return 0;
    });
    SPFNode_deleteSiblings(chain);
    EXPECT_EQ(result, 0) << "1: not refused, 2: old file changed, 3: temporary file left";
}

TEST(SpfStore, DanglingLinkGetsItsTargetCreated)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    // The directory real exists but the file in it does not, so the link leads to a name that can
    // still be created.
    ASSERT_EQ(symlink("real/db.spf", (dir / "link.spf").c_str()), 0);
    EXPECT_EQ(write_SPFNodes((dir / "link.spf").c_str(), nullptr), 0);
    EXPECT_EQ(read_file(dir / "real/db.spf").size(), 8u);
    EXPECT_EQ(dir_entries(dir / "real"), std::vector<std::string>{"db.spf"});
}

TEST(SpfStore, MissingDirectory)
{
    TempDir dir;
    // The store does not create missing directories; it fails and leaves the parent empty.
    EXPECT_EQ(write_SPFNodes((dir / "missing/db.spf").c_str(), nullptr), SPF_CANNOT_OPEN);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(SpfLock, HeldAcrossReplacementAndReleasedAtExit)
{
    TempDir dir;
    std::string db = dir / "db.spf";
    ASSERT_EQ(write_SPFNodes(db.c_str(), nullptr), 0);
    // The lock is on a file of its own beside the database. Each store puts a new file under the
    // database's name, so a lock on the database itself would stay with the old file and no longer
    // stop a writer that opens the new one.
    int fd = lock_database_for_update(db.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write_SPFNodes(db.c_str(), nullptr), 0);  // replaced by rename
    int busy = in_child([&] {
        // The lock belongs to the open file description, which the child shares through the
        // inherited descriptor. Only a fresh open competes for it as another writer would.
        int other = open((dir / SPF_LOCK_FILE_NAME).c_str(), O_RDONLY);
        // LOCK_NB turns the wait into EWOULDBLOCK; without it the child would block and the parent
        // would wait for it for ever.
        return flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
    });
    EXPECT_EQ(busy, 0) << "a second writer got the lock while the first held it";
    close(fd);
    // The child can take the lock only because the close above let it go. Its own hold ends when
    // it exits, without a close.
    EXPECT_EQ(in_child([&] { return lock_database_for_update(db.c_str()) >= 0 ? 0 : 1; }), 0);
    EXPECT_EQ(lock_database_for_update((dir / "missing/db.spf").c_str()), -1);
}

// Only those who may create files beside the databases can hold the lock;
// where no file can be created, no store can succeed and nothing locks.
TEST(SpfLock, LockFileIsPrivateAndNeverALink)
{
    TempDir dir;
    std::string db = dir / "db.spf";
    // The database does not exist yet, so the lock must not depend on it.
    int fd = lock_database_for_update(db.c_str());
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(lstat((dir / SPF_LOCK_FILE_NAME).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(unlink((dir / SPF_LOCK_FILE_NAME).c_str()), 0);
    // The link's target does not exist. An open that followed the link while creating the file
    // would make it, which the access check would find.
    ASSERT_EQ(symlink("elsewhere", (dir / SPF_LOCK_FILE_NAME).c_str()), 0);
    EXPECT_EQ(lock_database_for_update(db.c_str()), -1);
    EXPECT_EQ(access((dir / "elsewhere").c_str(), F_OK), -1) << "nothing created through the link";

    ASSERT_EQ(unlink((dir / SPF_LOCK_FILE_NAME).c_str()), 0);
    // A FIFO with no process at its other end can block a plain open, so the lock must refuse it
    // without waiting.
    ASSERT_EQ(mkfifo((dir / SPF_LOCK_FILE_NAME).c_str(), 0600), 0);
    EXPECT_EQ(lock_database_for_update(db.c_str()), -1) << "refused at once, not blocked";

    // The lock file goes first: once the directory is read-only it could not be removed, and an
    // existing one would leave nothing to create.
    ASSERT_EQ(unlink((dir / SPF_LOCK_FILE_NAME).c_str()), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    if (is_root()) {
        // Root writes through permissions; a read-only mount stops it too.
        EXPECT_EQ(in_child([&] {
                      if (unshare(CLONE_NEWNS) != 0 ||
                          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                          mount(dir.path.c_str(), dir.path.c_str(), nullptr, MS_BIND, nullptr) !=
                              0 ||
                          mount(nullptr, dir.path.c_str(), nullptr,
                                MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                          return 2;
                      // The comparison is made in the child, because only eight bits of a result
                      // get through an exit status. A result of 2 means that the mounts failed.
                      return lock_database_for_update(db.c_str()) == SPF_NO_LOCK_POSSIBLE ? 0 : 1;
                  }),
                  0);
    } else {
        EXPECT_EQ(lock_database_for_update(db.c_str()), SPF_NO_LOCK_POSSIBLE);
    }
    // An ordinary user could not remove anything from the directory without its write permission.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
}

TEST(SpfLock, ConcurrentWritersLoseNoUpdate)
{
    TempDir dir;
    std::string db = dir / "db.spf";
    ASSERT_EQ(write_SPFNodes(db.c_str(), nullptr), 0);
    const int writers = 6, rounds = 15;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int r = 0; r < rounds; r++) {
                // The lock covers the whole round of load, append and store. If the load came
                // before it, two writers could start from the same chain, and the later store
                // would drop the record the earlier one had added.
                int fd = lock_database_for_update(db.c_str());
                int status;
                SPFNode *first = create_top_level_nodes(db.c_str(), &status);
                if (fd < 0 || status != 0)
                    _exit(1);
                SPFNode *added = data_node(2, std::to_string(w) + "/" + std::to_string(r));
                // The first round of all may find an empty database, where get_node has no last
                // node to hang the new one on.
                if (first == nullptr)
                    first = added;
                else
                    get_node(-1, first)->next = added;
                if (write_SPFNodes(db.c_str(), first) != 0)
                    _exit(2);
                SPFNode_deleteSiblings(first);
                // The lock is given up only after the new file is in place; any earlier, the next
                // writer could still load the old one.
                close(fd);
            }
            // Without this the child would go on with the loop and fork writers of its own.
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int status;
    SPFChain chain = load_chain(db.c_str(), &status);
    EXPECT_EQ(status, 0);
    // Each of the 6 writers adds 15 records, so 90 must be there; a lost update would leave fewer.
    EXPECT_EQ(SPFNode_siblingCount(chain.first), uint64_t{writers * rounds});
}

}  // namespace
