// The read-ahead and write-behind buffer of a whole-file load and store.
// Only the library uses it.
#pragma once

#include "SPF.h"

#include <sys/mman.h>

// A read-ahead or write-behind buffer sized to the file, up to
// SPF_IO_BUFFER_SIZE, in an anonymous mapping of its own: it neither burdens
// the stack nor disturbs the heap that holds the nodes, and its pages are
// made present in one go rather than faulted in one by one. When it cannot
// be had, the stream works unbuffered.
struct SPFIoBuffer {
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    explicit SPFIoBuffer(uint64_t wanted)
    {
        uint32_t want =
            wanted < SPF_IO_BUFFER_SIZE ? static_cast<uint32_t>(wanted) : SPF_IO_BUFFER_SIZE;
        if (want == 0)
            return;
        void *memory = mmap(nullptr, want, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (memory != MAP_FAILED) {
            bytes = static_cast<uint8_t *>(memory);
            size = want;
        }
    }
    ~SPFIoBuffer()
    {
        if (bytes != nullptr)
            munmap(bytes, size);
    }
    SPFIoBuffer(const SPFIoBuffer &) = delete;
    SPFIoBuffer &operator=(const SPFIoBuffer &) = delete;
};

// Starts the stream builder on the file, reading ahead through the buffer.
inline int SPFNode_Gen__startBuffered(SPFNode_Gen *gen, SPFFile *file, SPFIoBuffer *buffer)
{
    SPFReader_useBuffer(&gen->reader, buffer->bytes, buffer->size);
    return SPFNode_Gen_init(gen, file);
}
