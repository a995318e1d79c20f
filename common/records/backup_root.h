// The layout of a backup configuration record, owned here alone: one
// top-level data node holding the canonical path of a backup root.
#pragma once

#include <cstdint>

#include "SPF.h"
#include "SPF_helper_functions.h"

// A new record for the path bytes, or none when memory runs out.
inline SPFNode *backup_root_new(const void *path, uint64_t length)
{
    return copy_data_and_create_node(QV_BACKUP_ROOT_DIR, length, path);
}

// The record laid out over a node of the caller's, pointing at the path
// bytes: for a store that streams records.
inline const SPFNode *backup_root_layout(SPFNode *node, const void *path, uint64_t length)
{
    SPFNode_init_view(node, QV_BACKUP_ROOT_DIR, length, path);
    return node;
}

// Whether the node is of a backup root's type. (Readers that also insist
// on a data node check that themselves.)
inline bool is_backup_root(const SPFNode *node)
{
    return node->type == QV_BACKUP_ROOT_DIR;
}
