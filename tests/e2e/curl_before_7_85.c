/* A libcurl as old as 7.81 (Ubuntu 22.04), as far as the tool can tell: preloaded
 * (LD_PRELOAD) in front of the real one, it refuses with CURLE_UNKNOWN_OPTION
 * the settings that came later (CURLOPT_PROTOCOLS_STR and
 * CURLOPT_REDIR_PROTOCOLS_STR in 7.85, CURLINFO_CAPATH in 7.84) and passes
 * everything else on to the real library.
 *
 * E2E_CURL_REFUSE  further settings to refuse, by name, separated by commas
 *                  (only the names in the table below)
 * E2E_CURL_LOG     file that gets one line per refused setting
 *                  ("refused NAME") and per protocol bit mask set
 *                  ("NAME VALUE"), so that a case sees the stand-in at work
 */
#define _GNU_SOURCE
#define CURL_DISABLE_TYPECHECK /* the wrappers themselves are defined here */
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "standin_curl.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct setting {
    const char *name;
    CURLoption option;
};

static const struct setting later[] = {
    {"CURLOPT_PROTOCOLS_STR", (CURLoption)(CURLOPTTYPE_OBJECTPOINT + 318)},
    {"CURLOPT_REDIR_PROTOCOLS_STR", (CURLoption)(CURLOPTTYPE_OBJECTPOINT + 319)},
};

static const struct setting known[] = {
    {"CURLOPT_PROTOCOLS", CURLOPT_PROTOCOLS},
    {"CURLOPT_REDIR_PROTOCOLS", CURLOPT_REDIR_PROTOCOLS},
    {"CURLOPT_SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER},
};

static void note_refused(const char *name) {
    char line[128];
    snprintf(line, sizeof line, "refused %s", name);
    note(line);
}

static const char *name_of(CURLoption option, const struct setting *table, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (table[i].option == option) {
            return table[i].name;
        }
    }
    return NULL;
}

static int asked_to_refuse(const char *name) {
    const char *list = getenv("E2E_CURL_REFUSE");
    const size_t len = strlen(name);
    while (list != NULL && *list != '\0') {
        const char *end = strchr(list, ',');
        const size_t n = end ? (size_t)(end - list) : strlen(list);
        if (n == len && strncmp(list, name, n) == 0) {
            return 1;
        }
        list = end ? end + 1 : NULL;
    }
    return 0;
}

CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
    const setopt_fn real = real_setopt();
    if (real == NULL) {
        return CURLE_FAILED_INIT;
    }
    const char *name = name_of(option, later, sizeof later / sizeof later[0]);
    if (name == NULL) {
        name = name_of(option, known, sizeof known / sizeof known[0]);
        if (name != NULL && !asked_to_refuse(name)) {
            name = NULL;
        }
    }
    if (name != NULL) {
        note_refused(name);
        return CURLE_UNKNOWN_OPTION;
    }
    /* One argument, of the type the option's number range says. */
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        const long value = va_arg(ap, long);
        if (option == CURLOPT_PROTOCOLS || option == CURLOPT_REDIR_PROTOCOLS) {
            char line[128];
            snprintf(line, sizeof line, "%s %ld",
                     option == CURLOPT_PROTOCOLS ? "CURLOPT_PROTOCOLS" : "CURLOPT_REDIR_PROTOCOLS",
                     value);
            note(line);
        }
        rc = real(curl, option, value);
    } else {
        rc = pass_option(real, curl, option, ap);
    }
    va_end(ap);
    return rc;
}

CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...) {
    static CURLcode (*real)(CURL *, CURLINFO, ...);
    if (real == NULL) {
        *(void **)&real = dlsym(RTLD_NEXT, "curl_easy_getinfo");
        if (real == NULL) {
            return CURLE_FAILED_INIT;
        }
    }
    if (info == (CURLINFO)(CURLINFO_STRING + 62)) {
        note_refused("CURLINFO_CAPATH");
        return CURLE_UNKNOWN_OPTION;
    }
    va_list ap;
    va_start(ap, info);
    const CURLcode rc = real(curl, info, va_arg(ap, void *));
    va_end(ap);
    return rc;
}
