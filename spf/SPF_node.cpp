// Node records: made by hand, or set up by a builder, and freed with what
// they own.
#include "SPF.h"

#include <cstdlib>
#include <cstring>

// Fills in node records and takes them apart again by the bits in owns. The init functions work on
// a record the caller provides and, but for SPFNode_init_view, hand it the name and data, which
// must then be null or from malloc. The new functions allocate the record too and add
// SPF_OWNS_NODE. SPFNode_free and SPFNode_deleteSiblings call each other to release a tree,
// recursing down its levels and looping along each chain.
void SPFNode_init_meta(SPFNode *node, uint16_t type, uint64_t name_length, char *name)
{
    node->owns = SPF_OWNS_NAME | SPF_OWNS_DATA;
    node->is_meta = 1;
    node->is_named = name_length != 0 && name != nullptr;
    node->type = type;
    node->name_length = name_length;
    node->name = name;
    node->next = nullptr;
    node->first_child = nullptr;
    node->data_length = 0;
    node->data = nullptr;
}

void SPFNode_init_data(SPFNode *node, uint16_t type, uint64_t name_length, char *name,
                       uint64_t data_length, char *data)
{
    node->owns = SPF_OWNS_NAME | SPF_OWNS_DATA;
    node->is_meta = 0;
    node->is_named = name_length != 0 && name != nullptr;
    node->type = type;
    node->name_length = name_length;
    node->name = name;
    node->data_length = data_length;
    node->data = data;
    node->next = nullptr;
    node->first_child = nullptr;
}

// Sets just what SPFNode_free and a walk along next read, so the node can be freed at once. Its
// type, flags and lengths stay undefined until they are filled in.
void SPFNode_init_null(SPFNode *node)
{
    node->owns = SPF_OWNS_NAME | SPF_OWNS_DATA;
    node->name = nullptr;
    node->next = nullptr;
    node->first_child = nullptr;
    node->data = nullptr;
}

void SPFNode_init_view(SPFNode *node, uint16_t type, uint64_t data_length, const void *data)
{
    // The writer only reads a node's data.
    SPFNode_init_data(node, type, 0, nullptr, data_length,
                      const_cast<char *>(static_cast<const char *>(data)));
    // Clears the bits that SPFNode_init_data has just set, or SPFNode_free would free bytes that
    // belong to the caller.
    node->owns = 0;
}

SPFNode *SPFNode_new_meta_node(uint16_t type, uint64_t name_length, char *name)
{
    SPFNode *node = static_cast<SPFNode *>(malloc(sizeof(SPFNode)));
    if (node != nullptr) {
        SPFNode_init_meta(node, type, name_length, name);
        node->owns |= SPF_OWNS_NODE;
    }
    return node;
}

SPFNode *SPFNode_new_data_node(uint16_t type, uint64_t name_length, char *name,
                               uint64_t data_length, char *data)
{
    SPFNode *node = static_cast<SPFNode *>(malloc(sizeof(SPFNode)));
    if (node != nullptr) {
        SPFNode_init_data(node, type, name_length, name, data_length, data);
        node->owns |= SPF_OWNS_NODE;
    }
    return node;
}

void SPFNode_deleteChildren(SPFNode *node)
{
    if (node != nullptr)
        SPFNode_deleteSiblings(node->first_child);
}

// Leaves next alone: a node inside a chain must be unlinked first, or the one before it points at
// freed memory.
void SPFNode_free(SPFNode *node)
{
    if (node == nullptr)
        return;
    SPFNode_deleteChildren(node);
    if (node->owns & SPF_OWNS_NAME)
        free(node->name);
    if (node->owns & SPF_OWNS_DATA)
        free(node->data);
    if (node->owns & SPF_OWNS_NODE)
        free(node);
}

void SPFNode_deleteSiblings(SPFNode *node)
{
    // Iterative along the chain: a database may hold a very long one.
    while (node != nullptr) {
        // Read before the free, which may release the node itself.
        SPFNode *next = node->next;
        SPFNode_free(node);
        node = next;
    }
}

uint64_t SPFNode_childCount(const SPFNode *node)
{
    return node == nullptr ? 0 : SPFNode_siblingCount(node->first_child);
}

uint64_t SPFNode_siblingCount(const SPFNode *node)
{
    uint64_t count = 0;
    for (; node != nullptr; node = node->next)
        count++;
    return count;
}

char *SPFNode_create_data_copy(const void *bytes, uint64_t length)
{
    // At least 1 byte is asked for, so null means failure even for length 0.
    char *copy = static_cast<char *>(calloc(length == 0 ? 1 : length, 1));
    if (copy != nullptr && length > 0)
        memcpy(copy, bytes, length);
    return copy;
}

int64_t SPFNode_data_to_long(const SPFNode *node)
{
    int64_t value;
    // The data must hold at least 8 bytes, in this machine's byte order; memcpy copes with any
    // alignment.
    memcpy(&value, node->data, sizeof value);
    return value;
}

void SPFNode_long_to_data(int64_t value, SPFNode *node)
{
    memcpy(node->data, &value, sizeof value);
}
