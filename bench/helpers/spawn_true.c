/* posix_spawn + waitpid of a program COUNT times; latencies in microseconds as JSON like
 * rtt_client's. The baseline of starting a foreground execution. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

/* Passed to posix_spawn so that the child gets this process's environment. */
extern char** environ;

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    const char* prog = argc > 1 ? argv[1] : "/bin/true";
    int count = argc > 2 ? atoi(argv[2]) : 200;
    double* t = malloc(sizeof(double) * (size_t)count);
    char* args[] = {(char*)prog, NULL};
    for (int i = 0; i < count; ++i) {
        /* Each sample runs from before the spawn until the child is reaped, so it includes the
           program's own run time. Waiting each time also keeps children from overlapping or piling
           up as zombies. */
        double t0 = now_us();
        pid_t pid;
        /* posix_spawn returns an error number directly instead of -1, hence the test against zero. */
        if (posix_spawn(&pid, prog, NULL, NULL, args, environ) != 0) return 1;
        int st;
        waitpid(pid, &st, 0);
        t[i] = now_us() - t0;
    }
    qsort(t, (size_t)count, sizeof(double), cmp);
    printf("{\"n\":%d,\"p50\":%.1f,\"p99\":%.1f,\"min\":%.1f,\"max\":%.1f}\n", count, t[count / 2],
           t[(int)((count - 1) * 0.99)], t[0], t[count - 1]);
    return 0;
}
