// The client's pin the package carries (cmake/Packaging.cmake writes it at
// configuration) against the built-in constants of the ostrelo built in this
// same tree: the rollout fetches and checks the client's package by it, so
// it must name the very package the program would download.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "build_config.h"

namespace {

std::string readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string{std::istreambuf_iterator<char>(in), {}} : std::string{};
}

TEST(ClientPinTest, ThePackagedPinIsTheBuiltInPackage) {
    const std::string url = OSTRELO_PACKAGE_URL;
    const std::string file = url.substr(url.rfind('/') + 1);
    const std::string prefix = "rustdesk-", suffix = "-x86_64.deb";
    ASSERT_EQ(file.rfind(prefix, 0), 0u) << file;
    ASSERT_GT(file.size(), prefix.size() + suffix.size()) << file;
    const std::string version =
        file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    const std::string pin = readAll(OSTRELO_TEST_CLIENT_FILE);
    ASSERT_FALSE(pin.empty()) << OSTRELO_TEST_CLIENT_FILE;
    EXPECT_EQ(pin, "{\"file\": \"" + file + "\", \"version\": \"" + version + "\", \"url\": \"" +
                       url + "\", \"sha256\": \"" + OSTRELO_PACKAGE_SHA256 + "\"}\n");
}

}  // namespace
