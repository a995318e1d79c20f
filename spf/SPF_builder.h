// The tree builder's internal steps: one field, a meta field with its
// children, a data field, and a name or data read whole. Only the builder
// itself uses them; the library's interface is SPF.h.
#pragma once

#include "SPF.h"

SPFNode *SPFNode_Gen__createSPFNode(SPFNode_Gen *gen);
SPFNode *SPFNode_Gen__createMetaNode(SPFNode_Gen *gen, uint16_t type, bool named);
SPFNode *SPFNode_Gen__createDataNode(SPFNode_Gen *gen, uint16_t type, bool named);
char *SPFNode_Gen__getData(SPFNode_Gen *gen, uint64_t length);
