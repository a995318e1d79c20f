/*
 * Detaches the node at a position counted from 0 by redirecting the link that leads to it.
 */
#include "manager_support.h"

SPFNode *unlink_node(SPFNode **first, int64_t position)
{
    SPFNode **link = first;
    if (position < 0)
        return nullptr;
    if (position > 0) {
        SPFNode *before = get_node(position - 1, *first);
        if (before == nullptr)
            return nullptr;
        link = &before->next;
    }
    SPFNode *node = *link;
    // Reached with an empty chain or a position just past the last node.
    if (node == nullptr)
        return nullptr;
    *link = node->next;
    node->next = nullptr;
    return node;
}
