// The builders of node trees: the stream builder, which reads the file as
// it goes, and the whole-file builder, which parses the bytes in memory.
#include "SPF.h"
#include "SPF_builder.h"
#include "SPF_field.h"
#include "SPF_load.h"

#include <sys/mman.h>

#include <cerrno>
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

namespace {

// The stream builder's way to the parts of a field: the reader, and a node
// and a buffer of their own for each field, which a failed field gives back.
struct FromStream {
    static constexpr bool builds = true;
    SPFNode_Gen *gen;
    uint32_t &depth;
    uint64_t &nodes;

    bool type(SPFType *type) { return SPFReader_readType(&gen->reader, type) == 1; }
    bool length(uint64_t *length) { return SPFReader_readLength(&gen->reader, length) == 1; }
    bool count(uint32_t *count) { return SPFReader_readNumberOfFields(&gen->reader, count) == 1; }
    bool bytes(uint64_t length, char **bytes)
    {
        *bytes = nullptr;
        return length == 0 || (*bytes = SPFNode_Gen__getData(gen, length)) != nullptr;
    }
    SPFNode *data_node(uint16_t type, uint64_t name_length, char *name, uint64_t data_length,
                       char *data)
    {
        return SPFNode_new_data_node(type, name_length, name, data_length, data);
    }
    SPFNode *meta_node(uint16_t type, uint64_t name_length, char *name)
    {
        return SPFNode_new_meta_node(type, name_length, name);
    }
    static void drop(char *bytes) { free(bytes); }
    static void drop(SPFNode *node) { SPFNode_free(node); }
    bool at_end() const { return SPFReader_eof(&gen->reader); }
};

}  // namespace

SPFNode *SPFNode_Gen__createSPFNode(SPFNode_Gen *gen)
{
    FromStream source{gen, gen->depth, gen->node_count};
    SPFNode *node = nullptr;
    if (!SPFField_take(source, &node)) {
        gen->tree_state = 0;
        return nullptr;
    }
    return node;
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
    FromStream source{gen, gen->depth, gen->node_count};
    SPFNode *first = nullptr;
    uint32_t whole;
    uint64_t nodes;
    *status = SPFField_takeTopLevel(source, declared, &first, &whole, &nodes);
    gen->tree_state = *status == SPF_OK ? 1 : 0;
    return first;
}

// ---------------------------------------------------------------------------
// Whole-file builder
//
// The file's bytes are in memory, so a field is parsed where it lies, and
// the nodes are built into one array, with their names and data pointing
// into the bytes: nothing is allocated per field. A large file is built in
// one pass, into address space reserved for the most nodes it can hold; a
// small one in two, the first to check the fields and count the nodes, the
// second to build them into as much as they need.

namespace {

// Where a pass stands in the bytes, and what the header said of them. With
// Builds, the nodes are built from next on, in space that the reservation
// or the first pass has sized; without, the pass only checks and counts.
template <bool Builds>
struct InMemory {
    static constexpr bool builds = Builds;
    const uint8_t *at;
    const uint8_t *end;
    uint8_t width;
    bool swap;
    SPFNode *next;
    uint32_t depth;
    uint64_t nodes;  // fields begun so far, failed ones included

    template <typename T>
    bool integer(T *value)
    {
        if (static_cast<size_t>(end - at) < sizeof(T))
            return false;
        memcpy(value, at, sizeof(T));
        at += sizeof(T);
        if (swap)
            endian_swap(reinterpret_cast<uint8_t *>(value), sizeof(T));
        return true;
    }
    bool type(SPFType *type)
    {
        uint16_t word;
        if (!integer(&word))
            return false;
        type->is_meta = (word & 0x8000) != 0;
        type->is_named = (word & 0x4000) != 0;
        type->code = word & 0x3FFF;
        return true;
    }
    bool length(uint64_t *length)
    {
        switch (width) {
        case 1: {
            uint8_t v;
            if (!integer(&v))
                return false;
            *length = v;
            return true;
        }
        case 2: {
            uint16_t v;
            if (!integer(&v))
                return false;
            *length = v;
            return true;
        }
        case 4: {
            uint32_t v;
            if (!integer(&v))
                return false;
            *length = v;
            return true;
        }
        case 8: return integer(length);
        default: return false;  // the suite writes only these widths
        }
    }
    bool count(uint32_t *count) { return integer(count); }
    bool bytes(uint64_t length, char **bytes)
    {
        *bytes = nullptr;
        if (length == 0)
            return true;
        if (length >= SPF_MAX_FIELD_LENGTH || length > static_cast<uint64_t>(end - at))
            return false;
        *bytes = const_cast<char *>(reinterpret_cast<const char *>(at));
        at += length;
        return true;
    }
    // The node is set up here rather than by SPFNode_init_*, which lie in
    // another file: a call for each node costs the load about a tenth more
    // instructions. It owns nothing: its memory and bytes are the load's.
    SPFNode *data_node(uint16_t type, uint64_t name_length, char *name, uint64_t data_length,
                       char *data)
    {
        SPFNode *node = next++;
        *node = SPFNode{0,    name != nullptr, type,    0,           name_length,
                        name, nullptr,         nullptr, data_length, data};
        return node;
    }
    SPFNode *meta_node(uint16_t type, uint64_t name_length, char *name)
    {
        SPFNode *node = next++;
        *node =
            SPFNode{1, name != nullptr, type, 0, name_length, name, nullptr, nullptr, 0, nullptr};
        return node;
    }
    static void drop(const void *) {}
    bool at_end() const { return at == end; }
};

}  // namespace

namespace {

// What the 8-byte header of a file's bytes in memory says.
struct HeaderSays {
    uint32_t declared;  // top-level fields
    uint8_t width;      // of lengths
    bool swap;          // the file's byte order is not this platform's
};

HeaderSays header_of(const uint8_t *b)
{
    HeaderSays header{0, b[3],
                      static_cast<uint8_t>(endianess_of_this_platform()) != (b[1] == 0xFE ? 0 : 1)};
    memcpy(&header.declared, b + 4, 4);
    if (header.swap)
        endian_swap(reinterpret_cast<uint8_t *>(&header.declared), 4);
    return header;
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
    const HeaderSays header = header_of(b);
    const uint32_t declared = header.declared;
    const uint8_t width = header.width;
    const bool swap = header.swap;
    if (declared == 0) {
        SPFLoad_free(bytes, size);
        return nullptr;
    }
    uint32_t whole;
    uint64_t count;
    uint64_t reserved = 0;  // stays 0 unless the nodes are in a reservation
    SPFNode *nodes = one_pass ? SPFLoad__reserveNodes(size, width, &reserved) : nullptr;
    if (nodes != nullptr) {
        // One pass, checking and building at once.
        InMemory<true> pass{b + 8, b + size, width, swap, nodes, 1, 0};
        *status = SPFField_takeTopLevel(pass, declared, first, &whole, &count);
    } else {
        // The first pass checks and counts, for nodes allocated to size.
        InMemory<false> pass{b + 8, b + size, width, swap, nullptr, 1, 0};
        *status = SPFField_takeTopLevel(pass, declared, nullptr, &whole, &count);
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
        InMemory<true> pass{b + 8, b + size, width, swap, nodes, 1, 0};
        uint32_t built;
        SPFField_takeTopLevel(pass, whole, first, &built, &count);
    }
    *load = SPFLoad{nullptr,
                    nullptr,
                    bytes,
                    size,
                    nodes,
                    count,
                    reserved > 0 ? SPFLoad__trimNodes(nodes, reserved, count) : 0,
                    width == 4 && !swap};
    SPFLoad__enlist(load);
    return load;
}

// ---------------------------------------------------------------------------
// Walk of the top-level fields
//
// A reader that takes each record once (into a model of its own) needs no
// tree of the whole file: each top-level field is built into nodes that
// the next field reuses. The grammar and checks are the loads' own, so a
// walk meets exactly the fields a load would build.

namespace {

// The whole-file builder into a few nodes of the walk's: a field that
// needs more than they are fails as full, to be taken again with more.
struct IntoScratch : InMemory<true> {
    SPFNode *limit;
    bool full = false;

    SPFNode *data_node(uint16_t type, uint64_t name_length, char *name, uint64_t data_length,
                       char *data)
    {
        if (next == limit) {
            full = true;
            return nullptr;
        }
        return InMemory<true>::data_node(type, name_length, name, data_length, data);
    }
    SPFNode *meta_node(uint16_t type, uint64_t name_length, char *name)
    {
        if (next == limit) {
            full = true;
            return nullptr;
        }
        return InMemory<true>::meta_node(type, name_length, name);
    }
};

}  // namespace

int SPFLoad_walk(const char *bytes, uint64_t size, SPFVisit visit, void *context)
{
    const auto *b = reinterpret_cast<const uint8_t *>(bytes);
    const HeaderSays header = header_of(b);
    const uint32_t declared = header.declared;
    const uint8_t width = header.width;
    const bool swap = header.swap;
    // Every whole field takes at least its type word and a length or a
    // count.
    const uint64_t most = (size - 8) / (2 + (width < 4 ? width : 4)) + 1;
    const uint64_t expected = declared < most ? declared : most;
    // A real record is a handful of nodes; the room grows to the largest.
    uint64_t room = 16;
    auto *scratch = static_cast<SPFNode *>(malloc(room * sizeof(SPFNode)));
    if (scratch == nullptr)
        return ENOMEM;
    IntoScratch pass{{b + 8, b + size, width, swap, scratch, 1, 0}, scratch + room};
    uint32_t whole = 0;
    int status = SPF_OK;
    while (status == SPF_OK && whole < declared && (whole == 0 || !pass.at_end())) {
        const uint8_t *start = pass.at;
        const uint64_t before = pass.nodes;
        SPFNode *field = nullptr;
        for (;;) {
            pass.depth = 1;
            pass.next = scratch;
            pass.limit = scratch + room;
            pass.full = false;
            if (SPFField_take(pass, &field))
                break;
            if (!pass.full) {
                status = SPF_MALFORMED;
                break;
            }
            void *more = realloc(scratch, 2 * room * sizeof(SPFNode));
            if (more == nullptr) {
                status = ENOMEM;
                break;
            }
            scratch = static_cast<SPFNode *>(more);
            room *= 2;
            pass.at = start;
            pass.nodes = before;
        }
        if (status != SPF_OK)
            break;
        visit(context, field, expected);
        whole++;
    }
    free(scratch);
    if (status == ENOMEM)
        return status;
    return whole == declared && (declared == 0 || pass.at_end()) ? SPF_OK : SPF_MALFORMED;
}
