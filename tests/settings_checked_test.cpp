// The settings reader with toml++'s assertions live, as a distribution builds
// the tool (build type None, no NDEBUG): this program compiles userconfig.cpp
// itself with NDEBUG undefined (tests/CMakeLists.txt), so a text that reaches
// one of toml++'s assertions aborts it, in every build type of the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"
#include "userconfig.h"

#ifdef NDEBUG
#error "settings_checked_tests must be built with NDEBUG undefined"
#endif

namespace ostrelo {
namespace {

const Server kServer{"acesso.example.org", "Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc="};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string ours() {
    return "[options]\ncustom-rendezvous-server = 'acesso.example.org'\n"
           "relay-server = 'acesso.example.org'\n"
           "key = 'Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc='\n";
}

// Every settings fixture and every seed of the fuzz target gets a verdict,
// and the table's verdict where it has one.
TEST(SettingsCheckedTest, EveryFixtureAndSeed) {
    std::set<std::string> holds;
    std::ifstream table(std::string(OSTRELO_TEST_SETTINGS_FIXTURES) + "/verdicts.tsv");
    ASSERT_TRUE(table);
    for (std::string line; std::getline(table, line);) {
        if (!line.empty() && line[0] != '#' && line.ends_with("\tholds")) {
            holds.insert(line.substr(0, line.find('\t')));
        }
    }
    ASSERT_FALSE(holds.empty());
    int files = 0;
    for (const char* dir : {OSTRELO_TEST_SETTINGS_FIXTURES, OSTRELO_TEST_SETTINGS_SEEDS}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name == "verdicts.tsv") {
                continue;
            }
            const std::string text = readFile(entry.path().string());
            const bool held = configHolds(text, kServer);
            (void)configSwitchedOff(text);
            if (std::string_view(dir) == OSTRELO_TEST_SETTINGS_FIXTURES &&
                text.size() <= kConfigReadLimit) {
                EXPECT_EQ(held, holds.contains(name)) << name;
            }
            ++files;
        }
    }
    EXPECT_GT(files, 60);
}

// A table header whose name does not start as a key is found wherever
// toml++ would reach it, behind every kind of string, comment and array
// that closes before it; the texts differ and nothing aborts.
TEST(SettingsCheckedTest, HeadersWithoutANameAreNeverParsed) {
    const std::vector<std::string> tails = {
        "[#options]\n", "[=]\n",           "[.a]\n", "[,]\n", "[{]\n", "[[[1]]]\n",    "[[=\n",
        "[[ #\n",       "[ \t#\n",         "[\n",    "[\r\n", "[ \n",  "[\xc3\xa9]\n", "[[\n",
        "\t[#\n",       "[[\"a\"]]\n[#\n",
    };
    const std::vector<std::string> before = {
        "",
        std::string(kByteOrderMark),
        "a = 1\n",
        "a = 'x' # [ { \" '\n",
        "a = \"x\\\"y\"\n",
        "a = \"\"\n",
        "a = ''\n",
        "a = \"\"\"x\n[#\n\"\"\"\n",
        "a = \"\"\"x\\\"\"\"\"\n",
        "a = \"\"\"x\"\"\"\"\"\n",
        "a = '''x\n[#\n'''\n",
        "a = '''x''''\n",
        "a = \"\"\"\\\n  \"\"\"\n",
        "a = [\n  1, # ]\n  [ # [\n 2 ],\n]\n",
        "a = { b = '[', c = [1, { d = \"]\" }] }\n",
        "[\"k#[\"]\n",
        "[[t]]\n",
        "a.'b[' = 1\n",
        "a = 1979-05-27T07:32:00Z\n",
        "a = \"\\u005b\"\n",
    };
    for (const std::string& head : before) {
        for (const std::string& tail : tails) {
            const std::string text = head + tail + ours();
            EXPECT_TRUE(hasUnparsableShape(text)) << text;
            EXPECT_FALSE(configHolds(text, kServer)) << text;
            EXPECT_FALSE(configSwitchedOff(text + "stop-service = 'Y'\n")) << text;
        }
    }
}

// A value that is a date and a 'T' with no digit after it, or that has a
// blank and one digit after it, wherever a value stands: toml++ would read
// the time unchecked.
TEST(SettingsCheckedTest, DatesWithoutATimeAreNeverParsed) {
    const std::vector<std::string> texts = {
        "socks = 0989-05-27Trendezvous-s07:32:00Z\n",
        "a = 1979-05-27tx:00z\n",
        "a = 1979-05-27T_1:00:00Z\n",
        "a = 1979-05-27T:00\n",
        "a = [\n  # a comment\n  1979-05-27T-07:00,\n]\n",
        "a = [1, 1979-05-27T+1:00]\n",
        "a = { b = 1979-05-27T.0 }\n",
        "a =\t1979-05-27T z\n",
        "rdezvo= 1807-02-={ 2 277:31\n",
        "a = 1979-05-27 7\n",
        "a = [1979-05-27 7]\n",
        "a = { b = 1979-05-27 7 }\n",
        "a = 1979-05-2_7 0,\n",
        "a = 1979-05-27 0#\n",
        "a = 1979-05-27 0",
        std::string(kByteOrderMark) + "a = 1979-05-27 0",
    };
    for (const std::string& text : texts) {
        EXPECT_TRUE(hasUnparsableShape(text)) << text;
        EXPECT_FALSE(configHolds(text + ours(), kServer)) << text;
    }
}

// An array's element that starts with '}' or with one of Unicode's line
// breaks: toml++ would read the value unchecked.
TEST(SettingsCheckedTest, ArrayElementsThatEndBeforeTheyStart) {
    const std::vector<std::string> texts = {
        "a = [}]\n",
        "a = [ }\n",
        "a = [1, }]\n",
        "a = [1,\n# a comment\n}\n",
        "a = [[}]]\n",
        "a = { b = [}] }\n",
        "a = [\xe2\x80\xa8]\n",
        "a = [ \xe2\x80\xa9]\n",
        "a = [1, \xc2\x85]\n",
        "[t]\nb = [\n\t}\n",
    };
    for (const std::string& text : texts) {
        EXPECT_TRUE(hasUnparsableShape(text)) << text;
        EXPECT_FALSE(configHolds(text + ours(), kServer)) << text;
    }
}

// A backslash in a literal string ('...' or '''...''') is a character of
// the string and escapes nothing: the quote after it closes the string, and
// what follows is read as TOML again, a shape toml++ must not be given and
// what only looks like one alike.
TEST(SettingsCheckedTest, BackslashesInLiteralStringsEscapeNothing) {
    struct Case {
        std::string text;
        bool unparsable;
    };
    const std::vector<Case> cases = {
        {"a = ['C:\\', 1]\n[#options]\n", true},
        {"a = { b = 'C:\\Users\\' }\n[#options]\n", true},
        {"a = ['\\', 1979-05-27Tx]\n", true},
        {"a = ['\\', }]\n", true},
        {"a = '''C:\\'''\n[#options]\n", true},
        {"a = '''\\'''\n[\n", true},
        {"a = '''x\\'''\nb = 1979-05-27 7\n", true},
        {"a = [1, '''\\''', }]\n", true},
        {"a = ['\\', ',}']\n", false},
        {"a = '\\' # it's = 1979-05-27Tx\n", false},
        {"a = '''C:\\'''\nb = '''\n[#options]\n'''\n", false},
        {"a = ['''\\''', ''']\n[#\n''']\n", false},
    };
    for (const Case& c : cases) {
        const bool unparsable = hasUnparsableShape(c.text);
        EXPECT_EQ(unparsable, c.unparsable) << c.text;
        // Past a wrong verdict toml++ would abort the program, and every
        // later case with it.
        if (unparsable == c.unparsable) {
            EXPECT_EQ(configHolds(c.text + ours(), kServer), !c.unparsable) << c.text;
        }
    }
}

// What only looks like such a header or date, inside a string, a comment or
// an array, or as a key, is the text's own: the text is read, and holds our
// settings.
TEST(SettingsCheckedTest, WhatOnlyLooksLikeAHeader) {
    const std::vector<std::string> texts = {
        "a = \"\"\"\n[#options]\n\"\"\"\n",
        "a = \"\"\"\n\\\"\"\"\n[#\n\"\"\"\n",
        "a = \"\"\"x\"\"\n[#\n\"\"\"\n",
        "a = '''\n[ #\n'''\n",
        "a = '''x''\n[\n'''\n",
        "a = [\n[ # a comment\n1 ], [\n]]\n",
        "a = [ [\n], { b = ']' },\n[#\n2]]\n",
        "a = 'x'\n# [#options]\n",
        "a = '[#'\n",
        "a = \"\\\"[#\"\n",
        "1979-05-27Tx = 1\n",
        "a = { 1979-05-27Tx = 1 }\n",
        "a = '1979-05-27Tx'\n",
        "a = 1979-05-27T07:32:00Z # 1979-05-27Tx\n",
        "a = [1979-05-27t07:32:00, 1979-05-27 07:32:00]\n",
        "a = 1979-05-27 # 1 2\n",
        "a = [1979-05-27 , 2]\n",
        "[1979-05-27Tx]\n",
        "a = [{ b = '}' }, '\xe2\x80\xa8', { c = [] }]\n",
        "a = { b = [1, 2] }\n",
    };
    for (const std::string& text : texts) {
        EXPECT_FALSE(hasUnparsableShape(text)) << text;
        EXPECT_TRUE(configHolds(text + ours(), kServer)) << text;
    }
}

}  // namespace
}  // namespace ostrelo
