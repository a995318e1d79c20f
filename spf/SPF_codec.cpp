// The SPF stream codec: byte order, the file handle, and the reader and
// writer of fields.
#include "SPF.h"
#include "qv_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// ---------------------------------------------------------------------------
// Byte order

int endianess_of_this_platform()
{
    // The constant is copied byte for byte, so first is the byte at the lowest address.
    // Little-endian memory holds 01 00 00 00 and gives 1; big-endian holds 00 00 00 01 and gives
    // 0.
    const uint32_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    return first == 1 ? 1 : 0;
}

// Reverses n bytes in place by swapping from both ends towards the middle, so 11 22 33 44 becomes
// 44 33 22 11. A single byte is left alone, since n / 2 is then 0.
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
    // The type is checked on the open descriptor, not the path, so the file tested is the one that
    // will be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return SPF_CANNOT_OPEN;
    }
    // The size is taken once, here, and the reader checks every field against it. The second seek
    // puts the offset back to the start for the first read.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        // errno is saved before close, which may overwrite it. The caller then gets the system's
        // error number instead of an SPF code.
        int err = errno;
        close(fd);
        return err;
    }
    // The handle is filled in only on success; a failed open leaves *file as it was.
    file->fd = fd;
    file->size = end;
    return SPF_OK;
}

// Creates the file or empties an existing one, so its old content is gone as soon as this
// succeeds. The mode 0664 is narrowed by the umask and applies only to a file created here.
int SPFFile_create_write(SPFFile *file, const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0)
        return SPF_CANNOT_OPEN;
    file->fd = fd;
    file->size = 0;
    return SPF_OK;
}

// Opens an existing file without creating or emptying it. The offset is left at the end, so writes
// add to the content unless SPFFile_rewind is called first.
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

// Returns the bytes read, which may be fewer than count; 0 at the end of the file or when the
// handle is closed; -1 on an error or a negative count.
int64_t SPFFile_read(SPFFile *file, void *buffer, int32_t count)
{
    if (!SPFFile_is_valid(file))
        return 0;
    if (count < 0)
        return -1;
    ssize_t n;
    // A signal that arrives before any byte was moved makes read fail with EINTR. That is no error
    // of the file, so the call is repeated.
    do {
        n = read(file->fd, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n;
}

// One write, with the same results as SPFFile_read. It may take fewer than count bytes, so callers
// have to compare the result with what they asked for.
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

// Moves only the descriptor's offset. A reader's position and its read-ahead bytes do not follow,
// so a reader on this file must be initialised again.
void SPFFile_rewind(SPFFile *file)
{
    if (SPFFile_is_valid(file))
        lseek(file->fd, 0, SEEK_SET);
}

void SPFFile_release(SPFFile *file)
{
    if (SPFFile_is_valid(file))
        close(file->fd);
    // The fd of -1 marks the handle closed, so a second release does nothing and later reads and
    // writes return 0.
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
    // The return type allows -1, and a single read may also be short, so callers compare the
    // result with the count they wanted.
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
        // Buffered bytes come before those still in the file, so they are drained first. With 3
        // bytes buffered, a capacity of 8 and a count of 5, this copies 3, the refill below reads
        // up to 8, and the next round copies the last 2.
        uint32_t buffered = reader->ahead_end - reader->ahead_start;
        if (buffered > 0) {
            uint64_t n = count - got < buffered ? count - got : buffered;
            memcpy(dest + got, reader->ahead + reader->ahead_start, n);
            reader->ahead_start += static_cast<uint32_t>(n);
            got += n;
            continue;
        }
        // The buffer is empty from here on, so reading past it straight into dest keeps the bytes
        // in order.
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
            // Both ends are reset even when the read failed, so that bytes already handed out are
            // not served again.
            reader->ahead_start = 0;
            reader->ahead_end = n > 0 ? static_cast<uint32_t>(n) : 0;
        }
        if (n == 0)
            break;
        // Bytes already copied are reported rather than lost; the caller sees a short count
        // instead of -1.
        if (n < 0)
            return got > 0 ? static_cast<int64_t>(got) : -1;
    }
    return static_cast<int64_t>(got);
}

// The reader keeps the pointer, so the buffer must outlive its use. Call this before
// SPFReader_init, which reads the header through the buffer: replacing a filled buffer later drops
// bytes the file offset has already passed. A capacity of 0 means unbuffered reads.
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
    // The header alone takes 8 bytes. From this check on, a failure also closes the file, so the
    // caller need not release it.
    if (file->size <= 7) {
        SPFFile_release(file);
        return SPF_TOO_SHORT;
    }
    reader->file = file;
    // This size bounds every later field; bytes added to the file after it was opened are not read
    // as fields.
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

// Reads the 8 header bytes: version at 0, the byte order marker at 1 and 2, the width of length
// fields at 3, and the top-level count at 4 to 7. Each failure closes the file.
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
    // The writer stores 0xFE00 in its own byte order, so FE comes first only in a big-endian file.
    // Otherwise the little-endian default set by SPFReader_init stands.
    if (reader->scratch[1] == 0xFE)
        reader->file_little_endian = 0;
    reader->swap = reader->platform_little_endian != reader->file_little_endian;
    reader->length_width = reader->scratch[3];
    // The count is the only header number of several bytes that is used as a number, so it alone
    // is swapped.
    if (reader->swap)
        endian_swap(reader->scratch + 4, 4);
    memcpy(&reader->top_level_count, reader->scratch + 4, 4);
    return SPF_OK;
}

// Reads one N-byte integer into scratch, in this machine's order.
template <unsigned N>
static inline bool SPFReader__readInteger(SPFReader *reader)
{
    // position counts the bytes consumed, not those read ahead, so this check is exact with or
    // without a buffer.
    if (reader->position + N > reader->file_size)
        return false;
    if (reader->ahead != nullptr && reader->ahead_end - reader->ahead_start >= N) {
        memcpy(reader->scratch, reader->ahead + reader->ahead_start, N);
        reader->ahead_start += N;
    } else if (SPFReader__take(reader, reader->scratch, N) != N) {
        return false;
    }
    // The position moves only after all N bytes have arrived.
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
    // The top two bits are flags and the low 14 the type code. The word 0xC005 is a named
    // metafield with code 5.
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
    // Starts a new field for SPFReader_readByteData, which hands out at most this many bytes.
    // Reading another length replaces the count, so a field's bytes must be taken before the next
    // length is read.
    reader->field_length = v;
    reader->field_read = 0;
    return 1;
}

// A child count is 4 bytes whatever the length width, and it leaves field_length and field_read
// untouched.
int SPFReader_readNumberOfFields(SPFReader *reader, uint32_t *value)
{
    if (!SPFReader__readInteger<4>(reader))
        return 0;
    memcpy(value, reader->scratch, 4);
    return 1;
}

int64_t SPFReader_readByteData(SPFReader *reader, void *buffer, uint64_t max)
{
    // field_read never passes field_length, so the subtraction cannot wrap. Testing the limit
    // first also bounds remaining before it is added to the position.
    if (reader->field_length - reader->field_read >= SPF_MAX_FIELD_LENGTH)
        return -1;
    uint64_t remaining = reader->field_length - reader->field_read;
    // All that remains of the field must lie within the file, even when max asks for less, so a
    // field that is cut off is refused before any more of it is copied.
    if (reader->position + remaining > reader->file_size)
        return -1;
    if (remaining == 0)
        return 0;
    // A field can be taken in pieces: 10 bytes with a max of 4 come as 4, 4 and 2, and then 0
    // marks its end.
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
    // The file offset would not do here, since read-ahead moves it beyond the last field consumed.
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
    // Kept as a number and written in this machine's order, which is how the reader learns the
    // byte order of the rest.
    writer->marker = 0xFE00;
    writer->length_width = width;
    writer->file = file;
    writer->buffer = nullptr;
    writer->buffer_capacity = 0;
    writer->buffer_fill = 0;
    writer->failed = 0;
    writer->flushed = 0;
    // Nothing here can fail; this 0 is not the 0 by which the other writer calls report failure.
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
    // flushed counts only writes that went out whole; a failed one adds nothing.
    writer->flushed += count;
    return true;
}

// Bytes waiting in an earlier buffer are dropped and a recorded failure is cleared, so flush
// first. The writer keeps the pointer, and the buffer must stay alive until the last flush.
void SPFWriter_useBuffer(SPFWriter *writer, uint8_t *buffer, uint32_t capacity)
{
    writer->buffer = capacity > 0 ? buffer : nullptr;
    writer->buffer_capacity = writer->buffer != nullptr ? capacity : 0;
    writer->buffer_fill = 0;
    writer->failed = 0;
}

// Must be called after the last field, or the bytes still in the buffer never reach the file.
// Returns 1 when nothing was waiting, and 0 once any buffered write has failed.
int SPFWriter_flush(SPFWriter *writer)
{
    if (writer->failed)
        return 0;
    if (writer->buffer_fill > 0) {
        if (!SPFWriter__writeAll(writer, writer->buffer, writer->buffer_fill))
            writer->failed = 1;
        // Emptied on failure too; failed then makes later puts and flushes refuse, so no gap in
        // the stream is written over.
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
    // Without a buffer there is one write and no retry: a short write, or a count cut down to
    // INT32_MAX, sets failed.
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
        // The older bytes are out by now, so writing straight to the file keeps the order. With a
        // capacity of 8 and 6 bytes waiting, a put of 20 flushes the 6 and writes the 20 directly,
        // while a put of 4 flushes and is then buffered.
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
    // buffer_fill never exceeds buffer_capacity, so the unsigned subtraction gives the true free
    // space.
    if (writer->buffer != nullptr && !writer->failed &&
        N <= writer->buffer_capacity - writer->buffer_fill) {
        memcpy(writer->buffer + writer->buffer_fill, bytes, N);
        writer->buffer_fill += N;
        return true;
    }
    return SPFWriter__putAll(writer, bytes, N);
}

// Writes 1 + 2 + 1 + 4 = 8 bytes, the layout SPFReader_read_header expects. It must come first,
// and top_level_count must match the number of top-level fields that follow.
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
    // The type is masked first so that its own high bits cannot pass for flags: type 0x8005 with
    // flag 0x4000 gives 0x4005.
    uint16_t word = SPFWriter_setHighBitsToZero(type) | flags;
    return SPFWriter__putInteger<2>(writer, &word);
}

int SPFWriter_writeLengthBytes(SPFWriter *writer, uint64_t value)
{
    // The value is narrowed to the width announced in the header, so the width must be chosen to
    // hold the longest name or datum. With a width of 1, a length of 300 would be stored as 44.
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
    // An empty field may come with a null pointer, which must not reach memcpy.
    if (count == 0)
        return 0;
    return SPFWriter__put(writer, bytes, count);
}

// length is what the field declares and data_count what is supplied now; the rest may follow
// through SPFWriter_addFieldData. The result is the number of data bytes accepted, so 0 can mean
// empty data as well as failure; writer->failed tells them apart.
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
    // The name must go out whole, because the reader looks for the data length right after
    // name_length bytes.
    if (SPFWriter_addFieldData(writer, name_length, name) != name_length)
        return 0;
    if (!SPFWriter_writeLengthBytes(writer, length))
        return 0;
    return SPFWriter_addFieldData(writer, data_count, data);
}

// A metafield has no byte length, only a count of direct children. The caller must write exactly
// that many complete fields next, each with its own descendants.
int SPFWriter_writeMetaField(SPFWriter *writer, uint16_t type, uint32_t child_count)
{
    if (!SPFWriter__writeTypeWord(writer, type, 0x8000))
        return 0;
    return SPFWriter__putInteger<4>(writer, &child_count) ? 1 : 0;
}

int SPFWriter_writeNamedMetaField(SPFWriter *writer, uint16_t type, uint64_t name_length,
                                  const void *name, uint32_t child_count)
{
    // 0xC000 sets both flags, metafield and named; the name then stands between the type word and
    // the child count.
    if (!SPFWriter__writeTypeWord(writer, type, 0xC000))
        return 0;
    if (!SPFWriter_writeLengthBytes(writer, name_length))
        return 0;
    if (SPFWriter_addFieldData(writer, name_length, name) != name_length)
        return 0;
    return SPFWriter__putInteger<4>(writer, &child_count) ? 1 : 0;
}
