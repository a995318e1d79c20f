// activate_QV: switches the protection on. Passes the monitor state that
// qv-monitor-state recorded and the cache size to the kernel component
// (call 451). A settings file that is missing, empty or holds a value out
// of range never stops the activation: its default is used instead, after
// a message for a file that cannot be opened or read. Arguments are
// ignored and nothing is read from standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "qv_lib.h"

const char *const monitor_state_data_file_name = "/.qv/sys/qv_monitor_state.bin";
const char *const cache_size_file_name = "/.qv/sys/qv_cache_size.bin";

// The monitor state byte: 7 monitor state, 0 DENIAL state, the default.
enum : uint8_t { MONITOR_STATE_OFF = 0, MONITOR_STATE_ON = 7 };

// Cache sizes below the smallest are taken for the default.
constexpr uint8_t DEFAULT_CACHE_SIZE = 25;
constexpr uint8_t SMALLEST_CACHE_SIZE = 10;

static const char *const MSG_STATE_NOT_OPENED =
    "Could not open monitor-state.bin file; errno: %d. Please contact your Quorvane "
    "administrator\n";
static const char *const MSG_STATE_NOT_READ =
    "Could not read monitor-state.bin file! Please contact your Quorvane administrator\n";
static const char *const MSG_CACHE_NOT_OPENED =
    "Could not open qv_cache_size.bin file; errno: %d. Please contact your Quorvane "
    "administrator\n";
static const char *const MSG_CACHE_NOT_READ =
    "Could not read qv_cache_size.bin file! Please contact your Quorvane administrator\n";
static const char *const MSG_NOT_ACTIVATED =
    "Could not activate Quorvane; error code: %ld. Please contact your Quorvane administrator\n";

// Reads the first byte of a settings file into *byte; further bytes are
// never read. Prints the open or the read message and returns -1 when there
// is no byte to be had.
static int read_setting(const char *path, const char *not_opened, const char *not_read,
                        uint8_t *byte)
{
    // Non-blocking, so that a FIFO in the file's place cannot hang the
    // activation: it reads as empty.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, not_opened, errno);
        return -1;
    }
    ssize_t n;
    do {
        n = read(fd, byte, 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n != 1) {
        fputs(not_read, stderr);
        return -1;
    }
    return 0;
}

static uint32_t get_monitor_state()
{
    uint8_t state;
    if (read_setting(monitor_state_data_file_name, MSG_STATE_NOT_OPENED, MSG_STATE_NOT_READ,
                     &state) != 0)
        return MONITOR_STATE_OFF;
    return state == MONITOR_STATE_ON ? MONITOR_STATE_ON : MONITOR_STATE_OFF;
}

static uint8_t get_cache_size()
{
    uint8_t size;
    if (read_setting(cache_size_file_name, MSG_CACHE_NOT_OPENED, MSG_CACHE_NOT_READ, &size) != 0)
        return DEFAULT_CACHE_SIZE;
    return size < SMALLEST_CACHE_SIZE ? DEFAULT_CACHE_SIZE : size;
}

int main()
{
    uint32_t monitor_state = get_monitor_state();
    uint8_t cache_size = get_cache_size();
    int64_t result = qv_activate_qv(monitor_state, cache_size);
    if (result != 0) {
        fprintf(stderr, MSG_NOT_ACTIVATED, static_cast<long>(result));
        return 255;
    }
    return 0;
}
