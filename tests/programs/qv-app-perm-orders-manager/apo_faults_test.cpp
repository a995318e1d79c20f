// The APO manager under faults: out of memory at every allocation, every
// write-side call failing or the process killed there, other users' locks,
// a FIFO in the database's place, immutable stores and concurrent writers.
#include "apo_fixture.h"

using namespace apotest;

namespace {

// Expected when the database cannot be opened or read, whichever command is running.
const std::string kNotAccessible =
    "APO database could not be accessed! Please contact the Quorvane administrator.\n";
const std::string kNoMemory = "Insufficient memory to complete this operation\n";

// A few hundred records, as a real server's database holds.
std::string many_records()
{
    // The first record carries the directory and the address that the remove command in changes()
    // takes out.
    std::string text = "prog /srv/bin/app | files d:/srv/www F:/srv/etc/app.conf | net ::1";
    // Adds records 2 to 201. p0 is number 2, the one that del 2 deletes; these programs need no
    // files on disk because no command looks them up.
    for (int i = 0; i < 200; i++)
        text += "\nprog /srv/bin/p" + std::to_string(i);
    return text;
}

class ApoFaults : public ApoTest {
protected:
    void SetUp() override
    {
        ApoTest::SetUp();
        if (IsSkipped())
            return;
        // /srv/bin/new must exist, or add would refuse it before it reached any store.
        for (const char *file : {"/srv/bin/app", "/srv/bin/new", "/srv/etc/app.conf"})
            ASSERT_TRUE(root().write_file(file, "#!/bin/sh\n", 0755));
        for (const char *dir : {"/srv/www", "/srv/data"})
            ASSERT_TRUE(root().mkdir(dir));
    }

    // Every changing command, each with the messages a fault may bring.
    std::vector<qvtest::FaultCase> changes() const
    {
        const std::string db = many_records();
        // The first two messages can come from any of the commands; the third is the command's own
        // wording for a failed store.
        auto with = [](std::string stored) {
            return std::vector<std::string>{kNotAccessible, kNoMemory, stored};
        };
        // Between them the commands append a record, extend one, delete one, take two locations
        // out at once and turn a program into an interpreter.
        return {
            {db,
             {"add", "-x", "/srv/bin/new", "-d", "W/srv/data", "-n", "10.0.0.1"},
             with("Record could not be stored in APO database; please contact the Quorvane "
                  "administrator\n")},
            {db,
             {"add", "-r", "1", "-d", "/srv/data"},
             with("Record could not be stored in APO database; please contact the Quorvane "
                  "administrator\n")},
            {db,
             {"del", "2"},
             with("Record could not be deleted from APO database; please contact the Quorvane "
                  "administrator\n")},
            {db,
             {"remove", "-r", "1", "-d", "/srv/www", "-n", "::1"},
             with("Location(s) could not be removed from record in APO database; please contact "
                  "the Quorvane administrator\n")},
            {db,
             {"mod", "-r", "1", "-i", "1"},
             with("Changes to this record could not be stored in APO database; please contact "
                  "the Quorvane administrator\n")},
        };
    }
};

// The four fault tests run the same commands and differ only in the kind of fault.
TEST_F(ApoFaults, EveryAllocationFailing)
{
    expect_survives_faults(changes(), qvtest::Fault::Alloc);
}
TEST_F(ApoFaults, EveryWriteFailingWithNoSpace)
{
    expect_survives_faults(changes(), qvtest::Fault::NoSpace);
}
TEST_F(ApoFaults, EveryWriteFailingWithIoError)
{
    expect_survives_faults(changes(), qvtest::Fault::IoError);
}
// A killed process cannot tidy up, so whatever is on disk at that moment has to be usable as it
// is.
TEST_F(ApoFaults, KilledAtEveryWrite)
{
    expect_survives_faults(changes(), qvtest::Fault::Kill);
}

TEST_F(ApoFaults, OtherUsersLocksStallNothing)
{
    // The add must finish with its normal result while the locks are held.
    expect_not_stalled_by_user_locks("prog /srv/bin/app", {"add", "-x", "/srv/bin/new"},
                                     "prog /srv/bin/app\nprog /srv/bin/new");
}

// Opening a FIFO for reading normally waits for a writer, so a command that opened it like a plain
// file could hang. Reading and changing commands are both tried.
TEST_F(ApoFaults, FifoAsDatabase)
{
    expect_fifo_refused({{"list"}, {"view", "1"}, {"add", "-x", "/srv/bin/new"}, {"del", "1"}},
                        kNotAccessible);
}

}  // namespace
