// Lookup and edit helpers on loaded node chains, and the lookup of one
// record in a file by the stream builder.
#include "SPF_helper_functions.h"

#include "SPF_io_buffer.h"

#include <cstdlib>
#include <cstring>

// Searches and edits chains of sibling nodes linked by next, and pulls a single record out of a
// file. The searches run from the given node to the end without descending into children, and what
// they return still belongs to its chain. copy_data_and_create_node and generate_node_by_type hand
// out a new node instead, which the caller releases with SPFNode_free.
SPFNode *get_node(int64_t index, SPFNode *first)
{
    if (first == nullptr || index < -1)
        return nullptr;
    // An index of -1 asks for the last node. Too large an index gives null: 3 in a chain of three
    // steps off the end below.
    if (index == -1) {
        while (first->next != nullptr)
            first = first->next;
        return first;
    }
    for (; first != nullptr && index > 0; index--)
        first = first->next;
    return first;
}

SPFNode *get_matching_node_by_type(uint16_t type, SPFNode *first, int64_t *position)
{
    int64_t i = 0;
    for (SPFNode *node = first; node != nullptr; node = node->next, i++) {
        if (node->type == type) {
            *position = i;
            return node;
        }
    }
    *position = -1;
    return nullptr;
}

SPFNode *get_matching_data_node(SPFNode *first, uint64_t length, const void *bytes,
                                int64_t *position)
{
    int64_t i = 0;
    for (SPFNode *node = first; node != nullptr; node = node->next, i++) {
        // Lengths are compared first, so memcmp stays within the node's data. A length of 0
        // matches the first node whose data_length is 0, without reading bytes.
        if (node->data_length == length &&
            (length == 0 || memcmp(node->data, bytes, length) == 0)) {
            *position = i;
            return node;
        }
    }
    *position = -1;
    return nullptr;
}

int data_matches(const void *a, const void *b, int32_t length)
{
    // A negative length would turn into a huge size_t in memcmp, so it counts as a match, like 0.
    if (length <= 0)
        return 1;
    return memcmp(a, b, static_cast<size_t>(length)) == 0 ? 1 : 0;
}

SPFNode *copy_data_and_create_node(uint16_t type, uint64_t length, const void *bytes)
{
    char *copy = SPFNode_create_data_copy(bytes, length);
    if (copy == nullptr)
        return nullptr;
    SPFNode *node = SPFNode_new_data_node(type, 0, nullptr, length, copy);
    if (node == nullptr)
        free(copy);
    return node;
}

int replace_data(SPFNode *node, const void *bytes, uint64_t length)
{
    if (node == nullptr)
        return SPF_NO_NODE;
    // Data that still lies in the loaded file's bytes gets a buffer of its
    // own; data of its own grows where it must.
    const bool owned = (node->owns & SPF_OWNS_DATA) != 0;
    // Capacity is not recorded, so data_length stands for it: 8 owned bytes cut to 3 keep their
    // buffer, but going to 5 afterwards calls realloc again. If that fails, the node keeps its old
    // data and length.
    if (!owned || node->data_length < length) {
        char *grown =
            static_cast<char *>(realloc(owned ? node->data : nullptr, length == 0 ? 1 : length));
        if (grown == nullptr)
            return SPF_MALFORMED;
        node->data = grown;
        node->owns |= SPF_OWNS_DATA;
    }
    if (length > 0)
        memmove(node->data, bytes, length);
    node->data_length = length;
    return SPF_OK;
}

SPFNode *generate_node_by_type(uint16_t type, const char *path, int *status)
{
    SPFFile file;
    int rc = SPFFile_open_read(&file, path);
    if (rc != SPF_OK) {
        *status = rc;
        return nullptr;
    }
    SPFNode_Gen builder;
    SPFNode_Gen *gen = &builder;
    SPFIoBuffer buffer(static_cast<uint64_t>(file.size));
    rc = SPFNode_Gen__startBuffered(gen, &file, &buffer);
    if (rc != SPF_OK) {
        SPFFile_release(&file);
        *status = rc;
        return nullptr;
    }
    uint32_t declared = SPFNode_Gen_topLevelFieldsCount(gen);
    if (declared == 0) {
        SPFFile_release(&file);
        *status = SPF_NO_TOP_LEVEL;
        return nullptr;
    }
    *status = SPF_TYPE_NOT_FOUND;
    SPFNode *found = nullptr;
    // Each mismatch is freed before the next node is built, and the search ends at the first
    // match. A node that cannot be built also ends it, with the builder's status in place of
    // SPF_TYPE_NOT_FOUND.
    for (uint32_t i = 0; i < declared; i++) {
        int node_status;
        SPFNode *node = SPFNode_Gen_getNextTopLevelNode(gen, &node_status);
        if (node == nullptr) {
            *status = node_status;
            break;
        }
        if (node->type == type) {
            found = node;
            break;
        }
        SPFNode_free(node);
    }
    SPFFile_release(&file);
    if (found != nullptr)
        *status = SPF_OK;
    return found;
}
