/*
 * Exercises directory creation, whole-file replacement and bounded reading against the real file
 * system. An Error that converts to true is a failure, so EXPECT_FALSE around a call means it
 * succeeded. The replacement tests look at content, mode and the directory's entries separately,
 * since a replacement can get one right and another wrong. The umask belongs to the whole process,
 * so a test that sets it puts it back right after the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support.h"

namespace ostrelo {
namespace {

TEST(MakeDirsTest, CreatesParentsAndAcceptsExisting) {
    TempDir dir;
    const std::string deep = dir / "home/u/.config/rustdesk";
    EXPECT_FALSE(makeDirs(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // The umask can only be read by setting it, so the lambda sets 0 and at once puts the old
    // value back. Under a umask of 077 the expected mode is 0755 & ~077 = 0700.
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
    // Here the file stands in a parent's place, and the message names that parent, not the longer
    // path that was asked for.
    const Error below = makeDirs(dir / "blocker/rustdesk");
    ASSERT_TRUE(below);
    EXPECT_EQ(below.message(), "mkdir " + (dir / "blocker") + ": Not a directory");
}

// Sorted because directory_iterator promises no order. It leaves out only "." and "..", so a
// leftover temporary file shows up even under a hidden name.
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
    // Under 022 a new file keeps all of 0644; a stricter umask inherited from the caller, such as
    // 077, would give 0600 and fail the mode check.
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
    // 5012 bytes give way to 6, so writing over the old file without truncating it would leave a
    // tail behind.
    writeFile(path, std::string(5000, 'z') + "\nmore lines\n");
    ::chmod(path.c_str(), 0600);
    EXPECT_FALSE(replaceFile(path, "short\n"));
    EXPECT_EQ(readFile(path), "short\n");
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"RustDesk2.toml"});
}

// The link lends nothing, its target's mode included: the new file is made
// as a new one (0644 less the umask), not writable by everyone.
TEST(ReplaceFileTest, LinkAtTheFileIsReplacedNotFollowed) {
    TempDir dir;
    const std::string target = dir / "outside";
    writeFile(target, "precious\n");
    ::chmod(target.c_str(), 0666);
    const std::string path = dir / "RustDesk2.toml";
    std::filesystem::create_symlink(target, path);
    const mode_t old = ::umask(022);
    EXPECT_FALSE(replaceFile(path, "new\n"));
    ::umask(old);
    EXPECT_EQ(readFile(target), "precious\n");
    EXPECT_EQ(modeOf(target), 0666);
    // Reading and modes can go through a link, so only this check shows that the name itself is
    // now a plain file.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(readFile(path), "new\n");
    EXPECT_EQ(modeOf(path), 0644);
}

TEST(ReplaceFileTest, FailureLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir / "RustDesk2.toml";
    std::filesystem::create_directory(path);  // rename cannot replace a directory
    writeFile(path + "/inside", "kept");
    const Error err = replaceFile(path, "new\n");
    ASSERT_TRUE(err);
    // With position 0, rfind matches only at the start. The error has to come from the rename, the
    // step at which a temporary file could be left behind.
    EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"RustDesk2.toml"});
    EXPECT_EQ(readFile(path + "/inside"), "kept");
}

// What stands at the name, and what of it is read.
TEST(ReadSmallFileTest, OnlyARegularFileWithinTheBound) {
    const std::string text = "rendezvous_server = 'rd.example.test'\n";
    TempDir dir;
    writeFile(dir / "file", text);
    writeFile(dir / "empty", "");
    writeFile(dir / "longer", text + "x");
    // The target is a file that is itself accepted, so a refusal can only be due to the link.
    std::filesystem::create_symlink(dir / "file", dir / "link");
    std::filesystem::create_directory(dir / "directory");
    // Opened for reading, a FIFO without a writer would wait for one.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct Case {
        const char* name;
        // No value means refused; an empty file is accepted and reads as "", so the two must stay
        // distinct.
        std::optional<std::string> read;
    };
    // The bound is inclusive: "file" has exactly these 38 bytes and is read, "longer" has 39 and
    // is refused until the bound is raised by one.
    const size_t bound = text.size();
    for (const Case& c : {Case{"file", text}, Case{"empty", ""}, Case{"longer", std::nullopt},
                          Case{"missing", std::nullopt}, Case{"link", std::nullopt},
                          Case{"directory", std::nullopt}, Case{"fifo", std::nullopt}}) {
        EXPECT_EQ(readSmallFile(dir / c.name, bound), c.read) << c.name;
    }
    EXPECT_EQ(readSmallFile(dir / "longer", bound + 1), text + "x");
}

// A file that grows between the size check and the read is read only up to
// the bound and then refused: /proc's files say they are empty.
TEST(ReadSmallFileTest, AFileLargerThanItsSizeSays) {
    EXPECT_EQ(readSmallFile("/proc/self/status", 8), std::nullopt);
    const std::optional<std::string> status = readSmallFile("/proc/self/status", 1 << 20);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind("Name:", 0), 0u);
}

}  // namespace
}  // namespace ostrelo
