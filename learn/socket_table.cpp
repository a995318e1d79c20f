// A look at the socket tables: four dumps through sock_diag, the new
// sockets' holders among the processes that ran, and the charge.
#include "socket_table.h"

#include "observe_internal.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A socket of the tables that a look may charge, as the kernel gave it:
// its address is made text only if it is charged.
struct Alive {
    uint32_t inode = 0;
    uint16_t local_port = 0;
    uint16_t peer_port = 0;
    uint8_t family = 0;
    bool udp = false;
    uint32_t peer[4] = {};
};

void address_text(uint8_t family, const uint32_t raw[4], std::string *out)
{
    char text[INET6_ADDRSTRLEN] = "";
    const auto *bytes = reinterpret_cast<const uint8_t *>(raw);
    if (family == AF_INET)
        inet_ntop(AF_INET, bytes, text, sizeof text);
    else if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr *>(bytes)))
        inet_ntop(AF_INET, bytes + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, bytes, text, sizeof text);
    *out = text;
}

// The sockets of one family and protocol; listening ports into *listening.
// 0 or an errno.
int dump(SocketWatch *w, uint8_t family, uint8_t protocol, std::vector<Alive> *alive,
         std::unordered_set<uint16_t> *listening)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = ++w->sequence;
    ask.request.sdiag_family = family;
    ask.request.sdiag_protocol = protocol;
    // A UDP socket is "established" once connected; TCP's time-wait and
    // request sockets have no descriptor, so no holder, and one that is
    // only bound (closed, or bound and inactive, as newer kernels dump it)
    // reaches nobody.
    constexpr unsigned kNewSynRecv = 12, kBoundInactive = 13;
    ask.request.idiag_states =
        protocol == IPPROTO_UDP
            ? 1u << TCP_ESTABLISHED
            : ~((1u << TCP_TIME_WAIT) | (1u << TCP_SYN_RECV) | (1u << TCP_CLOSE) |
                (1u << kNewSynRecv) | (1u << kBoundInactive));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(w->diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != ssize_t(sizeof ask))
        return errno ? errno : EIO;
    w->buffer.resize(1 << 16);
    for (;;) {
        ssize_t n = recv(w->diag.get(), w->buffer.data(), w->buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        auto *h = reinterpret_cast<nlmsghdr *>(w->buffer.data());
        for (size_t left = size_t(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != w->sequence)
                continue;  // the rest of a dump that an earlier failure cut short
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                return e->error ? -e->error : EIO;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (m->idiag_state == TCP_LISTEN) {
                listening->insert(ntohs(m->id.idiag_sport));
                continue;
            }
            if (m->idiag_inode == 0 || m->idiag_state == TCP_CLOSE ||
                m->idiag_state == kBoundInactive)
                continue;
            Alive a;
            a.inode = m->idiag_inode;
            a.local_port = ntohs(m->id.idiag_sport);
            a.peer_port = ntohs(m->id.idiag_dport);
            a.family = m->idiag_family;
            a.udp = protocol == IPPROTO_UDP;
            std::memcpy(a.peer, m->id.idiag_dst, sizeof a.peer);
            alive->push_back(a);
        }
    }
}

// Another process's CPU clock (the kernel's process clock of that PID,
// CPUCLOCK_SCHED: nanoseconds that it ran), or -1 when it is gone.
int64_t cpu_clock(pid_t pid)
{
    const auto id = clockid_t((~unsigned(pid)) << 3 | 2u);
    timespec ts{};
    if (clock_gettime(id, &ts) != 0)
        return -1;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whether a process may have come to hold a socket since the look before
// the last, whose dump came before every socket this look finds new: its
// clock then, if read, against its clock now (read after this look's dump).
bool ran_since(SocketClock *c, uint64_t look, int64_t now)
{
    bool known = false;
    int64_t before = 0;
    if (c->newer_look != 0 && c->newer_look + 2 <= look)
        known = true, before = c->newer;
    else if (c->older_look != 0 && c->older_look + 2 <= look)
        known = true, before = c->older;
    c->older_look = c->newer_look, c->older = c->newer;
    c->newer_look = look, c->newer = now;
    return !known || before != now;
}

struct Holders {
    pid_t first = 0;
    pid_t last = 0;
    unsigned count = 0;
    bool wanted = false;
};

struct Owners {
    std::unordered_map<uint32_t, Holders> sockets;  // the new sockets' inodes
    const SocketCharge *c = nullptr;
};

// The new sockets among a process's descriptors.
void read_descriptors(pid_t pid, Owners *owners)
{
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/fd", int(pid));
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    int wanted = -1;  // asked once, when the process holds a new socket
    char link[64];
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ssize_t n = readlinkat(fd, e->d_name, link, sizeof link - 1);
        if (n <= 8 || std::memcmp(link, "socket:[", 8) != 0)
            continue;
        link[n] = '\0';
        auto s = owners->sockets.find(uint32_t(std::strtoul(link + 8, nullptr, 10)));
        if (s == owners->sockets.end() || s->second.last == pid)
            continue;
        if (wanted < 0)
            wanted = owners->c->wanted && owners->c->wanted(owners->c->context, pid);
        Holders &h = s->second;
        if (h.count++ == 0)
            h.first = pid;
        h.last = pid;
        h.wanted = h.wanted || wanted == 1;
    }
    closedir(d);
}

// Every process of the learner's PID namespace that ran since the look
// before the last; a process gone from the list is forgotten.
void find_holders(SocketWatch *w, Owners *owners)
{
    DIR *d = opendir("/proc");
    if (!d)
        return;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        int64_t now = cpu_clock(pid_t(pid));
        if (now < 0)
            continue;
        SocketClock &c = w->clocks[pid_t(pid)];
        c.listing = w->looks;
        if (!ran_since(&c, w->looks, now))
            continue;
        w->scanned++;
        read_descriptors(pid_t(pid), owners);
    }
    closedir(d);
    for (auto it = w->clocks.begin(); it != w->clocks.end();)
        it = it->second.listing == w->looks ? std::next(it) : w->clocks.erase(it);
}

std::string counted(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int socket_watch_open(SocketWatch *w)
{
    w->diag = Fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    return w->diag.get() < 0 ? errno : 0;
}

int socket_watch_look(SocketWatch *w, const SocketCharge &c)
{
    const int64_t start = learn_observe::monotonic_ns();
    if (w->last != 0 && start - w->last > kSocketLookNs)
        w->late++;
    w->last = start;
    w->looks++;
    std::vector<Alive> alive;
    std::unordered_set<uint16_t> listening;
    for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        for (uint8_t protocol : {uint8_t(IPPROTO_TCP), uint8_t(IPPROTO_UDP)}) {
            if (int r = dump(w, family, protocol, &alive, &listening); r != 0) {
                // The sockets new at the next look may have come before this
                // look: their holders' clocks then are not known.
                w->failed++;
                w->clocks.clear();
                return r;
            }
        }
    }
    Owners owners;
    owners.c = &c;
    std::unordered_set<uint32_t> known, pending;
    for (const Alive &a : alive) {
        known.insert(a.inode);
        if (!w->known.count(a.inode) || w->pending.count(a.inode))
            owners.sockets[a.inode];
    }
    w->known = std::move(known);
    if (owners.sockets.empty()) {
        w->pending.clear();
        return 0;
    }
    find_holders(w, &owners);
    for (const Alive &a : alive) {
        auto s = owners.sockets.find(a.inode);
        if (s == owners.sockets.end())
            continue;
        const Holders h = s->second;
        owners.sockets.erase(s);  // a socket dumped twice is charged once
        // One that no process held may have been closed since the dump:
        // it is counted if it is still there at the next look, and its
        // holder still not found.
        if (h.count == 0 && w->pending.count(a.inode))
            w->unowned++;
        else if (h.count == 0)
            pending.insert(a.inode);
        else if (h.count > 1)
            w->shared += h.wanted;
        else if (h.wanted) {
            LearnEvent e;
            e.access = !a.udp && listening.count(a.local_port) ? LearnAccess::accept
                                                               : LearnAccess::connect;
            address_text(a.family, a.peer, &e.address);
            e.port = a.peer_port;
            c.charge(c.context, h.first, e);
        }
    }
    w->pending = std::move(pending);
    return 0;
}

void socket_watch_incomplete(const SocketWatch &w, std::vector<std::string> *reasons)
{
    if (w.late)
        reasons->push_back(counted(w.late, "look at the sockets that came late",
                                   "looks at the sockets that came late"));
    if (w.failed)
        reasons->push_back(counted(w.failed, "look at the sockets that failed",
                                   "looks at the sockets that failed"));
    if (w.shared)
        reasons->push_back(counted(w.shared, "socket held by several processes",
                                   "sockets held by several processes"));
    if (w.unowned)
        reasons->push_back(counted(w.unowned, "socket whose process could not be found",
                                   "sockets whose process could not be found"));
}
