/*
 * Checks how a command is looked up, how a wait status is put into words, and how real children
 * are run and their failures reported. The working directory, PATH and standard error belong to
 * the whole process, so the tests that change them restore them, through the two helper classes or
 * by hand. An Error that converts to false means success.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "platform/process.h"
#include "support.h"

namespace ostrelo {
namespace {

// Runs the test from inside a directory and returns to the old one.
class InDirectory {
public:
    // The old directory is noted before the change. Declared after the TempDir it enters, an
    // object of this class is destroyed first, so the process has left that directory before the
    // TempDir goes.
    explicit InDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    ~InDirectory() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

// chmod is not subject to the umask, so the file gets exactly this mode; 0644 makes a file that
// has the right name but cannot be executed.
void makeExecutable(const std::string& path, mode_t mode = 0755) {
    writeFile(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), mode);
}

class LookPathTest : public ::testing::Test {
protected:
    // "a" has no "tool" and only an unexecutable "plain", "b" has both in working order, and
    // "dironly/tool" is a directory. The "tool" at the top is what a relative PATH entry would
    // hit.
    void SetUp() override {
        std::filesystem::create_directories(dir / "a");
        std::filesystem::create_directories(dir / "b");
        std::filesystem::create_directories(dir / "dironly/tool");
        makeExecutable(dir / "b/tool");
        makeExecutable(dir / "tool");  // in the working directory
        makeExecutable(dir / "a/plain", 0644);
        makeExecutable(dir / "b/plain");
    }
    TempDir dir;
};

TEST_F(LookPathTest, FirstExecutableMatchInAbsoluteDirectory) {
    // The entries ".", "" and "b" are relative to the working directory and match only from here.
    InDirectory here(dir.path());
    const std::string a = dir / "a";
    const std::string b = dir / "b";
    const std::string dirOnly = dir / "dironly";
    struct Case {
        std::string searchPath;
        std::string name;
        std::string found;  // empty: an error is expected
        std::string errorPart;
    };
    // An empty entry stands for the working directory. The first match decides: in a::b the empty
    // entry hits ./tool and is refused although b/tool follows, while in b:: the absolute match
    // has already ended the search. A wholly empty search path has no entries, so it gives "not
    // found" and not ./tool.
    const std::vector<Case> cases = {
        {a + ":" + b, "tool", b + "/tool", ""},
        {dirOnly + ":" + b, "tool", b + "/tool", ""},  // a directory is no match
        {a + ":" + b, "plain", b + "/plain", ""},      // nor a file without x bits
        {b + "/", "tool", b + "/tool", ""},
        {".:" + b, "tool", "", "diretório relativo do PATH (./tool)"},
        {":" + b, "tool", "", "diretório relativo do PATH (./tool)"},
        {b + "::", "tool", b + "/tool", ""},  // absolute match comes first
        {a + "::" + b, "tool", "", "diretório relativo do PATH (./tool)"},
        {"b:" + a, "tool", "", "diretório relativo do PATH (b/tool)"},
        {a, "tool", "", "exec: \"tool\": executável não encontrado no PATH"},
        {"", "tool", "", "executável não encontrado no PATH"},
        {a + ":" + b, "missing", "", "exec: \"missing\": executável não encontrado no PATH"},
    };
    for (const Case& c : cases) {
        const LookResult result = lookPathIn(c.name, c.searchPath);
        if (c.found.empty()) {
            ASSERT_TRUE(result.error) << c.searchPath << " found " << result.path;
            EXPECT_NE(result.error.message().find(c.errorPart), std::string::npos)
                << result.error.message();
        } else {
            ASSERT_FALSE(result.error) << c.searchPath << ": " << result.error.message();
            EXPECT_EQ(result.path, c.found);
        }
    }
}

TEST(WaitStatusTextTest, FromStatusWords) {
    // The words are built by hand in Linux's layout: the exit code in the second byte, the signal
    // in the low seven bits, and 0x80 for a core image. So 3 << 8 = 768 is exit status 3, and
    // SIGSEGV | 0x80 = 11 + 128 = 139 is a segmentation fault with a core.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, ""},
        {3 << 8, "exit status 3"},
        {255 << 8, "exit status 255"},
        {SIGKILL, "signal: killed"},
        {SIGTERM, "signal: terminated"},
        {SIGSEGV, "signal: segmentation fault"},
        {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
        {SIGABRT | 0x80, "signal: aborted (core dumped)"},
        {SIGINT, "signal: interrupt"},
        {SIGPIPE, "signal: broken pipe"},
    };
    for (const auto& [status, expected] : cases) {
        EXPECT_EQ(waitStatusText(status), expected) << "status " << status;
    }
}

// Real children: how each way of ending is reported.
TEST(RunCommandTest, ReportsHowTheChildEnded) {
    TempDir dir;
    InDirectory here(dir.path());  // a core image, if any, lands here
    struct Case {
        std::string script;
        std::string expected;
    };
    // $$ is the shell's own process number, so the child itself dies by the signal. A shell that
    // merely outlived a killed command would exit with 128 plus the signal, 137 for KILL.
    const std::vector<Case> cases = {
        {"exit 0", ""},
        {"exit 3", "exit status 3"},
        {"kill -KILL $$", "signal: killed"},
        {"kill -TERM $$", "signal: terminated"},
    };
    for (const Case& c : cases) {
        const Error err = runCommand("sh", {"-c", c.script}, Output::Discard);
        EXPECT_EQ(err ? err.message() : "", c.expected) << c.script;
    }
}

TEST(RunCommandTest, CoreDumpIsNamed) {
    // A core_pattern that starts with '|' pipes the image to a program instead of writing a file.
    if (readFile("/proc/sys/kernel/core_pattern").rfind('|', 0) == 0) {
        GTEST_SKIP() << "core images go to a helper program here";
    }
    // sudo turns core images off with a hard limit of 0, which only a process
    // with CAP_SYS_RESOURCE may raise again.
    struct rlimit core {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_CORE, &core));
    if (core.rlim_max == 0) {
        // Children inherit the limit, and it stays raised for the rest of this process.
        const struct rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
        if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) {
            GTEST_SKIP() << "core images are turned off here (hard limit 0, as under sudo)";
        }
    }
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    InDirectory here(dir.path());
    // Thanks to the && the signal is sent only once the limit is raised; otherwise the shell ends
    // with an exit status, and the comparison below shows it.
    const Error err =
        runCommand("sh", {"-c", "ulimit -c unlimited && kill -SEGV $$"}, Output::Discard);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "signal: segmentation fault (core dumped)");
}

// Our standard error sent to a file while it lives, and back afterwards.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path)
        : saved_(::dup(STDERR_FILENO)),
          file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        // The original descriptor has to be duplicated before dup2 replaces it. dup2 leaves
        // close-on-exec off on its copy, so a child that is given no other standard error writes
        // to this file.
        if (saved_ < 0 || file_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) {
            throw std::runtime_error("cannot send standard error to " + path);
        }
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    // Descriptor 2 is restored first, as the saved copy is the only way back to the original.
    ~StderrToFile() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(file_);
    }

private:
    int saved_;
    int file_;
};

TEST(RunCommandTest, CapturesStdoutOnlyAndReadsNothingFromStdin) {
    TempDir dir;
    std::string out;
    Error err;
    {
        // The block ends before the checks, so the file is complete and our own standard error is
        // back when it is read.
        StderrToFile ours(dir / "stderr");
        // cat copies its input to the captured output: had the child inherited our standard input,
        // the test could hang or find extra text between the two lines.
        err = runCommand("sh", {"-c", "echo out; echo err >&2; cat; printf 'a:b\\n'"},
                         Output::Capture, &out);
    }
    EXPECT_FALSE(err);
    EXPECT_EQ(out, "out\na:b\n");
    EXPECT_EQ(readFile(dir / "stderr"), "") << "the command's error output reached ours";
}

TEST(RunCommandTest, StartFailures) {
    TempDir dir;
    const std::string noExec = dir / "noexec";
    // Executable, but neither a binary nor a script with "#!", so the kernel refuses it with
    // ENOEXEC. execvp would then hand it to a shell; the message expected below rules that out.
    writeFile(noExec, "garbage without an interpreter line\n");
    ::chmod(noExec.c_str(), 0755);

    const Error missing = runCommand("ostrelo-no-such-command", {}, Output::Discard);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.message(),
              "exec: \"ostrelo-no-such-command\": executável não encontrado no PATH");

    const Error badFormat = runCommand(noExec, {}, Output::Discard);
    ASSERT_TRUE(badFormat);
    EXPECT_EQ(badFormat.message(), "exec " + noExec + ": Exec format error");
}

TEST(RunCommandTest, MatchOnlyThroughDotIsRefused) {
    TempDir dir;
    makeExecutable(dir / "ostrelo-dot-tool");
    InDirectory here(dir.path());
    // A copy, because setenv may invalidate the pointer getenv returned. PATH is put back before
    // the checks, since a failing ASSERT leaves the test at once.
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (".:" + oldPath).c_str(), 1);
    const Error err = runCommand("ostrelo-dot-tool", {}, Output::Discard);
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(err);
    // A plain "not found" would not do: the error has to name the relative match that was refused.
    EXPECT_NE(err.message().find("diretório relativo do PATH (./ostrelo-dot-tool)"),
              std::string::npos)
        << err.message();
}

}  // namespace
}  // namespace ostrelo
