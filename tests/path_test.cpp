/*
 * Runs tables of paths through joinPath and cleanPath and compares the resulting text. The
 * expected results follow from the text alone: ".." takes away the name before it, whether or not
 * such a directory exists. The two differ on empty input, where joinPath gives "" and cleanPath
 * gives ".".
 */
#include <gtest/gtest.h>

#include "platform/path.h"

namespace ostrelo {
namespace {

struct JoinCase {
    std::vector<std::string> parts;
    std::string expected;
};

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, JoinsAndCleans) {
    // The views point into the parameter's own strings, which outlive the call.
    const std::vector<std::string_view> parts(GetParam().parts.begin(), GetParam().parts.end());
    EXPECT_EQ(joinPath(parts), GetParam().expected);
}

// In "a/../..", "b" the first ".." cancels "a" and the second has nothing left to cancel, so it
// stays: "../b". A later part can climb out of an earlier one, as "/home" with "../etc" gives
// "/etc".
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPathTest,
    ::testing::Values(
        JoinCase{{"/home/suporte", ".config", "rustdesk"}, "/home/suporte/.config/rustdesk"},
        JoinCase{{"/srv/suporte/", ".config", "rustdesk"}, "/srv/suporte/.config/rustdesk"},
        JoinCase{{"", ".config", "rustdesk"}, ".config/rustdesk"}, JoinCase{{"", "", ""}, ""},
        JoinCase{{}, ""}, JoinCase{{"/", ".config", "rustdesk"}, "/.config/rustdesk"},
        JoinCase{{"//home//u//", ".config", "rustdesk"}, "/home/u/.config/rustdesk"},
        JoinCase{{"/home/./u/.", ".config", "rustdesk"}, "/home/u/.config/rustdesk"},
        JoinCase{{"/home/u/../v", ".config", "rustdesk"}, "/home/v/.config/rustdesk"},
        JoinCase{{"/..", "..", "x"}, "/x"},
        JoinCase{{"../home", ".config", "rustdesk"}, "../home/.config/rustdesk"},
        JoinCase{{"a/../..", "b", ""}, "../b"},
        JoinCase{{".", ".config", "rustdesk"}, ".config/rustdesk"},
        JoinCase{{"/home", "../etc"}, "/etc"}, JoinCase{{"x", ".."}, "."}, JoinCase{{"/", ""}, "/"},
        JoinCase{{"/tmp/ostrelo-ab12", "rustdesk-1.4.6.deb"},
                 "/tmp/ostrelo-ab12/rustdesk-1.4.6.deb"}));

TEST(CleanPathTest, Cases) {
    // A ".." with nothing before it is kept in a relative path but dropped at the root:
    // "a/../../b" becomes "../b", while "/../a" becomes "/a".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},
        {"/", "/"},
        {"///", "/"},
        {"a/b/", "a/b"},
        {"a//b", "a/b"},
        {"./a", "a"},
        {"a/./b/.", "a/b"},
        {"a/b/..", "a"},
        {"../../a", "../../a"},
        {"/../a", "/a"},
        {"a/../../b", "../b"},
        {"..", ".."},
        {"/a/b/../../..", "/"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(cleanPath(in), out) << "for " << in;
    }
}

}  // namespace
}  // namespace ostrelo
