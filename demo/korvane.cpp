// The demo's target program: says where and how it was started, so that the
// hand-over can be seen.

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    char cwd[4096];
    std::printf("korvane: running as pid %ld (parent %ld) in %s\n", static_cast<long>(getpid()),
                static_cast<long>(getppid()), getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (int i = 0; i < argc; ++i) std::printf("korvane: argv[%d] = %s\n", i, argv[i]);
    return 0;
}
