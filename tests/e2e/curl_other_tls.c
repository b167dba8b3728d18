/* A libcurl built with another TLS library than the OpenSSL the tool runs
 * with, as far as the tool can tell: preloaded (LD_PRELOAD) in front of the
 * real one, it reports the TLS library it is told to from curl_version_info
 * and passes everything else on to the real library. It only stands in front
 * of libcurl's own functions, so the programs the tool starts inherit it
 * without effect.
 *
 * E2E_CURL_TLS         the TLS library to report (ssl_version), for example
 *                      "OpenSSL/1.1.1w"; unset, the real one's is reported
 * E2E_CURL_NO_SSL_CTX  when set, CURLOPT_SSL_CTX_FUNCTION is refused with
 *                      CURLE_NOT_BUILT_IN, as a libcurl with GnuTLS or NSS
 *                      refuses it
 * E2E_CURL_LOG         file that gets one line per report ("reported TEXT")
 *                      and per refused setting ("refused NAME"), so that a
 *                      case sees the stand-in at work
 */
#define _GNU_SOURCE
#define CURL_DISABLE_TYPECHECK /* the wrapper itself is defined here */
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "standin_curl.h"

/* "WHAT TEXT" as one line of the log. */
static void note_pair(const char *what, const char *text) {
    char line[256];
    snprintf(line, sizeof line, "%s %s", what, text);
    note(line);
}

curl_version_info_data *curl_version_info(CURLversion age) {
    static curl_version_info_data *(*real)(CURLversion);
    static curl_version_info_data reported;
    if (real == NULL) {
        *(void **)&real = dlsym(RTLD_NEXT, "curl_version_info");
        if (real == NULL) {
            return NULL;
        }
    }
    curl_version_info_data *info = real(age);
    const char *tls = getenv("E2E_CURL_TLS");
    if (info == NULL || tls == NULL) {
        return info;
    }
    /* The fields as far as the tool knows them, the TLS library replaced. */
    reported = *info;
    reported.ssl_version = tls;
    note_pair("reported", tls);
    return &reported;
}

CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
    const setopt_fn real = real_setopt();
    if (real == NULL) {
        return CURLE_FAILED_INIT;
    }
    if (option == CURLOPT_SSL_CTX_FUNCTION && getenv("E2E_CURL_NO_SSL_CTX") != NULL) {
        note_pair("refused", "CURLOPT_SSL_CTX_FUNCTION");
        return CURLE_NOT_BUILT_IN;
    }
    /* One argument, of the type the option's number range says. */
    va_list ap;
    va_start(ap, option);
    const CURLcode rc = pass_option(real, curl, option, ap);
    va_end(ap);
    return rc;
}
