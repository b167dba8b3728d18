// Ostrelo: installs the RustDesk client when it is missing and points the
// invoking user's client at the organisation's own server.

#include "main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "build_config.h"
#include "download.h"
#include "platform/console.h"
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
    if (!lookPath(kClientCommand).error) {
        return true;
    }
    struct stat st {};
    return ::stat(kClientPath, &st) == 0;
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

    printOut("[2/3] Instalando RustDesk...\n");
    run("dpkg", {"-i", packagePath});
    run("apt-get", {"-f", "install", "-y"});
    ::unlink(packagePath.c_str());
    ::rmdir(tempDir.c_str());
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
