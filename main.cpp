// Ostrelo: installs the RustDesk client when it is missing and points the
// invoking user's client at the organisation's own server.

#include "main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "build_config.h"
#include "download.h"
#include "platform/console.h"
#include "platform/dpkg.h"
#include "platform/path.h"
#include "platform/process.h"
#include "userconfig.h"

namespace ostrelo {

namespace {

constexpr unsigned char hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned char>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned char>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned char>(c - 'A' + 10);
    }
    throw "digest holds a character that is not a hexadecimal digit";
}

constexpr Digest digestFromHex(std::string_view hex) {
    if (hex.size() != 64) {
        throw "digest is not 64 hexadecimal digits";
    }
    Digest digest{};
    for (size_t i = 0; i < digest.size(); ++i) {
        digest[i] =
            static_cast<unsigned char>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
    }
    return digest;
}

constexpr std::string_view kBanner = "=== Ostrelo - Quorvel Tecnologia ===";
constexpr std::string_view kClientCommand = "rustdesk";
constexpr const char* kClientPath = "/usr/bin/rustdesk";
constexpr std::string_view kPackageFileName = "rustdesk-1.4.6.deb";
constexpr std::string_view kServiceName = "rustdesk";
constexpr const char* kPackageName = "rustdesk";
constexpr std::chrono::seconds kPackageLockTimeout{OSTRELO_DPKG_LOCK_TIMEOUT};
constexpr const char* kInstallStep = "instalação";

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

constexpr Digest kPackageDigest = digestFromHex(OSTRELO_PACKAGE_SHA256);

const std::string_view serverHost = OSTRELO_SERVER_HOST;
const std::string_view serverKey = OSTRELO_SERVER_KEY;
const std::string_view packageURL = OSTRELO_PACKAGE_URL;
const Digest packageDigest = kPackageDigest;

void fatalf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vformatText(format, args);
    va_end(args);
    writeOut("\nERRO: " + message + "\n");
    // At once: everything went out through write(2) already, and the exit
    // handlers of the libraries would only free what the process drops
    // anyway, touching half a megabyte of their code on the way (the peak
    // resident memory of a failed download). A sanitizer build still checks
    // for leaks here, as its own exit handler would have.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    ::_exit(1);
}

// Ends the run when a step failed.
void must(const std::string& step, const Error& err) {
    if (err) {
        fatalf("Erro em %s: %s", step.c_str(), err.message().c_str());
    }
}

// Runs an outside command on our console; a failure is only warned about.
void run(const std::string& name, const std::vector<std::string>& args) {
    if (Error err = runCommand(name, args, Output::Inherit)) {
        writeOut(warningLine(name, args, err.message()));
    }
}

bool isInstalledLinux() {
    struct stat st {};
    if (lookPath(kClientCommand).error && ::stat(kClientPath, &st) != 0) {
        return false;
    }
    // The client's files are there; an installation that dpkg left half done
    // (unpacked, not configured) still has to be finished. A client that dpkg
    // does not know was put there by other means and counts as installed.
    return queryPackage(kPackageName).state != PackageState::HalfDone;
}

std::string lockHolderText(const LockHolder& holder) {
    return holder.pid > 0 ? formatText("em uso pelo processo %d", static_cast<int>(holder.pid))
                          : std::string("em uso por outro processo");
}

// Waits while another program (an automatic upgrade, say) holds the package
// system's lock, saying so once, and gives up after the built-in bound. The
// lock is only looked at, never taken. When it cannot be looked at, a warning
// says why and the run goes on: dpkg and apt-get then speak for themselves.
Error waitForPackageSystem() {
    const auto deadline = std::chrono::steady_clock::now() + kPackageLockTimeout;
    bool announced = false;
    for (;;) {
        std::optional<LockHolder> holder;
        if (Error err = dpkgLockHolder(holder)) {
            writeOut("aviso: " + err.message() + "\n");
            return noError();
        }
        if (!holder) {
            return noError();
        }
        if (!announced) {
            printOut("Aguardando o sistema de pacotes (%s)...\n", lockHolderText(*holder).c_str());
            announced = true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return errorOf(formatText("o sistema de pacotes continua %s (%s) após %lld s",
                                      lockHolderText(*holder).c_str(), holder->path.c_str(),
                                      static_cast<long long>(kPackageLockTimeout.count())));
        }
        struct timespec second {
            1, 0
        };
        while (::nanosleep(&second, &second) != 0 && errno == EINTR) {
        }
    }
}

// Ends the run unless dpkg reports the client's package installed and
// configured: whatever the commands before said, this is what counts.
void checkClientInstalled() {
    const PackageStatus status = queryPackage(kPackageName);
    if (status.error) {
        must(kInstallStep, errorOf("não foi possível consultar o estado do pacote rustdesk (" +
                                   status.error.message() + "); veja os avisos acima"));
    }
    if (status.state != PackageState::Installed) {
        const std::string state =
            status.state == PackageState::NotKnown ? "desconhecido pelo dpkg" : status.text;
        must(kInstallStep, errorOf("o pacote rustdesk não ficou instalado (estado: " + state +
                                   "); veja os avisos acima"));
    }
}

// Whether the client's system service is running now. A missing systemctl
// counts as no service.
bool serviceActive() {
    if (lookPath("systemctl").error) {
        return false;
    }
    return !runCommand("systemctl", {"is-active", "--quiet", std::string(kServiceName)},
                       Output::Discard);
}

// The superuser's own configuration directory, which the client's service
// copies over the desktop user's settings when it starts.
std::string superuserConfigDir() {
    const std::optional<Account> root = lookupAccount("root");
    const std::string home = root && !root->home.empty() ? root->home : "/root";
    return joinPath({home, ".config", "rustdesk"});
}

// Downloads and installs the client package.
void installClient() {
    printOut("[1/3] Baixando RustDesk...\n");

    std::string tempRoot = envText("TMPDIR");
    if (tempRoot.empty()) {
        tempRoot = "/tmp";
    }
    std::string tempDir = joinPath({tempRoot, "ostrelo-XXXXXX"});
    if (::mkdtemp(tempDir.data()) == nullptr) {
        must("download", systemError("mkdtemp", tempDir, errno));
    }
    const std::string packagePath = joinPath({tempDir, kPackageFileName});

    must("download", downloadFile(packagePath, std::string(packageURL), packageDigest));

    const auto removeDownload = [&] {
        ::unlink(packagePath.c_str());
        ::rmdir(tempDir.c_str());
    };
    // A verified package is not kept when the run gives up: it is fetched
    // again next time.
    const auto waitOrGiveUp = [&] {
        if (Error err = waitForPackageSystem()) {
            removeDownload();
            must(kInstallStep, err);
        }
    };

    printOut("[2/3] Instalando RustDesk...\n");
    waitOrGiveUp();
    run("dpkg", {"-i", packagePath});
    waitOrGiveUp();
    run("apt-get", {"-f", "install", "-y"});
    removeDownload();
    checkClientInstalled();
}

void runLinux() {
    if (::getuid() != 0) {
        fatalf("Execute com sudo:\n  sudo ostrelo");
    }

    if (isInstalledLinux()) {
        printOut("[1/2] RustDesk já instalado, pulando download e instalação.\n");
    } else {
        installClient();
    }

    // The client's service holds the settings in memory and writes them back;
    // it is stopped while the files change and started again afterwards.
    const bool serviceWasActive = serviceActive();
    if (serviceWasActive) {
        run("systemctl", {"stop", std::string(kServiceName)});
    }

    const InvokingUser user = invokingUser();
    const std::string configDir = joinPath({user.home, ".config", "rustdesk"});
    applyConfig(configDir, user.identity);

    if (serviceWasActive) {
        const std::string rootConfigDir = superuserConfigDir();
        if (rootConfigDir != configDir) {
            if (Error err = writeConfig(rootConfigDir, std::nullopt)) {
                fatalf("%s", err.message().c_str());
            }
        }
    }

    const std::string sudoUser = envText("SUDO_USER");
    if (!sudoUser.empty()) {
        run("chown", {"-R", sudoUser + ":" + sudoUser, configDir});
    }

    if (serviceWasActive) {
        run("systemctl", {"start", std::string(kServiceName)});
    }
}

}  // namespace ostrelo

int main() {
    ostrelo::writeOut(std::string(ostrelo::kBanner) + "\n\n");
    ostrelo::runLinux();
    return 0;
}
