/* A log line built without allocating, for the preloaded libraries of the
 * end-to-end suite (they run inside every program the tool starts, so they
 * use no stdio and no heap). Too long a line is marked and never written. */
#ifndef OSTRELO_E2E_STANDIN_LINE_H
#define OSTRELO_E2E_STANDIN_LINE_H

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

struct line {
    char text[3 * PATH_MAX + 96];
    size_t len;
    int overflow;
};

static void add(struct line* l, const char* s) {
    const size_t n = strlen(s);
    if (l->len + n >= sizeof l->text) {
        l->overflow = 1;
        return;
    }
    memcpy(l->text + l->len, s, n);
    l->len += n;
}

/* A whole number in decimal, a minus sign first when it is negative. */
static void add_number(struct line* l, long long value) {
    char digits[24];
    size_t i = sizeof digits;
    unsigned long long v = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    digits[--i] = '\0';
    do {
        digits[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) {
        digits[--i] = '-';
    }
    add(l, digits + i);
}

/* The path behind a descriptor ("" when it cannot be read). */
static void fd_path(int fd, char* out, size_t size) {
    struct line name = {.len = 0};
    add(&name, "/proc/self/fd/");
    add_number(&name, fd);
    name.text[name.len] = '\0';
    const ssize_t n = readlink(name.text, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

/* Appends the line, which ends with its line end, to the log at `log` with
 * `writer` (write(2), or the real one where a library stands in front of it);
 * nothing without a log or for a line that did not fit. */
static void write_line(const char* log, const struct line* l,
                       ssize_t (*writer)(int, const void*, size_t)) {
    if (l->overflow || log[0] == '\0' || writer == NULL) {
        return;
    }
    const int fd = open(log, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return;
    }
    ssize_t ignored = writer(fd, l->text, l->len);
    (void)ignored;
    close(fd);
}

#endif
