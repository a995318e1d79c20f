/*
 * Stands in for the journal: it binds a datagram socket inside the private root and later turns
 * what programs sent there into maps of fields. Nothing reads in the background, so datagrams wait
 * in the kernel's queue until take() drains them, after the program has run. fd_ is -1 until the
 * socket exists and again after close(), and both close() and the destructor test for that.
 * stall() and take() agree on one filler datagram, which take() drops.
 */
#include "journal_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace qvtest {

namespace {
constexpr const char *kSocket = "/run/systemd/journal/socket";
}

JournalListener::JournalListener(PrivateRoot &root) : root_(root)
{
    // A failed mkdir has already recorded its own test failure.
    if (!root_.mkdir("/run/systemd/journal"))
        return;
    // Bound through the directory's descriptor: the root's host path may be
    // longer than a socket address holds.
    int dir =
        ::open(root_.host_path("/run/systemd/journal").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        ADD_FAILURE() << "journal directory: " << std::strerror(errno);
        return;
    }
    // Non-blocking, so that take() gets an error on an empty queue and stops instead of hanging.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The address stays short however deep the root lies, but it resolves only while dir is open,
    // so dir is closed after the bind.
    snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/socket", dir);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        ADD_FAILURE() << "journal socket: " << std::strerror(errno);
    ::close(dir);
}

JournalListener::~JournalListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void JournalListener::close()
{
    // Back to -1, or the destructor would close the same number a second time.
    if (fd_ >= 0)
        ::close(fd_), fd_ = -1;
    ::unlink(root_.host_path(kSocket).c_str());
}

void JournalListener::stall()
{
    // Non-blocking, so that a full queue shows up as EAGAIN and ends the loop below.
    int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = {};
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size), 0);
    // The name as bound holds the /proc path; the root's own path is the same socket.
    int dir =
        ::open(root_.host_path("/run/systemd/journal").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/socket", dir);
    int sent = 0;
    while (::sendto(sender, "X=1\n", 4, 0, reinterpret_cast<sockaddr *>(&address),
                    sizeof address) == 4)
        sent++;
    // Saved at once, as the two closes may overwrite errno.
    int error = errno;
    ::close(dir);
    ::close(sender);
    ASSERT_GT(sent, 0);
    ASSERT_EQ(error, EAGAIN) << std::strerror(error);
}

std::vector<JournalEntry> JournalListener::take()
{
    std::vector<JournalEntry> entries;
    std::string buffer(256 * 1024, '\0');
    for (;;) {
        // Room for one passed descriptor, the memory file of a large entry.
        char control[CMSG_SPACE(sizeof(int))] = {};
        iovec iov = {buffer.data(), buffer.size()};
        msghdr message = {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        if (n < 0)
            break;
        std::string datagram = buffer.substr(0, static_cast<size_t>(n));
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int memory;
            std::memcpy(&memory, CMSG_DATA(c), sizeof memory);
            struct stat st;
            // With a descriptor attached, the entry is the file's content, not the datagram's own
            // bytes.
            datagram.clear();
            if (::fstat(memory, &st) == 0) {
                datagram.resize(static_cast<size_t>(st.st_size));
                // Read from offset 0 explicitly: a passed descriptor shares the sender's file
                // position, which writing has moved.
                if (::pread(memory, datagram.data(), datagram.size(), 0) != st.st_size)
                    ADD_FAILURE() << "journal memory file cut short";
            }
            ::close(memory);
        }
        if (datagram == "X=1\n")
            continue;  // what stall() queued
        JournalEntry entry;
        if (!parse_journal_entry(datagram, &entry))
            ADD_FAILURE() << "malformed journal datagram: " << testing::PrintToString(datagram);
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool parse_journal_entry(const std::string &datagram, JournalEntry *entry)
{
    size_t at = 0;
    while (at < datagram.size()) {
        size_t end = datagram.find('\n', at);
        if (end == std::string::npos)
            return false;
        std::string line = datagram.substr(at, end - at);
        size_t eq = line.find('=');
        // "A=b=c" splits at the first '=', into key "A" and value "b=c".
        if (eq != std::string::npos) {
            (*entry)[line.substr(0, eq)] = line.substr(eq + 1);
            at = end + 1;
            continue;
        }
        // KEY\n, a 64-bit little-endian length, the bytes, \n
        at = end + 1;
        if (datagram.size() - at < 8)
            return false;
        // The last byte is the most significant: 05 01 followed by six zero bytes gives 0x0105, or
        // 261.
        uint64_t size = 0;
        for (int i = 7; i >= 0; i--)
            size = size << 8 | static_cast<unsigned char>(datagram[at + static_cast<size_t>(i)]);
        at += 8;
        if (datagram.size() - at < size + 1 || datagram[at + size] != '\n')
            return false;
        (*entry)[line] = datagram.substr(at, size);
        // Steps over the value and its closing newline.
        at += size + 1;
    }
    return true;
}

}  // namespace qvtest
