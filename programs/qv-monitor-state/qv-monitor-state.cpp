// qv-monitor-state: records whether the protection runs in monitor state
// (on) or in DENIAL state (off); activate_QV passes the recorded state to
// the kernel component at its next run. Turning monitor state off needs a
// typed confirmation: in DENIAL state a start-up or shutdown program
// without an APO record keeps the server from starting or stopping.
//
// The state is one byte in its own file, 7 for on and 0 for off. It is
// never lost: an empty or missing file would be read as DENIAL state, so a
// new file is written beside the old one and renamed over it only when it
// is complete and on disk.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "change_record.h"
#include "front_end.h"
#include "qv_unix.h"
#include "qv_settings.h"
#include "replace_file.h"

// The answers of accept_risk.
enum : int { RISK_REFUSED = 0, RISK_ACCEPTED = 7 };

static const char *const MSG_INVALID_STATE =
    "The monitor state must be either 'on' or 'off' (without the quote marks)\n";
static const char *const MSG_NOT_WRITTEN = "Could not open qv_monitor_state.bin file; errno: %d\n";

// ---------------------------------------------------------------------------
// Usage

static void usage(const char *name)
{
    fprintf(stderr, "Usage:   %s (on|off)\n", name);
}

// ---------------------------------------------------------------------------
// Confirmation

static void warn()
{
    fputs("WARNING! By turning off monitor state, you will enter DENIAL state.\n", stderr);
    fputs("If an essential startup or shutdown program does *not* have an APO record,\n", stderr);
    fputs("DENIAL mode will prevent this server from starting up or shutting down!\n", stderr);
    fputs("Are you certain that you wish to enter DENIAL mode?\n", stderr);
    fputs("If so, please type YES in capital letters: ", stderr);
}

// Takes at most the first 3 characters of the answer's line: they must be
// YES, in capitals. End of input is a refusal.
static int accept_risk()
{
    char answer[4];
    if (fgets(answer, sizeof answer, stdin) == nullptr)
        return RISK_REFUSED;
    return strcmp(answer, "YES") == 0 ? RISK_ACCEPTED : RISK_REFUSED;
}

// ---------------------------------------------------------------------------
// Writing the state

// Writes the state's one byte into the new file; 0 or the error number.
static int write_state_byte(int fd, const void *state)
{
    return write_all(fd, state, 1) ? 0 : errno;
}

// Truncating the file and then writing its byte would leave an empty file
// after a crash or on a full disk, which the next activation reads as
// DENIAL state: the file is replaced whole instead, or left as it was.
static int set_monitor_state_file(unsigned char state)
{
    int error =
        replace_file(monitor_state_data_file_name, SETTINGS_FILE_MODE, write_state_byte, &state);
    if (error != 0)
        fprintf(stderr, MSG_NOT_WRITTEN, error);
    return error;
}

// ---------------------------------------------------------------------------
// The record of the change

// The state as the next activation reads it: "on", "off", or "" when the
// file cannot be read (which the activation takes for DENIAL state too,
// but the record says what was there).
static const char *recorded_state()
{
    uint8_t byte;
    int error;
    if (read_setting(monitor_state_data_file_name, &byte, &error) != SETTING_READ)
        return "";
    return monitor_state_for(byte) == MONITOR_STATE_ON ? "on" : "off";
}

static void record_state_change(const char *was, const char *now, ChangeResult result)
{
    Change change(CHANGE_MONITOR_STATE, result);
    change.object = "monitor-state";
    change.old_value = was;
    change.new_value = now;
    change_words(&change, "monitor state %s%s", now,
                 strcmp(now, "off") == 0 ? " (DENIAL state)" : "");
    if (result == CHANGE_REFUSED)
        change_words(&change, " refused: not confirmed");
    else if (result == CHANGE_FAILED)
        change_words(&change, " failed: not written");
    if (*was != '\0')
        change_words(&change, ", was %s", was);
    record_change(change);
}

// ---------------------------------------------------------------------------

// 1 when text is the first n characters of word.
static int is_start_of(const char *word, const char *text, int n)
{
    size_t length = static_cast<size_t>(n);
    return length <= strlen(word) && strncmp(text, word, length) == 0;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage(argc > 0 ? argv[0] : "qv-monitor-state");
        return 255;
    }
    int n = capitalize(argv[1]);
    if (is_start_of("ON", argv[1], n)) {
        const char *was = recorded_state();
        int error = set_monitor_state_file(MONITOR_STATE_ON);
        record_state_change(was, "on", error == 0 ? CHANGE_DONE : CHANGE_FAILED);
    } else if (is_start_of("OFF", argv[1], n)) {
        warn();
        const char *was = recorded_state();
        if (accept_risk() == RISK_ACCEPTED) {
            int error = set_monitor_state_file(MONITOR_STATE_OFF);
            record_state_change(was, "off", error == 0 ? CHANGE_DONE : CHANGE_FAILED);
        } else {
            record_state_change(was, "off", CHANGE_REFUSED);
        }
    } else {
        fputs(MSG_INVALID_STATE, stderr);
    }
    return 0;
}
