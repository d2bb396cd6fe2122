/* Round trips of one request line over a Unix socket, one at a time; prints the latencies
 * in microseconds as JSON: {"n":..,"p50":..,"p99":..,"min":..,"max":..}.
 *
 *   rtt_client SOCKET COUNT REQUEST [SETUP]
 *
 * SETUP, when given, is sent once first; the value of "client_id" in its answer replaces
 * every @CLIENT@ in REQUEST. Each REQUEST answer must be one line; one holding "error"
 * counts as a failure and ends the run with status 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static int fd;
/* Receive buffer for fd: the first rlen bytes have been read but not yet returned as lines. */
static char rbuf[1 << 20];
static size_t rlen;

/* Returns the next line without its newline, or NULL at end of input, on a read error, or when
   rbuf is full with no newline in it. The result lives in static storage, so the next call
   overwrites it. */
static char* read_line(void) {
    static char line[1 << 20];
    for (;;) {
        char* lf = memchr(rbuf, '\n', rlen);
        if (lf) {
            size_t n = (size_t)(lf - rbuf);
            if (n >= sizeof line) n = sizeof line - 1;
            memcpy(line, rbuf, n);
            line[n] = 0;
            /* Drops the line and its newline, then shifts the rest down, so a read that brought in
               more than one line loses nothing. */
            rlen -= (size_t)(lf - rbuf) + 1;
            memmove(rbuf, lf + 1, rlen);
            return line;
        }
        if (rlen == sizeof rbuf) return NULL;
        ssize_t r = read(fd, rbuf + rlen, sizeof rbuf - rlen);
        if (r <= 0) return NULL;
        rlen += (size_t)r;
    }
}

static void send_all(const char* s, size_t n) {
    while (n > 0) {
        /* A stream socket may accept only part of the data, so the loop advances by what was
           written. */
        ssize_t w = write(fd, s, n);
        if (w <= 0) {
            perror("write");
            exit(1);
        }
        s += w;
        n -= (size_t)w;
    }
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static char* replace_all(const char* s, const char* from, const char* to) {
    size_t fl = strlen(from), tl = strlen(to), count = 0;
    for (const char* p = s; (p = strstr(p, from)); p += fl) count++;
    /* Sized as if each match stayed and its replacement were added, which is an upper bound. The 2
       extra bytes cover the terminator and the newline that main appends. For "a@CLIENT@b" with
       "xyz" that is 10 + 3 + 2 = 15 bytes, of which "axyzb" and its two extra bytes use 7. */
    char* out = malloc(strlen(s) + count * tl + 2);
    char* o = out;
    for (const char* p = s;;) {
        const char* q = strstr(p, from);
        if (!q) {
            strcpy(o, p);
            break;
        }
        memcpy(o, p, (size_t)(q - p));
        o += q - p;
        memcpy(o, to, tl);
        o += tl;
        p = q + fl;
    }
    return out;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: rtt_client SOCKET COUNT REQUEST [SETUP]\n");
        return 2;
    }
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        perror("connect");
        return 1;
    }
    int count = atoi(argv[2]);
    char* request = strdup(argv[3]);
    if (argc > 4) {
        send_all(argv[4], strlen(argv[4]));
        send_all("\n", 1);
        /* The answer and id both point into read_line's static buffer, so replace_all has to copy
           the id before the next read_line. */
        char* answer = read_line();
        char* id = answer ? strstr(answer, "\"client_id\":\"") : NULL;
        if (!id) {
            fprintf(stderr, "setup failed: %s\n", answer ? answer : "(no answer)");
            return 1;
        }
        id += strlen("\"client_id\":\"");
        char* end = strchr(id, '"');
        *end = 0;
        request = replace_all(argv[3], "@CLIENT@", id);
    }
    size_t rl = strlen(request);
    /* The newline replaces the terminator, so request is no longer a C string from here on; the
       loop passes the length rl + 1 instead. */
    request[rl] = '\n';
    double* t = malloc(sizeof(double) * (size_t)count);
    for (int i = 0; i < count; ++i) {
        double t0 = now_us();
        send_all(request, rl + 1);
        char* answer = read_line();
        /* The sample is taken before the answer is searched for an error, keeping the scan out of
           the latency. */
        t[i] = now_us() - t0;
        if (!answer || strstr(answer, "\"error\"")) {
            fprintf(stderr, "request failed: %s\n", answer ? answer : "(no answer)");
            return 1;
        }
    }
    qsort(t, (size_t)count, sizeof(double), cmp);
    /* With count = 200 the sorted samples are t[100] for p50 and t[197] for p99, since 199 * 0.99
       = 197.01 truncates. */
    printf("{\"n\":%d,\"p50\":%.1f,\"p99\":%.1f,\"min\":%.1f,\"max\":%.1f}\n", count, t[count / 2],
           t[(int)((count - 1) * 0.99)], t[0], t[count - 1]);
    return 0;
}
