// Addresses: read from the socket after the call where the socket keeps
// one, else from the tracee's memory after the call, where no thread of it
// can have changed it unseen.
#include "observe_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace learn_observe {

namespace {

struct Address {
    std::string text;
    uint16_t port = 0;
};

// IPv4 and IPv6 only; an IPv4-mapped IPv6 address is its IPv4 address.
bool address_of(const sockaddr_storage &ss, socklen_t length, Address *out)
{
    char text[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        out->port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        out->port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    out->text = text;
    return true;
}

bool memory_address(pid_t tid, uint64_t pointer, uint64_t length, Address *out)
{
    sockaddr_storage ss{};
    if (!pointer || length < sizeof(sa_family_t))
        return false;
    size_t n = length < sizeof ss ? size_t(length) : sizeof ss;
    return read_tracee(tid, pointer, &ss, n) && address_of(ss, socklen_t(n), out);
}

// The tracee's socket, as a descriptor of the learner's own.
int socket_of(Observer &o, const Task &t, uint64_t fd)
{
    int pidfd = process_pidfd(o, t.tgid);
    if (pidfd < 0)
        return -1;
    return int(syscall(SYS_pidfd_getfd, pidfd, int(fd), 0));
}

bool socket_address(int sock, bool peer, Address *out)
{
    sockaddr_storage ss{};
    socklen_t length = sizeof ss;
    int domain = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
        (domain != AF_INET && domain != AF_INET6))
        return false;
    // SO_PEERNAME, unlike getpeername, also answers for a connect in
    // progress; it wants room for no more than the address.
    if (peer)
        length = domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int r = peer ? getsockopt(sock, SOL_SOCKET, SO_PEERNAME, &ss, &length)
                 : getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &length);
    return r == 0 && address_of(ss, length, out);
}

int socket_type(int sock)
{
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &length) == 0 ? type : -1;
}

// The addresses a send names: sendto's one, or one a message.
std::vector<Address> send_addresses(const Task &t, long count)
{
    std::vector<Address> out;
    Address a;
    if (t.call == SYS_sendto) {
        if (memory_address(t.tid, t.args[4], t.args[5], &a))
            out.push_back(a);
        return out;
    }
    size_t stride = t.call == SYS_sendmmsg ? sizeof(mmsghdr) : sizeof(msghdr);
    for (long i = 0; i < count && i < 1024; i++) {
        msghdr h{};
        if (!read_tracee(t.tid, t.args[1] + uint64_t(i) * stride, &h, sizeof h))
            break;
        if (memory_address(t.tid, reinterpret_cast<uint64_t>(h.msg_name), h.msg_namelen, &a))
            out.push_back(a);
    }
    return out;
}

std::string joined(const std::vector<Address> &list)
{
    std::string out;
    for (const Address &a : list)
        out += a.text + ' ' + std::to_string(a.port) + ';';
    return out;
}

void emit(Observer &o, const Task &t, LearnAccess access, const Address &a, int result)
{
    LearnEvent e;
    e.access = access;
    e.address = a.text;
    e.port = a.port;
    e.result = result;
    charge(o, t.tid, e);
}

}  // namespace

bool is_net_call(long nr)
{
    return nr == SYS_connect || nr == SYS_sendto || nr == SYS_sendmsg || nr == SYS_sendmmsg ||
           nr == SYS_bind || nr == SYS_accept || nr == SYS_accept4;
}

void net_call_entry(Observer &o, Task &t)
{
    if (t.call != SYS_sendto && t.call != SYS_sendmsg && t.call != SYS_sendmmsg)
        return;
    // Another thread could change the address during the call and back:
    // read what the kernel was given at both ends of it.
    if (thread_count(o, t.tgid) > 1)
        t.entry = joined(send_addresses(t, t.call == SYS_sendmmsg ? long(t.args[2]) : 1));
}

void net_call_exit(Observer &o, Task &t, long result)
{
    Address a;
    if (t.call == SYS_accept || t.call == SYS_accept4) {
        // Counted, not granted: the new socket's peer is whoever connected.
        int sock = result >= 0 ? socket_of(o, t, uint64_t(result)) : -1;
        if (sock >= 0 && socket_address(sock, true, &a))
            emit(o, t, LearnAccess::accept, a, 0);
        if (sock >= 0)
            close(sock);
        return;
    }
    bool ok = result >= 0 || (t.call == SYS_connect && result == -EINPROGRESS);
    if (!ok) {
        // Not granted: named as what failed, from memory.
        if (t.call == SYS_connect && memory_address(t.tid, t.args[1], t.args[2], &a))
            emit(o, t, LearnAccess::connect, a, int(-result));
        return;
    }
    int sock = socket_of(o, t, t.args[0]);
    if (sock < 0)
        return;
    if (t.call == SYS_connect || t.call == SYS_bind) {
        bool peer = t.call == SYS_connect;
        if (socket_address(sock, peer, &a))
            emit(o, t, peer ? LearnAccess::connect : LearnAccess::bind, a, 0);
        close(sock);
        return;
    }
    int type = socket_type(sock);
    if (type == SOCK_STREAM || type == SOCK_SEQPACKET) {
        // A stream's address is its peer's, which its connect told; only a
        // fast-open send connects it.
        if (t.call == SYS_sendto && (t.args[3] & MSG_FASTOPEN) && socket_address(sock, true, &a))
            emit(o, t, LearnAccess::connect, a, 0);
        close(sock);
        return;
    }
    close(sock);
    std::vector<Address> sent = send_addresses(t, t.call == SYS_sendmmsg ? result : 1);
    if (thread_count(o, t.tgid) > 1 && joined(sent) != t.entry) {
        o.unsure_addresses++;
        return;
    }
    for (const Address &s : sent)
        emit(o, t, LearnAccess::send, s, 0);
}

}  // namespace learn_observe
