// What both fanotify observers share, the one of a command's tree
// (observe_files.cpp) and the one of the whole server (observe_system.cpp):
// a FAN_MARK_FILESYSTEM mark on every mounted file system that holds files,
// and the names an event gives, read back from the directory handles of a
// FAN_REPORT_DFID_NAME group as the kernel resolves them now. No file of
// any process is opened to name one.
#pragma once

#include "qv_unix.h"

#include <sys/fanotify.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace learn_observe {

struct MarkedFiles {
    // fsid -> descriptors of that file system's mounts (the whole file
    // system's first): a directory reads back through the one that reaches it.
    std::map<std::pair<int, int>, std::vector<Fd>> mounts;
    // File systems holding files that fanotify would not mark (an overlay
    // without file handles, say): how many, and the first one's mount point.
    size_t unmarked = 0;
    std::string first_unmarked;
    std::unordered_map<std::string, std::string> dir_paths;  // handle -> directory
};

// Marks, in group FAN, every file system that the learner's mounts show
// and that holds files, for MASK; the learner's root too, which need not be
// a mount of its own.
void mark_file_systems(int fan, uint64_t mask, MarkedFiles &files);

// The names an event gives: the object's (a name in a directory, or a
// directory itself), and for a rename the new one; "" where a directory
// could not be read back. any: the event named something.
struct EventNames {
    std::string from, to;
    bool any = false;
};
EventNames event_names(MarkedFiles &files, const fanotify_event_metadata *m, const char *raw);

// The info records that follow an event's metadata, walked one at a time:
// each call puts the next record's header in *hdr and its start in
// *record; false after the last one, or at one whose length does not fit.
struct EventInfoWalk {
    const char *at;
    const char *end;
};
inline EventInfoWalk event_info(const fanotify_event_metadata *m, const char *raw)
{
    return {raw + m->metadata_len, raw + m->event_len};
}
bool next_event_info(EventInfoWalk *walk, fanotify_event_info_header *hdr, const char **record);

// Any process's renaming or removal of a directory may change the paths
// kept by handle.
inline void forget_moved_directories(MarkedFiles &files, uint64_t mask)
{
    if ((mask & FAN_ONDIR) && (mask & (FAN_RENAME | FAN_DELETE)))
        files.dir_paths.clear();
}

// DIR joined with NAME; NAME "" or "." is DIR itself.
std::string join_name(const std::string &dir, const char *name);

}  // namespace learn_observe
