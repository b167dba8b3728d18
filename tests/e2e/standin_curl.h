/* For the libcurl stand-ins of the end-to-end suite: the real
 * curl_easy_setopt, and passing an option's one argument on to it. */
#ifndef OSTRELO_E2E_STANDIN_CURL_H
#define OSTRELO_E2E_STANDIN_CURL_H

#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

/* Appends one line to the log named by E2E_CURL_LOG (none: nothing). */
static void note(const char* line) {
    const char* path = getenv("E2E_CURL_LOG");
    if (path == NULL || path[0] == '\0') {
        return;
    }
    FILE* f = fopen(path, "a");
    if (f == NULL) {
        return;
    }
    fprintf(f, "%s\n", line);
    fclose(f);
}

typedef CURLcode (*setopt_fn)(CURL*, CURLoption, ...);

/* The next curl_easy_setopt after this library's, or NULL. */
static setopt_fn real_setopt(void) {
    static setopt_fn real;
    if (real == NULL) {
        *(void**)&real = dlsym(RTLD_NEXT, "curl_easy_setopt");
    }
    return real;
}

/* Hands the option's one argument, read from ap with the type the option's
 * number range says, to the real curl_easy_setopt. */
static CURLcode pass_option(setopt_fn real, CURL* curl, CURLoption option, va_list ap) {
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        return real(curl, option, va_arg(ap, long));
    }
    if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        return real(curl, option, va_arg(ap, void*));
    }
    if (option < CURLOPTTYPE_OFF_T) {
        return real(curl, option, va_arg(ap, void (*)(void)));
    }
    if (option < CURLOPTTYPE_BLOB) {
        return real(curl, option, va_arg(ap, curl_off_t));
    }
    return real(curl, option, va_arg(ap, void*));
}

#endif
