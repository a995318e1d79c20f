// SPF stream codec, node records, tree builder and tree writer.
#include "SPF.h"
#include "SPF_builder.h"
#include "qv_unix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Byte order

int endianess_of_this_platform()
{
    const uint32_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    return first == 1 ? 1 : 0;
}

void endian_swap(uint8_t *bytes, uint8_t n)
{
    for (unsigned i = 0; i < n / 2u; i++) {
        uint8_t t = bytes[i];
        bytes[i] = bytes[n - 1 - i];
        bytes[n - 1 - i] = t;
    }
}

// ---------------------------------------------------------------------------
// File handle

int SPFFile_open_read(SPFFile *file, const char *path)
{
    // Non-blocking, so that a FIFO or a device put in a database's place is
    // refused at once instead of stalling the program in open.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return SPF_CANNOT_OPEN;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return SPF_CANNOT_OPEN;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        int err = errno;
        close(fd);
        return err;
    }
    file->fd = fd;
    file->size = end;
    return SPF_OK;
}

int SPFFile_create_write(SPFFile *file, const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0)
        return SPF_CANNOT_OPEN;
    file->fd = fd;
    file->size = 0;
    return SPF_OK;
}

int SPFFile_open_write(SPFFile *file, const char *path)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return SPF_CANNOT_OPEN;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        int err = errno;
        close(fd);
        return err;
    }
    file->fd = fd;
    file->size = end;
    return SPF_OK;
}

bool SPFFile_is_valid(const SPFFile *file)
{
    return file->fd >= 0;
}

int64_t SPFFile_read(SPFFile *file, void *buffer, int32_t count)
{
    if (!SPFFile_is_valid(file))
        return 0;
    if (count < 0)
        return -1;
    ssize_t n;
    do {
        n = read(file->fd, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n;
}

int64_t SPFFile_write(SPFFile *file, int64_t count, const void *bytes)
{
    if (!SPFFile_is_valid(file))
        return 0;
    if (count < 0)
        return -1;
    ssize_t n;
    do {
        n = write(file->fd, bytes, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n;
}

void SPFFile_rewind(SPFFile *file)
{
    if (SPFFile_is_valid(file))
        lseek(file->fd, 0, SEEK_SET);
}

void SPFFile_release(SPFFile *file)
{
    if (SPFFile_is_valid(file))
        close(file->fd);
    file->fd = -1;
    file->size = 0;
}

// ---------------------------------------------------------------------------
// Stream reader
//
// The reader consumes the file through a read-ahead buffer: every field is
// still checked against the size taken at open before it is consumed, but
// the bytes arrive in large reads.

// Copies up to count bytes of the file into dest. Returns the number copied,
// which is short only when the file ended early, or -1 when a read failed
// before anything was copied. Without a buffer it is one read of the file.
static int64_t SPFReader__take(SPFReader *reader, uint8_t *dest, uint64_t count)
{
    if (reader->ahead == nullptr) {
        int32_t chunk = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
        return SPFFile_read(reader->file, dest, chunk);
    }
    // The common case: the bytes are already in the buffer.
    if (reader->ahead_end - reader->ahead_start >= count) {
        memcpy(dest, reader->ahead + reader->ahead_start, count);
        reader->ahead_start += static_cast<uint32_t>(count);
        return static_cast<int64_t>(count);
    }
    uint64_t got = 0;
    while (got < count) {
        uint32_t buffered = reader->ahead_end - reader->ahead_start;
        if (buffered > 0) {
            uint64_t n = count - got < buffered ? count - got : buffered;
            memcpy(dest + got, reader->ahead + reader->ahead_start, n);
            reader->ahead_start += static_cast<uint32_t>(n);
            got += n;
            continue;
        }
        uint64_t want = count - got;
        int64_t n;
        if (want >= reader->ahead_capacity) {
            // Large names and data go straight to their buffer.
            int32_t chunk = want > INT32_MAX ? INT32_MAX : static_cast<int32_t>(want);
            n = SPFFile_read(reader->file, dest + got, chunk);
            if (n > 0)
                got += static_cast<uint64_t>(n);
        } else {
            int32_t capacity = static_cast<int32_t>(reader->ahead_capacity);
            n = SPFFile_read(reader->file, reader->ahead, capacity);
            reader->ahead_start = 0;
            reader->ahead_end = n > 0 ? static_cast<uint32_t>(n) : 0;
        }
        if (n == 0)
            break;
        if (n < 0)
            return got > 0 ? static_cast<int64_t>(got) : -1;
    }
    return static_cast<int64_t>(got);
}

void SPFReader_useBuffer(SPFReader *reader, uint8_t *buffer, uint32_t capacity)
{
    reader->ahead = capacity > 0 ? buffer : nullptr;
    reader->ahead_capacity = reader->ahead != nullptr ? capacity : 0;
    reader->ahead_start = 0;
    reader->ahead_end = 0;
}

int SPFReader_init(SPFReader *reader, SPFFile *file)
{
    if (!SPFFile_is_valid(file))
        return SPF_NOT_OPEN;
    if (file->size <= 7) {
        SPFFile_release(file);
        return SPF_TOO_SHORT;
    }
    reader->file = file;
    reader->file_size = static_cast<uint64_t>(file->size);
    reader->position = 0;
    reader->file_little_endian = 1;
    reader->swap = 0;
    reader->platform_little_endian = static_cast<uint8_t>(endianess_of_this_platform());
    reader->field_length = 0;
    reader->field_read = 0;
    reader->ahead_start = 0;
    reader->ahead_end = 0;
    return SPFReader_read_header(reader);
}

int SPFReader_read_header(SPFReader *reader)
{
    if (SPFReader__take(reader, reader->scratch, 8) != 8) {
        SPFFile_release(reader->file);
        return SPF_BAD_HEADER;
    }
    reader->position += 8;
    reader->format_version = reader->scratch[0];
    if (reader->format_version > 1) {
        SPFFile_release(reader->file);
        return SPF_BAD_VERSION;
    }
    if (reader->scratch[1] == 0xFE)
        reader->file_little_endian = 0;
    reader->swap = reader->platform_little_endian != reader->file_little_endian;
    reader->length_width = reader->scratch[3];
    if (reader->swap)
        endian_swap(reader->scratch + 4, 4);
    memcpy(&reader->top_level_count, reader->scratch + 4, 4);
    return SPF_OK;
}

// Reads one N-byte integer into scratch, in this machine's order.
template <unsigned N>
static inline bool SPFReader__readInteger(SPFReader *reader)
{
    if (reader->position + N > reader->file_size)
        return false;
    if (reader->ahead != nullptr && reader->ahead_end - reader->ahead_start >= N) {
        memcpy(reader->scratch, reader->ahead + reader->ahead_start, N);
        reader->ahead_start += N;
    } else if (SPFReader__take(reader, reader->scratch, N) != N) {
        return false;
    }
    reader->position += N;
    if (reader->swap)
        endian_swap(reader->scratch, N);
    return true;
}

int SPFReader_readType(SPFReader *reader, SPFType *out)
{
    if (!SPFReader__readInteger<2>(reader))
        return 0;
    uint16_t word;
    memcpy(&word, reader->scratch, 2);
    out->is_meta = (word & 0x8000) != 0;
    out->is_named = (word & 0x4000) != 0;
    out->code = word & 0x3FFF;
    return 1;
}

int SPFReader_readLength(SPFReader *reader, uint64_t *value)
{
    uint8_t width = reader->length_width;
    // The suite writes only these widths; any other is a malformed file.
    if (width != 1 && width != 2 && width != 4 && width != 8)
        return 0;
    uint64_t v = 0;
    if (width == 1) {
        if (!SPFReader__readInteger<1>(reader))
            return 0;
        v = reader->scratch[0];
    } else if (width == 2) {
        if (!SPFReader__readInteger<2>(reader))
            return 0;
        uint16_t v16;
        memcpy(&v16, reader->scratch, 2);
        v = v16;
    } else if (width == 4) {
        if (!SPFReader__readInteger<4>(reader))
            return 0;
        uint32_t v32;
        memcpy(&v32, reader->scratch, 4);
        v = v32;
    } else {
        if (!SPFReader__readInteger<8>(reader))
            return 0;
        memcpy(&v, reader->scratch, 8);
    }
    *value = v;
    reader->field_length = v;
    reader->field_read = 0;
    return 1;
}

int SPFReader_readNumberOfFields(SPFReader *reader, uint32_t *value)
{
    if (!SPFReader__readInteger<4>(reader))
        return 0;
    memcpy(value, reader->scratch, 4);
    return 1;
}

int64_t SPFReader_readByteData(SPFReader *reader, void *buffer, uint64_t max)
{
    if (reader->field_length - reader->field_read >= SPF_MAX_FIELD_LENGTH)
        return -1;
    uint64_t remaining = reader->field_length - reader->field_read;
    if (reader->position + remaining > reader->file_size)
        return -1;
    if (remaining == 0)
        return 0;
    uint64_t count = max < remaining ? max : remaining;
    int64_t n = SPFReader__take(reader, static_cast<uint8_t *>(buffer), count);
    if (n > 0) {
        reader->position += static_cast<uint64_t>(n);
        reader->field_read += static_cast<uint64_t>(n);
    }
    return n;
}

bool SPFReader_eof(const SPFReader *reader)
{
    return reader->position == reader->file_size;
}

bool SPFReader_fileIsValid(const SPFReader *reader)
{
    return reader->file != nullptr && SPFFile_is_valid(reader->file);
}

// ---------------------------------------------------------------------------
// Stream writer

int SPFWriter_init(SPFWriter *writer, uint8_t width, SPFFile *file)
{
    writer->marker = 0xFE00;
    writer->length_width = width;
    writer->file = file;
    writer->buffer = nullptr;
    writer->buffer_capacity = 0;
    writer->buffer_fill = 0;
    writer->failed = 0;
    writer->flushed = 0;
    return 0;
}

// Writes all count bytes. A short write is followed by another, which
// reports why (the disk is full). A store checks the file size limit
// before it writes anything, so that no write runs into it and raises its
// signal.
static bool SPFWriter__writeAll(SPFWriter *writer, const uint8_t *bytes, uint64_t count)
{
    if (!SPFFile_is_valid(writer->file) || !write_all(writer->file->fd, bytes, count))
        return false;
    writer->flushed += count;
    return true;
}

void SPFWriter_useBuffer(SPFWriter *writer, uint8_t *buffer, uint32_t capacity)
{
    writer->buffer = capacity > 0 ? buffer : nullptr;
    writer->buffer_capacity = writer->buffer != nullptr ? capacity : 0;
    writer->buffer_fill = 0;
    writer->failed = 0;
}

int SPFWriter_flush(SPFWriter *writer)
{
    if (writer->failed)
        return 0;
    if (writer->buffer_fill > 0) {
        if (!SPFWriter__writeAll(writer, writer->buffer, writer->buffer_fill))
            writer->failed = 1;
        writer->buffer_fill = 0;
    }
    return writer->failed ? 0 : 1;
}

// Puts count bytes out through the buffer (or straight to the file when
// there is none); returns the number of bytes accepted.
static inline uint64_t SPFWriter__put(SPFWriter *writer, const void *bytes, uint64_t count)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // The common case: the bytes fit in the buffer.
    if (writer->buffer != nullptr && !writer->failed &&
        count <= writer->buffer_capacity - writer->buffer_fill) {
        memcpy(writer->buffer + writer->buffer_fill, p, count);
        writer->buffer_fill += static_cast<uint32_t>(count);
        return count;
    }
    if (writer->buffer == nullptr) {
        int64_t chunk = count > INT32_MAX ? INT32_MAX : static_cast<int64_t>(count);
        int64_t n = SPFFile_write(writer->file, chunk, p);
        if (n != static_cast<int64_t>(count))
            writer->failed = 1;
        if (n > 0)
            writer->flushed += static_cast<uint64_t>(n);
        return n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    if (writer->failed)
        return 0;
    if (count > writer->buffer_capacity - writer->buffer_fill) {
        if (!SPFWriter_flush(writer))
            return 0;
        if (count >= writer->buffer_capacity) {
            if (!SPFWriter__writeAll(writer, p, count)) {
                writer->failed = 1;
                return 0;
            }
            return count;
        }
    }
    memcpy(writer->buffer + writer->buffer_fill, p, count);
    writer->buffer_fill += static_cast<uint32_t>(count);
    return count;
}

static inline bool SPFWriter__putAll(SPFWriter *writer, const void *bytes, uint64_t count)
{
    return SPFWriter__put(writer, bytes, count) == count;
}

// An integer of N bytes: a fixed-size copy into the buffer in the common case.
template <unsigned N>
static inline bool SPFWriter__putInteger(SPFWriter *writer, const void *bytes)
{
    if (writer->buffer != nullptr && !writer->failed &&
        N <= writer->buffer_capacity - writer->buffer_fill) {
        memcpy(writer->buffer + writer->buffer_fill, bytes, N);
        writer->buffer_fill += N;
        return true;
    }
    return SPFWriter__putAll(writer, bytes, N);
}

int SPFWriter_writeHeader(SPFWriter *writer, uint32_t top_level_count)
{
    const uint8_t version = 1;
    if (!SPFWriter__putInteger<1>(writer, &version))
        return 0;
    if (!SPFWriter__putInteger<2>(writer, &writer->marker))
        return 0;
    if (!SPFWriter__putInteger<1>(writer, &writer->length_width))
        return 0;
    if (!SPFWriter__putInteger<4>(writer, &top_level_count))
        return 0;
    return 1;
}

uint16_t SPFWriter_setHighBitsToZero(uint16_t type)
{
    return type & 0x3FFF;
}

static bool SPFWriter__writeTypeWord(SPFWriter *writer, uint16_t type, uint16_t flags)
{
    uint16_t word = SPFWriter_setHighBitsToZero(type) | flags;
    return SPFWriter__putInteger<2>(writer, &word);
}

int SPFWriter_writeLengthBytes(SPFWriter *writer, uint64_t value)
{
    switch (writer->length_width) {
    case 1: {
        uint8_t v = static_cast<uint8_t>(value);
        return SPFWriter__putInteger<1>(writer, &v) ? 1 : 0;
    }
    case 2: {
        uint16_t v = static_cast<uint16_t>(value);
        return SPFWriter__putInteger<2>(writer, &v) ? 1 : 0;
    }
    case 4: {
        uint32_t v = static_cast<uint32_t>(value);
        return SPFWriter__putInteger<4>(writer, &v) ? 1 : 0;
    }
    default: return SPFWriter__putInteger<8>(writer, &value) ? 1 : 0;
    }
}

uint64_t SPFWriter_addFieldData(SPFWriter *writer, uint64_t count, const void *bytes)
{
    if (count == 0)
        return 0;
    return SPFWriter__put(writer, bytes, count);
}

uint64_t SPFWriter_writeField(SPFWriter *writer, uint16_t type, uint64_t length, const void *data,
                              uint64_t data_count)
{
    if (!SPFWriter__writeTypeWord(writer, type, 0))
        return 0;
    if (!SPFWriter_writeLengthBytes(writer, length))
        return 0;
    return SPFWriter_addFieldData(writer, data_count, data);
}

uint64_t SPFWriter_writeNamedField(SPFWriter *writer, uint16_t type, uint64_t name_length,
                                   const void *name, uint64_t length, const void *data,
                                   uint64_t data_count)
{
    if (!SPFWriter__writeTypeWord(writer, type, 0x4000))
        return 0;
    if (!SPFWriter_writeLengthBytes(writer, name_length))
        return 0;
    if (SPFWriter_addFieldData(writer, name_length, name) != name_length)
        return 0;
    if (!SPFWriter_writeLengthBytes(writer, length))
        return 0;
    return SPFWriter_addFieldData(writer, data_count, data);
}

int SPFWriter_writeMetaField(SPFWriter *writer, uint16_t type, uint32_t child_count)
{
    if (!SPFWriter__writeTypeWord(writer, type, 0x8000))
        return 0;
    return SPFWriter__putInteger<4>(writer, &child_count) ? 1 : 0;
}

int SPFWriter_writeNamedMetaField(SPFWriter *writer, uint16_t type, uint64_t name_length,
                                  const void *name, uint32_t child_count)
{
    if (!SPFWriter__writeTypeWord(writer, type, 0xC000))
        return 0;
    if (!SPFWriter_writeLengthBytes(writer, name_length))
        return 0;
    if (SPFWriter_addFieldData(writer, name_length, name) != name_length)
        return 0;
    return SPFWriter__putInteger<4>(writer, &child_count) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Node records

// The memory of one whole-file load (below).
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

// Every load that has not been given back: its memory stays reachable for
// as long as its nodes may be in use.
static SPFLoad *spf_loads;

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

void SPFNode_init_null(SPFNode *node)
{
    node->owns = SPF_OWNS_NAME | SPF_OWNS_DATA;
    node->name = nullptr;
    node->next = nullptr;
    node->first_child = nullptr;
    node->data = nullptr;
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
    char *copy = static_cast<char *>(calloc(length == 0 ? 1 : length, 1));
    if (copy != nullptr && length > 0)
        memcpy(copy, bytes, length);
    return copy;
}

int64_t SPFNode_data_to_long(const SPFNode *node)
{
    int64_t value;
    memcpy(&value, node->data, sizeof value);
    return value;
}

void SPFNode_long_to_data(int64_t value, SPFNode *node)
{
    memcpy(node->data, &value, sizeof value);
}

// ---------------------------------------------------------------------------
// Tree builder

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
// Whole-file load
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

// Below this, a load's memory comes from the heap like any other.
constexpr uint64_t SPF_LOAD_MAPPING_THRESHOLD = uint64_t{1} << 20;

// Large pages, where the system has them: the region of a large load is
// aligned to one.
constexpr uint64_t SPF_LARGE_PAGE = uint64_t{2} << 20;

// An anonymous region of size bytes (rounded up to whole pages) that
// starts on a large page, with large pages asked for: its first touch then
// costs one trap into the kernel (and, on a virtual machine, into the host)
// for each 2 MiB instead of each 4 KiB (about 1.5 ms a MB here), which turns
// it from most of a load into a small part of one. A system without them
// uses small pages as before. extra_flags: MAP_NORESERVE for address space
// that may never be touched.
static void *SPFLoad__mapAligned(uint64_t size, int extra_flags)
{
    const uint64_t mapped = size + SPF_LARGE_PAGE;
    void *memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    auto start = reinterpret_cast<uintptr_t>(memory);
    uintptr_t aligned = (start + SPF_LARGE_PAGE - 1) & ~(SPF_LARGE_PAGE - 1);
    // The unused ends go back at once; what is left is exactly the region.
    if (aligned > start)
        munmap(memory, aligned - start);
    uintptr_t end = aligned + ((size + 4095) & ~uint64_t{4095});
    if (start + mapped > end)
        munmap(reinterpret_cast<void *>(end), start + mapped - end);
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

void *SPFLoad_allocate(uint64_t size)
{
    if (size < SPF_LOAD_MAPPING_THRESHOLD)
        return malloc(size == 0 ? 1 : size);
    // Every byte of it is written at once, in order.
    return SPFLoad__mapAligned(size, 0);
}

char *SPFLoad_mapFile(int fd, uint64_t size)
{
    if (size < SPF_LOAD_MAPPING_THRESHOLD)
        return nullptr;
    // Populated while it is read-only, the mapping takes the pages of the
    // cache as they are (a writable private mapping would copy each one at
    // once). A program may still change a name or a datum in place: the
    // page is then copied for this process alone, and the file never sees
    // it.
    void *memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    if (mprotect(memory, size, PROT_READ | PROT_WRITE) != 0) {
        munmap(memory, size);
        return nullptr;
    }
    return static_cast<char *>(memory);
}

void SPFLoad_free(void *memory, uint64_t size)
{
    if (memory == nullptr)
        return;
    if (size < SPF_LOAD_MAPPING_THRESHOLD)
        free(memory);
    else
        munmap(memory, size);
}

// Address space for the most nodes that a file of size bytes and width
// width can hold, for a load in one pass: every whole field takes at least its type
// word and a length (or a count), and only the one field that fails can
// take less. The space is reserved, not committed: only the pages the nodes
// are built into are ever touched. None where it cannot be had (a system
// that commits strictly), or for a width that no loader reads.
static SPFNode *SPFLoad__reserveNodes(uint64_t size, uint8_t width, uint64_t *bytes)
{
    if (size < 8 || (width != 1 && width != 2 && width != 4 && width != 8))
        return nullptr;
    uint64_t most = (size - 8) / (2 + (width < 4 ? width : 4)) + 1;
    if (most > SPF_MAX_NODES)
        most = SPF_MAX_NODES;
    const uint64_t wanted = (most * sizeof(SPFNode) + SPF_LARGE_PAGE - 1) & ~(SPF_LARGE_PAGE - 1);
    void *memory = SPFLoad__mapAligned(wanted, MAP_NORESERVE);
    if (memory == nullptr)
        return nullptr;
    *bytes = wanted;
    return static_cast<SPFNode *>(memory);
}

// Gives back what the nodes of a one-pass load did not use; returns what
// is left of the mapping.
static uint64_t SPFLoad__trimNodes(SPFNode *nodes, uint64_t reserved, uint64_t count)
{
    uint64_t used = (count * sizeof(SPFNode) + 4095) & ~uint64_t{4095};
    if (used < reserved)
        munmap(reinterpret_cast<char *>(nodes) + used, reserved - used);
    return used;
}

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
                    spf_loads,
                    bytes,
                    size,
                    nodes,
                    count,
                    reserved > 0 ? SPFLoad__trimNodes(nodes, reserved, count) : 0,
                    c.width == 4 && !c.swap};
    if (spf_loads != nullptr)
        spf_loads->newer = load;
    spf_loads = load;
    return load;
}

// Frees the nodes, names and data of the chain that are not the load's.
static void SPFLoad__freeAdded(SPFNode *first)
{
    // Iterative along the chain, recursive only into children.
    for (SPFNode *node = first; node != nullptr;) {
        SPFNode *next = node->next;
        if (node->owns != 0) {
            SPFNode_free(node);  // what a program made, or a node it changed
        } else {
            SPFLoad__freeAdded(node->first_child);
        }
        node = next;
    }
}

void SPFLoad_release(SPFLoad *load, SPFNode *first)
{
    if (load == nullptr)
        return;
    SPFLoad__freeAdded(first);
    if (load->newer != nullptr)
        load->newer->older = load->older;
    else
        spf_loads = load->older;
    if (load->older != nullptr)
        load->older->newer = load->newer;
    if (load->nodes_mapped > 0)
        munmap(load->nodes, load->nodes_mapped);
    else
        SPFLoad_free(load->nodes, load->node_count * sizeof(SPFNode));
    SPFLoad_free(load->bytes, load->size);
    free(load);
}

// ---------------------------------------------------------------------------
// Tree writer

int SPFNode_Writer_init(SPFNode_Writer *w, const char *path, uint8_t width)
{
    int status = SPFFile_create_write(&w->file, path);
    if (status != SPF_OK)
        return status;
    SPFWriter_init(&w->writer, width, &w->file);
    return SPF_OK;
}

void SPFNode_Writer_init_fd(SPFNode_Writer *w, int fd, uint8_t width)
{
    w->file.fd = fd;
    w->file.size = 0;
    SPFWriter_init(&w->writer, width, &w->file);
}

static bool SPFNode_Writer__writeHeader(SPFNode_Writer *w, uint32_t count, bool rewind)
{
    if (rewind) {
        if (!SPFWriter_flush(&w->writer))
            return false;
        SPFFile_rewind(&w->file);
        w->writer.flushed = 0;
    }
    return SPFWriter_writeHeader(&w->writer, count) == 1;
}

bool SPFNode_Writer_writeTopCount(SPFNode_Writer *w, uint32_t count, bool rewind)
{
    return SPFNode_Writer__writeHeader(w, count, rewind) && SPFWriter_flush(&w->writer) == 1;
}

static bool SPFNode_Writer__writeChain(SPFNode_Writer *w, const SPFNode *first, uint64_t *count);

// Puts a meta field's count in place once its children are written and
// counted, in the buffer while it still holds the field, else in the file.
static bool SPFNode_Writer__patchCount(SPFNode_Writer *w, uint64_t offset, uint32_t count)
{
    SPFWriter *writer = &w->writer;
    if (writer->failed)
        return false;
    if (writer->buffer != nullptr && offset >= writer->flushed) {
        memcpy(writer->buffer + (offset - writer->flushed), &count, 4);
        return true;
    }
    ssize_t n;
    do
        n = pwrite(w->file.fd, &count, 4, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n != 4)
        writer->failed = 1;
    return n == 4;
}

// The common field, unnamed with lengths of 4 bytes, straight into the
// buffer when it fits: one copy of its bytes and no call per part. False
// when it must take the general way.
static inline bool SPFNode_Writer__putPlainField(SPFWriter *writer, const SPFNode *node)
{
    if (node->is_named || writer->length_width != 4 || writer->buffer == nullptr || writer->failed)
        return false;
    const uint64_t data_length = node->is_meta ? 0 : node->data_length;
    const uint64_t size = 6 + data_length;
    if (size > writer->buffer_capacity - writer->buffer_fill)
        return false;
    uint8_t *at = writer->buffer + writer->buffer_fill;
    const uint16_t word =
        static_cast<uint16_t>((node->type & 0x3FFF) | (node->is_meta ? 0x8000 : 0));
    const uint32_t length = static_cast<uint32_t>(data_length);  // a meta field's count: put later
    memcpy(at, &word, 2);
    memcpy(at + 2, &length, 4);
    if (data_length > 0)
        memcpy(at + 6, node->data, data_length);
    writer->buffer_fill += static_cast<uint32_t>(size);
    return true;
}

static bool SPFNode_Writer__writeNode(SPFNode_Writer *w, const SPFNode *node)
{
    SPFWriter *writer = &w->writer;
    // A loader refuses a name or a datum this long: written, the file could
    // never be read back.
    if ((node->is_named && node->name_length >= SPF_MAX_FIELD_LENGTH) ||
        (!node->is_meta && node->data_length >= SPF_MAX_FIELD_LENGTH)) {
        writer->failed = 1;
        return false;
    }
    if (node->is_meta) {
        // The children are counted as they are written, not walked twice:
        // the count goes in as 0 and is put right afterwards.
        uint64_t count_at = writer->flushed + writer->buffer_fill + 2 +
                            (node->is_named ? writer->length_width + node->name_length : 0);
        int ok = SPFNode_Writer__putPlainField(writer, node) ? 1
                 : node->is_named ? SPFWriter_writeNamedMetaField(writer, node->type,
                                                                  node->name_length, node->name, 0)
                                  : SPFWriter_writeMetaField(writer, node->type, 0);
        uint64_t count;
        if (ok != 1 || !SPFNode_Writer__writeChain(w, node->first_child, &count))
            return false;
        return count <= UINT32_MAX &&
               (count == 0 ||
                SPFNode_Writer__patchCount(w, count_at, static_cast<uint32_t>(count)));
    }
    if (node->data_length < SPF_MAX_FIELD_LENGTH && SPFNode_Writer__putPlainField(writer, node))
        return true;
    uint64_t written =
        node->is_named
            ? SPFWriter_writeNamedField(writer, node->type, node->name_length, node->name,
                                        node->data_length, node->data, node->data_length)
            : SPFWriter_writeField(writer, node->type, node->data_length, node->data,
                                   node->data_length);
    // A data field of length 0 writes no data; its failure shows in the
    // writer's sticky state.
    return written == node->data_length && !writer->failed;
}

static bool SPFNode_Writer__writeChain(SPFNode_Writer *w, const SPFNode *first, uint64_t *count)
{
    *count = 0;
    for (const SPFNode *node = first; node != nullptr; node = node->next, ++*count) {
        if (!SPFNode_Writer__writeNode(w, node))
            return false;
    }
    return true;
}

bool SPFNode_Writer_writeOnlyNodes(SPFNode_Writer *w, const SPFNode *first)
{
    uint64_t count;
    return SPFNode_Writer__writeChain(w, first, &count) && SPFWriter_flush(&w->writer) == 1;
}

// Unchanged fields of a load
//
// A top-level field that a program loaded and left as it was is already in
// its load's bytes exactly as a store would write it, and runs of such
// fields are written from there in one go. Whether it is unchanged is not
// taken on trust: its nodes are checked against the bytes, field by field
// (type, flags, lengths and counts equal to what the writer would put,
// every name and datum at the very place the writer would copy it from),
// so that any change a program made, by whatever means, sends the field
// the ordinary way. Bytes that a program changed in place are the node's
// own bytes, and are written as they now are.

// The load whose bytes hold p, where a store may copy from them.
static const SPFLoad *SPFLoad__holding(const void *p)
{
    for (const SPFLoad *load = spf_loads; load != nullptr; load = load->older) {
        if (load->as_written && p >= load->bytes + 8 && p < load->bytes + load->size)
            return load;
    }
    return nullptr;
}

// Whether the bytes from *at on are node as the writer writes it; moves
// *at past them.
static bool SPFNode__isWrittenAt(const SPFNode *node, const uint8_t **at, const uint8_t *end)
{
    const uint8_t *p = *at;
    if (end - p < 6)
        return false;
    uint16_t word;
    memcpy(&word, p, 2);
    if (word !=
        ((node->type & 0x3FFF) | (node->is_meta ? 0x8000 : 0) | (node->is_named ? 0x4000 : 0)))
        return false;
    p += 2;
    uint32_t length;
    if (node->is_named) {
        memcpy(&length, p, 4);
        p += 4;
        if (length != node->name_length || length > static_cast<uint64_t>(end - p) ||
            (length > 0 && node->name != reinterpret_cast<const char *>(p)))
            return false;
        p += length;
        if (end - p < 4)
            return false;
    }
    memcpy(&length, p, 4);
    p += 4;
    if (!node->is_meta) {
        if (length != node->data_length || length > static_cast<uint64_t>(end - p) ||
            (length > 0 && node->data != reinterpret_cast<const char *>(p)))
            return false;
        p += length;
    } else {
        uint64_t count = 0;
        for (const SPFNode *child = node->first_child; child != nullptr; child = child->next) {
            if (++count > length || !SPFNode__isWrittenAt(child, &p, end))
                return false;
        }
        if (count != length)
            return false;
    }
    *at = p;
    return true;
}

// The first name or datum in node and below it, in the order written, with
// the number of bytes the writer puts before it added to *before.
static const char *SPFNode__firstBytes(const SPFNode *node, uint64_t *before)
{
    *before += 2;
    if (node->is_named) {
        *before += 4;
        if (node->name_length > 0)
            return node->name;
    }
    *before += 4;
    if (!node->is_meta)
        return node->data_length > 0 ? node->data : nullptr;
    for (const SPFNode *child = node->first_child; child != nullptr; child = child->next) {
        if (const char *found = SPFNode__firstBytes(child, before))
            return found;
        *before += child->is_meta ? 0 : child->data_length;
    }
    return nullptr;
}

// Where node lies, as written, in the bytes of a load: [*begin, returned
// end), looked for first at guess (where the previous one ended). None when
// it is not there as written.
static const uint8_t *SPFNode__writtenIn(const SPFNode *node, const uint8_t *guess,
                                         const SPFLoad **load, const uint8_t **begin)
{
    if (guess != nullptr) {
        const uint8_t *at = guess;
        if (SPFNode__isWrittenAt(
                node, &at, reinterpret_cast<const uint8_t *>((*load)->bytes) + (*load)->size)) {
            *begin = guess;
            return at;
        }
    }
    uint64_t before = 0;
    const char *bytes = SPFNode__firstBytes(node, &before);
    *load = bytes != nullptr ? SPFLoad__holding(bytes) : nullptr;
    if (*load == nullptr || static_cast<uint64_t>(bytes - (*load)->bytes) < 8 + before)
        return nullptr;
    const uint8_t *at = reinterpret_cast<const uint8_t *>(bytes - before);
    *begin = at;
    return SPFNode__isWrittenAt(node, &at,
                                reinterpret_cast<const uint8_t *>((*load)->bytes) + (*load)->size)
               ? at
               : nullptr;
}

// The top-level chain: runs of unchanged fields from their load's bytes,
// the others node by node.
static bool SPFNode_Writer__writeTopLevel(SPFNode_Writer *w, const SPFNode *first, uint64_t *count)
{
    SPFWriter *writer = &w->writer;
    // Loaded bytes are as a store writes them only in width 4.
    if (writer->length_width != 4)
        return SPFNode_Writer__writeChain(w, first, count);
    const SPFLoad *load = nullptr;
    const uint8_t *run = nullptr, *run_end = nullptr;
    *count = 0;
    for (const SPFNode *node = first; node != nullptr; node = node->next, ++*count) {
        const uint8_t *begin;
        const uint8_t *end = SPFNode__writtenIn(node, run_end, &load, &begin);
        if (end != nullptr && begin == run_end) {
            run_end = end;
            continue;
        }
        if (run != nullptr && !SPFWriter__putAll(writer, run, static_cast<uint64_t>(run_end - run)))
            return false;
        run = end != nullptr ? begin : nullptr;
        run_end = end;
        if (end == nullptr && !SPFNode_Writer__writeNode(w, node))
            return false;
    }
    return run == nullptr || SPFWriter__putAll(writer, run, static_cast<uint64_t>(run_end - run));
}

bool SPFNode_Writer_writeNodes(SPFNode_Writer *w, const SPFNode *first)
{
    // The header's count, like a meta field's, is put once the chain is
    // written and counted.
    uint64_t count;
    return SPFNode_Writer__writeHeader(w, 0, false) &&
           SPFNode_Writer__writeTopLevel(w, first, &count) && count <= UINT32_MAX &&
           (count == 0 || SPFNode_Writer__patchCount(w, 4, static_cast<uint32_t>(count))) &&
           SPFWriter_flush(&w->writer) == 1;
}

void SPFNode_Writer_releaseFile(SPFNode_Writer *w)
{
    SPFWriter_flush(&w->writer);
    SPFFile_release(&w->file);
}
