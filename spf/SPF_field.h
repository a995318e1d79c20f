// The grammar of a field, written once for both builders, so that the
// stream builder and the whole-file builder cannot come to differ on what a
// file holds, nor on where it is malformed. A template on the builder, so
// that the whole-file builder's reads stay inline and cost no call each.
// Only the library uses it.
//
// A builder (Source) gives it:
//   depth, nodes       the nesting level of the field being taken, and the
//                      fields begun so far
//   builds             false for a pass that only checks and counts
//   type, length, count, bytes
//                      the parts of a field, each checked against what is
//                      left of the file; bytes gives none for a length of 0
//   data_node, meta_node
//                      the node of a field (none when there is no memory)
//   drop               gives back a name, a datum or a node of a field that
//                      failed, with everything below it
//   at_end             whether the file has no byte left
#pragma once

#include "SPF.h"

// Takes one field and everything below it; *node is its node when the
// builder builds. False when the field is malformed, or nests too deep, or
// makes the load too many nodes, or there is no memory for it.
template <typename Source>
bool SPFField_take(Source &s, SPFNode **node)
{
    if (++s.nodes > SPF_MAX_NODES)
        return false;
    SPFType type;
    if (!s.type(&type))
        return false;
    uint64_t name_length = 0;
    char *name = nullptr;
    if (type.is_named && (!s.length(&name_length) || !s.bytes(name_length, &name)))
        return false;
    if (!type.is_meta) {
        uint64_t data_length;
        char *data;
        if (!s.length(&data_length) || !s.bytes(data_length, &data)) {
            s.drop(name);
            return false;
        }
        if constexpr (Source::builds) {
            *node = s.data_node(type.code, name_length, name, data_length, data);
            if (*node == nullptr) {
                s.drop(name);
                s.drop(data);
                return false;
            }
        }
        return true;
    }
    uint32_t count;
    if (!s.count(&count)) {
        s.drop(name);
        return false;
    }
    SPFNode *made = nullptr;
    if constexpr (Source::builds) {
        made = s.meta_node(type.code, name_length, name);
        if (made == nullptr) {
            s.drop(name);
            return false;
        }
        *node = made;
    }
    if (count == 0)
        return true;
    if (s.depth >= SPF_MAX_DEPTH) {
        s.drop(made);
        return false;
    }
    s.depth++;
    SPFNode **link = made != nullptr ? &made->first_child : nullptr;
    for (uint32_t i = 0; i < count; i++) {
        SPFNode *child = nullptr;
        if (!SPFField_take(s, &child)) {
            s.drop(made);
            s.depth--;
            return false;
        }
        if constexpr (Source::builds) {
            *link = child;
            link = &child->next;
        }
    }
    s.depth--;
    return true;
}

// The top-level fields: as many as the header declares (none is a case of
// the caller's) and the file holds; the first is always taken. *first is
// the chain of those that were whole, *whole how many they are, and *nodes
// the nodes they make. SPF_OK when they are all there and the file ends
// with them, else SPF_MALFORMED.
template <typename Source>
int SPFField_takeTopLevel(Source &s, uint32_t declared, SPFNode **first, uint32_t *whole,
                          uint64_t *nodes)
{
    *whole = 0;
    *nodes = 0;
    SPFNode **link = first;
    while (*whole < declared && (*whole == 0 || !s.at_end())) {
        s.depth = 1;
        SPFNode *node = nullptr;
        if (!SPFField_take(s, &node))
            break;
        if constexpr (Source::builds) {
            *link = node;
            link = &node->next;
        }
        ++*whole;
        *nodes = s.nodes;
    }
    return *whole == declared && s.at_end() ? SPF_OK : SPF_MALFORMED;
}
