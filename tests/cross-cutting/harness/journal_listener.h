// A journal as the suite's programs meet it in a private root: a datagram
// socket listening at /run/systemd/journal/socket inside the root, read
// back in the journal's native protocol (KEY=value lines, and a value with a
// newline as KEY, its length and its bytes; an entry too large for one
// datagram comes as a sealed memory file).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "private_root.h"

namespace qvtest {

using JournalEntry = std::map<std::string, std::string>;

class JournalListener {
public:
    explicit JournalListener(PrivateRoot &root);
    ~JournalListener();
    JournalListener(const JournalListener &) = delete;
    JournalListener &operator=(const JournalListener &) = delete;

    // The entries that arrived since the last call, oldest first; a
    // malformed datagram is a test failure.
    std::vector<JournalEntry> take();
    // Fills the socket's queue so that a sender would block, as with a
    // journal that stopped reading; take() empties it again.
    void stall();
    // Removes the socket: runs after it meet no journal.
    void close();

private:
    PrivateRoot &root_;
    int fd_ = -1;
};

// Parses one datagram of the native protocol; false if malformed.
bool parse_journal_entry(const std::string &datagram, JournalEntry *entry);

}  // namespace qvtest
