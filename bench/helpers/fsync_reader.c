/* The durability floor of output capture: reads standard input in chunks of at most 4 KiB
 * and appends each to FILE with one fsync per chunk. Prints
 * {"bytes":..,"chunks":..,"seconds":..} when standard input ends. */
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fsync_reader FILE\n");
        return 2;
    }
    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (out < 0) {
        perror("open");
        return 1;
    }
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    char buf[4096];
    long long bytes = 0, chunks = 0;
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) break;
        if (write(out, buf, (size_t)n) != n || fsync(out) != 0) {
            perror("write");
            return 1;
        }
        bytes += n;
        chunks++;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("{\"bytes\":%lld,\"chunks\":%lld,\"seconds\":%.6f}\n", bytes, chunks,
           (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9);
    return 0;
}
