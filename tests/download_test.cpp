#include <gtest/gtest.h>

#include "download.h"
#include "support.h"

namespace ostrelo {
namespace {

TEST(HexDigestTest, LowerCaseTwoDigitsPerByte) {
    Digest digest{};
    digest[0] = 0x0d;
    digest[1] = 0xa4;
    digest[31] = 0xff;
    const std::string hex = hexDigest(digest);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 4), "0da4");
    EXPECT_EQ(hex.substr(60), "00ff");
}

// Only https is spoken; nothing is created for a refused address.
TEST(DownloadFileTest, RefusesAnythingButHttps) {
    TempDir dir;
    const std::string destination = dir / "rustdesk-1.4.6.deb";
    for (const std::string url :
         {"http://127.0.0.1:9/x.deb", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
        const Error err = downloadFile(destination, url, Digest{});
        ASSERT_TRUE(err) << url;
        EXPECT_NE(err.message().find("not supported"), std::string::npos) << err.message();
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
