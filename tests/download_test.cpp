#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "download.h"
#include "support.h"

namespace ostrelo {
namespace {

// The progress line as printf writes "\r    %.1f / %.1f MB" for the two counts
// divided by 1000000.
std::string printfProgress(int64_t received, int64_t announced) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, "\r    %.1f / %.1f MB",
                                static_cast<double>(received) / 1000000.0,
                                static_cast<double>(announced) / 1000000.0);
    return std::string(line, static_cast<size_t>(n));
}

// Every count up to 3 MB, each exact half-way point included, reads exactly as
// printf rounds it.
TEST(ProgressLineTest, SameAsPrintfForEveryCountUpTo3MB) {
    int mismatches = 0;
    for (int64_t n = 0; n <= 3000000 && mismatches < 5; ++n) {
        const std::string expected = printfProgress(n, 20000000);
        const std::string got = progressLine(n, 20000000);
        if (got != expected) {
            ++mismatches;
            ADD_FAILURE() << n << ": " << got.substr(1) << " instead of " << expected.substr(1);
        }
    }
}

// Half-way points, their neighbours, large counts, the edges of the integer
// range and counts that no download reaches.
TEST(ProgressLineTest, SameAsPrintfForTiesAndLargeCounts) {
    std::vector<int64_t> counts = {INT64_MAX,
                                   INT64_MIN,
                                   -1,
                                   -50000,
                                   -149999,
                                   (int64_t{1} << 52) - 1,
                                   int64_t{1} << 52,
                                   (int64_t{1} << 52) + 50000,
                                   int64_t{1} << 53,
                                   (int64_t{1} << 53) + 1,
                                   9007199254750000,
                                   999999999999950000};
    for (int64_t tenth = 1; tenth < INT64_MAX / 100000 - 1; tenth = tenth * 7 + 3) {
        for (const int64_t delta : {-1, 0, 1}) {
            counts.push_back(tenth * 100000 + 50000 + delta);
            counts.push_back(tenth * 100000 + delta);
        }
    }
    uint64_t x = 0x9e3779b97f4a7c15u;  // a fixed sequence of pseudo-random counts
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        counts.push_back(static_cast<int64_t>(x >> (i % 40)));
    }
    for (const int64_t n : counts) {
        EXPECT_EQ(progressLine(n, n), printfProgress(n, n)) << n;
        EXPECT_EQ(progressLine(n, 1073741824), printfProgress(n, 1073741824)) << n;
    }
}

// What libcurl reports as its TLS library (curl_version_info's ssl_version)
// against the version of the OpenSSL the program runs with.
TEST(IsOurOpensslTest, NamesOnlyTheSameOpenssl) {
    struct Row {
        const char* curlTls;
        const char* openssl;
        bool same;
    };
    const Row rows[] = {
        // As measured on Debian 12 and 13; as Ubuntu 22.04 and 24.04 write it.
        {"OpenSSL/3.0.22", "3.0.22", true},
        {"OpenSSL/3.5.9", "3.5.9", true},
        {"OpenSSL/3.0.2", "3.0.2", true},
        {"OpenSSL/3.0.13", "3.0.13", true},
        // Another OpenSSL: an older series, or a version one of them begins with.
        {"OpenSSL/1.1.1w", "3.0.15", false},
        {"OpenSSL/3.0.1", "3.0.15", false},
        {"OpenSSL/3.0.15", "3.0.1", false},
        {"OpenSSL/3.5.9", "3.0.15", false},
        // Other libraries, some with a version that reads like ours.
        {"quictls/3.0.15", "3.0.15", false},
        {"LibreSSL/3.8.2", "3.8.2", false},
        {"BoringSSL", "3.0.15", false},
        {"AWS-LC/1.30.1", "3.0.15", false},
        {"GnuTLS/3.7.9", "3.7.9", false},
        {"mbedTLS/3.6.0", "3.6.0", false},
        {"NSS/3.87.1", "3.0.15", false},
        // Nothing named, or no version of ours.
        {nullptr, "3.0.15", false},
        {"", "3.0.15", false},
        {"OpenSSL/3.0.15", nullptr, false},
        {"OpenSSL/", "", false},
        // Several libraries, those not in use in parentheses.
        {"OpenSSL/3.0.15 (GnuTLS/3.7.9)", "3.0.15", true},
        {"(GnuTLS/3.7.9) OpenSSL/3.0.15 (mbedTLS/3.6.0)", "3.0.15", true},
        {"(OpenSSL/3.0.15) GnuTLS/3.7.9", "3.0.15", false},
        {"(OpenSSL/3.0.15)", "3.0.15", false},
        {"OpenSSL/3.0.15 GnuTLS/3.7.9", "3.0.15", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(isOurOpenssl(row.curlTls, row.openssl), row.same)
            << (row.curlTls != nullptr ? row.curlTls : "null") << " against "
            << (row.openssl != nullptr ? row.openssl : "null");
    }
}

// The libcurl and OpenSSL that this test runs with are one system's own.
TEST(IsOurOpensslTest, TheSystemsLibcurlUsesItsOpenssl) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    const char* openssl = OpenSSL_version(OPENSSL_VERSION_STRING);
    EXPECT_TRUE(isOurOpenssl(info->ssl_version, openssl))
        << (info->ssl_version != nullptr ? info->ssl_version : "null") << " against " << openssl;
}

// Only https is spoken; nothing is created for a refused address. libcurl
// words the refusal by its version ("Protocol \"http\" not supported or
// disabled in libcurl" in 7.88, "Protocol \"http\" disabled" in 8.14); both
// name the protocol.
TEST(DownloadFileTest, RefusesAnythingButHttps) {
    TempDir dir;
    const std::string destination = dir / "rustdesk-1.4.6.deb";
    for (const auto& [url, scheme] :
         {std::pair{"http://127.0.0.1:9/x.deb", "http"}, std::pair{"file:///etc/passwd", "file"},
          std::pair{"ftp://127.0.0.1/x", "ftp"}}) {
        const Error err = downloadFile(destination, url, Digest{});
        ASSERT_TRUE(err) << url;
        EXPECT_NE(err.message().find(std::string("Protocol \"") + scheme + "\""), std::string::npos)
            << err.message();
        EXPECT_FALSE(std::filesystem::exists(destination)) << url;
    }
}

TEST(DownloadFileTest, ConnectionRefusedIsTheClientsError) {
    TempDir dir;
    const std::string destination = dir / "rustdesk-1.4.6.deb";
    const Error err = downloadFile(destination, "https://127.0.0.1:9/x.deb", Digest{});
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("127.0.0.1"), std::string::npos) << err.message();
    EXPECT_FALSE(std::filesystem::exists(destination));
}

}  // namespace
}  // namespace ostrelo
