// The builders of node trees: the stream builder, which reads the file as
// it goes, and the whole-file builder, which parses the bytes in memory.
#include "SPF.h"
#include "SPF_builder.h"
#include "SPF_load.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Stream builder

int SPFNode_Gen_init(SPFNode_Gen *gen, SPFFile *file)
{
    gen->tree_state = -1;
    gen->depth = 0;
    gen->node_count = 0;
    return SPFReader_init(&gen->reader, file);
}

uint32_t SPFNode_Gen_topLevelFieldsCount(const SPFNode_Gen *gen)
{
    return gen->reader.top_level_count;
}

bool SPFNode_Gen_fileIsValid(const SPFNode_Gen *gen)
{
    return gen->tree_state != 0 && SPFReader_fileIsValid(&gen->reader);
}

// Whether a name or data of the length fits in what is left of the file;
// checked before anything is allocated, so that a hostile length costs no
// memory.
static bool SPFNode_Gen__lengthFits(SPFNode_Gen *gen, uint64_t length)
{
    const SPFReader *reader = &gen->reader;
    if (length >= SPF_MAX_FIELD_LENGTH || length > reader->file_size - reader->position) {
        gen->tree_state = 0;
        return false;
    }
    return true;
}

// Reads a whole name or data of the length into the buffer; false (with the
// builder failed) on a read error.
static bool SPFNode_Gen__readInto(SPFNode_Gen *gen, char *buffer, uint64_t length)
{
    uint64_t got = 0;
    while (got < length) {
        int64_t n = SPFReader_readByteData(&gen->reader, buffer + got, length - got);
        if (n < 0) {
            gen->tree_state = 0;
            return false;
        }
        if (n == 0) {
            // The file shrank after it was opened: what is missing reads as
            // zeros.
            memset(buffer + got, 0, length - got);
            break;
        }
        got += static_cast<uint64_t>(n);
    }
    return true;
}

char *SPFNode_Gen__getData(SPFNode_Gen *gen, uint64_t length)
{
    if (length == 0 || !SPFNode_Gen__lengthFits(gen, length))
        return nullptr;
    char *buffer = static_cast<char *>(malloc(length));
    if (buffer == nullptr) {
        gen->tree_state = 0;
        return nullptr;
    }
    if (!SPFNode_Gen__readInto(gen, buffer, length)) {
        free(buffer);
        return nullptr;
    }
    return buffer;
}

// Reads the optional name of a field; false on failure.
static bool SPFNode_Gen__readName(SPFNode_Gen *gen, bool named, uint64_t *name_length, char **name)
{
    *name_length = 0;
    *name = nullptr;
    if (!named)
        return true;
    if (!SPFReader_readLength(&gen->reader, name_length)) {
        gen->tree_state = 0;
        return false;
    }
    if (*name_length == 0)
        return true;
    *name = SPFNode_Gen__getData(gen, *name_length);
    return *name != nullptr;
}

SPFNode *SPFNode_Gen__createDataNode(SPFNode_Gen *gen, uint16_t type, bool named)
{
    uint64_t name_length;
    char *name;
    if (!SPFNode_Gen__readName(gen, named, &name_length, &name))
        return nullptr;
    uint64_t data_length;
    if (!SPFReader_readLength(&gen->reader, &data_length)) {
        gen->tree_state = 0;
        free(name);
        return nullptr;
    }
    char *data = nullptr;
    if (data_length != 0) {
        data = SPFNode_Gen__getData(gen, data_length);
        if (data == nullptr) {
            free(name);
            return nullptr;
        }
    }
    SPFNode *node = SPFNode_new_data_node(type, name_length, name, data_length, data);
    if (node == nullptr) {
        gen->tree_state = 0;
        free(name);
        free(data);
    }
    return node;
}

SPFNode *SPFNode_Gen__createMetaNode(SPFNode_Gen *gen, uint16_t type, bool named)
{
    uint64_t name_length;
    char *name;
    if (!SPFNode_Gen__readName(gen, named, &name_length, &name))
        return nullptr;
    uint32_t count;
    if (!SPFReader_readNumberOfFields(&gen->reader, &count)) {
        gen->tree_state = 0;
        free(name);
        return nullptr;
    }
    SPFNode *node = SPFNode_new_meta_node(type, name_length, name);
    if (node == nullptr) {
        gen->tree_state = 0;
        free(name);
        return nullptr;
    }
    if (count == 0)
        return node;
    if (gen->depth >= SPF_MAX_DEPTH) {
        gen->tree_state = 0;
        SPFNode_free(node);
        return nullptr;
    }
    gen->depth++;
    SPFNode *last = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        SPFNode *child = SPFNode_Gen__createSPFNode(gen);
        if (child == nullptr) {
            gen->tree_state = 0;
            SPFNode_free(node);
            gen->depth--;
            return nullptr;
        }
        if (last == nullptr)
            node->first_child = child;
        else
            last->next = child;
        last = child;
    }
    gen->depth--;
    return node;
}

SPFNode *SPFNode_Gen__createSPFNode(SPFNode_Gen *gen)
{
    if (++gen->node_count > SPF_MAX_NODES) {
        gen->tree_state = 0;
        return nullptr;
    }
    SPFType type;
    if (!SPFReader_readType(&gen->reader, &type)) {
        gen->tree_state = 0;
        return nullptr;
    }
    if (type.is_meta)
        return SPFNode_Gen__createMetaNode(gen, type.code, type.is_named);
    return SPFNode_Gen__createDataNode(gen, type.code, type.is_named);
}

SPFNode *SPFNode_Gen_getNextTopLevelNode(SPFNode_Gen *gen, int *status)
{
    *status = SPF_OK;
    if (gen->reader.top_level_count == 0)
        return nullptr;
    gen->depth = 1;
    SPFNode *node = SPFNode_Gen__createSPFNode(gen);
    if (node == nullptr)
        *status = SPF_MALFORMED;
    return node;
}

SPFNode *SPFNode_Gen_createTopLevelNodes(SPFNode_Gen *gen, int *status)
{
    *status = SPF_OK;
    uint32_t declared = gen->reader.top_level_count;
    if (declared == 0)
        return nullptr;
    gen->depth = 1;
    SPFNode *first = SPFNode_Gen__createSPFNode(gen);
    if (first == nullptr) {
        gen->tree_state = 0;
        *status = SPF_MALFORMED;
        return nullptr;
    }
    SPFNode *last = first;
    uint32_t built = 1;
    while (built < declared && !SPFReader_eof(&gen->reader)) {
        SPFNode *node = SPFNode_Gen__createSPFNode(gen);
        if (node == nullptr)
            break;
        last->next = node;
        last = node;
        built++;
    }
    if (built == declared && SPFReader_eof(&gen->reader)) {
        gen->tree_state = 1;
    } else {
        gen->tree_state = 0;
        *status = SPF_MALFORMED;
    }
    return first;
}

// ---------------------------------------------------------------------------
// Whole-file builder
//
// The file's bytes are in memory, so a field is parsed where it lies: two
// passes over them, the first to check the fields and count the nodes that
// the load will build, the second to build them into one array, with their
// names and data pointing into the bytes. Nothing is allocated per field,
// and no memory is touched ahead of its use.

namespace {

// Where a pass stands in the bytes, and what the header said of them.
struct Cursor {
    const uint8_t *at;
    const uint8_t *end;
    uint8_t width;
    bool swap;
    uint32_t depth;
    uint64_t nodes;  // fields begun so far, failed ones included
};

template <typename T>
inline bool take_integer(Cursor *c, T *value)
{
    if (static_cast<size_t>(c->end - c->at) < sizeof(T))
        return false;
    memcpy(value, c->at, sizeof(T));
    c->at += sizeof(T);
    if (c->swap)
        endian_swap(reinterpret_cast<uint8_t *>(value), sizeof(T));
    return true;
}

inline bool take_length(Cursor *c, uint64_t *length)
{
    switch (c->width) {
    case 1: {
        uint8_t v;
        if (!take_integer(c, &v))
            return false;
        *length = v;
        return true;
    }
    case 2: {
        uint16_t v;
        if (!take_integer(c, &v))
            return false;
        *length = v;
        return true;
    }
    case 4: {
        uint32_t v;
        if (!take_integer(c, &v))
            return false;
        *length = v;
        return true;
    }
    case 8: return take_integer(c, length);
    default: return false;  // the suite writes only these widths
    }
}

// Takes a name or data of the length, checked against what is left of the
// bytes: none for a length of 0.
inline bool take_bytes(Cursor *c, uint64_t length, const uint8_t **bytes)
{
    *bytes = nullptr;
    if (length == 0)
        return true;
    if (length >= SPF_MAX_FIELD_LENGTH || length > static_cast<uint64_t>(c->end - c->at))
        return false;
    *bytes = c->at;
    c->at += length;
    return true;
}

// One field and everything below it. With build none, only checks and
// counts; else builds the nodes from *build on, which the first pass has
// sized, and returns the field's node in *node.
bool take_field(Cursor *c, SPFNode **build, SPFNode **node)
{
    if (++c->nodes > SPF_MAX_NODES)
        return false;
    uint16_t word;
    if (!take_integer(c, &word))
        return false;
    const bool meta = (word & 0x8000) != 0, named = (word & 0x4000) != 0;
    const uint16_t type = word & 0x3FFF;
    uint64_t name_length = 0;
    const uint8_t *name = nullptr;
    if (named && (!take_length(c, &name_length) || !take_bytes(c, name_length, &name)))
        return false;
    SPFNode *made = nullptr;
    if (build != nullptr) {
        made = (*build)++;
        *node = made;
    }
    if (!meta) {
        uint64_t data_length;
        const uint8_t *data;
        if (!take_length(c, &data_length) || !take_bytes(c, data_length, &data))
            return false;
        if (made != nullptr) {
            SPFNode_init_data(made, type, name_length,
                              const_cast<char *>(reinterpret_cast<const char *>(name)), data_length,
                              const_cast<char *>(reinterpret_cast<const char *>(data)));
            made->owns = 0;
        }
        return true;
    }
    uint32_t count;
    if (!take_integer(c, &count))
        return false;
    if (made != nullptr) {
        SPFNode_init_meta(made, type, name_length,
                          const_cast<char *>(reinterpret_cast<const char *>(name)));
        made->owns = 0;
    }
    if (count == 0)
        return true;
    if (c->depth >= SPF_MAX_DEPTH)
        return false;
    c->depth++;
    SPFNode **link = made != nullptr ? &made->first_child : nullptr;
    for (uint32_t i = 0; i < count; i++) {
        SPFNode *child = nullptr;
        if (!take_field(c, build, &child))
            return false;
        if (link != nullptr) {
            *link = child;
            link = &child->next;
        }
    }
    c->depth--;
    return true;
}

// The top-level fields, as the tree builder takes them: as many as the
// header declares and the bytes hold. *whole is how many were whole, and
// *nodes how many nodes they are.
int take_top_level(Cursor c, uint32_t declared, SPFNode *build, uint32_t *whole, uint64_t *nodes,
                   SPFNode **first)
{
    *whole = 0;
    *nodes = 0;
    SPFNode **link = first;
    while (*whole < declared && (*whole == 0 || c.at != c.end)) {
        c.depth = 1;
        SPFNode *node = nullptr;
        if (!take_field(&c, build != nullptr ? &build : nullptr, &node))
            break;
        if (link != nullptr) {
            *link = node;
            link = &node->next;
        }
        ++*whole;
        *nodes = c.nodes;
    }
    return *whole == declared && c.at == c.end ? SPF_OK : SPF_MALFORMED;
}

}  // namespace

SPFLoad *SPFLoad_build(char *bytes, uint64_t size, SPFNode **first, int *status, bool *no_memory)
{
    // A small file's nodes come from the heap, like any other small
    // allocation: a mapping of their own would cost a large page each.
    return SPFLoad_buildIn(bytes, size, first, status, no_memory,
                           size >= SPF_LOAD_MAPPING_THRESHOLD);
}

SPFLoad *SPFLoad_buildIn(char *bytes, uint64_t size, SPFNode **first, int *status, bool *no_memory,
                         bool one_pass)
{
    *first = nullptr;
    *status = SPF_OK;
    *no_memory = false;
    const auto *b = reinterpret_cast<const uint8_t *>(bytes);
    uint32_t declared;
    memcpy(&declared, b + 4, 4);
    Cursor c{b + 8, b + size, b[3], false, 1, 0};
    c.swap = static_cast<uint8_t>(endianess_of_this_platform()) != (b[1] == 0xFE ? 0 : 1);
    if (c.swap)
        endian_swap(reinterpret_cast<uint8_t *>(&declared), 4);
    if (declared == 0) {
        SPFLoad_free(bytes, size);
        return nullptr;
    }
    uint32_t whole;
    uint64_t count;
    uint64_t reserved = 0;  // stays 0 unless the nodes are in a reservation
    SPFNode *nodes = one_pass ? SPFLoad__reserveNodes(size, c.width, &reserved) : nullptr;
    if (nodes != nullptr) {
        // One pass, checking and building at once.
        *status = take_top_level(c, declared, nodes, &whole, &count, first);
    } else {
        // The first pass checks and counts, for nodes allocated to size.
        *status = take_top_level(c, declared, nullptr, &whole, &count, nullptr);
        if (whole > 0)
            nodes = static_cast<SPFNode *>(SPFLoad_allocate(count * sizeof(SPFNode)));
    }
    SPFLoad *load =
        whole > 0 && nodes != nullptr ? static_cast<SPFLoad *>(malloc(sizeof(SPFLoad))) : nullptr;
    if (load == nullptr) {
        // Nothing whole, or no memory for it: nothing is kept.
        *first = nullptr;
        *no_memory = whole > 0;
        if (reserved > 0)
            munmap(nodes, reserved);
        else
            SPFLoad_free(nodes, count * sizeof(SPFNode));
        SPFLoad_free(bytes, size);
        return nullptr;
    }
    if (reserved == 0) {
        // The second pass meets only what the first found whole.
        uint32_t built;
        take_top_level(c, whole, nodes, &built, &count, first);
    }
    *load = SPFLoad{nullptr,
                    nullptr,
                    bytes,
                    size,
                    nodes,
                    count,
                    reserved > 0 ? SPFLoad__trimNodes(nodes, reserved, count) : 0,
                    c.width == 4 && !c.swap};
    SPFLoad__enlist(load);
    return load;
}
