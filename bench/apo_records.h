// The shape of a realistic APO record, shared by the benchmarks: a program
// path, a files group with a root directory, a read-only file and a writable
// file, and a network group with one IPv4 address.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "SPF_helper_functions.h"
#include "apo_record.h"

namespace bench {

// Appends an entry of the type holding the text; false when memory ran out.
inline bool append(SPFNode *record, uint16_t type, const std::string &text)
{
    return apo_append_entry(record, type, text.data(), text.size());
}

inline SPFNode *make_record(size_t index)
{
    char id[24];
    snprintf(id, sizeof id, "%06zu", index);
    const std::string n = id;
    // Addresses of a private network, distinct per record, in network order.
    const uint8_t address[4] = {10, static_cast<uint8_t>(index >> 16),
                                static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};

    const std::string program = "/usr/local/bin/service-" + n;
    SPFNodeOwner record(apo_new_record(program.data(), program.size(), false));
    bool ok = record != nullptr && append(record.get(), APO_READ_DIRECTORY, "/srv/www/site-" + n) &&
              append(record.get(), APO_READ_FILE, "/etc/service-" + n + "/main.conf") &&
              append(record.get(), APO_WRITE_FILE, "/var/log/service-" + n + "/access.log") &&
              apo_append_entry(record.get(), APO_ADDRESS, address, sizeof address);
    return ok ? record.release() : nullptr;
}

}  // namespace bench
