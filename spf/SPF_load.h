// The memory of whole-file loads, which the builders fill and the store
// copies unchanged fields from. Only the library uses it.
#pragma once

#include "SPF.h"

// Below this, a load's memory comes from the heap like any other.
constexpr uint64_t SPF_LOAD_MAPPING_THRESHOLD = uint64_t{1} << 20;

// The memory of one whole-file load.
struct SPFLoad {
    SPFLoad *newer;
    SPFLoad *older;
    char *bytes;
    uint64_t size;
    SPFNode *nodes;
    uint64_t node_count;
    uint64_t nodes_mapped;  // the size of the nodes' own mapping, or 0: from SPFLoad_allocate
    bool as_written;        // its fields are as a store writes them (width 4, this byte order)
};

// Puts a load, filled but for newer and older, on the list of loads that
// have not been given back.
void SPFLoad__enlist(SPFLoad *load);

// The load whose bytes hold p, where a store may copy from them.
const SPFLoad *SPFLoad__holding(const void *p);

// Address space for the most nodes that a file of size bytes and width
// width can hold, for a load in one pass: every whole field takes at least its type
// word and a length (or a count), and only the one field that fails can
// take less. The space is reserved, not committed: only the pages the nodes
// are built into are ever touched. None where it cannot be had (a system
// that commits strictly), or for a width that no loader reads.
SPFNode *SPFLoad__reserveNodes(uint64_t size, uint8_t width, uint64_t *bytes);

// Gives back what the nodes of a one-pass load did not use; returns what
// is left of the mapping.
uint64_t SPFLoad__trimNodes(SPFNode *nodes, uint64_t reserved, uint64_t count);
