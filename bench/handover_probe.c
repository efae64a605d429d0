/* Runs a launcher under ptrace up to the moment it hands over, and reports
 * what it cost until then: the system calls it made from its first
 * instruction up to and including the execve of its target, and its peak
 * resident memory (VmHWM) at that execve. Measured here because after the
 * execve the kernel's high-water mark also covers the target.
 * Linux only (ptrace, /proc): a benchmark tool, not part of the launcher.
 *
 * usage: handover-probe PATH   (PATH is started with itself as argument 0)
 * prints: "<system calls> <peak KiB>" */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static long peak_kib(pid_t pid) {
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/status", (int)pid);
    FILE* status = fopen(name, "r");
    if (status == NULL) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    fclose(status);
    return kib;
}

static void fail(const char* what) {
    perror(what);
    exit(2);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) fail("handover-probe: fork");
    if (pid == 0) {
        char* const args[] = {argv[1], NULL};
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        execv(argv[1], args);
        _exit(127);
    }

    int status;
    /* The first stop is the SIGTRAP that follows the launcher's own execve. */
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        fprintf(stderr, "handover-probe: %s did not start\n", argv[1]);
        return 2;
    }
    if (ptrace(PTRACE_SETOPTIONS, pid, NULL, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        fail("handover-probe: PTRACE_SETOPTIONS");

    long calls = 0;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, NULL, deliver) != 0) fail("handover-probe: PTRACE_SYSCALL");
        deliver = 0;
        if (waitpid(pid, &status, 0) != pid) fail("handover-probe: waitpid");
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            fprintf(stderr, "handover-probe: %s ended without handing over\n", argv[1]);
            return 2;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            fail("handover-probe: PTRACE_GET_SYSCALL_INFO");
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        ++calls;
        if (info.entry.nr == SYS_execve) break;
    }
    const long kib = peak_kib(pid);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    printf("%ld %ld\n", calls, kib);
    return 0;
}
