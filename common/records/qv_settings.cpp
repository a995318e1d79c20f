#include "qv_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qv_unix.h"

SettingRead read_setting(const char *path, uint8_t *byte, int *error)
{
    // Non-blocking, so that a FIFO in the file's place cannot hang the
    // reader: it reads as empty.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return SETTING_NOT_OPENED;
    }
    ssize_t n = read_all(fd, byte, 1);
    *error = n < 0 ? errno : 0;
    close(fd);
    return n == 1 ? SETTING_READ : SETTING_NOT_READ;
}

uint32_t monitor_state_for(uint8_t byte)
{
    return byte == MONITOR_STATE_ON ? MONITOR_STATE_ON : MONITOR_STATE_OFF;
}

uint8_t cache_size_for(uint8_t byte)
{
    return byte < SMALLEST_CACHE_SIZE ? DEFAULT_CACHE_SIZE : byte;
}
