/* Overlapping connections to the daemon: COUNT Unix connections are opened first and held,
 * then all at once, one thread each, every connection resumes a client of its own instance
 * id, asks runtime/ready, lists sessions and closes; with SPREAD_MS the closes are spread
 * evenly over that time after the calls. Prints {"seconds":..,"failures":..}.
 *
 *   unix_burst SOCKET COUNT [SPREAD_MS] */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* Holds the workers until all of them and main have arrived, so the calls start together. */
static pthread_barrier_t gate;
static int count;
static int spread_ms;
static int failures;
/* Guards failures while workers run; main reads the total without it, after joining them all. */
static pthread_mutex_t failures_mu = PTHREAD_MUTEX_INITIALIZER;

struct conn {
    int fd;
    int index;
};

/* Reads one byte at a time so that nothing past the newline is taken from the socket, which lets
   the calls work without a buffer carried between them. A line longer than cap - 1 bytes is cut
   there and still returns 0. */
static int read_line(int fd, char* buf, size_t cap) {
    size_t n = 0;
    while (n + 1 < cap) {
        ssize_t r = read(fd, buf + n, 1);
        if (r <= 0) return -1;
        if (buf[n] == '\n') break;
        n++;
    }
    buf[n] = 0;
    return 0;
}

/* Sends one newline-terminated request and waits for one reply line. A reply without "result",
   such as a JSON-RPC error, fails just like a broken connection. */
static int call(int fd, const char* line, char* reply, size_t cap) {
    size_t len = strlen(line);
    while (len > 0) {
        ssize_t w = write(fd, line, len);
        if (w <= 0) return -1;
        line += w;
        len -= (size_t)w;
    }
    if (read_line(fd, reply, cap) != 0) return -1;
    return strstr(reply, "\"result\"") ? 0 : -1;
}

static void* run(void* arg) {
    struct conn* c = arg;
    /* Zeroing client terminates the id copied into it and lets an empty first byte mean that no id
       was obtained. */
    char request[512], reply[8192], client[128] = {0};
    pthread_barrier_wait(&gate);
    int ok = 0;
    /* The process id and index make the instance id differ between connections and between
       concurrent runs. */
    snprintf(request, sizeof request,
             "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"client/resume\",\"params\":{\"protocol_version\":"
             "\"tavrin.execution.v1\",\"client_name\":\"burst\",\"client_instance_id\":\"burst-%d-%d\","
             "\"requested_capabilities\":[],\"metadata\":{}}}\n",
             (int)getpid(), c->index);
    if (call(c->fd, request, reply, sizeof reply) == 0) {
        const char* at = strstr(reply, "\"client_id\":\"");
        if (at) {
            /* Skips the 13 characters of "client_id":" to reach the value itself. */
            at += 13;
            size_t n = strcspn(at, "\"");
            /* An id of 128 bytes or more is not copied, so client stays empty and the connection
               counts as failed. */
            if (n < sizeof client) memcpy(client, at, n);
        }
        ok = client[0] != 0 &&
             call(c->fd, "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"runtime/ready\"}\n", reply, sizeof reply) == 0;
        if (ok) {
            snprintf(request, sizeof request,
                     "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session/list\",\"params\":{\"client_id\":\"%s\"}}\n",
                     client);
            ok = call(c->fd, request, reply, sizeof reply) == 0;
        }
    }
    /* With spread_ms = 1000 and count = 4 the closes wait 0, 250, 500 and 750 ms. These waits are
       part of the reported seconds. */
    if (spread_ms > 0) usleep((useconds_t)(spread_ms * 1000L * c->index / count));
    close(c->fd);
    if (!ok) {
        pthread_mutex_lock(&failures_mu);
        failures++;
        pthread_mutex_unlock(&failures_mu);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: unix_burst SOCKET COUNT\n");
        return 2;
    }
    /* count and spread_ms are set before any thread exists and do not change afterwards, so
       workers read them without a lock. */
    count = atoi(argv[2]);
    if (argc > 3) spread_ms = atoi(argv[3]);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    struct conn* conns = calloc((size_t)count, sizeof *conns);
    pthread_t* threads = calloc((size_t)count, sizeof *threads);
    /* Every connection is open before the first thread starts, so connecting is not part of the
       measured time. */
    for (int i = 0; i < count; i++) {
        conns[i].index = i;
        conns[i].fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (conns[i].fd < 0 || connect(conns[i].fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
            perror("connect");
            return 1;
        }
    }
    /* The extra party is main, which keeps the gate shut until all threads have been created. */
    pthread_barrier_init(&gate, NULL, (unsigned)count + 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    /* A small stack keeps many threads cheap; run's own buffers take 512 + 8192 + 128 = 8832 bytes
       of it. */
    pthread_attr_setstacksize(&attr, 64 * 1024);
    for (int i = 0; i < count; i++) {
        if (pthread_create(&threads[i], &attr, run, &conns[i]) != 0) {
            perror("pthread_create");
            return 1;
        }
    }
    struct timespec t0, t1;
    pthread_barrier_wait(&gate);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < count; i++) pthread_join(threads[i], NULL);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    printf("{\"seconds\":%.3f,\"failures\":%d}\n",
           (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9, failures);
    return failures ? 1 : 0;
}
