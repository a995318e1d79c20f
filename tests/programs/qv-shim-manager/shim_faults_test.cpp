// The shim configuration manager under faults: out of memory at every
// allocation, every write-side call failing or the process killed there,
// other users' locks and a FIFO in the database's place.
#include "shim_fixture.h"

using namespace shimtest;

namespace {

const std::string kNotAccessible =
    "Shim program configuration database could not be accessed! Please contact the Quorvane "
    "administrator.\n";

class ShimFaults : public ShimTest {
protected:
    // The database holds a record for each type but one, as on a server
    // that runs scripts of several languages, and a few hundred stale
    // records behind them, so that every allocation of a large load fails
    // in turn too.
    std::vector<qvtest::FaultCase> changes() const
    {
        std::string db = "PERL /srv/bin/perl\nPHP /usr/bin/php\nPYTHON3 /srv/bin/python3";
        for (int i = 0; i < 200; i++)
            db += "\nPERL /srv/bin/perl" + std::to_string(i);
        const std::string error = "An error occurred while trying to ";
        const std::string where = " configuration database; error code: 202\n";
        return {
            {db,
             {"add", "-t", "python2", "-i", "/srv/bin/php"},
             {kNotAccessible, "Operation could not be completed due to lack of memory\n",
              error + "save the new record to the\nshim program" + where}},
            {db,
             {"del", "-t", "php"},
             {kNotAccessible, error + "delete the record from the\nshim program" + where}},
            {db,
             {"mod", "-t", "perl", "-i", "/srv/bin/php"},
             {kNotAccessible, "Out of memory; could not complete this operation\n",
              error + "modify the record in the\nshim program" + where}},
        };
    }
};

TEST_F(ShimFaults, EveryAllocationFailing)
{
    expect_survives_faults(changes(), qvtest::Fault::Alloc);
}
TEST_F(ShimFaults, EveryWriteFailingWithNoSpace)
{
    expect_survives_faults(changes(), qvtest::Fault::NoSpace);
}
TEST_F(ShimFaults, EveryWriteFailingWithIoError)
{
    expect_survives_faults(changes(), qvtest::Fault::IoError);
}
TEST_F(ShimFaults, KilledAtEveryWrite)
{
    expect_survives_faults(changes(), qvtest::Fault::Kill);
}

TEST_F(ShimFaults, OtherUsersLocksStallNothing)
{
    expect_not_stalled_by_user_locks("PHP /usr/bin/php",
                                     {"add", "-t", "perl", "-i", "/srv/bin/perl"},
                                     "PHP /usr/bin/php\nPERL /srv/bin/perl");
}

TEST_F(ShimFaults, FifoAsDatabase)
{
    expect_fifo_refused(
        {{"list"}, {"add", "-t", "perl", "-i", "/srv/bin/perl"}, {"del", "-t", "php"}},
        kNotAccessible);
}

}  // namespace
