// The library's status codes in words, for messages.
#include "SPF_helper_functions.h"

#include <cstring>

// Turns a status into a text that the caller must not free. The library's own codes are matched
// first, and only a positive code left over goes to strerror, whose text a later call may
// overwrite, so it should be used or copied at once.
const char *SPF_status_text(int status)
{
    switch (status) {
    case SPF_OK: return "no error";
    case SPF_CANNOT_OPEN: return "cannot be opened, or is not a regular file";
    case SPF_TOO_SHORT: return "too short for the 8-byte header";
    case SPF_NOT_OPEN: return "no file is open";
    case SPF_BAD_HEADER: return "the header cannot be read";
    case SPF_BAD_VERSION: return "unknown format version (only 0 and 1 are read)";
    case SPF_MALFORMED:
        return "damaged: its fields do not form the records that its header declares (or nest "
               "too deep, are too many, or did not fit in memory)";
    case SPF_NO_TOP_LEVEL: return "holds no records";
    case SPF_NO_NODE: return "no node to change";
    case SPF_TYPE_NOT_FOUND: return "holds no record of the type looked for";
    // Leaves the switch for the system error numbers and unknown codes below.
    default: break;
    }
    // The positive codes beside 202 are system error numbers.
    return status > 0 ? strerror(status) : "unknown status";
}
