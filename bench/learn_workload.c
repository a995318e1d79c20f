/* The workloads of bench/learn_bench.sh:
 *   learn_workload files DIR           2,000 small files f0000..f1999 in DIR
 *   learn_workload opens DIR N         N opens and reads, round the 2,000
 *   learn_workload listen PORTFILE     accepts on loopback until killed
 *   learn_workload connects PORT N     N connections, each closed at once */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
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
    if (argc == 3 && !strcmp(argv[1], "listen")) {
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
        for (;;) {
            int c = accept(s, NULL, NULL);
            if (c >= 0)
                close(c);
        }
    }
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
