#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "support.h"
#include "userconfig.h"

namespace ostrelo {
namespace {

const Server kTestServer{"rd.example.test", "Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc="};

TEST(ConfigContentTest, EightLinesExactly) {
    EXPECT_EQ(configContent("rd.quorvel.test", "Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc="),
              "rendezvous_server = 'rd.quorvel.test'\n"
              "nat_type = 1\n"
              "serial = 0\n"
              "\n"
              "[options]\n"
              "custom-rendezvous-server = 'rd.quorvel.test'\n"
              "relay-server = 'rd.quorvel.test'\n"
              "key = 'Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc='\n");
}

TEST(ConfigContentTest, ThePackagedFileIsWhatTheProgramWrites) {
    std::ifstream in(OSTRELO_TEST_SETTINGS_FILE, std::ios::binary);
    ASSERT_TRUE(in) << OSTRELO_TEST_SETTINGS_FILE;
    const std::string packaged{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(packaged, configContent(OSTRELO_TEST_SERVER_HOST, OSTRELO_TEST_SERVER_KEY));
}

class AsRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs the superuser to take another identity";
        }
    }
};

Identity nobody() {
    return {65534, 65534, {65534}};
}

TEST_F(AsRootTest, WritesWithTheUsersIdentityAndReturns) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string home = dir / "home";
    std::filesystem::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const std::string configDir = home + "/.config/rustdesk";

    EXPECT_FALSE(writeConfig(configDir, nobody(), kTestServer));
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
    struct stat st {};
    for (const std::string& path : {home + "/.config", configDir, configDir + "/RustDesk2.toml"}) {
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 65534u) << path;
        EXPECT_EQ(st.st_gid, 65534u) << path;
    }
    EXPECT_EQ(readFile(configDir + "/RustDesk2.toml"),
              configContent(kTestServer.host, kTestServer.key));
    EXPECT_FALSE(std::filesystem::exists(configDir + "/RustDesk.toml"));
}

TEST_F(AsRootTest, UserCannotWriteThroughALinkToARootFile) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string home = dir / "home";
    const std::string configDir = home + "/.config/rustdesk";
    std::filesystem::create_directories(configDir);
    for (const std::string& p : {home, home + "/.config", configDir}) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    const std::string secret = dir / "secret";
    writeFile(secret, "root only\n");
    ::chmod(secret.c_str(), 0600);
    const std::string rootDir = dir / "rootdir";
    std::filesystem::create_directory(rootDir);
    ::chmod(rootDir.c_str(), 0700);

    // A link at the file is replaced by the user's own file; the target stays.
    std::filesystem::create_symlink(secret, configDir + "/RustDesk2.toml");
    EXPECT_FALSE(writeConfig(configDir, nobody(), kTestServer));
    EXPECT_EQ(readFile(secret), "root only\n");
    EXPECT_FALSE(std::filesystem::is_symlink(configDir + "/RustDesk2.toml"));

    // A link at the directory into a place only root may write: refused.
    const std::string linkedDir = home + "/.config/linked";
    std::filesystem::create_symlink(rootDir, linkedDir);
    const Error err = writeConfig(linkedDir, nobody(), kTestServer);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("Erro ao gravar " + linkedDir + "/RustDesk2.toml: mkostemp ", 0),
              0u)
        << err.message();
    EXPECT_NE(err.message().find("Permission denied"), std::string::npos) << err.message();
    EXPECT_TRUE(std::filesystem::is_empty(rootDir));
    EXPECT_EQ(::geteuid(), 0u);
}

// The comparison reads the user's file as the user: a link that leads into a
// place only the superuser may read shows nothing of what lies there.
TEST_F(AsRootTest, CurrentReadsTheUsersFileAsTheUser) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string content = configContent(kTestServer.host, kTestServer.key);
    const std::string rootDir = dir / "rootdir";
    std::filesystem::create_directory(rootDir);
    ::chmod(rootDir.c_str(), 0700);
    writeFile(rootDir + "/RustDesk2.toml", content);
    const std::string home = dir / "home";
    std::filesystem::create_directories(home + "/.config");
    for (const std::string& p : {home, home + "/.config"}) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    const std::string linkedDir = home + "/.config/rustdesk";
    std::filesystem::create_symlink(rootDir, linkedDir);

    EXPECT_FALSE(configCurrent(linkedDir, nobody(), kTestServer));
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_TRUE(configCurrent(linkedDir, std::nullopt, kTestServer));

    // The user's own file with the content is current; another server's is not.
    std::filesystem::remove(linkedDir);
    EXPECT_FALSE(writeConfig(linkedDir, nobody(), kTestServer));
    EXPECT_TRUE(configCurrent(linkedDir, nobody(), kTestServer));
    const Server moved{"rd2.example.test", kTestServer.key};
    EXPECT_FALSE(configCurrent(linkedDir, nobody(), moved));
}

// What a call printed and how its process ended, the call made in a child
// process with its standard output in a file: a fatal error ends the process.
struct Outcome {
    std::string printed;
    int waitStatus = -1;
};

template <typename Call>
Outcome inChild(const Call& call) {
    TempDir dir;
    const std::string out = dir / "stdout";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
            ::_exit(99);
        }
        call();
        ::_exit(0);
    }
    Outcome outcome;
    if (pid > 0) {
        while (::waitpid(pid, &outcome.waitStatus, 0) < 0 && errno == EINTR) {
        }
    }
    outcome.printed = readFile(out);
    return outcome;
}

constexpr std::string_view kConfigHeader = "[3/3] Aplicando configuração do servidor...\n";

// applyConfig's failure as the run shows it: the header, no summary, and the
// returned error printed after it.
template <typename Call>
Outcome failedApply(const Call& call) {
    return inChild([&] {
        if (const Error err = call()) {
            writeOut("returned: " + err.message() + "\n");
        }
    });
}

TEST(ApplyConfigTest, BlockedDirectoryIsReturned) {
    TempDir dir;
    writeFile(dir / ".config", "not a directory");
    const std::string configDir = dir / ".config/rustdesk";
    const Outcome ended = failedApply([&] {
        return applyConfig({{configDir, std::nullopt}}, kTestServer, false);
    });
    ASSERT_TRUE(WIFEXITED(ended.waitStatus)) << ended.waitStatus;
    EXPECT_EQ(WEXITSTATUS(ended.waitStatus), 0) << "applyConfig ended the process";
    EXPECT_EQ(ended.printed, std::string(kConfigHeader) +
                                 "returned: Erro ao criar diretório de config: mkdir " +
                                 (dir / ".config") + ": Not a directory\n");
}

TEST(ApplyConfigTest, UnwritableFileIsReturnedAndOldFileStays) {
    // The superuser writes anywhere, so as root the write is made as nobody.
    const std::optional<Identity> identity =
        ::geteuid() == 0 ? std::optional<Identity>(nobody()) : std::nullopt;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string configDir = dir / "rustdesk";
    std::filesystem::create_directory(configDir);
    writeFile(configDir + "/RustDesk2.toml", "old\n");
    ::chmod(configDir.c_str(), 0555);
    const Outcome ended = failedApply([&] {
        return applyConfig({{configDir, identity}}, kTestServer, false);
    });
    ASSERT_TRUE(WIFEXITED(ended.waitStatus)) << ended.waitStatus;
    EXPECT_EQ(WEXITSTATUS(ended.waitStatus), 0) << "applyConfig ended the process";
    const std::string failed = std::string(kConfigHeader) + "returned: Erro ao gravar " +
                               configDir + "/RustDesk2.toml: mkostemp ";
    EXPECT_EQ(ended.printed.rfind(failed, 0), 0u) << ended.printed;
    EXPECT_NE(ended.printed.find("Permission denied"), std::string::npos) << ended.printed;
    EXPECT_EQ(ended.printed.back(), '\n');
    ::chmod(configDir.c_str(), 0755);
    EXPECT_EQ(readFile(configDir + "/RustDesk2.toml"), "old\n");
}

// Both files written, the summary naming the first; a second file that
// cannot be written leaves the first written and prints no summary before
// the error; files that hold our settings already are not written at all.
TEST(ApplyConfigTest, EveryTargetBeforeTheSummary) {
    TempDir dir;
    const std::string user = dir / "user/.config/rustdesk";
    const std::string root = dir / "root/.config/rustdesk";
    const std::string summary =
        "\nConfiguração aplicada com sucesso!\n  Servidor : rd.example.test\n"
        "  Arquivo  : " +
        user + "/RustDesk2.toml\n\n";
    const std::string content = configContent(kTestServer.host, kTestServer.key);

    Outcome ended = failedApply([&] {
        return applyConfig({{user, std::nullopt}, {root, std::nullopt}}, kTestServer, false);
    });
    EXPECT_EQ(ended.printed, std::string(kConfigHeader) + summary);
    EXPECT_EQ(readFile(user + "/RustDesk2.toml"), content);
    EXPECT_EQ(readFile(root + "/RustDesk2.toml"), content);

    const std::string clientForm = "nat_type = 1\n\n[options]\nkey = '" +
                                   std::string(kTestServer.key) +
                                   "'\nrelay-server = 'rd.example.test'\n"
                                   "custom-rendezvous-server = 'rd.example.test'\n";
    writeFile(user + "/RustDesk2.toml", clientForm);
    ended = failedApply([&] {
        return applyConfig({{user, std::nullopt}, {root, std::nullopt}}, kTestServer, true);
    });
    EXPECT_EQ(ended.printed, std::string(kConfigHeader) + summary);
    EXPECT_EQ(readFile(user + "/RustDesk2.toml"), clientForm);

    std::filesystem::remove_all(dir / "root");
    writeFile(dir / "root", "not a directory");
    ended = failedApply([&] {
        return applyConfig({{user, std::nullopt}, {root, std::nullopt}}, kTestServer, false);
    });
    EXPECT_EQ(ended.printed, std::string(kConfigHeader) +
                                 "returned: Erro ao criar diretório de config: mkdir " +
                                 (dir / "root") + ": Not a directory\n");
    EXPECT_EQ(readFile(user + "/RustDesk2.toml"), content);
}

// The table of settings files shared with the rollout's readers: each file,
// put where the client keeps it, holds our settings or not as the table says.
TEST(ConfigCurrentTest, TheSharedTableOfSettingsFiles) {
    const Server server{"acesso.example.org", "Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc="};
    const std::string fixtures = OSTRELO_TEST_SETTINGS_FIXTURES;
    std::ifstream table(fixtures + "/verdicts.tsv");
    ASSERT_TRUE(table) << fixtures;
    int rows = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string name = line.substr(0, tab);
        const std::string verdict = line.substr(tab + 1);
        ASSERT_TRUE(verdict == "holds" || verdict == "differs") << line;
        const std::string text = readFile(std::filesystem::path(fixtures) / name);
        TempDir dir;
        writeFile(dir / "RustDesk2.toml", text);
        EXPECT_EQ(configCurrent(dir.path(), std::nullopt, server), verdict == "holds") << name;
        // The size bound is the reader's, not the parser's.
        if (text.size() <= kConfigReadLimit) {
            EXPECT_EQ(configHolds(text, server), verdict == "holds") << name;
        }
        ++rows;
    }
    EXPECT_GT(rows, 0);
}

// The client's off switch, as the client loads the file: on only with
// stop-service exactly 'Y' in options it keeps; a file with it on never holds
// our settings.
TEST(ConfigSwitchedOffTest, AsTheClientLoadsTheFile) {
    const std::string ours = configContent(kTestServer.host, kTestServer.key);
    struct Case {
        std::string text;
        bool switchedOff;
        bool holds;
    };
    const std::vector<Case> cases = {
        {ours + "stop-service = 'Y'\n", true, false},
        {ours + "stop-service = \"Y\"\n", true, false},
        {ours + "stop-service = 'y'\n", false, true},
        {ours + "stop-service = 'N'\n", false, true},
        {ours + "stop-service = ''\n", false, true},
        {ours + "stop-service = ' Y'\n", false, true},
        {"[options]\nstop-service = 'Y'\n", true, false},
        // toml 0.5 skips a byte order mark: the client sees the switch.
        {"\xEF\xBB\xBF" + ours + "stop-service = 'Y'\n", true, false},
        // Not in [options]: not the switch.
        {"stop-service = 'Y'\n" + ours, false, true},
        // Options the client does not keep, a file it does not load.
        {ours + "stop-service = 'Y'\ndirect-access-port = 21118\n", false, false},
        {ours + "stop-service = true\n", false, false},
        {"socks = 'x'\n" + ours + "stop-service = 'Y'\n", false, false},
        {ours + "stop-service = 'Y'\n[options]\n", false, false},
        {ours + "stop-service = 'Y\n", false, false},
        {"[#options]\n" + ours + "stop-service = 'Y'\n", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(configSwitchedOff(c.text), c.switchedOff) << c.text;
        EXPECT_EQ(configHolds(c.text, kTestServer), c.holds) << c.text;
    }
}

// A top-level socks as the client's record reads it: the one field without a
// lenient reader, the proxy's three fields, from a table or in turn from an
// array.
TEST(ConfigHoldsTest, SocksAsTheClientsRecordReadsIt) {
    const std::string ours = configContent(kTestServer.host, kTestServer.key);
    struct Case {
        std::string socks;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"{}", true},
        {"{ proxy = 1, username = [], password = {} }", true},
        {"[]", true},
        {"[1, 2, 3]", true},
        {"[[], {}, '']", true},
        {"[1, 2, 3, 4]", false},
        {"['a', 'b', 'c', 'd']", false},
        {"1979-05-27", true},
        {"07:32:00", true},
        {"1979-05-27T07:32:00", true},
        {"'x'", false},
        {"0", false},
        {"1.5", false},
        {"inf", false},
        {"false", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(configHolds("socks = " + c.socks + "\n" + ours, kTestServer), c.holds) << c.socks;
    }
    EXPECT_TRUE(configHolds(ours + "[[socks]]\n[[socks]]\n[[socks]]\n", kTestServer));
}

// Both verdicts from one reading of the file; a file that cannot be read
// has neither.
TEST(ConfigStateTest, OneReadingGivesBoth) {
    const std::string ours = configContent(kTestServer.host, kTestServer.key);
    TempDir dir;
    const auto state = [&] {
        const ConfigState got = configState(dir.path(), std::nullopt, kTestServer);
        return std::pair(got.current, got.switchedOff);
    };
    EXPECT_EQ(state(), std::pair(false, false));
    writeFile(dir / "RustDesk2.toml", ours);
    EXPECT_EQ(state(), std::pair(true, false));
    writeFile(dir / "RustDesk2.toml", ours + "stop-service = 'Y'\n");
    EXPECT_EQ(state(), std::pair(false, true));
    EXPECT_FALSE(configCurrent(dir.path(), std::nullopt, kTestServer));
    writeFile(dir / "RustDesk2.toml",
              ours + "stop-service = 'Y'\n" + std::string(kConfigReadLimit, '#') + "\n");
    EXPECT_EQ(state(), std::pair(false, false));
}

// What else may stand at the file's name: only a regular file is read, a link
// is not followed, and nothing waits.
TEST(ConfigCurrentTest, OnlyARegularFileAtTheName) {
    const std::string content = configContent(kTestServer.host, kTestServer.key);
    TempDir dir;
    for (const char* name :
         {"right", "link", "fifo", "missing", "at-the-bound", "past-the-bound"}) {
        std::filesystem::create_directories(dir / name);
    }
    writeFile(dir / "right/RustDesk2.toml", content);
    EXPECT_TRUE(configCurrent(dir / "right", std::nullopt, kTestServer));

    std::filesystem::create_symlink(dir / "right/RustDesk2.toml", dir / "link/RustDesk2.toml");
    std::filesystem::create_directories(dir / "directory/RustDesk2.toml");
    ASSERT_EQ(::mkfifo((dir / "fifo/RustDesk2.toml").c_str(), 0644), 0);
    writeFile(dir / "at-the-bound/RustDesk2.toml",
              content + std::string(kConfigReadLimit - content.size() - 1, '#') + "\n");
    writeFile(dir / "past-the-bound/RustDesk2.toml",
              content + std::string(kConfigReadLimit - content.size(), '#') + "\n");
    for (const char* name : {"link", "directory", "fifo", "missing", "past-the-bound"}) {
        EXPECT_FALSE(configCurrent(dir / name, std::nullopt, kTestServer)) << name;
    }
    EXPECT_TRUE(configCurrent(dir / "at-the-bound", std::nullopt, kTestServer));
}

TEST(RealUserHomeTest, FromTheEnvironmentAndTheAccountDatabase) {
    const char* oldSudo = std::getenv("SUDO_USER");
    const char* oldHome = std::getenv("HOME");
    const std::string savedSudo = oldSudo ? oldSudo : "";
    const std::string savedHome = oldHome ? oldHome : "";
    struct Case {
        const char* sudoUser;  // nullptr: unset
        const char* home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {nullptr, "/root", "/root"},
        {"", "/srv/x", "/srv/x"},
        {nullptr, "", ""},
        {nullptr, nullptr, ""},
        {"root", "/elsewhere", "/root"},
        {"ostrelo-no-such-user", "/root", "/home/ostrelo-no-such-user"},
    };
    for (const Case& c : cases) {
        c.sudoUser ? ::setenv("SUDO_USER", c.sudoUser, 1) : ::unsetenv("SUDO_USER");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        EXPECT_EQ(realUserHome(), c.expected) << (c.sudoUser ? c.sudoUser : "(unset)");
    }
    oldSudo ? ::setenv("SUDO_USER", savedSudo.c_str(), 1) : ::unsetenv("SUDO_USER");
    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace ostrelo
