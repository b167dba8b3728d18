#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "main.h"
#include "support.h"
#include "userconfig.h"

namespace ostrelo {
namespace {

TEST(SplitColonTest, OneFieldMoreThanColons) {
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
    };
    for (const Case& c : cases) {
        const std::optional<Account> account = accountFromPasswd(c.line);
        ASSERT_EQ(account.has_value(), c.found) << c.line;
        if (account) {
            EXPECT_EQ(account->home, c.home) << c.line;
            EXPECT_EQ(account->uid, c.uid) << c.line;
            EXPECT_EQ(account->gid, c.gid) << c.line;
        }
    }
}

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

TEST(MakeDirsTest, CreatesParentsAndAcceptsExisting) {
    TempDir dir;
    const std::string deep = dir / "home/u/.config/rustdesk";
    EXPECT_FALSE(makeDirs(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(
        modeOf(dir / "home/u/.config"), 0755 & ~[] {
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
    EXPECT_FALSE(makeDirs(deep));  // already there
    EXPECT_FALSE(makeDirs(deep + "/"));
}

TEST(MakeDirsTest, PlainFileInTheWay) {
    TempDir dir;
    writeFile(dir / "blocker", "x");
    const Error direct = makeDirs(dir / "blocker");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct.message(), "mkdir " + (dir / "blocker") + ": Not a directory");
    const Error below = makeDirs(dir / "blocker/rustdesk");
    ASSERT_TRUE(below);
    EXPECT_EQ(below.message(), "mkdir " + (dir / "blocker") + ": Not a directory");
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFileTest, NewFileGetsDefaultModeAndExactContent) {
    TempDir dir;
    const mode_t old = ::umask(022);
    const std::string path = dir / "RustDesk2.toml";
    EXPECT_FALSE(replaceFile(path, "one\n"));
    ::umask(old);
    EXPECT_EQ(readFile(path), "one\n");
    EXPECT_EQ(modeOf(path), 0644);
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"RustDesk2.toml"});
}

TEST(ReplaceFileTest, ExistingFileReplacedWholeWithItsModeKept) {
    TempDir dir;
    const std::string path = dir / "RustDesk2.toml";
    writeFile(path, std::string(5000, 'z') + "\nmore lines\n");
    ::chmod(path.c_str(), 0600);
    EXPECT_FALSE(replaceFile(path, "short\n"));
    EXPECT_EQ(readFile(path), "short\n");
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"RustDesk2.toml"});
}

TEST(ReplaceFileTest, LinkAtTheFileIsReplacedNotFollowed) {
    TempDir dir;
    const std::string target = dir / "outside";
    writeFile(target, "precious\n");
    ::chmod(target.c_str(), 0640);
    const std::string path = dir / "RustDesk2.toml";
    std::filesystem::create_symlink(target, path);
    EXPECT_FALSE(replaceFile(path, "new\n"));
    EXPECT_EQ(readFile(target), "precious\n");
    EXPECT_EQ(modeOf(target), 0640);
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(readFile(path), "new\n");
}

TEST(ReplaceFileTest, FailureLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir / "RustDesk2.toml";
    std::filesystem::create_directory(path);  // rename cannot replace a directory
    writeFile(path + "/inside", "kept");
    const Error err = replaceFile(path, "new\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"RustDesk2.toml"});
    EXPECT_EQ(readFile(path + "/inside"), "kept");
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

    EXPECT_FALSE(writeConfig(configDir, nobody()));
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getegid(), 0u);
    struct stat st {};
    for (const std::string& path : {home + "/.config", configDir, configDir + "/RustDesk2.toml"}) {
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 65534u) << path;
        EXPECT_EQ(st.st_gid, 65534u) << path;
    }
    EXPECT_EQ(readFile(configDir + "/RustDesk2.toml"), configContent(serverHost, serverKey));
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
    EXPECT_FALSE(writeConfig(configDir, nobody()));
    EXPECT_EQ(readFile(secret), "root only\n");
    EXPECT_FALSE(std::filesystem::is_symlink(configDir + "/RustDesk2.toml"));

    // A link at the directory into a place only root may write: refused.
    const std::string linkedDir = home + "/.config/linked";
    std::filesystem::create_symlink(rootDir, linkedDir);
    const Error err = writeConfig(linkedDir, nobody());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("Erro ao gravar " + linkedDir + "/RustDesk2.toml: open ", 0), 0u)
        << err.message();
    EXPECT_NE(err.message().find("Permission denied"), std::string::npos) << err.message();
    EXPECT_TRUE(std::filesystem::is_empty(rootDir));
    EXPECT_EQ(::geteuid(), 0u);
}

TEST(ApplyConfigTest, BlockedDirectoryIsFatal) {
    TempDir dir;
    writeFile(dir / ".config", "not a directory");
    const std::string configDir = dir / ".config/rustdesk";
    try {
        applyConfig(configDir, std::nullopt);
        FAIL() << "applyConfig returned";
    } catch (const FatalError& fatal) {
        EXPECT_EQ(fatal.message, "Erro ao criar diretório de config: mkdir " + (dir / ".config") +
                                     ": Not a directory");
    }
}

TEST(ApplyConfigTest, UnwritableFileIsFatalAndOldFileStays) {
    // The superuser writes anywhere, so as root the write is made as nobody.
    const std::optional<Identity> identity =
        ::geteuid() == 0 ? std::optional<Identity>(nobody()) : std::nullopt;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string configDir = dir / "rustdesk";
    std::filesystem::create_directory(configDir);
    writeFile(configDir + "/RustDesk2.toml", "old\n");
    ::chmod(configDir.c_str(), 0555);
    try {
        applyConfig(configDir, identity);
        FAIL() << "applyConfig returned";
    } catch (const FatalError& fatal) {
        EXPECT_EQ(fatal.message.rfind("Erro ao gravar " + configDir + "/RustDesk2.toml: open ", 0),
                  0u)
            << fatal.message;
        EXPECT_NE(fatal.message.find("Permission denied"), std::string::npos) << fatal.message;
    }
    ::chmod(configDir.c_str(), 0755);
    EXPECT_EQ(readFile(configDir + "/RustDesk2.toml"), "old\n");
    EXPECT_EQ(::geteuid(), identity ? 0u : ::getuid());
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
