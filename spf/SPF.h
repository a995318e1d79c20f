// SPF: the binary record format of every Quorvane database, its stream
// reader and writer, and the node trees built from it.
//
// Integers on disk are in the writer's byte order (the header's marker says
// which); names and data are raw bytes without a terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Type codes, the suite's vocabulary for the fields of its databases.
enum : uint16_t {
    QV_REG_PROG_PATH = 2,
    QV_INTERPRETER_PATH = 3,
    QV_PID = 4,
    QV_TIMESTAMP = 6,
    QV_SANDBOX_RECORD = 10,
    QV_SANDBOX_ROOT_DIR = 11,
    QV_SANDBOX_FILE = 12,
    QV_SANDBOX_W_ROOT_DIR = 13,
    QV_SANDBOX_W_FILE = 14,
    QV_SANDBOX_FILES = 15,
    QV_SANDBOX_PROCESS_RECORD = 16,
    QV_SANDBOX_PID_LIST = 17,
    QV_SANDBOX_INTERP_CODE_LOOKUP = 18,
    QV_PID_WAIT2X = 19,
    QV_NET_LOCATIONS = 27,
    QV_NET_IP_ADDRESS = 28,
    QV_BACKUP_ROOT_DIR = 40,
};

// Status codes of the library. Positive: 202 or a system error number.
enum : int {
    SPF_OK = 0,
    SPF_CANNOT_OPEN = 202,
    SPF_TOO_SHORT = -201,
    SPF_NOT_OPEN = -202,
    SPF_BAD_HEADER = -204,
    SPF_BAD_VERSION = -205,
    SPF_MALFORMED = -206,
    SPF_NO_TOP_LEVEL = -208,
    SPF_NO_NODE = -209,
    SPF_TYPE_NOT_FOUND = -210,
};

// Nesting deeper than this is refused as malformed, so that no file can
// exhaust the stack of the recursive builder; real databases are 3 deep.
constexpr uint32_t SPF_MAX_DEPTH = 256;

// Names and data must stay below this length (the reader's field
// bookkeeping is a signed 32-bit count).
constexpr uint64_t SPF_MAX_FIELD_LENGTH = uint64_t{1} << 31;

// Largest read-ahead and write-behind buffer that the whole-file load and
// store use: a database moves in few large system calls instead of one per
// integer. They size it to the file, so a small database costs a small one.
constexpr uint32_t SPF_IO_BUFFER_SIZE = 1024 * 1024;

// A load builds at most this many nodes; a file that holds more is treated
// as malformed, so that no file can make a load take memory without bound
// (a field can be as small as three bytes on disk).
constexpr uint64_t SPF_MAX_NODES = uint64_t{1} << 24;

struct SPFFile {
    int32_t fd = -1;
    int64_t size = 0;
};

struct SPFType {
    uint8_t is_meta;
    uint8_t is_named;
    uint16_t code;
};

struct SPFReader {
    SPFFile *file = nullptr;
    uint64_t file_size = 0;
    uint64_t position = 0;
    uint8_t format_version = 0;
    uint8_t platform_little_endian = 1;
    uint8_t file_little_endian = 1;
    uint8_t swap = 0;
    uint8_t length_width = 0;
    uint32_t top_level_count = 0;
    uint8_t scratch[8] = {};
    uint64_t field_length = 0;
    uint64_t field_read = 0;
    // Optional read-ahead buffer, owned by whoever set it: bytes
    // [ahead_start, ahead_end) of it are the next unconsumed bytes of the
    // file. Without one, every integer and field is read on its own.
    uint8_t *ahead = nullptr;
    uint32_t ahead_capacity = 0;
    uint32_t ahead_start = 0;
    uint32_t ahead_end = 0;
};

struct SPFWriter {
    uint16_t marker = 0xFE00;
    uint8_t length_width = 4;
    SPFFile *file = nullptr;
    // Optional write-behind buffer, owned by whoever set it; when none,
    // every write goes straight to the file.
    uint8_t *buffer = nullptr;
    uint32_t buffer_capacity = 0;
    uint32_t buffer_fill = 0;
    uint8_t failed = 0;
    // How many bytes reached the file since the writer started (or was
    // rewound): where the buffer's first byte goes.
    uint64_t flushed = 0;
};

// What a node must free of itself (SPFNode_free): a node made by
// SPFNode_new_* owns its record and, like one set up by SPFNode_init_*, its
// name and data. A node built by a whole-file load owns nothing: it lies in
// the load's memory, and its name and data point into the file's bytes
// there, until replace_data gives it data of its own.
enum : uint8_t {
    SPF_OWNS_NODE = 1,
    SPF_OWNS_NAME = 2,
    SPF_OWNS_DATA = 4,
};

struct SPFNode {
    uint8_t is_meta;
    uint8_t is_named;
    uint16_t type;
    uint8_t owns;  // SPF_OWNS_* (in what was padding: a node stays 56 bytes)
    uint64_t name_length;
    char *name;
    SPFNode *next;
    SPFNode *first_child;
    uint64_t data_length;
    char *data;
};

struct SPFNode_Gen {
    SPFReader reader;
    int32_t tree_state = -1;
    uint32_t depth = 0;       // nesting level of the field being built
    uint64_t node_count = 0;  // nodes built so far
};

struct SPFNode_Writer {
    SPFFile file;
    SPFWriter writer;
};

// Byte order.
int endianess_of_this_platform();
void endian_swap(uint8_t *bytes, uint8_t n);

// File handle.
int SPFFile_open_read(SPFFile *file, const char *path);
int SPFFile_create_write(SPFFile *file, const char *path);
int SPFFile_open_write(SPFFile *file, const char *path);
bool SPFFile_is_valid(const SPFFile *file);
int64_t SPFFile_read(SPFFile *file, void *buffer, int32_t count);
int64_t SPFFile_write(SPFFile *file, int64_t count, const void *bytes);
void SPFFile_rewind(SPFFile *file);
void SPFFile_release(SPFFile *file);

// Stream reader.
int SPFReader_init(SPFReader *reader, SPFFile *file);
int SPFReader_read_header(SPFReader *reader);
int SPFReader_readType(SPFReader *reader, SPFType *out);
int SPFReader_readLength(SPFReader *reader, uint64_t *value);
int SPFReader_readNumberOfFields(SPFReader *reader, uint32_t *value);
int64_t SPFReader_readByteData(SPFReader *reader, void *buffer, uint64_t max);
bool SPFReader_eof(const SPFReader *reader);
// Gives the reader a read-ahead buffer; set before SPFReader_init.
void SPFReader_useBuffer(SPFReader *reader, uint8_t *buffer, uint32_t capacity);
bool SPFReader_fileIsValid(const SPFReader *reader);

// Stream writer.
int SPFWriter_init(SPFWriter *writer, uint8_t width, SPFFile *file);
int SPFWriter_writeHeader(SPFWriter *writer, uint32_t top_level_count);
uint64_t SPFWriter_writeField(SPFWriter *writer, uint16_t type, uint64_t length, const void *data,
                              uint64_t data_count);
uint64_t SPFWriter_writeNamedField(SPFWriter *writer, uint16_t type, uint64_t name_length,
                                   const void *name, uint64_t length, const void *data,
                                   uint64_t data_count);
int SPFWriter_writeMetaField(SPFWriter *writer, uint16_t type, uint32_t child_count);
int SPFWriter_writeNamedMetaField(SPFWriter *writer, uint16_t type, uint64_t name_length,
                                  const void *name, uint32_t child_count);
int SPFWriter_writeLengthBytes(SPFWriter *writer, uint64_t value);
uint16_t SPFWriter_setHighBitsToZero(uint16_t type);
uint64_t SPFWriter_addFieldData(SPFWriter *writer, uint64_t count, const void *bytes);
// Gives the writer a write-behind buffer. The field writers then report
// success once their bytes are in it; SPFWriter_flush tells whether they
// reached the file.
void SPFWriter_useBuffer(SPFWriter *writer, uint8_t *buffer, uint32_t capacity);
// Writes out what the write-behind buffer holds; 1 when all of it was
// written (or there was no buffer), 0 after any failed write.
int SPFWriter_flush(SPFWriter *writer);

// Node records.
SPFNode *SPFNode_new_meta_node(uint16_t type, uint64_t name_length, char *name);
SPFNode *SPFNode_new_data_node(uint16_t type, uint64_t name_length, char *name,
                               uint64_t data_length, char *data);
void SPFNode_init_meta(SPFNode *node, uint16_t type, uint64_t name_length, char *name);
void SPFNode_init_data(SPFNode *node, uint16_t type, uint64_t name_length, char *name,
                       uint64_t data_length, char *data);
void SPFNode_init_null(SPFNode *node);
// Sets up a data node that owns nothing: its data are bytes kept elsewhere,
// which must outlive it, and no one frees it. For a tree laid out by hand
// over another's bytes, to be written, never changed.
void SPFNode_init_view(SPFNode *node, uint16_t type, uint64_t data_length, const void *data);
void SPFNode_free(SPFNode *node);
// Owns one node made by hand or taken out of a chain, with everything below
// it; a loaded chain has its own owner, SPFChain.
struct SPFNodeDeleter {
    void operator()(SPFNode *node) const { SPFNode_free(node); }
};
using SPFNodeOwner = std::unique_ptr<SPFNode, SPFNodeDeleter>;
void SPFNode_deleteSiblings(SPFNode *node);
void SPFNode_deleteChildren(SPFNode *node);
uint64_t SPFNode_childCount(const SPFNode *node);
uint64_t SPFNode_siblingCount(const SPFNode *node);
char *SPFNode_create_data_copy(const void *bytes, uint64_t length);
int64_t SPFNode_data_to_long(const SPFNode *node);
void SPFNode_long_to_data(int64_t value, SPFNode *node);

// Whole-file load. Builds the chain of top-level nodes of a file's bytes,
// held in memory, with the checks and results of the tree builder: *status
// 0 or SPF_MALFORMED, and on SPF_MALFORMED the chain holds the top-level
// nodes that were whole. The nodes are allocated at once, in one array
// that the load keeps, and their names and data point into bytes, which
// the load takes over (they come from SPFLoad_allocate). The memory stays
// reachable until SPFLoad_release gives it back, or to the end of the
// process. Returns the load, or none when nothing was built (bytes are then
// freed; *first is none); *no_memory tells that nothing was built for want
// of memory, where the tree builder may still build what it can.
struct SPFLoad;
// The memory of a load's bytes and nodes, of size bytes, wholly written as
// soon as it is had; none when there is no memory. SPFLoad_free gives it
// back with the same size.
void *SPFLoad_allocate(uint64_t size);
void SPFLoad_free(void *memory, uint64_t size);
// The bytes of a large file, mapped privately (SPFLoad_free gives them back
// too); none for a small file or where it cannot be mapped.
char *SPFLoad_mapFile(int fd, uint64_t size);
SPFLoad *SPFLoad_build(char *bytes, uint64_t size, SPFNode **first, int *status, bool *no_memory);
// Frees what was added by hand to the chain that starts at first (nodes,
// names and data that were not the load's), then the load's own memory.
// SPFChain (SPF_helper_functions.h) does it for its chain; nothing else
// gives a load back.
void SPFLoad_release(SPFLoad *load, SPFNode *first);
// The top-level fields of a file's bytes, held in memory, given to visit
// one at a time in the order of the file, each with everything below it
// built into nodes that the next field reuses (its next is not the next
// field): for a reader that takes each record once into a model of its own
// and keeps no tree. Each visit is also told how many fields to expect (as
// many as the header declares and the file can hold), for the reader's
// room. The names and data point into bytes, which stay the caller's. The
// fields visited
// are those a whole-file load would build; returns its status (SPF_OK or
// SPF_MALFORMED, the whole fields before the fault visited), or ENOMEM
// when the nodes of a field cannot be had (the fields before it visited).
using SPFVisit = void (*)(void *context, const SPFNode *field, uint64_t expected);
int SPFLoad_walk(const char *bytes, uint64_t size, SPFVisit visit, void *context);

// Tree builder.
int SPFNode_Gen_init(SPFNode_Gen *gen, SPFFile *file);
SPFNode *SPFNode_Gen_createTopLevelNodes(SPFNode_Gen *gen, int *status);
SPFNode *SPFNode_Gen_getNextTopLevelNode(SPFNode_Gen *gen, int *status);
uint32_t SPFNode_Gen_topLevelFieldsCount(const SPFNode_Gen *gen);
bool SPFNode_Gen_fileIsValid(const SPFNode_Gen *gen);

// Tree writer.
int SPFNode_Writer_init(SPFNode_Writer *w, const char *path, uint8_t width);
// Starts a tree writer on a descriptor that is already open for writing;
// the writer takes it over. Like SPFNode_Writer_init, it writes unbuffered
// until it is given a buffer (SPFWriter_useBuffer on its writer).
void SPFNode_Writer_init_fd(SPFNode_Writer *w, int fd, uint8_t width);
// Writes the header and the chain, counting it as it goes. False, with the
// writer failed, when a name or a datum is too long for a loader or a count
// does not fit the format.
bool SPFNode_Writer_writeNodes(SPFNode_Writer *w, const SPFNode *first);
bool SPFNode_Writer_writeTopCount(SPFNode_Writer *w, uint32_t count, bool rewind);
bool SPFNode_Writer_writeOnlyNodes(SPFNode_Writer *w, const SPFNode *first);
void SPFNode_Writer_releaseFile(SPFNode_Writer *w);
