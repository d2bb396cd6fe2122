/* Round trips of GET /v1/capabilities to a loopback HTTP server, one at a time; prints the
 * latencies in microseconds as JSON: {"n":..,"p50":..,"p99":..}.
 *
 *   http_rtt PORT COUNT TOKEN [fresh]
 *
 * Requests share one connection, or with "fresh" each opens its own. A status other than
 * 200 ends the run with status 1. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Holds bytes received but not yet consumed; the first len bytes are valid. They carry over from
   one read_response to the next on a shared connection. */
static char buf[1 << 16];
static size_t len;

static int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        perror("connect");
        exit(1);
    }
    /* Turns off Nagle's algorithm, so a small request is not held back waiting for an
       acknowledgement, which would inflate the latency. */
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    /* Bytes left from an earlier connection would otherwise be parsed as the start of this one's
       first response. */
    len = 0;
    return fd;
}

/* Reads one response; its status. */
static int read_response(int fd) {
    char* end;
    /* Reads until the blank line that ends the headers. If buf fills first, the read length is
       zero, read returns 0 and the call gives -1. */
    while (!(end = memmem(buf, len, "\r\n\r\n", 4))) {
        ssize_t r = read(fd, buf + len, sizeof buf - len);
        if (r <= 0) return -1;
        len += (size_t)r;
    }
    size_t head = (size_t)(end - buf) + 4;
    /* The match is case-sensitive and limited to the header bytes; without this header the body
       counts as empty. */
    char* cl = memmem(buf, head, "Content-Length: ", 16);
    size_t body = cl ? strtoul(cl + 16, NULL, 10) : 0;
    while (len < head + body) {
        ssize_t r = read(fd, buf + len, sizeof buf - len);
        if (r <= 0) return -1;
        len += (size_t)r;
    }
    /* The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" yields 200. */
    int status = atoi(buf + 9);
    /* Moves whatever arrived after this response to the front, where the next call starts parsing. */
    memmove(buf, buf + head + body, len - head - body);
    len -= head + body;
    return status;
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    /* Compares instead of subtracting, since a difference such as 0.4 converted to int would
       become 0 and read as equal. */
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    int port = atoi(argv[1]), n = atoi(argv[2]);
    int fresh = argc > 4 && strcmp(argv[4], "fresh") == 0;
    char request[512];
    int rl = snprintf(request, sizeof request,
                      "GET /v1/capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n", argv[3]);
    double* t = malloc(sizeof(double) * (size_t)n);
    int fd = fresh ? -1 : connect_to(port);
    for (int i = 0; i < n; i++) {
        double t0 = now_us();
        /* With "fresh" the sample also covers connection setup here and the close below. */
        if (fresh) fd = connect_to(port);
        if (write(fd, request, (size_t)rl) != rl || read_response(fd) != 200) {
            fprintf(stderr, "request %d failed\n", i);
            return 1;
        }
        if (fresh) close(fd);
        t[i] = now_us() - t0;
    }
    qsort(t, (size_t)n, sizeof(double), cmp);
    /* With n = 50 the sorted samples used are t[25] for p50 and t[49] for p99, since 49.5
       truncates. */
    printf("{\"n\":%d,\"p50\":%.1f,\"p99\":%.1f}\n", n, t[n / 2], t[(int)(n * 0.99)]);
    return 0;
}
