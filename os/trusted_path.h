// Paths that a program run as root reads or writes where ordinary users
// may shape them (a policy in a home directory, an output file in a shared
// one), but that an administrator also reaches through links of their own
// (/etc/alternatives, /dev/stdout). A symbolic link is followed only when
// root or the caller owns it, at the last component and on the way: the
// rule that fs.protected_symlinks keeps in sticky directories, applied
// everywhere. Another user's link is refused, never followed, so nobody can
// point root at a file of their choosing. What the path leads to is then
// checked on the descriptor, never on the path.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "qv_unix.h"

// Why a path was refused.
struct PathRefusal {
    enum Kind {
        None,
        ForeignLink,       // a symbolic link on the way is another user's (uid)
        ForeignOwner,      // what it leads to is another user's (uid)
        WritableByOthers,  // what it leads to is writable by group or other
        NoReader,          // an output FIFO that nobody reads
        NotWritable,       // an output that is no regular file, FIFO or character device
        ProcessLink,    // a link of /proc to what a process holds, other than our own descriptors
        MovableParent,  // ".." out of a directory that another user could move
        HardLinked,     // an output in a directory others write has other hard links
    } kind = None;
    uid_t uid = 0;
};

// The refusal in words: "refused: owned by uid 1000".
std::string path_refusal_text(const PathRefusal &refusal);

// Whether a file or link of OWNER is trusted by this process: root's, or
// the caller's own.
bool trusted_owner(uid_t owner);

// The most symbolic links followed for one path, as the kernel allows.
constexpr int TRUSTED_LINK_LIMIT = 40;

// Where PATH leads: the directory that holds its last component and that
// component's name, once every link on the way has been followed (only
// trusted ones). The last component is not there, or is no symbolic link,
// unless MAGIC: then it is a link of /proc that names an open file rather
// than a path (/dev/stdout leads to one), which only the kernel can follow.
struct TrustedName {
    Fd dir;  // an O_PATH descriptor of the directory
    std::string name;
    bool magic = false;
};

// A relative PATH starts at START (a directory descriptor, or AT_FDCWD).
// Returns 0; -1 with *refusal set when another user's link is on the way;
// or an error number (ENOENT when a directory on the way is missing, ELOOP
// after TRUSTED_LINK_LIMIT links).
int find_trusted(int start, std::string_view path, TrustedName *out, PathRefusal *refusal);

// Opens PATH for reading without waiting (a FIFO opens at once, a terminal
// does not become the controlling one), through trusted links only, and
// refuses a regular file or a directory that root or the caller does not
// own or that group or other may write. Returns 0, -1 with *refusal set, or
// an error number.
int open_trusted_input(int start, std::string_view path, Fd *out, PathRefusal *refusal);

// Writes TEXT as the whole content of the output PATH, through trusted
// links only. A regular file, or none, is replaced whole (a new file beside
// it, flushed, renamed over it: never half written); in a directory that
// others may write, a file of another user's is refused (whoever owns it
// there could read what root wrote, as the kernel's protected_regular
// rule has it). A FIFO or a character device must be root's or the
// caller's, or it is refused (another user's reader could take the text,
// or stop reading and hold root up); a FIFO is opened without waiting
// (nobody reads it: refused), then written as it is, and so is a character
// device. One of this process's descriptors (/dev/stdout) is written
// where it stands, appending where it appends. Returns 0, -1 with *refusal
// set, or an error number; nothing is written when it refuses.
//
// A regular file keeps the mode of the file it replaces, and a new one gets
// 0644 less the umask; with MODE, it gets exactly MODE instead, for a file
// that another user's program must be able to read whatever root's umask
// or an earlier mode said.
int write_trusted_output(const char *path, std::string_view text, PathRefusal *refusal,
                         mode_t mode = 0);

// The same for a text that a producer writes into a stream, a piece at a
// time, so that a large one is never held whole: a regular file is still
// replaced only once all of it is written. The producer returns false when
// it could not write all of it (nothing is then put in place).
// PREPARE, where there is one, is told what the output is once that is
// known and before it is opened or made: whether a file that is replaced
// only once all of it is written (otherwise a FIFO, a device or the
// caller's own descriptor, which takes each piece as it is written). When
// it returns false nothing is opened or made, and the result is ECANCELED.
struct TrustedProducer {
    bool (*produce)(void *context, FILE *out);
    void *context;
    bool (*prepare)(void *context, bool replaced) = nullptr;
};
int write_trusted_output(const char *path, const TrustedProducer &producer, PathRefusal *refusal,
                         mode_t mode = 0);
