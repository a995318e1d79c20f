// The tree builder's internal steps: one field, and a name or data read
// whole; and the whole-file load with its way chosen (one pass into
// reserved address space, or a pass that counts and one that builds),
// which SPFLoad_build chooses by size. Only the library and its tests use
// them; the interface is SPF.h.
#pragma once

#include "SPF.h"

SPFNode *SPFNode_Gen__createSPFNode(SPFNode_Gen *gen);
char *SPFNode_Gen__getData(SPFNode_Gen *gen, uint64_t length);
SPFLoad *SPFLoad_buildIn(char *bytes, uint64_t size, SPFNode **first, int *status, bool *no_memory,
                         bool one_pass);
