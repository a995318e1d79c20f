#include "front_end.h"

int capitalize(char *text)
{
    int length = 0;
    // Only ASCII: no locale is set, and the names compared are ASCII.
    for (; text[length] != '\0'; length++) {
        if (text[length] >= 'a' && text[length] <= 'z')
            text[length] = static_cast<char>(text[length] - 'a' + 'A');
    }
    return length;
}
