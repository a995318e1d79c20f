// The programs that a server needs to start up, to let an administrator in
// and to shut down: without an APO record, none of them runs in DENIAL
// state. Found in a root directory as it would boot: the init, every
// program that the enabled systemd units (or /etc/inittab) start, reload or
// stop, the ways in (sshd, login, agetty, su, sudo, the shells of
// /etc/shells) and the ways out (systemctl, shutdown, reboot, poweroff,
// halt). qv-policy baseline writes them as a policy fragment; qv-status and
// qv-policy apply check the APO records against them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "policy_text.h"

struct SPFNode;

struct BaselineProgram {
    std::string path;                  // the file it leads to, as inside the root
    std::vector<std::string> reasons;  // why it is needed: "started by ssh.service"
};

// A program that is named but not there, or cannot be told.
struct BaselineGap {
    std::string name;    // as named
    std::string reason;  // why it was looked for
};

// A unit left out because a user other than root may change it, and so
// what it starts.
struct BaselineWritable {
    std::string unit;  // as named
    std::string path;  // the first file or directory on the way to it that one may change
    std::string by;    // who may: "uid 1000", "group or other"
};

struct Baseline {
    std::vector<BaselineProgram> programs;  // in the order found
    std::vector<BaselineGap> missing;
    std::vector<std::string> masked;  // units left out because they are masked
    std::vector<BaselineWritable> writable;
    // The first failure to read what tells them (not the absence of a
    // file): the baseline may lack programs, and must not pass for whole.
    int error = 0;
    std::string error_path;
};

// The baseline of the system in ROOT ("/" for this one). For the running
// system (RUNNING), the init is the executable of PID 1, where it can be
// read; otherwise it is the init that the kernel would start from ROOT.
// Paths are resolved within ROOT, as add resolves them on that system.
// ROOT is opened once, and all that is read in it is reached from there by
// descriptor: a user who swaps a directory on the way for a link while it
// runs, on an image of theirs, leads it nowhere outside. With ROOT_FD, a
// descriptor of ROOT that the caller opened (and keeps), ROOT only names it.
void find_baseline(const std::string &root, bool running, Baseline *baseline, int root_fd = -1);

// The programs of BASELINE that no record of RECORDS names: those that
// would not start in DENIAL state. The same for the records of an APO
// database from APO_RECORDS on, as apo_named_program takes their programs.
std::vector<const BaselineProgram *>
programs_without_record(const Baseline &baseline, const std::vector<PolicyRecord> &records);
std::vector<const BaselineProgram *> programs_without_record(const Baseline &baseline,
                                                             const SPFNode *apo_records);

// The baseline as a policy fragment: a comment above each record saying why
// it is there, and the programs left out in comments at the end.
void write_baseline(const Baseline &baseline, const std::string &root, FILE *out);
