// activate_QV: switches the protection on. Passes the monitor state that
// qv-monitor-state recorded and the cache size to the kernel component
// (call 451). A settings file that is missing, empty or holds a value out
// of range never stops the activation: its default is used instead, after
// a message for a file that cannot be opened or read. Arguments are
// ignored and nothing is read from standard input.
#include <cstdint>
#include <cstdio>

#include "change_record.h"
#include "qv_lib.h"
#include "qv_settings.h"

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

// Prints the open or the read message of a settings file that gives no
// byte; -1 then, else 0.
static int read_or_report(const char *path, const char *not_opened, const char *not_read,
                          uint8_t *byte)
{
    int error;
    switch (read_setting(path, byte, &error)) {
    case SETTING_READ: return 0;
    case SETTING_NOT_OPENED: fprintf(stderr, not_opened, error); return -1;
    case SETTING_NOT_READ: fputs(not_read, stderr); return -1;
    }
    return -1;
}

static uint32_t get_monitor_state()
{
    uint8_t state;
    if (read_or_report(monitor_state_data_file_name, MSG_STATE_NOT_OPENED, MSG_STATE_NOT_READ,
                       &state) != 0)
        return MONITOR_STATE_OFF;
    return monitor_state_for(state);
}

static uint8_t get_cache_size()
{
    uint8_t size;
    if (read_or_report(cache_size_file_name, MSG_CACHE_NOT_OPENED, MSG_CACHE_NOT_READ, &size) != 0)
        return DEFAULT_CACHE_SIZE;
    return cache_size_for(size);
}

// What the kernel component was given, and what it answered.
static void record_activation(uint32_t monitor_state, uint8_t cache_size, int64_t result)
{
    Change change(CHANGE_ACTIVATE, result == 0 ? CHANGE_DONE : CHANGE_FAILED);
    const char *state = monitor_state == MONITOR_STATE_ON ? "on" : "off";
    char size[8];
    snprintf(size, sizeof size, "%u", cache_size);
    change.object = "protection";
    change.new_value = "active";
    change.more[0] = {"QV_MONITOR_STATE", state};
    change.more[1] = {"QV_CACHE_SIZE", size};
    if (result == 0)
        change_words(&change, "activated, monitor state %s%s, cache size %s", state,
                     monitor_state == MONITOR_STATE_ON ? "" : " (DENIAL state)", size);
    else
        change_words(&change, "activation failed: error code %ld", static_cast<long>(result));
    record_change(change);
}

int main()
{
    uint32_t monitor_state = get_monitor_state();
    uint8_t cache_size = get_cache_size();
    int64_t result = qv_activate_qv(monitor_state, cache_size);
    record_activation(monitor_state, cache_size, result);
    if (result != 0) {
        fprintf(stderr, MSG_NOT_ACTIVATED, static_cast<long>(result));
        return 255;
    }
    return 0;
}
