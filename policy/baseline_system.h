// A system in a directory, read as it would read itself: the baseline's
// way to the files of a root directory, the running system's "/" or an
// image a user may have made. The root is opened once and every file is
// reached from it by descriptor, one name at a time, links followed within
// the root as if it were "/": a user who swaps a directory on the way for
// a link while it runs leads it nowhere outside, and what is read is what
// was checked. Only the baseline uses it.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baseline.h"
#include "qv_unix.h"

namespace baseline_system {

// Link following that one run may do, all paths together: a link takes one
// for itself and one for each component of its target, each of which costs
// a lookup. A real system spends some hundreds: a few short links for each
// unit and program (/lib to usr/lib, an alias, an alternative). An image
// whose /etc is behind 40 links of the longest spends nearly all of it on
// the three paths read there, and still gets its baseline; one made to be
// costly gets no more, some seconds of lookups. When it is spent, what is
// left cannot be told from what is not there: the run fails with ELOOP at
// the link it stopped at.
constexpr long kRunLinkBudget = 250000;

// Who other than root may change a file or directory: "" for none. Strict
// on purpose: a group of root's own or the sticky bit does not count.
std::string writable_by(const struct stat &st);

// A directory or file that a walk went through, held by descriptor: what is
// read is what was checked, however the names on the way change since.
struct Step {
    std::string name;
    std::shared_ptr<const Fd> fd;  // O_PATH, not following a link; null where not held
    dev_t dev = 0;
    ino_t ino = 0;
};

// Where a walk through the root got to.
struct Place {
    std::string path = "/";   // as inside, no link on the way
    std::vector<Step> steps;  // from the root, each a directory but maybe the last
    // The first file or directory on the way ("/" of the root too) that a
    // user other than root may change, as inside, and who; "" for none.
    std::string open;
    std::string open_to;
    // The walk met a link past OPEN and went no further: what a user may
    // change is left out all the same, and must not spend the run's links.
    bool cut = false;
};

// The system in a directory, with what a walk in it must know.
struct System {
    std::string prefix;  // the root directory on this system; "" for "/"
    Baseline *baseline;  // where a failure to read is told
    Fd root_fd;          // O_PATH, opened once: no path is taken from the top again
    Place root;          // "/", open if a user other than root may change it
    long link_budget = kRunLinkBudget;

    // Notes the failure of a call on PATH (as outside), unless it only
    // says that nothing is there to be reached. Memory that ran out is
    // told above all.
    void failed(const std::string &path) const;

    std::string outside(const std::string &inside) const { return prefix + inside; }

    // The directory that STEPS end in.
    int dir_of(const std::vector<Step> &steps) const;

    // NAME in the directory that STEPS end in, a link not followed, into
    // *st; HERE is its path as outside, for a failure. Nothing when a path
    // as long as HERE could not be named.
    Fd at(const std::vector<Step> &steps, const std::string &name, const std::string &here,
          struct stat *st) const;

    // Goes one step on, into NAME, held by FD and found as ST, and lets go
    // of some directories on the way, so that an image many directories
    // deep cannot use up the descriptors.
    static void enter(std::vector<Step> *steps, std::string name, Fd fd, const struct stat &st);

    // Back up one directory: false when one let go on the way down is no
    // longer where it was.
    bool leave(std::vector<Step> *steps) const;

    // The file that PATH leads to from FROM (from the root when absolute),
    // links followed within the root as if it were "/" ("/.." is "/"), into
    // *to; false when it leads nowhere. STOP_WHEN_OPEN: no link is followed
    // past a file or directory that a user other than root may change.
    bool walk(const Place &from, std::string_view path, bool stop_when_open, Place *to,
              struct stat *st);

    // The file that PATH (absolute, as inside) leads to, into *out.
    bool resolve(std::string_view path, std::string *out, struct stat *st);

    // A program: a regular file, as inside.
    bool program(std::string_view path, std::string *out);

    // A program named without a path, found where systemd finds it.
    bool program_named(std::string_view name, std::string *out);

    // A small regular file, as inside; never waits on a FIFO.
    bool read(const std::string &path, WholeFile *text);

    // The regular file that a walk reached.
    bool read_resolved(const Place &file, WholeFile *text) const;

    // The names in the directory that PATH leads to from FROM, sorted; none
    // when it is not one.
    std::vector<std::string> names_in(const Place &from, std::string_view path);

    // The names in a directory that a walk reached.
    std::vector<std::string> names_in_resolved(const Place &dir) const;
};

}  // namespace baseline_system
