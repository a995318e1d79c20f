// The backup configuration manager under faults: out of memory at every
// allocation, every write-side call failing or the process killed there,
// other users' locks and a FIFO in the database's place.
#include "backup_config_fixture.h"

using namespace backuptest;

namespace {

// Repeats one add and two deletions while faults strike, and names the error messages each command
// may give. changes() supplies these cases to four tests that differ only in the kind of fault
// passed to expect_survives_faults. The remaining two tests use a helper of their own, one for
// locks and one for a FIFO.
const std::string kNotAccessible =
    "Backup configuration database could not be accessed! Please contact the Quorvane "
    "administrator.\n";
const std::string kNoMemory = "Insufficient memory to complete this operation\n";

class BackupConfigFaults : public BackupConfigTest {
protected:
    // Each case lists several messages because the one that appears depends on the step the fault
    // hits.
    std::vector<qvtest::FaultCase> changes() const
    {
        std::string db = "/srv/www";
        // Makes 201 records. "/srv/www" is number 1 and "/srv/b0" number 2, so the two deletions
        // below take out different records, one by number and one by path.
        for (int i = 0; i < 200; i++)
            db += "\n/srv/b" + std::to_string(i);
        const std::string not_stored =
            "Record could not be stored in backup configuration database; please contact the "
            "Quorvane administrator\n";
        const std::string not_deleted =
            "Record could not be deleted from backup configuration database; please contact the "
            "Quorvane administrator\n";
        return {
            {db, {"add", "-d", "/srv/data"}, {kNotAccessible, kNoMemory, not_stored}},
            {db, {"del", "-r", "2"}, {kNotAccessible, kNoMemory, not_deleted}},
            {db, {"del", "-d", "/srv/www"}, {kNotAccessible, kNoMemory, not_deleted}},
        };
    }
};

TEST_F(BackupConfigFaults, EveryAllocationFailing)
{
    expect_survives_faults(changes(), qvtest::Fault::Alloc);
}
TEST_F(BackupConfigFaults, EveryWriteFailingWithNoSpace)
{
    expect_survives_faults(changes(), qvtest::Fault::NoSpace);
}
TEST_F(BackupConfigFaults, EveryWriteFailingWithIoError)
{
    expect_survives_faults(changes(), qvtest::Fault::IoError);
}
TEST_F(BackupConfigFaults, KilledAtEveryWrite)
{
    expect_survives_faults(changes(), qvtest::Fault::Kill);
}

TEST_F(BackupConfigFaults, OtherUsersLocksStallNothing)
{
    // The last argument is the database expected once the add has gone through.
    expect_not_stalled_by_user_locks("/srv/www", {"add", "-d", "/srv/data"}, "/srv/www\n/srv/data");
}

TEST_F(BackupConfigFaults, FifoAsDatabase)
{
    expect_fifo_refused({{"list"}, {"add", "-d", "/srv/data"}, {"del", "-r", "1"}}, kNotAccessible);
}

}  // namespace
