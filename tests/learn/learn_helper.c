/* The observer tests' tracee: one access, or one hostile behaviour, a
 * subcommand. Exits 0 when it did what it was asked, 2 for a bad call. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Opening the file is what decides the result: the bytes are thrown away, and a read that fails
   ends the loop just as the end of the file does. */
static int read_file(const char *path)
{
    char buf[256];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    return 0;
}

/* Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
   ns. A signal handler that runs meanwhile cuts the sleep short, and the rest is not made up. */
static void nap(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, NULL);
}

/* Takes the port as text, as it comes from the command line. Port "0" is of use only for binding,
   where the kernel then picks a free one. */
static struct sockaddr_in loopback(const char *port)
{
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* The file's existence is the whole message. Callers make it only after their sockets are in
   place, so that whoever waits for it finds them there. */
static void touch(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

/* A socket of KIND (tcp4, tcp6 to ::1, mapped: tcp6 to ::ffff:127.0.0.1,
 * udp4) connected to PORT on loopback, or -1; bound: a TCP socket bound
 * to PORT on loopback and neither connected nor listening. */
static int connected(const char *kind, const char *port)
{
    /* Returns before any connect, so this socket has a local port but no peer. */
    if (!strcmp(kind, "bound")) {
        int b = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = loopback(port);
        return b >= 0 && bind(b, (struct sockaddr *)&a, sizeof a) == 0 ? b : -1;
    }
    int six = !strcmp(kind, "tcp6") || !strcmp(kind, "mapped");
    /* A kind that matches none of the names ends up as TCP over IPv4. For udp4 the connect below
       sends nothing and needs no receiver; it only fixes the peer address. */
    int s = socket(six ? AF_INET6 : AF_INET, !strcmp(kind, "udp4") ? SOCK_DGRAM : SOCK_STREAM, 0);
    struct sockaddr_in a = loopback(port);
    struct sockaddr_in6 a6 = {0};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = a.sin_port;
    /* The mapped form gives an AF_INET6 socket whose traffic is IPv4, so it reaches a listener on
       127.0.0.1. */
    inet_pton(AF_INET6, !strcmp(kind, "tcp6") ? "::1" : "::ffff:127.0.0.1", &a6.sin6_addr);
    int r = six ? connect(s, (struct sockaddr *)&a6, sizeof a6)
                : connect(s, (struct sockaddr *)&a, sizeof a);
    return s >= 0 && r == 0 ? s : -1;
}

/* A listener of FAMILY on loopback's port 0; its port into *port. */
static int listener(int family, int *port)
{
    int s = socket(family, SOCK_STREAM, 0);
    struct sockaddr_in6 a6 = {0};
    struct sockaddr_in a = loopback("0");
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    /* Bind and getsockname share this one address: it goes in with port 0 and comes back with the
       port the kernel chose, which is why the port is read only after the whole chain has
       succeeded. */
    struct sockaddr *at = family == AF_INET ? (struct sockaddr *)&a : (struct sockaddr *)&a6;
    socklen_t n = family == AF_INET ? sizeof a : sizeof a6;
    if (s < 0 || bind(s, at, n) != 0 || listen(s, 64) != 0 || getsockname(s, at, &n) != 0)
        return -1;
    *port = ntohs(family == AF_INET ? a.sin_port : a6.sin6_port);
    return s;
}

static void *thread_read(void *arg)
{
    read_file(arg);
    return NULL;
}

/* Set by main before it creates the thread, so the thread sees the value without a lock. */
static char **exec_argv;
static void *thread_exec(void *arg)
{
    (void)arg;
    /* An exec from a thread other than the first ends all the others, and the new program carries
       on under the process's PID. If it fails, _exit ends the whole process with 126, including
       the main thread that would otherwise pause forever. */
    execv(exec_argv[0], exec_argv);
    _exit(126);
}

static const char *go_file;
static void *thread_exec_later(void *arg)
{
    (void)arg;
    /* Polls every 10 ms, which lets a test choose the moment of the exec by creating the file. */
    while (access(go_file, F_OK) != 0)
        nap(10);
    execv(exec_argv[0], exec_argv);
    _exit(126);
}

static const char *die_port;
static void *thread_send(void *arg)
{
    (void)arg;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = loopback(die_port);
    /* Never ends by itself: the point is that the thread is in or near a system call at whatever
       moment the process is killed. UDP needs no receiver for this. */
    for (;;)
        sendto(s, "x", 1, 0, (struct sockaddr *)&a, sizeof a);
    return NULL;
}

/* Written by handlers and read by the serve loop, hence volatile sig_atomic_t. Pending signals of
   the same number merge, so usr2_seen counts handler runs, which can be fewer than the signals
   sent. */
static volatile sig_atomic_t usr2_seen, usr1_seen;
static void on_usr1(int sig)
{
    (void)sig, usr1_seen = 1;
}
static void on_usr2(int sig)
{
    (void)sig, usr2_seen++;
}

/* Makes a binary tree of processes: depth 3 forks 2 + 4 + 8 = 14 of them. Both children are
   started before either is waited for, so the branches run side by side. A nonzero exit or a death
   by signal below travels up through the exit statuses. */
static int bomb(int depth)
{
    if (depth == 0)
        return 0;
    for (int i = 0; i < 2; i++) {
        pid_t p = fork();
        if (p == 0)
            _exit(bomb(depth - 1));
    }
    int status, failed = 0;
    /* Ends when wait finds no child left to collect. */
    while (wait(&status) > 0)
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return failed;
}

int main(int argc, char **argv)
{
    /* Exit statuses follow one pattern: the conditions returned below are true on failure, so 0 is
       success and 1 a failed access. An exec that fails gives 126 or 127, and a command with the
       wrong number of arguments falls through to the 2 at the end. */
    if (argc < 2)
        return 2;
    const char *cmd = argv[1];
    if (!strcmp(cmd, "read")) {
        for (int i = 2; i < argc; i++)
            if (read_file(argv[i]) != 0)
                return 1;
        return 0;
    }
    if (!strcmp(cmd, "write") && argc == 3) {
        int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return fd < 0 || write(fd, "x", 1) != 1;
    }
    if (!strcmp(cmd, "append") && argc == 3) /* opened for writing, never written */
        return open(argv[2], O_WRONLY | O_APPEND | O_CLOEXEC) < 0;
    if (!strcmp(cmd, "list") && argc == 3) {
        DIR *d = opendir(argv[2]);
        if (!d)
            return 1;
        while (readdir(d)) {
        }
        closedir(d);
        return 0;
    }
    if (!strcmp(cmd, "make") && argc == 3) {
        char sub[4096], made[4096], moved[4096];
        snprintf(sub, sizeof sub, "%s/sub", argv[2]);
        snprintf(made, sizeof made, "%s/made", argv[2]);
        snprintf(moved, sizeof moved, "%s/moved", argv[2]);
        /* O_EXCL makes a leftover file an error, and O_RDONLY creates the file without opening it
           for writing. The steps after it undo what they made, so the directory ends up as it
           began. */
        int fd = open(made, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || mkdir(sub, 0755) != 0 || rename(made, moved) != 0 || unlink(moved) != 0 ||
            rmdir(sub) != 0)
            return 1;
        return 0;
    }
    if (!strcmp(cmd, "exec-at-pid") && argc >= 4) { /* its child is PID in its namespace */
        pid_t tid = (pid_t)atoi(argv[2]);
        /* Laid out as clone3 expects, ten 8-byte fields. The size passed with it tells the kernel
           that the set_tid fields are there. */
        struct clone_args_v2 {
            unsigned long long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size,
                tls, set_tid, set_tid_size;
        } args = {0};
        args.exit_signal = SIGCHLD;
        /* Points to an array of PIDs, one per namespace level from the innermost outwards; with a
           size of 1 only the innermost PID is chosen. The call fails if that PID is in use or the
           caller lacks the privilege. */
        args.set_tid = (unsigned long long)(uintptr_t)&tid;
        args.set_tid_size = 1;
        /* With no flags and no stack this acts like fork: the child gets 0 and goes on with its
           own copy of memory. */
        long child = syscall(SYS_clone3, &args, sizeof args);
        if (child == 0) {
            execv(argv[3], argv + 3);
            _exit(127);
        }
        int status;
        return child < 0 || waitpid((pid_t)child, &status, 0) != child || !WIFEXITED(status) ||
               WEXITSTATUS(status) != 0;
    }
    if (!strcmp(cmd, "rename") && argc == 4)
        return rename(argv[2], argv[3]) != 0;
    if (!strcmp(cmd, "threads") && argc == 4) {
        int n = atoi(argv[2]);
        pthread_t t[16];
        /* One name per thread, kept until the joins below, because a thread reads its name after
           the loop has moved on. With 3 and /srv/f they are /srv/f.0, /srv/f.1 and /srv/f.2. */
        char names[16][4096];
        for (int i = 0; i < n && i < 16; i++) {
            snprintf(names[i], sizeof names[i], "%s.%d", argv[3], i);
            pthread_create(&t[i], NULL, thread_read, names[i]);
        }
        for (int i = 0; i < n && i < 16; i++)
            pthread_join(t[i], NULL);
        return 0;
    }
    if (!strcmp(cmd, "thread-exec") && argc >= 3) {
        pthread_t t;
        exec_argv = argv + 2;
        pthread_create(&t, NULL, thread_exec, NULL);
        /* Main must not return, as that would end the process before the thread's exec. */
        for (;;)
            pause();
    }
    if (!strcmp(cmd, "thread-exec-at") && argc >= 4) { /* once FILE exists */
        pthread_t t;
        go_file = argv[2];
        exec_argv = argv + 3;
        pthread_create(&t, NULL, thread_exec_later, NULL);
        for (;;)
            pause();
    }
    if (!strcmp(cmd, "vfork") && argc >= 3) {
        /* The child runs in the parent's memory while the parent is suspended, so it may do
           nothing but exec or _exit. */
        pid_t p = vfork();
        if (p == 0) {
            execv(argv[2], argv + 2);
            _exit(126);
        }
        int status;
        waitpid(p, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if ((!strcmp(cmd, "connect") || !strcmp(cmd, "connect-nb")) && argc == 3) {
        int nb = !strcmp(cmd, "connect-nb");
        int s = socket(AF_INET, SOCK_STREAM | (nb ? SOCK_NONBLOCK : 0), 0);
        struct sockaddr_in a = loopback(argv[2]);
        int r = connect(s, (struct sockaddr *)&a, sizeof a);
        /* A nonblocking connect usually reports EINPROGRESS; having started the attempt is enough
           here, and its outcome is not awaited. */
        return !(r == 0 || (nb && errno == EINPROGRESS));
    }
    if (!strcmp(cmd, "connect6") && argc == 3) { /* to an IPv4-mapped address */
        int s = socket(AF_INET6, SOCK_STREAM, 0);
        struct sockaddr_in6 a = {0};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons((unsigned short)atoi(argv[2]));
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        return connect(s, (struct sockaddr *)&a, sizeof a) != 0;
    }
    if ((!strcmp(cmd, "sendto") || !strcmp(cmd, "sendmsg") || !strcmp(cmd, "sendmmsg")) &&
        argc == 3) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = loopback(argv[2]);
        struct iovec iov = {"x", 1};
        struct mmsghdr m[2] = {0};
        for (int i = 0; i < 2; i++) {
            m[i].msg_hdr.msg_name = &a;
            m[i].msg_hdr.msg_namelen = sizeof a;
            m[i].msg_hdr.msg_iov = &iov;
            m[i].msg_hdr.msg_iovlen = 1;
        }
        if (!strcmp(cmd, "sendto"))
            return sendto(s, "x", 1, 0, (struct sockaddr *)&a, sizeof a) != 1;
        if (!strcmp(cmd, "sendmsg"))
            return sendmsg(s, &m[0].msg_hdr, 0) != 1;
        /* Counts messages, whereas the two returns above compare a number of bytes. */
        return sendmmsg(s, m, 2, 0) != 2;
    }
    if (!strcmp(cmd, "accept") && argc == 3) { /* accepts a connection of its own */
        int l = socket(AF_INET, SOCK_STREAM, 0), c = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = loopback(argv[2]);
        socklen_t n = sizeof a;
        /* One thread can play both sides because the kernel completes the connection in the listen
           queue, before accept4 is called. Getsockname supplies the real port when 0 was asked
           for. */
        if (bind(l, (struct sockaddr *)&a, sizeof a) != 0 || listen(l, 1) != 0 ||
            getsockname(l, (struct sockaddr *)&a, &n) != 0 ||
            connect(c, (struct sockaddr *)&a, sizeof a) != 0)
            return 1;
        return accept4(l, NULL, NULL, SOCK_CLOEXEC) < 0;
    }
    if (!strcmp(cmd, "bind") && argc == 3) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = loopback(argv[2]);
        return bind(s, (struct sockaddr *)&a, sizeof a) != 0;
    }
    if (!strcmp(cmd, "euid")) /* 0 when it runs with root's rights */
        return geteuid() != 0;
    if (!strcmp(cmd, "own-filter")) { /* 0 when its own filter's stop meets no tracer */
        /* Loads the call number; getppid goes on to the TRACE return, and any other call skips one
           instruction to ALLOW. */
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0), /* seccomp_data.nr */
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {sizeof code / sizeof code[0], code};
        /* Without no_new_privs the kernel refuses a filter from an unprivileged process. */
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
            return 1;
        /* When no tracer takes up a TRACE result, the kernel skips the call and gives ENOSYS, an
           error getppid otherwise never has. */
        return !(syscall(SYS_getppid) < 0 && errno == ENOSYS);
    }
    if (!strcmp(cmd, "uring")) { /* 0 when refused as unknown */
        /* As large as struct io_uring_params, and zeroed, so that a kernel that knows the call
           would not fault on it. */
        char params[120] = {0};
        long r = syscall(SYS_io_uring_setup, 1, params);
        return !(r < 0 && errno == ENOSYS);
    }
    if (!strcmp(cmd, "die-mid-call") && argc == 3) {
        pthread_t t;
        die_port = argv[2];
        pthread_create(&t, NULL, thread_send, NULL);
        /* Gives the thread time to get into its sending loop before the kill. */
        nap(50);
        kill(getpid(), SIGKILL);
        return 1;
    }
    if (!strcmp(cmd, "forkbomb") && argc == 3)
        return bomb(atoi(argv[2]));
    if (!strcmp(cmd, "pidfile") && argc == 3) { /* writes its PID, then waits */
        char text[32];
        int n = snprintf(text, sizeof text, "%d\n", getpid());
        int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, text, (size_t)n) != n)
            return 1;
        close(fd);
        for (;;)
            pause();
    }
    /* The arguments are KIND PORT READY [GO [MS]], so MS can be given only together with GO. After
       MS the socket is closed, but the process itself stays until killed. */
    if (!strcmp(cmd, "hold") && argc >= 5) {
        /* Once GO exists (when given), connects a socket of KIND to PORT,
         * makes READY, and holds it until killed, or for MS ms. */
        if (argc >= 6)
            while (access(argv[5], F_OK) != 0)
                nap(10);
        int s = connected(argv[2], argv[3]);
        if (s < 0)
            return 1;
        touch(argv[4]);
        if (argc >= 7) {
            nap(atol(argv[6]));
            close(s);
        }
        for (;;)
            pause();
    }
    if (!strcmp(cmd, "connect-exec") && argc >= 5) {
        /* Once GO exists, connects to PORT and executes PROG ARGS with the
         * socket still open. */
        while (access(argv[3], F_OK) != 0)
            nap(10);
        /* The descriptor is not kept because nobody here uses it; it is opened without
           close-on-exec and so stays open in PROG. */
        if (connected("tcp4", argv[2]) < 0)
            return 1;
        execv(argv[4], argv + 4);
        return 126;
    }
    if (!strcmp(cmd, "hold-after") && argc == 5) { /* idle until a writer opens FIFO */
        /* Opening a FIFO for reading blocks until a writer comes, and the read then waits for a
           byte. A writer that closes without sending one makes this exit with 1. */
        int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        char byte;
        if (fd < 0 || read(fd, &byte, 1) != 1 || connected("tcp4", argv[3]) < 0)
            return 1;
        touch(argv[4]);
        for (;;)
            pause();
    }
    if (!strcmp(cmd, "hold-shared") && argc == 4) { /* one socket, two processes */
        if (connected("tcp4", argv[2]) < 0)
            return 1;
        /* The fork copies the descriptor, so both processes hold the same socket. READY is made
           after it, when the second holder exists; killing one leaves the connection open in the
           other. */
        if (fork() == 0)
            for (;;)
                pause();
        touch(argv[3]);
        for (;;)
            pause();
    }
    if (!strcmp(cmd, "in-flight") && argc == 4) {
        /* A connection sent to itself over a Unix socket and closed: no
         * process holds it while it waits there, unread. */
        int pair[2], s = connected("tcp4", argv[2]);
        /* A stream socket passes descriptors only along with real data, hence the one byte. */
        char byte = 'x', room[CMSG_SPACE(sizeof(int))] = {0};
        struct iovec iov = {&byte, 1};
        struct msghdr m = {0};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = room;
        m.msg_controllen = sizeof room;
        struct cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        /* CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted for the buffer. */
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &s, sizeof s);
        if (s < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || sendmsg(pair[0], &m, 0) != 1)
            return 1;
        /* The queued message has its own reference to the socket, so the connection outlives this
           close. The Unix pair must stay open and unread, or the reference would go. */
        close(s);
        touch(argv[3]);
        for (;;)
            pause();
    }
    if (!strcmp(cmd, "listen-hold") && argc == 3) {
        /* Listens on 127.0.0.1 and ::1, writes "PORT4 PORT6" to FILE, and
         * holds every connection it accepts. */
        int p4 = 0, p6 = 0;
        int s4 = listener(AF_INET, &p4), s6 = listener(AF_INET6, &p6);
        char text[32];
        int n = snprintf(text, sizeof text, "%d %d\n", p4, p6);
        /* Written under another name and renamed, so a reader waiting for FILE never sees it empty
           or half written. */
        char part[4096];
        snprintf(part, sizeof part, "%s.part", argv[2]);
        int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (s4 < 0 || s6 < 0 || fd < 0 || write(fd, text, (size_t)n) != n || close(fd) != 0 ||
            rename(part, argv[2]) != 0)
            return 1;
        struct pollfd fds[2] = {{s4, POLLIN, 0}, {s6, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0)
                continue;
            /* The accepted descriptors are dropped but not closed, which is what holds the
               connections. */
            for (int i = 0; i < 2; i++)
                if (fds[i].revents)
                    accept(fds[i].fd, NULL, NULL);
        }
    }
    if (!strcmp(cmd, "pair") && argc == 3) {
        /* In a network namespace of its own, loopback is down: brings it
         * up, then connects to its own listener and holds both ends. */
        int c = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr = {0};
        strcpy(ifr.ifr_name, "lo");
        if (ioctl(c, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
            ifr.ifr_flags |= IFF_UP;
            ioctl(c, SIOCSIFFLAGS, &ifr);
        }
        int port = 0;
        int s = listener(AF_INET, &port);
        char text[16];
        snprintf(text, sizeof text, "%d", port);
        if (s < 0 || connected("tcp4", text) < 0 || accept(s, NULL, NULL) < 0)
            return 1;
        touch(argv[2]);
        for (;;)
            pause();
    }
    if (!strcmp(cmd, "serve") && argc == 4) {
        /* Reads FILE and runs PROG FILE every 20 ms until SIGUSR1; exits with
         * 10 + the number of SIGUSR2 it got. */
        signal(SIGUSR1, on_usr1);
        signal(SIGUSR2, on_usr2);
        while (!usr1_seen) {
            read_file(argv[2]);
            pid_t p = fork();
            if (p == 0) {
                /* Sends the program's standard output away so that it does not mix with the
                   tracee's own. */
                dup2(open("/dev/null", O_WRONLY), 1);
                execl(argv[3], argv[3], argv[2], (char *)NULL);
                _exit(126);
            }
            waitpid(p, NULL, 0);
            nap(20);
        }
        /* The 10 keeps the count apart from the statuses 0, 1 and 2: two signals seen give 12. */
        return 10 + usr2_seen;
    }
    return 2;
}
