/*
 * Tables of sample lines in the passwd format drive splitColon and accountFromPasswd, and each row
 * is compared with a fully written-out result. They show two separate kinds of failure. A line
 * with too few fields gives no account, while an unusable user or group ID leaves only that ID
 * empty and keeps the rest of the account.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/account.h"

namespace ostrelo {
namespace {

TEST(SplitColonTest, OneFieldMoreThanColons) {
    // Two colons in "a::b" give three fields, the middle one empty, and text without a colon gives
    // itself as one field, even when it is empty.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a::b", {"a", "", "b"}},
        {"a:", {"a", ""}},
        {"", {""}},
        {":", {"", ""}},
        {"abc", {"abc"}},
        {"ção:é", {"ção", "é"}},
        {"suporte:x:1001:1001:Suporte,,,:/srv/suporte:/bin/bash\n",
         {"suporte", "x", "1001", "1001", "Suporte,,,", "/srv/suporte", "/bin/bash\n"}},
    };
    for (const auto& [text, fields] : cases) {
        EXPECT_EQ(splitColon(text), fields) << "for '" << text << "'";
    }
}

TEST(AccountFromPasswdTest, SixthFieldAsItStands) {
    struct Case {
        std::string line;
        bool found;
        std::string home;
        std::optional<uid_t> uid;
        std::optional<gid_t> gid;
    };
    // The two oversized IDs are 2^32, one past a 32-bit uid_t, and 2^64 + 1, which would wrap
    // round to a plausible 1 if the digits were summed in 64 bits unchecked.
    const std::vector<Case> cases = {
        {"suporte:x:1001:1001:Suporte,,,:/srv/suporte:/bin/bash\n", true, "/srv/suporte", 1001,
         1001},
        {"root:x:0:0:root:/root:/bin/bash\n", true, "/root", 0, 0},
        {"u:x:1002:100::/home/u", true, "/home/u", 1002, 100},      // exactly six fields
        {"u:x:1002:100::/home/u\n", true, "/home/u\n", 1002, 100},  // the line end stays
        {"u:x:1002:100:::/bin/sh\n", true, "", 1002, 100},          // empty home
        {"u:x:1002:100:gecos\n", false, "", std::nullopt, std::nullopt},
        {"u:x:abc:100::/home/u:/bin/sh\n", true, "/home/u", std::nullopt, 100},
        {"u:x:-1:100::/home/u:/bin/sh\n", true, "/home/u", std::nullopt, 100},
        // An ID is all digits and fits its type, or it is no ID.
        {"u:x:1002x:100::/home/u:/bin/sh\n", true, "/home/u", std::nullopt, 100},
        {"u:x:1002:1001x::/home/u:/bin/sh\n", true, "/home/u", 1002, std::nullopt},
        {"u:x:0x10:100::/home/u:/bin/sh\n", true, "/home/u", std::nullopt, 100},
        {"u:x:+1002:+100::/home/u:/bin/sh\n", true, "/home/u", std::nullopt, std::nullopt},
        {"u:x: 1002:100 ::/home/u:/bin/sh\n", true, "/home/u", std::nullopt, std::nullopt},
        {"u:x:1002 :\t100::/home/u:/bin/sh\n", true, "/home/u", std::nullopt, std::nullopt},
        {"u:x::100::/home/u:/bin/sh\n", true, "/home/u", std::nullopt, 100},
        {"u:x:4294967296:18446744073709551617::/home/u:/bin/sh\n", true, "/home/u", std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Account> account = accountFromPasswd(c.line);
        // A mismatch here ends the whole test. Past this line, an absent account means the row
        // expected none, so its other columns are not compared.
        ASSERT_EQ(account.has_value(), c.found) << c.line;
        if (account) {
            EXPECT_EQ(account->home, c.home) << c.line;
            EXPECT_EQ(account->uid, c.uid) << c.line;
            EXPECT_EQ(account->gid, c.gid) << c.line;
        }
    }
}

}  // namespace
}  // namespace ostrelo
