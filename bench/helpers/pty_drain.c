/* Runs a program on a new terminal in its default mode (as a session's program gets it) and
 * reads the terminal as fast as it can, keeping nothing: the most a reader of a terminal can
 * take from that program on this kernel. Prints {"seconds": s, "bytes": n}. */
#include <pty.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: pty_drain PROGRAM [ARG...]\n");
        return 2;
    }
    struct winsize size = {50, 200, 0, 0};
    int fd;
    const double t0 = now();
    pid_t pid = forkpty(&fd, NULL, NULL, &size);
    if (pid < 0) return 1;
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    static char buf[1 << 16];
    long long total = 0;
    ssize_t n;
    /* Ends with EIO once the program and every holder of the terminal have gone. */
    while ((n = read(fd, buf, sizeof buf)) > 0) total += n;
    int status;
    waitpid(pid, &status, 0);
    printf("{\"seconds\": %.6f, \"bytes\": %lld}\n", now() - t0, total);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
