/* System calls that misbehave the way a real system's may, in the tool only.
 * Preloaded (LD_PRELOAD) in front of the C library; in the program that
 * E2E_FAULTS_EXE names (compared with what /proc/self/exe reads) it makes the
 * calls listed in E2E_FAULTS (names separated by commas) misbehave:
 *
 *   fcntl-getlk   fcntl F_GETLK and F_OFD_GETLK fail with ENOLCK, as on a
 *                 file system that keeps no locks (some network file systems)
 *   short-writes  a write to a regular file writes only half of what it was
 *                 given (rounded down, never less than one byte), as a write
 *                 that a signal interrupts or that reaches a quota may
 *
 * Every other program (dpkg, apt-get and whatever else the tool starts
 * inherits the library) gets the real calls unchanged, so only the tool has
 * to cope. An unknown name in E2E_FAULTS is reported on standard error.
 *
 * E2E_FAULTS_LOG, when set, names a file that gets one line per call made to
 * misbehave, fields separated by tabs, so that a case sees the library at work:
 *
 *   fcntl  CMD    PATH            (CMD: F_GETLK or F_OFD_GETLK)
 *   write  ASKED  WRITTEN  PATH   (WRITTEN: what the short write wrote)
 *
 * PATH is the one behind the descriptor. A line that cannot be written is
 * left out.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin_line.h"

static int (*real_fcntl)(int, int, ...);
static int (*real_fcntl64)(int, int, ...);
static ssize_t (*real_write)(int, const void *, size_t);

/* Set once, by the constructor, in the program that E2E_FAULTS_EXE names. */
static int getlk_fails;
static int writes_short;
static char log_path[PATH_MAX];

static void say(const char *a, const char *b) {
    if (real_write == NULL) {
        return;
    }
    ssize_t ignored = real_write(STDERR_FILENO, a, strlen(a));
    ignored = real_write(STDERR_FILENO, b, strlen(b));
    ignored = real_write(STDERR_FILENO, "\n", 1);
    (void)ignored;
}

static int is_tool(void) {
    const char *tool = getenv("E2E_FAULTS_EXE");
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (tool == NULL || n <= 0) {
        return 0;
    }
    exe[n] = '\0';
    return strcmp(exe, tool) == 0;
}

__attribute__((constructor)) static void init(void) {
    *(void **)&real_fcntl = dlsym(RTLD_NEXT, "fcntl");
    *(void **)&real_fcntl64 = dlsym(RTLD_NEXT, "fcntl64");
    *(void **)&real_write = dlsym(RTLD_NEXT, "write");
    const char *faults = getenv("E2E_FAULTS");
    if (faults == NULL || !is_tool()) {
        return;
    }
    const char *logged = getenv("E2E_FAULTS_LOG");
    if (logged != NULL && strlen(logged) < sizeof log_path) {
        strcpy(log_path, logged);
    }
    for (const char *p = faults; *p != '\0';) {
        const size_t len = strcspn(p, ",");
        if (len == strlen("fcntl-getlk") && strncmp(p, "fcntl-getlk", len) == 0) {
            getlk_fails = 1;
        } else if (len == strlen("short-writes") && strncmp(p, "short-writes", len) == 0) {
            writes_short = 1;
        } else if (len > 0) {
            char name[64] = {0};
            memcpy(name, p, len < sizeof name - 1 ? len : sizeof name - 1);
            say("misbehaving_calls: unknown fault in E2E_FAULTS: ", name);
        }
        p += len;
        if (*p == ',') {
            ++p;
        }
    }
}


static void emit(struct line *l, int fd) {
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    add(l, "\t");
    add(l, path);
    add(l, "\n");
    write_line(log_path, l, real_write);
}

static int fcntl_as_asked(int (*real)(int, int, ...), int fd, int cmd, void *arg) {
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    if (getlk_fails && (cmd == F_GETLK || cmd == F_OFD_GETLK)) {
        struct line l = {.len = 0};
        add(&l, "fcntl\t");
        add(&l, cmd == F_GETLK ? "F_GETLK" : "F_OFD_GETLK");
        emit(&l, fd);
        errno = ENOLCK;
        return -1;
    }
    return real(fd, cmd, arg);
}

/* Whatever the command, its one argument is passed on as a pointer, as the C
 * library's own fcntl takes it. */
int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_as_asked(real_fcntl, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl_as_asked(real_fcntl64, fd, cmd, arg);
}

ssize_t write(int fd, const void *buf, size_t count) {
    if (real_write == NULL) {
        errno = ENOSYS;
        return -1;
    }
    struct stat st;
    if (!writes_short || count < 2 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return real_write(fd, buf, count);
    }
    const ssize_t n = real_write(fd, buf, count / 2);
    const int err = errno;
    if (n >= 0) {
        struct line l = {.len = 0};
        add(&l, "write\t");
        add_number(&l, (long long)count);
        add(&l, "\t");
        add_number(&l, (long long)n);
        emit(&l, fd);
    }
    errno = err;
    return n;
}
