#include "service.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/process.h"

namespace ostrelo {

namespace {

// systemd's Result for a unit whose start it refused because the unit was
// started too often (StartLimitIntervalSec=, StartLimitBurst=).
constexpr std::string_view kStartLimitHit = "start-limit-hit";

std::string serviceName() {
    return std::string(kServiceName);
}

bool serviceActive() {
    return !runCommand("systemctl", {"is-active", "--quiet", serviceName()}, Output::Discard);
}

// One line of what a command said, for an error message: line ends and tabs
// become single blanks, and no blank is left at either end.
std::string oneLine(const std::string& said) {
    std::string line;
    for (const char c : said) {
        const bool space = c == '\n' || c == '\r' || c == '\t';
        if (space && (line.empty() || line.back() == ' ')) {
            continue;
        }
        line += space ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

// systemctl VERB for the client's service, its output captured: the error
// names the call and gives one line of what systemctl said.
Error serviceCommand(const std::string& verb) {
    const std::vector<std::string> args{verb, serviceName()};
    std::string said;
    Error err = runCommand("systemctl", args, Output::CaptureAll, &said);
    if (!err) {
        return err;
    }
    std::string text =
        formatText("systemctl %s: %s", formatList(args).c_str(), err.message().c_str());
    if (const std::string line = oneLine(said); !line.empty()) {
        text += ": " + line;
    }
    return errorOf(text);
}

// systemd's Result of the client's unit ("success", "exit-code",
// "start-limit-hit", ...), or "" where systemctl does not say.
std::string serviceResult() {
    std::string said;
    if (runCommand("systemctl", {"show", "--property=Result", "--value", serviceName()},
                   Output::Capture, &said)) {
        return {};
    }
    return oneLine(said);
}

// The warning printed when the start limit's refusal was cleared and the
// second start went through.
std::string startLimitWarning() {
    return warningLine("systemctl", {"start", serviceName()},
                       formatText("o systemd recusou o início por excesso de inícios (%.*s); "
                                  "após systemctl [reset-failed %s], o serviço iniciou na "
                                  "segunda tentativa",
                                  static_cast<int>(kStartLimitHit.size()), kStartLimitHit.data(),
                                  serviceName().c_str()));
}

// systemctl start of the client's service; the error of a second failure
// names both calls.
Error startService() {
    Error first = serviceCommand("start");
    // Only systemd's own refusal is retried: the unit was started too often
    // by anyone (an earlier run, the client's "Start service", a person), and
    // clearing its failed state lets the next start through. A client that
    // fails to start for any other reason fails the same way again.
    if (!first || serviceResult() != kStartLimitHit) {
        return first;
    }
    if (Error err = serviceCommand("reset-failed")) {
        return errorOf(first.message() + "; " + err.message());
    }
    if (Error err = serviceCommand("start")) {
        return errorOf(formatText("%s; após systemctl [reset-failed %s], %s",
                                  first.message().c_str(), serviceName().c_str(),
                                  err.message().c_str()));
    }
    writeOut(startLimitWarning());
    return noError();
}

}  // namespace

ClientService probeService() {
    if (lookPath("systemctl").error) {
        return {};
    }
    std::string loadState;
    const bool loaded =
        !runCommand("systemctl", {"show", "--property=LoadState", "--value", serviceName()},
                    Output::Capture, &loadState) &&
        loadState == "loaded\n";
    return {loaded, serviceActive()};
}

StoppedService::~StoppedService() {
    // The run's own ways out have started it already; this is the last
    // chance, where nothing is left to end the run with.
    if (Error err = startStopped()) {
        writeOut("aviso: " + err.message() + "\n");
    }
    held_.release();
}

void StoppedService::hold() {
    if (Error err = held_.hold()) {
        fatalf("%s", err.message().c_str());
    }
}

void StoppedService::stop() {
    hold();
    if (Error err = serviceCommand("stop")) {
        // The stop may have taken it down after all.
        if (!serviceActive()) {
            if (Error startErr = startService()) {
                writeOut("aviso: " + startErr.message() + "\n");
            }
        }
        held_.release();
        fatalf("Erro ao parar o serviço %s (%s); nenhum arquivo foi alterado",
               serviceName().c_str(), err.message().c_str());
    }
    stopped_ = true;
}

void StoppedService::reenable() {
    const auto failed = [this](const Error& err) {
        fail(errorOf(formatText("Erro ao reativar o serviço %s (%s)", serviceName().c_str(),
                                err.message().c_str())));
    };
    if (Error err = serviceCommand("enable")) {
        failed(err);
    }
    stopped_ = false;
    if (Error err = startService()) {
        failed(err);
    }
    printOut("Serviço %s reativado: o próprio cliente o havia desligado.\n", serviceName().c_str());
    held_.release();
}

Error StoppedService::startStopped() {
    if (!std::exchange(stopped_, false)) {
        return noError();
    }
    return startService();
}

void StoppedService::start() {
    if (Error err = startStopped()) {
        fatalf(
            "Erro ao iniciar o serviço %s (%s); a configuração foi gravada, mas o serviço "
            "ficou parado",
            serviceName().c_str(), err.message().c_str());
    }
    held_.release();
}

void StoppedService::fail(const Error& err) {
    if (Error startErr = startStopped()) {
        fatalf("%s; e o serviço %s, parado para a gravação, não iniciou de novo (%s)",
               err.message().c_str(), serviceName().c_str(), startErr.message().c_str());
    }
    held_.release();
    fatalf("%s", err.message().c_str());
}

}  // namespace ostrelo
