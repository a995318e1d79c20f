// The two one-byte settings files that activate_QV passes to the kernel
// component, and the rules by which it turns their bytes into the values it
// passes. Whatever reports what the next activation will use takes them
// from here, so that it can never tell a different story.
#pragma once

#include <cstdint>

inline constexpr const char *monitor_state_data_file_name = "/.qv/sys/qv_monitor_state.bin";
inline constexpr const char *cache_size_file_name = "/.qv/sys/qv_cache_size.bin";

// A settings file that has to be created gets this mode, less the umask:
// readable by all, written by root alone, whose byte decides whether the
// next activation enters DENIAL state.
constexpr unsigned SETTINGS_FILE_MODE = 0644;

// The monitor state byte: 7 monitor state, 0 DENIAL state, the default.
enum : uint8_t { MONITOR_STATE_OFF = 0, MONITOR_STATE_ON = 7 };

// Cache sizes below the smallest are taken for the default.
constexpr uint8_t DEFAULT_CACHE_SIZE = 25;
constexpr uint8_t SMALLEST_CACHE_SIZE = 10;

// What read_setting found.
enum SettingRead : int {
    SETTING_READ = 0,
    SETTING_NOT_OPENED = -1,  // the file cannot be opened
    SETTING_NOT_READ = -2,    // it holds no byte, or the read failed
};

// Reads the first byte of a settings file into *byte; further bytes are
// never read. On a failure *error is the system's error number (0 for a
// file that holds no byte).
SettingRead read_setting(const char *path, uint8_t *byte, int *error);

// The values that the activation passes for a byte read from each file.
uint32_t monitor_state_for(uint8_t byte);
uint8_t cache_size_for(uint8_t byte);
