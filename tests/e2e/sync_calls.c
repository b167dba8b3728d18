/* Records the calls that make a file replacement durable. Preloaded
 * (LD_PRELOAD) in front of the C library, it passes fsync, fdatasync, rename,
 * renameat and renameat2 on unchanged and appends one line per call whose path
 * contains E2E_SYNC_MATCH to the file E2E_SYNC_LOG, fields separated by tabs:
 *
 *   fsync      PID  RESULT  SIZE  PATH       (also fdatasync; PATH is the one
 *                                             behind the descriptor, SIZE the
 *                                             file's size then, "-" for anything
 *                                             but a regular file)
 *   rename     PID  RESULT  OLD   NEW        (also renameat, renameat2; both
 *                                             paths absolute)
 *
 * RESULT is 0, or the errno of the failed call.
 *
 * Every program the tool starts inherits it (dpkg, apt-get, getent, chown), so
 * it records nothing else, keeps every result and errno, holds no descriptor
 * open between calls and, once loaded, uses only async-signal-safe calls: the
 * log must already exist and be writable by whoever writes the file; a line
 * that cannot be written is left out.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin_line.h"

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char *, const char *);
static int (*real_renameat)(int, const char *, int, const char *);
static int (*real_renameat2)(int, const char *, int, const char *, unsigned int);

static char log_path[PATH_MAX];
static char match[PATH_MAX];

static void copy_env(char *out, size_t size, const char *name) {
    const char *value = getenv(name);
    if (value != NULL && strlen(value) < size) {
        strcpy(out, value);
    }
}

__attribute__((constructor)) static void init(void) {
    *(void **)&real_fsync = dlsym(RTLD_NEXT, "fsync");
    *(void **)&real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
    *(void **)&real_rename = dlsym(RTLD_NEXT, "rename");
    *(void **)&real_renameat = dlsym(RTLD_NEXT, "renameat");
    *(void **)&real_renameat2 = dlsym(RTLD_NEXT, "renameat2");
    copy_env(log_path, sizeof log_path, "E2E_SYNC_LOG");
    copy_env(match, sizeof match, "E2E_SYNC_MATCH");
}


static void add_field(struct line *l, const char *s) {
    add(l, "\t");
    add(l, s);
}

static void emit(struct line *l) {
    add(l, "\n");
    write_line(log_path, l, write);
}

static int wanted(const char *path) {
    return match[0] != '\0' && log_path[0] != '\0' && strstr(path, match) != NULL;
}

/* PATH made absolute against the directory DIRFD (or the working directory). */
static void absolute(int dirfd, const char *path, char *out, size_t size) {
    out[0] = '\0';
    if (path[0] != '/') {
        if (dirfd == AT_FDCWD) {
            const ssize_t n = readlink("/proc/self/cwd", out, size - 1);
            out[n > 0 ? n : 0] = '\0';
        } else {
            fd_path(dirfd, out, size);
        }
        if (strlen(out) + 1 < size) {
            strcat(out, "/");
        }
    }
    if (strlen(out) + strlen(path) < size) {
        strcat(out, path);
    }
}

static int record_sync(const char *call, int fd, int rc, int err) {
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    if (wanted(path)) {
        struct stat st;
        struct line l = {.len = 0};
        add(&l, call);
        add(&l, "\t");
        add_number(&l, getpid());
        add(&l, "\t");
        add_number(&l, rc == 0 ? 0 : err);
        add(&l, "\t");
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            add_number(&l, (long long)st.st_size);
        } else {
            add(&l, "-");
        }
        add_field(&l, path);
        emit(&l);
    }
    errno = err;
    return rc;
}

static int record_rename(const char *call, int olddirfd, const char *oldpath, int newdirfd,
                         const char *newpath, int rc, int err) {
    char from[PATH_MAX];
    char to[PATH_MAX];
    absolute(olddirfd, oldpath, from, sizeof from);
    absolute(newdirfd, newpath, to, sizeof to);
    if (wanted(from) || wanted(to)) {
        struct line l = {.len = 0};
        add(&l, call);
        add(&l, "\t");
        add_number(&l, getpid());
        add(&l, "\t");
        add_number(&l, rc == 0 ? 0 : err);
        add_field(&l, from);
        add_field(&l, to);
        emit(&l);
    }
    errno = err;
    return rc;
}

int fsync(int fd) {
    if (real_fsync == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = real_fsync(fd);
    return record_sync("fsync", fd, rc, errno);
}

int fdatasync(int fd) {
    if (real_fdatasync == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = real_fdatasync(fd);
    return record_sync("fdatasync", fd, rc, errno);
}

int rename(const char *oldpath, const char *newpath) {
    if (real_rename == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = real_rename(oldpath, newpath);
    return record_rename("rename", AT_FDCWD, oldpath, AT_FDCWD, newpath, rc, errno);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    if (real_renameat == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = real_renameat(olddirfd, oldpath, newdirfd, newpath);
    return record_rename("renameat", olddirfd, oldpath, newdirfd, newpath, rc, errno);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
              unsigned int flags) {
    if (real_renameat2 == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
    return record_rename("renameat2", olddirfd, oldpath, newdirfd, newpath, rc, errno);
}
