#include "download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/console.h"
#include "platform/fd.h"
#include "platform/hex.h"

namespace ostrelo {

namespace {

constexpr long kBufferSize = 32768;
constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 15;

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using Clock = std::chrono::steady_clock;

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
    CURL* curl = nullptr;
    const std::string* destination = nullptr;
    EVP_MD_CTX* digest = nullptr;
    UniqueFd file;
    bool created = false;
    int64_t received = 0;
    int64_t announced = -1;
    Error failure;  // why a callback stopped the transfer
    std::optional<Clock::time_point> handshakeStarted;
    bool handshakeTimedOut = false;
};

// The string forms of the protocol lists came with libcurl 7.85; their
// numbers are fixed, so a build against older headers still asks for them.
#if LIBCURL_VERSION_NUM >= 0x075500
constexpr CURLoption kProtocolsStr = CURLOPT_PROTOCOLS_STR;
constexpr CURLoption kRedirProtocolsStr = CURLOPT_REDIR_PROTOCOLS_STR;
#else
constexpr CURLoption kProtocolsStr = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 318);
constexpr CURLoption kRedirProtocolsStr = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 319);
#endif
// The built-in directory of trusted roots is known to libcurl from 7.84 on.
#if LIBCURL_VERSION_NUM >= 0x075400
constexpr CURLINFO kInfoCapath = CURLINFO_CAPATH;
#else
constexpr CURLINFO kInfoCapath = static_cast<CURLINFO>(CURLINFO_STRING + 62);
#endif

Error refused(const char* name, CURLcode code) {
    return errorOf(
        formatText("o cliente HTTPS recusou a opção %s: %s", name, curl_easy_strerror(code)));
}

Error noInfo(const char* name, CURLcode code) {
    return errorOf(
        formatText("o cliente HTTPS não informou %s: %s", name, curl_easy_strerror(code)));
}

// Sets one option of the transfer; a refused one is an error naming it.
template <typename T>
Error setOption(CURL* curl, CURLoption option, const char* name, T value) {
    if (const CURLcode code = curl_easy_setopt(curl, option, value); code != CURLE_OK) {
        return refused(name, code);
    }
    return noError();
}

Error responseCode(CURL* curl, long& code) {
    code = 0;
    if (const CURLcode rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        rc != CURLE_OK) {
        return noInfo("CURLINFO_RESPONSE_CODE", rc);
    }
    return noError();
}

// Creates (or truncates) the destination once the final response is known to
// be a 200; any other final response is the error.
Error createOnOk(Transfer& t) {
    long code = 0;
    if (Error err = responseCode(t.curl, code)) {
        return err;
    }
    if (code != 200) {
        return errorOf(formatText("HTTP %ld", code));
    }
    const int fd = ::open(t.destination->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return systemError("open", *t.destination, errno);
    }
    t.file.reset(fd);
    t.created = true;
    return noError();
}

// Room for the progress line: a figure of a 64-bit count of bytes in megabytes
// is at most 17 characters ("-9223372036854.8").
constexpr size_t kProgressLineMax = 64;

// "%.1f" of bytes / 1000000, appended at `out`; returns the end. to_chars with
// a precision writes exactly what printf would, without its format parsing.
char* appendMegabytes(char* out, char* end, int64_t bytes) {
    const auto result = std::to_chars(out, end, static_cast<double>(bytes) / 1000000.0,
                                      std::chars_format::fixed, 1);
    return result.ec == std::errc() ? result.ptr : out;
}

// Formats "\r    %.1f / %.1f MB" (decimal megabytes) into `line` without
// allocating; returns its length.
size_t formatProgress(char (&line)[kProgressLineMax], int64_t received, int64_t announced) {
    constexpr std::string_view kLead = "\r    ";
    constexpr std::string_view kMiddle = " / ";
    constexpr std::string_view kUnit = " MB";
    char* const end = line + sizeof line;
    char* out = std::copy(kLead.begin(), kLead.end(), line);
    out = appendMegabytes(out, end - kMiddle.size() - kUnit.size(), received);
    out = std::copy(kMiddle.begin(), kMiddle.end(), out);
    out = appendMegabytes(out, end - kUnit.size(), announced);
    out = std::copy(kUnit.begin(), kUnit.end(), out);
    return static_cast<size_t>(out - line);
}

// The first bytes of the body: bodies of followed redirects are skipped by
// libcurl, so they belong to the final response.
Error startBody(Transfer& t) {
    if (Error err = createOnOk(t)) {
        return err;
    }
    curl_off_t announced = -1;
    if (const CURLcode rc =
            curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        rc != CURLE_OK) {
        return noInfo("CURLINFO_CONTENT_LENGTH_DOWNLOAD_T", rc);
    }
    t.announced = announced;
    return noError();
}

// Writes a piece of the body, adds it to the digest and shows the progress.
Error takeBody(Transfer& t, std::string_view piece) {
    if (Error err = writeAll(t.file.get(), piece, *t.destination)) {
        return err;
    }
    if (EVP_DigestUpdate(t.digest, piece.data(), piece.size()) != 1) {
        return errorOf("EVP_DigestUpdate: o cálculo SHA-256 falhou");
    }
    t.received += static_cast<int64_t>(piece.size());
    if (t.announced > 0) {
        char line[kProgressLineMax];
        writeOut(std::string_view(line, formatProgress(line, t.received, t.announced)));
    }
    return noError();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!t.created) {
        if (Error err = startBody(t)) {
            t.failure = std::move(err);
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (length == 0) {
        return 0;
    }
    if (Error err = takeBody(t, std::string_view(data, length))) {
        t.failure = std::move(err);
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// Keeps track of TLS handshakes in progress, so that a peer that accepts the
// connection and then stays silent is given up on.
void onTlsInfo(const SSL* ssl, int where, int /*ret*/) {
    auto* t = static_cast<Transfer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (t == nullptr) {
        return;
    }
    if ((where & SSL_CB_HANDSHAKE_START) != 0) {
        t->handshakeStarted = Clock::now();
    }
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
        t->handshakeStarted.reset();
    }
}

CURLcode onTlsContext(CURL* /*curl*/, void* sslContext, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    if (SSL_CTX_set_app_data(ctx, user) != 1) {
        return CURLE_OUT_OF_MEMORY;
    }
    SSL_CTX_set_info_callback(ctx, onTlsInfo);
    return CURLE_OK;
}

// onTlsContext works on the TLS context that libcurl hands it with this
// program's OpenSSL, so libcurl's TLS library must be that same OpenSSL: with
// a libcurl built against another one (an OpenSSL 1.1 first on the library
// path) those calls would land on another library's objects. A libcurl with
// a TLS library other than OpenSSL refuses the setting (GnuTLS and NSS:
// CURLE_NOT_BUILT_IN); asked first with no function, such a libcurl ends with
// that refusal.
Error watchHandshakes(CURL* curl, Transfer& t) {
    if (Error err = setOption(curl, CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION",
                              curl_ssl_ctx_callback{nullptr})) {
        return err;
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* theirs = info != nullptr ? info->ssl_version : nullptr;
    const char* ours = OpenSSL_version(OPENSSL_VERSION_STRING);
    if (!isOurOpenssl(theirs, ours)) {
        return errorOf(formatText(
            "a biblioteca TLS do libcurl carregado (%s) não é a OpenSSL com que o ostrelo roda "
            "(OpenSSL/%s)",
            theirs != nullptr && theirs[0] != '\0' ? theirs : "nenhuma", ours));
    }
    if (Error err =
            setOption(curl, CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION", onTlsContext)) {
        return err;
    }
    return setOption(curl, CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA", &t);
}

int onProgress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.handshakeStarted && Clock::now() - *t.handshakeStarted > kHandshakeTimeout) {
        t.handshakeTimedOut = true;
        return 1;
    }
    return 0;
}

// The system's trusted roots come as one bundle file and as a directory of
// the same certificates under hashed names; the client is built with both.
// Reading the bundle parses every root on each run (a tenth of the work of a
// 64 MiB download); from the directory, only the issuers that the server's
// chain names are read. With no built-in directory, or a libcurl that cannot
// tell it (before 7.84), the defaults stay.
Error useTrustedRootsDirectory(CURL* curl) {
    char* directory = nullptr;
    const CURLcode code = curl_easy_getinfo(curl, kInfoCapath, &directory);
    if (code == CURLE_UNKNOWN_OPTION) {
        return noError();
    }
    if (code != CURLE_OK) {
        return noInfo("CURLINFO_CAPATH", code);
    }
    if (directory == nullptr || directory[0] == '\0') {
        return noError();
    }
    return setOption(curl, CURLOPT_CAINFO, "CURLOPT_CAINFO", nullptr);
}

// https only, for the first request and for every redirect. Where the string
// form is unknown (libcurl before 7.85), the bit mask says the same; newer
// headers mark the bit mask deprecated, not gone.
Error restrictToHttps(CURL* curl) {
    struct Pair {
        CURLoption text;
        const char* textName;
        CURLoption mask;
        const char* maskName;
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const Pair pairs[] = {
        {kProtocolsStr, "CURLOPT_PROTOCOLS_STR", CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS"},
        {kRedirProtocolsStr, "CURLOPT_REDIR_PROTOCOLS_STR", CURLOPT_REDIR_PROTOCOLS,
         "CURLOPT_REDIR_PROTOCOLS"},
    };
#pragma GCC diagnostic pop
    for (const Pair& p : pairs) {
        const CURLcode code = curl_easy_setopt(curl, p.text, "https");
        if (code == CURLE_UNKNOWN_OPTION) {
            if (Error err = setOption(curl, p.mask, p.maskName, long{CURLPROTO_HTTPS})) {
                return err;
            }
        } else if (code != CURLE_OK) {
            return refused(p.textName, code);
        }
    }
    return noError();
}

// Every setting of the transfer; the first one refused ends it.
Error configure(CURL* c, Transfer& t, char* detail) {
    if (Error err = restrictToHttps(c)) {
        return err;
    }
    Error err;
    const auto set = [&](CURLoption option, const char* name, auto value) {
        if (!err) {
            err = setOption(c, option, name, value);
        }
    };
    set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
    set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
    set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", kMaxRedirects);
    set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
    set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
    set(CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", kConnectTimeoutSeconds);
    set(CURLOPT_TCP_KEEPALIVE, "CURLOPT_TCP_KEEPALIVE", 1L);
    set(CURLOPT_TCP_KEEPIDLE, "CURLOPT_TCP_KEEPIDLE", kKeepAliveIdleSeconds);
    set(CURLOPT_TCP_KEEPINTVL, "CURLOPT_TCP_KEEPINTVL", kKeepAliveIntervalSeconds);
    set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
    set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", kBufferSize);
    set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", detail);
    set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", onBody);
    set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &t);
    if (!err) {
        err = watchHandshakes(c, t);
    }
    set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
    set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", onProgress);
    set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &t);
    if (err) {
        return err;
    }
    return useTrustedRootsDirectory(c);
}

Error curlFailure(CURLcode code, const char* detail) {
    return errorOf(detail[0] != '\0' ? detail : curl_easy_strerror(code));
}

// What the transfer came to once libcurl is done with it. The destination
// exists for every 200, an empty body or one that broke off before its first
// byte included, as it does for any other interrupted body.
Error finishTransfer(Transfer& t, CURLcode result, const char* detail) {
    if (t.failure) {
        return t.failure;
    }
    if (t.handshakeTimedOut) {
        return errorOf("tempo esgotado no handshake TLS com o servidor (10 s)");
    }
    if (result != CURLE_OK) {
        if (!t.created) {
            (void)createOnOk(t);  // the transfer's own error is the one to report
        }
        return curlFailure(result, detail);
    }
    if (!t.created) {
        if (Error err = createOnOk(t)) {
            return err;
        }
    }
    writeOut("\n");
    return noError();
}

Error checkDigest(EVP_MD_CTX* digest, const Digest& expected) {
    Digest actual{};
    unsigned int actualLength = 0;
    if (EVP_DigestFinal_ex(digest, actual.data(), &actualLength) != 1 ||
        actualLength != actual.size()) {
        return errorOf("EVP_DigestFinal_ex: o cálculo SHA-256 falhou");
    }
    if (actual != expected) {
        return errorOf("o resumo SHA-256 do pacote não confere: esperado " + hexText(expected) +
                       ", recebido " + hexText(actual));
    }
    return noError();
}

}  // namespace

bool isOurOpenssl(const char* curlTls, const char* openssl) {
    if (curlTls == nullptr || openssl == nullptr || openssl[0] == '\0') {
        return false;
    }
    const std::string expected = std::string("OpenSSL/") + openssl;
    std::string_view rest(curlTls);
    std::string_view inUse;
    int named = 0;
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        const std::string_view name = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        const bool notInUse = name.size() >= 2 && name.front() == '(' && name.back() == ')';
        if (!name.empty() && !notInUse) {
            inUse = name;
            ++named;
        }
    }
    return named == 1 && inUse == expected;
}

std::string progressLine(int64_t received, int64_t announced) {
    char line[kProgressLineMax];
    return std::string(line, formatProgress(line, received, announced));
}

Error downloadFile(const std::string& destination, const std::string& url, const Digest& expected) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        return errorOf("curl_easy_init: não foi possível iniciar o cliente HTTPS");
    }
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!digest) {
        return errorOf("EVP_MD_CTX_new: não foi possível iniciar o cálculo SHA-256");
    }
    if (EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        return errorOf("EVP_DigestInit_ex: não foi possível iniciar o cálculo SHA-256");
    }

    Transfer t;
    t.curl = curl.get();
    t.destination = &destination;
    t.digest = digest.get();
    char detail[CURL_ERROR_SIZE] = {};
    if (Error err = setOption(t.curl, CURLOPT_URL, "CURLOPT_URL", url.c_str())) {
        return err;
    }
    if (Error err = configure(t.curl, t, detail)) {
        return err;
    }
    if (Error err = finishTransfer(t, curl_easy_perform(t.curl), detail)) {
        return err;
    }
    return checkDigest(t.digest, expected);
}

}  // namespace ostrelo
