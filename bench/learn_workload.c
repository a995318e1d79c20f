/* The workloads of bench/learn_bench.sh and bench/learn_sockets_bench.sh:
 *   learn_workload files DIR           2,000 small files f0000..f1999 in DIR
 *   learn_workload opens DIR N         N opens and reads, round the 2,000
 *   learn_workload listen PORTFILE     accepts on loopback until killed
 *   learn_workload listen-hold PORTFILE  the same, each held until its peer
 *                                      closes it
 *   learn_workload connects PORT N     N connections, each closed at once
 *   learn_workload held PORT RATE S MS RATE connections a second for S
 *                                      seconds, each held open MS ms; prints
 *                                      how many it made
 *   learn_workload crowd N FDS         N idle processes holding FDS
 *                                      descriptors each, until killed */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kFiles = 2000 };

static struct sockaddr_in loopback(int port)
{
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* Accepts on S and holds each connection until its peer closes it. */
static int held_open(int s)
{
    int ep = epoll_create1(0);
    struct epoll_event e = {.events = EPOLLIN, .data.fd = s};
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, s, &e) != 0)
        return 1;
    for (;;) {
        struct epoll_event got[64];
        int n = epoll_wait(ep, got, 64, -1);
        for (int i = 0; i < n; i++) {
            int fd = got[i].data.fd;
            char byte;
            if (fd != s) {
                if (read(fd, &byte, 1) <= 0)
                    close(fd);
                continue;
            }
            int c = accept(s, NULL, NULL);
            struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
            if (c >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce) != 0)
                close(c);
        }
    }
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* RATE connections a second for SECONDS, each closed HOLD ms after it
 * opened; prints how many it made. */
static int connections_held(int port, long rate, long seconds, long hold)
{
    enum { kOpen = 4096 };
    static int fds[kOpen];
    static long long opened[kOpen];
    struct sockaddr_in a = loopback(port);
    long total = rate * seconds, made = 0, first = 0;
    long long start = now_ms();
    while (made < total || first < made) {
        long long now = now_ms();
        while (first < made && now - opened[first % kOpen] >= hold)
            close(fds[first++ % kOpen]);
        if (made < total && now - start >= made * 1000 / rate && made - first < kOpen) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            if (s < 0 || connect(s, (struct sockaddr *)&a, sizeof a) != 0)
                return 1;
            fds[made % kOpen] = s;
            opened[made++ % kOpen] = now;
            continue;
        }
        struct timespec nap = {0, 1000000};
        nanosleep(&nap, NULL);
    }
    printf("%ld\n", made);
    return 0;
}

int main(int argc, char **argv)
{
    char path[4096], buf[512];
    if (argc == 3 && !strcmp(argv[1], "files")) {
        memset(buf, 'x', 100);
        for (int i = 0; i < kFiles; i++) {
            snprintf(path, sizeof path, "%s/f%04d", argv[2], i);
            int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || write(fd, buf, 100) != 100)
                return 1;
            close(fd);
        }
        return 0;
    }
    if (argc == 4 && !strcmp(argv[1], "opens")) {
        long n = atol(argv[3]);
        for (long i = 0; i < n; i++) {
            snprintf(path, sizeof path, "%s/f%04ld", argv[2], i % kFiles);
            int fd = open(path, O_RDONLY);
            if (fd < 0 || read(fd, buf, sizeof buf) < 0)
                return 1;
            close(fd);
        }
        return 0;
    }
    if (argc == 3 && (!strcmp(argv[1], "listen") || !strcmp(argv[1], "listen-hold"))) {
        int hold = !strcmp(argv[1], "listen-hold");
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 512) != 0 ||
            getsockname(s, (struct sockaddr *)&a, &len) != 0)
            return 1;
        FILE *f = fopen(argv[2], "w");
        if (!f)
            return 1;
        fprintf(f, "%d\n", ntohs(a.sin_port));
        fclose(f);
        if (hold)
            return held_open(s);
        for (;;) {
            int c = accept(s, NULL, NULL);
            if (c >= 0)
                close(c);
        }
    }
    if (argc == 4 && !strcmp(argv[1], "crowd")) {
        int n = atoi(argv[2]), fds = atoi(argv[3]);
        for (int i = 0; i < n; i++) {
            if (fork() != 0)
                continue;
            for (int f = 0; f < fds; f++)
                open("/dev/null", O_RDONLY);
            for (;;)
                pause();
        }
        for (;;)
            pause();
    }
    if (argc == 6 && !strcmp(argv[1], "held"))
        return connections_held(atoi(argv[2]), atol(argv[3]), atol(argv[4]), atol(argv[5]));
    if (argc == 4 && !strcmp(argv[1], "connects")) {
        struct sockaddr_in a = loopback(atoi(argv[2]));
        long n = atol(argv[3]);
        for (long i = 0; i < n; i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            if (s < 0 || connect(s, (struct sockaddr *)&a, sizeof a) != 0)
                return 1;
            close(s);
        }
        return 0;
    }
    return 2;
}
