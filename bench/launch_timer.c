/* Times launches of several programs the way a user's start pays for them:
 * spawn, wait, repeat. posix_spawn and wait4 directly, so the driver adds as
 * little as it can to each launch. Within a round the candidates take turns
 * launch by launch (in an order that rotates from round to round), so that
 * whatever else the machine is doing hits them alike.
 *
 * usage: launch-timer ROUNDS LAUNCHES_PER_ROUND OURS NAME=PATH...
 * Each PATH is started with itself as its only argument and must exit 0. */
#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

enum { kMaxCandidates = 16 };

struct candidate {
    const char* name;
    char* path;
    double* per_round_us; /* mean microseconds a launch, one value a round */
    long max_rss_kib;
    long minor_faults; /* summed over all timed and untimed launches */
    long launches;
};

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static void launch_once(struct candidate* c) {
    char* const args[] = {c->path, NULL};
    pid_t pid;
    const int error = posix_spawn(&pid, c->path, NULL, NULL, args, environ);
    if (error != 0) {
        fprintf(stderr, "launch-timer: cannot start %s: %s\n", c->path, strerror(error));
        exit(2);
    }
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("launch-timer: wait4");
            exit(2);
        }
    }
    /* A launcher that did not hand over ends with 1 or 217, never 0. */
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "launch-timer: %s did not reach korvane (wait status %d)\n", c->name, status);
        exit(2);
    }
    if (usage.ru_maxrss > c->max_rss_kib) c->max_rss_kib = usage.ru_maxrss;
    c->minor_faults += usage.ru_minflt;
    ++c->launches;
}

static double time_launch(struct candidate* c) {
    const double start = now_us();
    launch_once(c);
    return now_us() - start;
}

static int compare_doubles(const void* a, const void* b) {
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

/* Sorts `values` in place. */
static double median(double* values, int n) {
    qsort(values, (size_t)n, sizeof *values, compare_doubles);
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s ROUNDS LAUNCHES OURS NAME=PATH...\n", argv[0]);
        return 2;
    }
    const int rounds = atoi(argv[1]);
    const int launches = atoi(argv[2]);
    const char* ours_name = argv[3];
    if (rounds < 1 || launches < 1) return 2;

    struct candidate candidates[kMaxCandidates];
    int count = 0;
    int ours = -1;
    for (int i = 4; i < argc && count < kMaxCandidates; ++i) {
        char* eq = strchr(argv[i], '=');
        if (eq == NULL) return 2;
        *eq = '\0';
        struct candidate* c = &candidates[count];
        c->name = argv[i];
        c->path = eq + 1;
        c->per_round_us = calloc((size_t)rounds, sizeof(double));
        c->max_rss_kib = 0;
        c->minor_faults = 0;
        c->launches = 0;
        if (strcmp(c->name, ours_name) == 0) ours = count;
        ++count;
    }
    if (ours < 0) {
        fprintf(stderr, "launch-timer: no candidate named %s\n", ours_name);
        return 2;
    }

    /* Warm-up: page cache, dentries, the CPU's frequency; not counted. */
    for (int i = 0; i < launches / 4 + 1; ++i)
        for (int k = 0; k < count; ++k) time_launch(&candidates[k]);

    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < launches; ++i) {
            for (int k = 0; k < count; ++k) {
                struct candidate* c = &candidates[(r + k) % count];
                c->per_round_us[r] += time_launch(c);
            }
        }
        for (int k = 0; k < count; ++k) candidates[k].per_round_us[r] /= launches;
    }

    printf("%d rounds x %d launches of each, taking turns; microseconds a launch\n", rounds, launches);
    printf("%-28s %9s %9s %9s %13s %13s\n", "", "median", "min", "max", "ru_maxrss KiB", "faults a run");
    for (int i = 0; i < count; ++i) {
        struct candidate* c = &candidates[i];
        double sorted[rounds];
        memcpy(sorted, c->per_round_us, sizeof sorted);
        const double med = median(sorted, rounds);
        printf("%-28s %9.1f %9.1f %9.1f %13ld %13.1f\n", c->name, med, sorted[0], sorted[rounds - 1],
               c->max_rss_kib, (double)c->minor_faults / c->launches);
    }

    printf(
        "(ru_maxrss is the high-water mark of launcher and korvane together;\n"
        " faults a run: minor page faults of one launch, hand-over included)\n");
    printf("\n%s against each (median of per-round ratios, min-max)\n", ours_name);
    for (int i = 0; i < count; ++i) {
        if (i == ours) continue;
        double ratio[rounds];
        for (int r = 0; r < rounds; ++r)
            ratio[r] = candidates[ours].per_round_us[r] / candidates[i].per_round_us[r];
        const double med = median(ratio, rounds);
        printf("  / %-24s %6.3f   (%.3f-%.3f)\n", candidates[i].name, med, ratio[0], ratio[rounds - 1]);
    }
    return 0;
}
