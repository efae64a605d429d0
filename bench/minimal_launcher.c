/* The yardstick: the least a launcher can do in C, statically linked, making
 * the same system calls as ours in the same order (access and stat of
 * launcher-target, open/read/close of it, access and stat of korvane, chdir,
 * execve). It only knows absolute launcher paths and short target lines,
 * which is all the benchmark gives it. */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

static int exists_not_dir(const char* name) {
    struct stat info;
    if (access(name, F_OK) != 0) return 0;
    return !(stat(name, &info) == 0 && S_ISDIR(info.st_mode));
}

int main(int argc, char** argv) {
    (void)argc;
    char name[4096];
    char dir[4096];
    char target[4096 + 8];

    /* <bundle>/Contents/MacOS/x -> <bundle>/Contents/Resources/launcher-target */
    size_t len = strlen(argv[0]);
    if (len >= sizeof name - 32) return 2;
    memcpy(name, argv[0], len + 1);
    char* slash = strrchr(name, '/');
    if (slash == NULL) return 2;
    *slash = '\0';
    slash = strrchr(name, '/');
    if (slash == NULL) return 2;
    strcpy(slash + 1, "Resources/launcher-target");

    if (!exists_not_dir(name)) return 1;
    int fd = open(name, O_RDONLY);
    if (fd < 0) return 1;
    ssize_t n = read(fd, dir, 256);
    close(fd);
    if (n <= 0) return 1;
    size_t end = 0;
    while (end < (size_t)n && dir[end] != '\n' && dir[end] != '\r') ++end;
    dir[end] = '\0';

    memcpy(target, dir, end);
    memcpy(target + end, "/korvane", sizeof "/korvane");
    if (!exists_not_dir(target)) return 1;
    (void)chdir(dir);
    char* const args[] = {target, target, NULL};
    execve(target, args, environ);
    return 1;
}
