// The shape of a realistic APO record, shared by the benchmarks: a program
// path, a files group with a root directory, a read-only file and a writable
// file, and a network group with one IPv4 address.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "SPF_helper_functions.h"

namespace bench {

// Hangs child under parent. A child that could not be made fails the whole
// record; one that was made is already attached, so freeing the record frees
// everything.
inline bool add_child(SPFNode *parent, SPFNode *child)
{
    if (child == nullptr)
        return false;
    SPFNode **slot = &parent->first_child;
    while (*slot != nullptr)
        slot = &(*slot)->next;
    *slot = child;
    return true;
}

inline SPFNode *text_node(uint16_t type, const std::string &text)
{
    return copy_data_and_create_node(type, text.size(), text.data());
}

inline SPFNode *make_record(size_t index)
{
    char id[24];
    snprintf(id, sizeof id, "%06zu", index);
    const std::string n = id;
    // Addresses of a private network, distinct per record, in network order.
    const uint8_t address[4] = {10, static_cast<uint8_t>(index >> 16),
                                static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};

    SPFNode *record = SPFNode_new_meta_node(QV_SANDBOX_RECORD, 0, nullptr);
    if (record == nullptr)
        return nullptr;
    SPFNode *files = nullptr;
    SPFNode *network = nullptr;
    bool ok =
        add_child(record, text_node(QV_REG_PROG_PATH, "/usr/local/bin/service-" + n)) &&
        add_child(record, files = SPFNode_new_meta_node(QV_SANDBOX_FILES, 0, nullptr)) &&
        add_child(files, text_node(QV_SANDBOX_ROOT_DIR, "/srv/www/site-" + n)) &&
        add_child(files, text_node(QV_SANDBOX_FILE, "/etc/service-" + n + "/main.conf")) &&
        add_child(files, text_node(QV_SANDBOX_W_FILE, "/var/log/service-" + n + "/access.log")) &&
        add_child(record, network = SPFNode_new_meta_node(QV_NET_LOCATIONS, 0, nullptr)) &&
        add_child(network, copy_data_and_create_node(QV_NET_IP_ADDRESS, sizeof address, address));
    if (!ok) {
        SPFNode_free(record);
        return nullptr;
    }
    return record;
}

}  // namespace bench
