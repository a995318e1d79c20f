// activate_QV: how the two settings bytes become the arguments of call 451,
// the messages for missing or empty settings files in their order, and the
// failed activation.
#include <sys/stat.h>

#include "protection_fixture.h"

using namespace prottest;

namespace {

const std::string kStateNotOpened =
    "Could not open monitor-state.bin file; errno: 2. Please contact your Quorvane "
    "administrator\n";
const std::string kStateNotRead =
    "Could not read monitor-state.bin file! Please contact your Quorvane administrator\n";
const std::string kCacheNotOpened =
    "Could not open qv_cache_size.bin file; errno: 2. Please contact your Quorvane "
    "administrator\n";
const std::string kCacheNotRead =
    "Could not read qv_cache_size.bin file! Please contact your Quorvane administrator\n";

std::string bytes(std::initializer_list<unsigned char> list)
{
    return std::string(list.begin(), list.end());
}

struct ActivateCase {
    const char *what;
    std::string state;  // the settings files' bytes, or kNoFile
    std::string cache;
    std::string err;
    std::string call;  // as the kernel stand-in logged it
};

class Activation : public ProtectionTest {};

TEST_F(Activation, PassesTheSettings)
{
    const std::vector<ActivateCase> cases = {
        {"off, 10", bytes({0}), bytes({10}), "", "451 0 10\n"},
        {"on, 255", bytes({7}), bytes({255}), "", "451 7 255\n"},
        {"state 1 is off", bytes({1}), bytes({200}), "", "451 0 200\n"},
        {"state 255 is off", bytes({255}), bytes({10}), "", "451 0 10\n"},
        {"cache 9 is the default", bytes({7}), bytes({9}), "", "451 7 25\n"},
        {"cache 0 is the default", bytes({7}), bytes({0}), "", "451 7 25\n"},
        {"only the first byte counts", bytes({7, 0, 0}), bytes({10, 1, 2}), "", "451 7 10\n"},
        {"both missing", kNoFile, kNoFile, kStateNotOpened + kCacheNotOpened, "451 0 25\n"},
        {"both empty", "", "", kStateNotRead + kCacheNotRead, "451 0 25\n"},
        {"state empty, cache missing", "", kNoFile, kStateNotRead + kCacheNotOpened, "451 0 25\n"},
        {"state missing, cache 77", kNoFile, bytes({77}), kStateNotOpened, "451 0 77\n"},
        {"state on, cache empty", bytes({7}), "", kCacheNotRead, "451 7 25\n"},
    };
    for (const ActivateCase &c : cases) {
        SCOPED_TRACE(c.what);
        put(kMonitorState, c.state);
        put(kCacheSize, c.cache);
        root().kstub_clear_log();
        // Arguments are ignored, standard input is never read.
        qvtest::RunResult r = run("activate_QV", {"off", "9"}, "YES\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(root().kstub_log(), c.call);
    }
}

TEST_F(Activation, ADirectoryOrAFifoGivesTheDefaults)
{
    // Neither may stop the run: the directory cannot be read, the FIFO
    // (which has no writer) reads as empty rather than blocking.
    ASSERT_TRUE(root().mkdir(kMonitorState));
    ASSERT_EQ(mkfifo(root().host_path(kCacheSize).c_str(), 0644), 0);
    qvtest::RunResult r = run("activate_QV");
    EXPECT_EQ(r.err, kStateNotRead + kCacheNotRead);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(root().kstub_log(), "451 0 25\n");
}

TEST_F(Activation, Failed)
{
    put(kMonitorState, bytes({7}));
    put(kCacheSize, bytes({30}));
    for (long result : {-247L, -1L, 3L}) {
        SCOPED_TRACE(result);
        root().kstub_result(451, result);
        root().kstub_clear_log();
        qvtest::RunResult r = run("activate_QV");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Could not activate Quorvane; error code: " + std::to_string(result) +
                             ". Please contact your Quorvane administrator\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(root().kstub_log(), "451 7 30\n");
    }
}

}  // namespace
