// What the tool reports from outside results: the wait status of a finished
// command, the progress line from the response's announced length and the
// bytes received, and the warning line for a failed command with its
// arguments. The HTTP response itself (status line, headers, chunks,
// redirects) is parsed by libcurl, not by the tool; what reaches the tool from
// it are the two integers of the progress line and the status code.
#include <sys/wait.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "download.h"
#include "fuzz/check.h"
#include "platform/console.h"
#include "platform/process.h"

using ostrelo::fuzz::require;

namespace {

template <typename T>
T take(std::string_view& input) {
    T value{};
    const size_t n = input.size() < sizeof value ? input.size() : sizeof value;
    std::memcpy(&value, input.data(), n);
    input.remove_prefix(n);
    return value;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void checkWaitStatus(int status) {
    const std::string text = ostrelo::waitStatusText(status);
    require(text.find('\n') == std::string::npos, "a status text is one line");
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        require(text == (code == 0 ? "" : "exit status " + std::to_string(code)),
                "an exit is reported as its status, and status 0 as no error");
    } else if (WIFSIGNALED(status)) {
        require(startsWith(text, "signal: ") && text.size() > 8, "a signal end names the signal");
        for (const char c : text) {
            require(std::isupper(static_cast<unsigned char>(c)) == 0,
                    "the signal's description is in lower case");
        }
        require(endsWith(text, " (core dumped)") == (WCOREDUMP(status) != 0),
                "\" (core dumped)\" exactly when a core was written");
    } else {
        require(!text.empty(), "any other status is an error");
    }
}

// Reads "%d.%d" at `pos`, moving past it.
double figure(std::string_view line, size_t& pos) {
    const size_t start = pos;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])) != 0) {
        ++pos;
    }
    require(pos > start && pos + 1 < line.size() && line[pos] == '.' &&
                std::isdigit(static_cast<unsigned char>(line[pos + 1])) != 0,
            "a figure has digits, a point and exactly one decimal");
    pos += 2;
    return std::stod(std::string(line.substr(start, pos - start)));
}

void checkProgress(int64_t received, int64_t announced) {
    const std::string line = ostrelo::progressLine(received, announced);
    require(startsWith(line, "\r    "), "the line starts with a carriage return and four blanks");
    size_t pos = 5;
    const double got = figure(line, pos);
    require(line.substr(pos, 3) == " / ", "the two figures are separated by \" / \"");
    pos += 3;
    const double total = figure(line, pos);
    require(line.substr(pos) == " MB", "the line ends in \" MB\"");
    // %.1f rounds to the nearest tenth; a double holds these sizes closely.
    const auto close = [](double shown, int64_t bytes) {
        const double megabytes = static_cast<double>(bytes) / 1e6;
        return std::fabs(shown - megabytes) <= 0.05 + megabytes * 1e-12;
    };
    require(close(got, received), "the first figure is the received megabytes");
    require(close(total, announced), "the second figure is the announced megabytes");
}

void checkWarning(const std::string& name, const std::vector<std::string>& args,
                  const std::string& error) {
    std::string list = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        list += (i > 0 ? " " : "") + args[i];
    }
    list += "]";
    require(ostrelo::formatList(args) == list, "a list prints as its items in brackets");
    require(ostrelo::warningLine(name, args, error) ==
                "aviso: " + name + " " + list + ": " + error + "\n",
            "the warning is \"aviso: %s %v: %v\\n\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    checkWaitStatus(take<int>(input));

    // Sizes from nothing up to a petabyte, the received part not above the
    // announced length (libcurl ends a longer body with an error).
    constexpr uint64_t kLimit = 1'000'000'000'000'000;
    const auto announced = static_cast<int64_t>(take<uint64_t>(input) % kLimit + 1);
    const auto received =
        static_cast<int64_t>(take<uint64_t>(input) % static_cast<uint64_t>(announced + 1));
    checkProgress(received, announced);

    std::vector<std::string> texts;
    size_t start = 0;
    for (;;) {
        const size_t nul = input.find('\0', start);
        texts.emplace_back(input.substr(start, nul - start));
        if (nul == std::string_view::npos) {
            break;
        }
        start = nul + 1;
    }
    const std::string name = texts.front();
    const std::string error = texts.size() > 1 ? texts.back() : "exit status 1";
    const std::vector<std::string> args(texts.begin() + 1,
                                        texts.end() - (texts.size() > 1 ? 1 : 0));
    checkWarning(name, args, error);
    return 0;
}
