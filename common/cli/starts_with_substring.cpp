#include "front_end.h"

int starts_with_substring(const char *text, const char *prefix, int n)
{
    if (text == nullptr || prefix == nullptr || n < 0)
        return 0;
    for (int i = 0; i < n; i++) {
        // A shorter text ends with its terminator before n characters.
        if (text[i] == '\0' || prefix[i] == '\0' || text[i] != prefix[i])
            return 0;
    }
    return 1;
}
