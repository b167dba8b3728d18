// Ostrelo: installs the RustDesk client when it is missing and points the
// invoking user's client at the organisation's own server.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "build_config.h"
#include "download.h"
#include "platform/account.h"
#include "platform/console.h"
#include "platform/dpkg.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "platform/hex.h"
#include "platform/path.h"
#include "platform/process.h"
#include "registration.h"
#include "server_view.h"
#include "service.h"
#include "userconfig.h"

namespace ostrelo {

namespace {

// The built-in constants. The digest is read at compilation: a value that is
// not 64 hexadecimal digits stops it.
constexpr std::string_view kServerHost = OSTRELO_SERVER_HOST;
constexpr std::string_view kServerKey = OSTRELO_SERVER_KEY;
constexpr std::string_view kPackageURL = OSTRELO_PACKAGE_URL;
constexpr Digest kPackageDigest = bytesFromHex<32>(OSTRELO_PACKAGE_SHA256);

constexpr std::string_view kBanner = "=== Ostrelo - Quorvel Tecnologia ===";
constexpr std::string_view kClientCommand = "rustdesk";
constexpr const char* kClientPath = "/usr/bin/rustdesk";
constexpr std::string_view kPackageFileName = "rustdesk-1.4.6.deb";
constexpr const char* kPackageName = "rustdesk";
constexpr std::chrono::seconds kPackageLockTimeout{OSTRELO_DPKG_LOCK_TIMEOUT};
constexpr const char* kInstallStep = "instalação";

// How long a run that started the client's service waits for the client's
// first registration with the server before saying how it stands.
constexpr std::chrono::seconds kRegistrationWait{10};

constexpr const char* kUsage =
    "Uso:\n"
    "  sudo ostrelo\n"
    "  ostrelo status [--wait SEGUNDOS]\n"
    "  ostrelo server-view < PEDIDO.json";

}  // namespace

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
        std::this_thread::sleep_for(std::chrono::seconds(1));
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

// The superuser's own configuration directory: when the client's service
// starts the desk's process, that process takes these settings over its own.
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

    must("download", downloadFile(packagePath, std::string(kPackageURL), kPackageDigest));

    const auto removeDownload = [&] {
        if (::unlink(packagePath.c_str()) != 0) {
            writeOut("aviso: " + systemError("unlink", packagePath, errno).message() + "\n");
        } else if (::rmdir(tempDir.c_str()) != 0) {
            writeOut("aviso: " + systemError("rmdir", tempDir, errno).message() + "\n");
        }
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

// The run's last line: whether the client is registered with the server, as
// the client itself tells. Where the run started the client's service, the
// client is given a while for its first registration; the wait ends early
// where it cannot help: a client whose IPC does not answer in time, or
// answers in another shape, or is not a socket. The line informs; it never
// changes how the run ends.
void reportRegistration(bool serviceStarted) {
    const bool wait = serviceStarted;
    const ClientStatus status = waitForRegistration(
        IpcEndpoint{}, kIpcTimeout,
        wait ? std::chrono::milliseconds(kRegistrationWait) : std::chrono::milliseconds(0),
        [](const ClientStatus& last) {
            return last.answered() || last.silence == ClientSilence::NoSocket ||
                   last.silence == ClientSilence::Refused;
        });
    writeOut(registrationLine(status, kServerHost));
}

void runLinux() {
    if (::getuid() != 0) {
        fatalf("Execute com sudo:\n  sudo ostrelo");
    }

    const bool installed = isInstalledLinux();
    if (installed) {
        printOut("[1/2] RustDesk já instalado, pulando download e instalação.\n");
    } else {
        installClient();
    }

    const InvokingUser user = invokingUser();
    const std::string configDir = joinPath({user.home, ".config", "rustdesk"});
    const Server server{kServerHost, kServerKey};

    // Where the client's service is installed, the superuser's settings get
    // the same content as the user's: when the service starts, the desk's
    // process takes them over its own.
    const ClientService service = probeService();
    std::vector<ConfigTarget> targets{{configDir, user.identity}};
    if (service.installed || service.active) {
        if (std::string dir = superuserConfigDir(); dir != configDir) {
            targets.push_back({std::move(dir), std::nullopt});
        }
    }

    // Files that hold our settings already are left alone, whatever else the
    // client keeps in them. Otherwise a running service is stopped while they
    // change: it holds the settings in memory and writes them back. A stop
    // ends every remote session open on the desk. A file with the client's
    // off switch on does not hold them; once it is replaced, a service that
    // systemd knows is enabled and started, as the client's "Start service"
    // does: started alone, it would stop itself again.
    bool current = true;
    bool switchedOff = false;
    for (const ConfigTarget& target : targets) {
        const ConfigState state = configState(target.dir, target.identity, server);
        current = current && state.current;
        switchedOff = switchedOff || state.switchedOff;
    }
    const bool reenable = switchedOff && service.installed;
    StoppedService stopped;
    if (service.active && !current) {
        stopped.stop();
    } else if (reenable) {
        stopped.hold();
    }

    if (Error err = applyConfig(targets, server, current, [&] {
            if (reenable) {
                stopped.reenable();
            }
        })) {
        stopped.fail(err);
    }

    const std::string sudoUser = envText("SUDO_USER");
    if (!sudoUser.empty()) {
        run("chown", {"-R", sudoUser + ":" + sudoUser, configDir});
    }

    stopped.start();

    // The run started the client's service where systemd runs it after the
    // package's installation (its scripts start it), after the start that
    // follows the files' change, and after the re-enabling; a start that
    // failed has ended the run.
    reportRegistration((service.active && (!installed || !current)) || reenable);
}

// The machine commands, for the rollout: one line of JSON each.
int runCommandLine(int argc, char** argv) {
    const std::string command = argv[1];
    if (command == "status") {
        return statusCommand(argc - 2, argv + 2);
    }
    if (command == "server-view") {
        if (argc > 2) {
            fatalf("argumento desconhecido para server-view: %s\n%s", argv[2], kUsage);
        }
        return serverViewCommand(kServerHost);
    }
    fatalf("argumento desconhecido: %s\n%s", command.c_str(), kUsage);
}

}  // namespace ostrelo

int main(int argc, char** argv) {
    if (argc > 1) {
        return ostrelo::runCommandLine(argc, argv);
    }
    ostrelo::writeOut(std::string(ostrelo::kBanner) + "\n\n");
    ostrelo::runLinux();
    return 0;
}
