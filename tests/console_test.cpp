/*
 * Fixed expectations pin the exact text of console output, down to blanks, carriage returns and
 * line ends. The bracketed list is tested alone and then again inside the warning line, which puts
 * it between the command and the error. The progress and formatting tests cover rounding and
 * length.
 */
#include <gtest/gtest.h>

#include "download.h"
#include "platform/console.h"

namespace ostrelo {
namespace {

TEST(FormatListTest, PlainForm) {
    // Items are joined by one blank and never quoted, so different lists can read the same: no
    // items and one empty item both give "[]".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "[]"},
        {{"-i", "x.deb"}, "[-i x.deb]"},
        {{"-f", "install", "-y"}, "[-f install -y]"},
        {{"-R", "suporte:suporte", "/home/suporte/.config/rustdesk"},
         "[-R suporte:suporte /home/suporte/.config/rustdesk]"},
        {{""}, "[]"},
        {{"a b"}, "[a b]"},
    };
    for (const auto& [items, expected] : cases) {
        EXPECT_EQ(formatList(items), expected);
    }
}

TEST(WarningLineTest, NamesCommandArgumentsAndError) {
    EXPECT_EQ(warningLine("dpkg", {"-i", "/tmp/ostrelo-x/rustdesk-1.4.6.deb"}, "exit status 1"),
              "aviso: dpkg [-i /tmp/ostrelo-x/rustdesk-1.4.6.deb]: exit status 1\n");
    EXPECT_EQ(warningLine("apt-get", {"-f", "install", "-y"}, "signal: killed"),
              "aviso: apt-get [-f install -y]: signal: killed\n");
}

TEST(ProgressLineTest, DecimalMegabytesWithOneDecimal) {
    // A megabyte is 1000000 bytes here, so 2^30 bytes read as 1073.7. Rounding turns near 50000:
    // 49999 gives 0.0 and 50001 gives 0.1.
    const std::vector<std::tuple<int64_t, int64_t, std::string>> cases = {
        {1500000, 20000000, "\r    1.5 / 20.0 MB"},
        {32768, 20000000, "\r    0.0 / 20.0 MB"},
        {20000000, 20000000, "\r    20.0 / 20.0 MB"},
        {1, 1, "\r    0.0 / 0.0 MB"},
        {49999, 1000000, "\r    0.0 / 1.0 MB"},
        {50001, 1000000, "\r    0.1 / 1.0 MB"},
        {1073741824, 1073741824, "\r    1073.7 / 1073.7 MB"},
    };
    for (const auto& [received, announced, expected] : cases) {
        EXPECT_EQ(progressLine(received, announced), expected);
    }
}

TEST(FormatTextTest, LongTextIsNotCut) {
    const std::string longText(1000, 'x');
    EXPECT_EQ(formatText("<%s>", longText.c_str()), "<" + longText + ">");
}

}  // namespace
}  // namespace ostrelo
