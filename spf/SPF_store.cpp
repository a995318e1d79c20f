// Whole-file store of SPF databases: the new content written beside the
// old and put in its place only when complete.
#include "SPF_helper_functions.h"

#include "SPF_io_buffer.h"
#include "SPF_load.h"
#include "replace_file.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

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
// own bytes, and are written as they now are. A field that a producer lays
// out over a load's bytes, just where they lie, goes in a run the same way.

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

// Puts a run of unchanged fields out as it lies.
static bool SPFWriter__putRun(SPFWriter *writer, const uint8_t *run, const uint8_t *end)
{
    const auto count = static_cast<uint64_t>(end - run);
    return SPFWriter_addFieldData(writer, count, run) == count;
}

// The top-level fields: runs of unchanged fields from their load's bytes,
// the others node by node. A field is done with before the next is asked
// for: a producer may lay the next one out over the same nodes.
static bool SPFNode_Writer__writeTopLevel(SPFNode_Writer *w, const SPFFieldSource &source,
                                          uint64_t *count)
{
    SPFWriter *writer = &w->writer;
    // Loaded bytes are as a store writes them only in width 4.
    const bool runs = writer->length_width == 4;
    const SPFLoad *load = nullptr;
    const uint8_t *run = nullptr, *run_end = nullptr;
    *count = 0;
    for (const SPFNode *node; (node = source.next(source.context)) != nullptr; ++*count) {
        const uint8_t *begin = nullptr;
        const uint8_t *end = runs ? SPFNode__writtenIn(node, run_end, &load, &begin) : nullptr;
        if (end != nullptr && begin == run_end) {
            run_end = end;
            continue;
        }
        if (run != nullptr && !SPFWriter__putRun(writer, run, run_end))
            return false;
        run = end != nullptr ? begin : nullptr;
        run_end = end;
        if (end == nullptr && !SPFNode_Writer__writeNode(w, node))
            return false;
    }
    return run == nullptr || SPFWriter__putRun(writer, run, run_end);
}

// The header's count, like a meta field's, is put once the fields are
// written and counted.
static bool SPFNode_Writer__writeFields(SPFNode_Writer *w, const SPFFieldSource &source)
{
    uint64_t count;
    return SPFNode_Writer__writeHeader(w, 0, false) &&
           SPFNode_Writer__writeTopLevel(w, source, &count) && count <= UINT32_MAX &&
           (count == 0 || SPFNode_Writer__patchCount(w, 4, static_cast<uint32_t>(count))) &&
           SPFWriter_flush(&w->writer) == 1;
}

namespace {

// A chain given as fields, the first again on a restart.
struct ChainFields {
    const SPFNode *first;
    const SPFNode *at;
};

const SPFNode *chain_next(void *context)
{
    auto *chain = static_cast<ChainFields *>(context);
    const SPFNode *node = chain->at;
    if (node != nullptr)
        chain->at = node->next;
    return node;
}

void chain_restart(void *context)
{
    auto *chain = static_cast<ChainFields *>(context);
    chain->at = chain->first;
}

}  // namespace

bool SPFNode_Writer_writeNodes(SPFNode_Writer *w, const SPFNode *first)
{
    ChainFields chain = {first, first};
    return SPFNode_Writer__writeFields(w, {chain_next, chain_restart, &chain});
}

void SPFNode_Writer_releaseFile(SPFNode_Writer *w)
{
    SPFWriter_flush(&w->writer);
    SPFFile_release(&w->file);
}

// ---------------------------------------------------------------------------
// Whole-file store

namespace {

// Adds the size of the field as stored with width 4 to *bytes; false when
// a count below it is too large for the format.
bool field_size(const SPFNode *node, uint64_t *bytes)
{
    *bytes += 2 + (node->is_named ? 4 + node->name_length : 0) + 4;
    if (!node->is_meta) {
        *bytes += node->data_length;
        return true;
    }
    uint64_t count = 0;
    for (const SPFNode *child = node->first_child; child != nullptr; child = child->next, ++count) {
        if (!field_size(child, bytes))
            return false;
    }
    return count <= UINT32_MAX;
}

// Whether the process may write the fields: beyond its file size limit a
// write would fail part way, or end the process by the limit's signal. The
// size is only worked out when there is a limit, in a walk of the source
// of its own, which then starts again.
bool size_allowed(const SPFFieldSource &source)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    uint64_t bytes = 8, count = 0;
    bool fits = true;
    for (const SPFNode *node; fits && (node = source.next(source.context)) != nullptr; ++count)
        fits = field_size(node, &bytes);
    source.restart(source.context);
    return fits && count <= UINT32_MAX && bytes <= limit.rlim_cur;
}

// Writes the fields into the new file; 0 or an error number.
int write_fields(int fd, const void *context)
{
    const auto *source = static_cast<const SPFFieldSource *>(context);
    SPFNode_Writer w;
    SPFNode_Writer_init_fd(&w, fd, 4);
    SPFIoBuffer buffer(SPF_IO_BUFFER_SIZE);
    SPFWriter_useBuffer(&w.writer, buffer.bytes, buffer.size);
    bool ok = SPFNode_Writer__writeFields(&w, *source);
    // The writer does not own this descriptor.
    w.file.fd = -1;
    return ok ? 0 : EIO;
}

// A new database gets the usual 0664 less the umask. What a loader would
// refuse (a name or a datum too long, a count too large) fails the store,
// and the old file stays. Prepared when prepared is given, else put in
// place at once.
int store_fields(const char *path, const SPFFieldSource &source, PreparedReplacement *prepared)
{
    if (!size_allowed(source))
        return SPF_CANNOT_OPEN;
    int rc = prepared != nullptr ? replace_file_prepare(path, 0664, write_fields, &source, prepared)
                                 : replace_file(path, 0664, write_fields, &source);
    return rc == 0 ? SPF_OK : SPF_CANNOT_OPEN;
}

}  // namespace

int prepare_SPFFields(const char *path, const SPFFieldSource &source, PreparedReplacement *prepared)
{
    return store_fields(path, source, prepared);
}

int prepare_SPFNodes(const char *path, const SPFNode *first, PreparedReplacement *prepared)
{
    ChainFields chain = {first, first};
    return store_fields(path, {chain_next, chain_restart, &chain}, prepared);
}

int write_SPFNodes(const char *path, const SPFNode *first)
{
    ChainFields chain = {first, first};
    return store_fields(path, {chain_next, chain_restart, &chain}, nullptr);
}
