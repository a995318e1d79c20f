// Whole-file store of SPF databases: the new content written beside the
// old and put in its place only when complete.
#include "SPF_helper_functions.h"

#include "SPF_io_buffer.h"
#include "replace_file.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>

namespace {

// Adds the size of the chain as stored with width 4 to *bytes; false when
// a count is too large for the format.
bool chain_size(const SPFNode *first, uint64_t *bytes)
{
    uint64_t count = 0;
    for (const SPFNode *node = first; node != nullptr; node = node->next, ++count) {
        *bytes += 2 + (node->is_named ? 4 + node->name_length : 0);
        if (node->is_meta) {
            if (!chain_size(node->first_child, bytes))
                return false;
            *bytes += 4;
        } else {
            *bytes += 4 + node->data_length;
        }
    }
    return count <= UINT32_MAX;
}

// Whether the process may write the chain: beyond its file size limit a
// write would fail part way, or end the process by the limit's signal. The
// size is only worked out when there is a limit.
bool size_allowed(const SPFNode *first)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    uint64_t bytes = 8;
    return chain_size(first, &bytes) && bytes <= limit.rlim_cur;
}

// Writes the chain into the new file; 0 or an error number.
int write_chain(int fd, const void *context)
{
    const auto *first = static_cast<const SPFNode *>(context);
    SPFNode_Writer w;
    SPFNode_Writer_init_fd(&w, fd, 4);
    SPFIoBuffer buffer(SPF_IO_BUFFER_SIZE);
    SPFWriter_useBuffer(&w.writer, buffer.bytes, buffer.size);
    bool ok = SPFNode_Writer_writeNodes(&w, first);
    // The writer does not own this descriptor.
    w.file.fd = -1;
    return ok ? 0 : EIO;
}

}  // namespace

int prepare_SPFNodes(const char *path, const SPFNode *first, PreparedReplacement *prepared)
{
    if (!size_allowed(first))
        return SPF_CANNOT_OPEN;
    return replace_file_prepare(path, 0664, write_chain, first, prepared) == 0 ? SPF_OK
                                                                               : SPF_CANNOT_OPEN;
}

int write_SPFNodes(const char *path, const SPFNode *first)
{
    if (!size_allowed(first))
        return SPF_CANNOT_OPEN;
    // A new database gets the usual 0664 less the umask. What a loader
    // would refuse (a name or a datum too long, a count too large) fails
    // the write, and the old file stays.
    return replace_file(path, 0664, write_chain, first) == 0 ? SPF_OK : SPF_CANNOT_OPEN;
}
