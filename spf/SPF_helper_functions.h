// Whole-file load and store of SPF databases, and the lookup, edit and dump
// helpers that the programs use on loaded node chains.
#pragma once

#include "SPF.h"
#include "replace_file.h"

// A loaded chain and its one owner. first is the chain's head, which its
// user changes as it likes (records added, taken out, reordered). When the
// owner goes, the chain goes with it: what was added to it by hand is
// freed, then the load's memory (its nodes and the file's bytes) is given
// back at once. Nodes taken out of the chain are their taker's to free, and
// a loaded node taken out does not outlive the owner: its memory is the
// load's. A chain that has an owner is never freed by hand.
struct SPFChain {
    SPFNode *first = nullptr;
    SPFLoad *load = nullptr;

    SPFChain() = default;
    SPFChain(SPFNode *f, SPFLoad *l) : first(f), load(l) {}
    SPFChain(SPFChain &&other) noexcept : first(other.first), load(other.load)
    {
        other.first = nullptr;
        other.load = nullptr;
    }
    SPFChain &operator=(SPFChain &&other) noexcept
    {
        if (this != &other) {
            reset();
            first = other.first;
            load = other.load;
            other.first = nullptr;
            other.load = nullptr;
        }
        return *this;
    }
    SPFChain(const SPFChain &) = delete;
    SPFChain &operator=(const SPFChain &) = delete;
    ~SPFChain() { reset(); }
    void reset()
    {
        if (load != nullptr)
            SPFLoad_release(load, first);
        else
            SPFNode_deleteSiblings(first);
        first = nullptr;
        load = nullptr;
    }
};

// Loads the SPF file at path. Sets *status to 0 or a library status code;
// on -206 the chain holds the top-level nodes that were built in full.
SPFChain load_chain(const char *path, int *status);

// The bytes that the fields of a walk (walk_chain) point into, kept for
// as long as what was taken from them is in use: the file's bytes, or for
// a file read as a stream, its chain.
struct SPFWalkBytes {
    char *bytes = nullptr;
    uint64_t size = 0;
    SPFChain chain;

    SPFWalkBytes() = default;
    SPFWalkBytes(const SPFWalkBytes &) = delete;
    SPFWalkBytes &operator=(const SPFWalkBytes &) = delete;
    ~SPFWalkBytes() { SPFLoad_free(bytes, size); }
};

// Loads the SPF file at path as load_chain does, but gives its top-level
// fields to visit one at a time (SPFLoad_walk) rather than keeping a tree:
// the whole fields are visited, in order, and the status is load_chain's
// (or ENOMEM when the nodes of a field cannot be had). What the fields'
// names and data point into stays in *kept.
int walk_chain(const char *path, SPFWalkBytes *kept, SPFVisit visit, void *context);

// The same without an owner: SPFNode_deleteSiblings frees what was added to
// the chain, and the load's memory stays, reachable, to the end of the
// process. For a one-shot reader; everything else takes load_chain.
SPFNode *create_top_level_nodes(const char *path, int *status);

// Stores the chain as the whole content of the file at path, with length
// width 4. The new content is written to a new file beside the old one and
// put in its place only when complete, so a store that fails (202) before
// the rename leaves the old file as it was, and no new file. 202 also when
// the directory could not be flushed after the rename: the new content is
// then in place but may not survive a power cut.
int write_SPFNodes(const char *path, const SPFNode *first);
// The first step of write_SPFNodes alone: the new file written and flushed
// beside the old one, for replace_file_commit to put in place (or
// replace_file_abandon to remove) once every file of a change is ready.
int prepare_SPFNodes(const char *path, const SPFNode *first, PreparedReplacement *prepared);

// Gives the top-level fields of a database one at a time, for a store that
// never holds the whole chain: each call to next gives the next field, a
// tree that the producer keeps as it is until its next call (it may lay
// the next one out over the same nodes), or none after the last. restart
// starts again from the first field.
struct SPFFieldSource {
    const SPFNode *(*next)(void *context);
    void (*restart)(void *context);
    void *context;
};

// prepare_SPFNodes for the fields that source gives: the same bytes as for
// a chain of them, refused alike. When the process has a file size limit,
// the fields are walked once to size them before the source is restarted
// and written.
int prepare_SPFFields(const char *path, const SPFFieldSource &source,
                      PreparedReplacement *prepared);

// The update lock's file, beside the databases: mode 0600, so that only
// those who may change the databases can open it and hold the lock.
constexpr const char *SPF_LOCK_FILE_NAME = ".qv_update.lock";

// lock_database_for_update's answer when the directory takes no new file
// (immutable, read-only, no permission, full): nothing can lock, and no
// store can succeed either.
constexpr int SPF_NO_LOCK_POSSIBLE = -2;

// Takes an exclusive lock that serialises every program that changes the
// databases in the directory of path, on the lock file there (created on
// first use), and then removes what earlier stores of that database killed
// half way left behind. Blocks until the lock is free. Returns the
// descriptor that holds the lock (the lock lasts until it is closed or the
// process ends), SPF_NO_LOCK_POSSIBLE, or -1 when the directory cannot be
// opened or the lock cannot be taken.
int lock_database_for_update(const char *path);

// What a status code of the library means, in words, for messages: "too
// short for the 8-byte header", or the system's text of an error number.
const char *SPF_status_text(int status);

SPFNode *get_node(int64_t index, SPFNode *first);
SPFNode *get_matching_node_by_type(uint16_t type, SPFNode *first, int64_t *position);
SPFNode *get_matching_data_node(SPFNode *first, uint64_t length, const void *bytes,
                                int64_t *position);
int data_matches(const void *a, const void *b, int32_t length);
SPFNode *copy_data_and_create_node(uint16_t type, uint64_t length, const void *bytes);
int replace_data(SPFNode *node, const void *bytes, uint64_t length);
SPFNode *generate_node_by_type(uint16_t type, const char *path, int *status);

void print_data_as_text(const char *data, uint64_t length);
void print_data_as_hex(const char *data, uint64_t length);
void SPFNode_print_node_type(uint16_t type);
void SPFNode_print_data_node(const SPFNode *node);
void SPFNode_printSPFNodes(const SPFNode *first, int depth, int spare);
