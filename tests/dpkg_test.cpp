/*
 * These tests cover three layers of asking dpkg about its state: reading a Status text, running
 * dpkg-query, and finding the process that locks a file. The text table needs no process. The
 * query runs first against the machine's own dpkg-query and then against scripts placed ahead of
 * it on PATH. The lock test needs a second process, because a process's own fcntl locks never show
 * up as conflicts when it asks about them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dpkg.h"
#include "support.h"

namespace ostrelo {
namespace {

TEST(PackageState, StatusFieldTable) {
    struct Case {
        const char* status;
        PackageState state;
    };
    // In these rows the last word decides the half-done states, whatever the first two say.
    // Installed also needs "install" or "hold" in front and "ok" in the middle, so "deinstall ok
    // installed" is Other while "deinstall ok unpacked" is HalfDone.
    const Case cases[] = {
        {"install ok installed", PackageState::Installed},
        {"hold ok installed", PackageState::Installed},
        // Files in place, configuration not done: an interrupted installation.
        {"install ok unpacked", PackageState::HalfDone},
        {"install reinstreq half-installed", PackageState::HalfDone},
        {"install ok half-configured", PackageState::HalfDone},
        {"deinstall ok unpacked", PackageState::HalfDone},
        // Removed, or never quite there.
        {"deinstall ok config-files", PackageState::Other},
        {"purge ok not-installed", PackageState::Other},
        {"unknown ok not-installed", PackageState::Other},
        {"deinstall ok installed", PackageState::Other},
        {"install reinstreq installed", PackageState::Other},
        {"install ok triggers-pending", PackageState::Other},
        {"install ok triggers-awaited", PackageState::Other},
        // Not a Status field: two packages' fields run together, stray blanks.
        {"install ok installedinstall ok installed", PackageState::Other},
        {"install ok installed install ok installed", PackageState::Other},
        {"install ok installed\n", PackageState::Other},
        {"install  ok installed", PackageState::Other},
        {" install ok installed", PackageState::Other},
        {"install ok installed ", PackageState::Other},
        {"install ok", PackageState::Other},
        {"installed", PackageState::Other},
        {"", PackageState::Other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.state, packageStateOf(c.status))
            << "status " << testing::PrintToString(c.status);
    }
}

// dpkg-query as it runs on this machine: a package it certainly has (itself)
// and one it has never heard of.
TEST(PackageState, QueryRealDpkg) {
    const PackageStatus dpkg = queryPackage("dpkg");
    ASSERT_FALSE(dpkg.error) << dpkg.error.message();
    EXPECT_EQ("install ok installed", dpkg.text);
    EXPECT_EQ(PackageState::Installed, dpkg.state);

    // An unknown package is an answer, not a failure: the error stays empty and only the state
    // tells.
    const PackageStatus unknown = queryPackage("ostrelo-no-such-package");
    EXPECT_FALSE(unknown.error) << unknown.error.message();
    EXPECT_EQ(PackageState::NotKnown, unknown.state);
    EXPECT_EQ("", unknown.text);
}

// A dpkg-query that answers as the script says, first on PATH: only exit
// status 1 with nothing printed means "no such package"; any other failure
// is the query's own and is reported as one.
TEST(PackageState, FailedQueryIsAnError) {
    struct Case {
        std::string script;
        std::string error;  // empty: no error expected
        PackageState state;
        std::string text;
    };
    // The ${Status} is literal text here, part of the argument that the error message repeats.
    const std::string failed = "dpkg-query [-W --showformat=${Status} rustdesk]: ";
    // A message on standard error does not count as printed, so the second row is still NotKnown
    // without an error. When the query fails, the text stays empty even if the script had already
    // printed a complete status.
    const std::vector<Case> cases = {
        {"exit 1", "", PackageState::NotKnown, ""},
        {"echo 'dpkg-query: no packages found matching rustdesk' >&2; exit 1", "",
         PackageState::NotKnown, ""},
        {"printf 'install ok installed'", "", PackageState::Installed, "install ok installed"},
        {"echo 'dpkg-query: error: cannot read the database' >&2; exit 2", failed + "exit status 2",
         PackageState::NotKnown, ""},
        {"printf 'install ok installed'; exit 1", failed + "exit status 1", PackageState::NotKnown,
         ""},
        {"kill -KILL $$", failed + "signal: killed", PackageState::NotKnown, ""},
    };
    TempDir dir;
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    // The copy also restores PATH at the end, so later tests in this process find the real
    // dpkg-query.
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
    for (const Case& c : cases) {
        // Each round overwrites the same script, so the next query runs the new answer.
        writeFile(dir / "dpkg-query", "#!/bin/sh\n" + c.script + "\n");
        ::chmod((dir / "dpkg-query").c_str(), 0755);
        const PackageStatus status = queryPackage("rustdesk");
        EXPECT_EQ(status.error ? status.error.message() : "", c.error) << c.script;
        EXPECT_EQ(status.state, c.state) << c.script;
        EXPECT_EQ(status.text, c.text) << c.script;
    }
    ::setenv("PATH", oldPath.c_str(), 1);
}

// A child that takes a lock on `path` and keeps it until it is killed.
class LockingChild {
public:
    // Returns only once the child holds the lock, so a caller can query at once without a race.
    // The child must take the lock itself, since fcntl locks are not inherited through fork.
    LockingChild(const std::string& path, short type) {
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Opened for reading and writing because a write lock needs a writable descriptor and
            // a read lock a readable one. With start and length left at zero, the lock covers the
            // whole file.
            const int fd = ::open(path.c_str(), O_RDWR);
            struct flock lock {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            // F_SETLK does not wait: if another process holds a conflicting lock, the child
            // reports 'n' instead of hanging.
            const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
            if (::write(ready[1], &ok, 1) != 1) {
                ::_exit(1);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        // The parent has closed its own write end, so if the child dies before reporting, read
        // returns 0 instead of blocking, and the result stays 'n'.
        char ok = 'n';
        if (::read(ready[0], &ok, 1) != 1) {
            ok = 'n';
        }
        ::close(ready[0]);
        if (ok != 'y') {
            throw std::runtime_error("the child could not take the lock");
        }
    }
    // A copy would kill and wait for the same process a second time.
    LockingChild(const LockingChild&) = delete;
    LockingChild& operator=(const LockingChild&) = delete;
    // Waiting after the kill matters: once waitpid has returned, the child is gone and its lock
    // with it, so the next query sees the file unlocked.
    ~LockingChild() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(DpkgLock, HolderIsNamedAndNothingIsTaken) {
    TempDir dir;
    const std::string path = dir / "lock";
    writeFile(path, "");
    // Reused for every query below. After the loop it still holds the last child's details, so the
    // later checks for no holder also show that lockHolderOf clears an old result.
    std::optional<LockHolder> holder;

    ASSERT_FALSE(lockHolderOf(path, holder));
    EXPECT_FALSE(holder) << "an unlocked file";

    for (const short type :
         {short{F_WRLCK}, short{F_RDLCK}}) {  // either keeps dpkg from its write lock
        // Lives for one round only, so the second lock type starts on an unlocked file.
        LockingChild child(path, type);
        ASSERT_FALSE(lockHolderOf(path, holder));
        ASSERT_TRUE(holder) << "lock type " << type;
        EXPECT_EQ(child.pid(), holder->pid);
        EXPECT_EQ(path, holder->path);
    }

    // Asking took nothing: another process can lock the file at once.
    ASSERT_FALSE(lockHolderOf(path, holder));
    EXPECT_FALSE(holder);
    // The constructor throws if the lock cannot be had, so creating this object is itself the
    // check.
    LockingChild after(path, F_WRLCK);

    ASSERT_FALSE(lockHolderOf(dir / "missing", holder));
    EXPECT_FALSE(holder) << "a missing lock file is no lock";
    EXPECT_FALSE(std::filesystem::exists(dir / "missing")) << "the query must not create it";

    // The lock file is a regular file, so a path below it fails with ENOTDIR. Unlike a missing
    // file, that is reported as an error.
    const Error notDir = lockHolderOf(path + "/x", holder);
    ASSERT_TRUE(notDir);
    EXPECT_EQ("open " + path + "/x: Not a directory", notDir.message());
}

}  // namespace
}  // namespace ostrelo
