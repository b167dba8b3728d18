// The tool's verdict on settings files, for the tests that hold it against
// the client's own reader: for each FILE, named RustDesk2.toml, one line
// "holds" or "differs", as the run judges the file in its directory
// (configCurrent, the size bound of its reading included).
//
//   tool_reader HOST KEY FILE...
//
// Exit status 0 once every file has been judged, 2 on a wrong command line.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "userconfig.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        (void)std::fputs("usage: tool_reader HOST KEY FILE...\n", stderr);
        return 2;
    }
    const ostrelo::Server server{argv[1], argv[2]};
    for (int i = 3; i < argc; ++i) {
        const std::string file = argv[i];
        const size_t slash = file.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
        const std::string_view name = std::string_view(file).substr(slash + 1);
        if (name != ostrelo::kConfigFileName) {
            (void)std::fprintf(stderr, "tool_reader: %s: not named %.*s\n", file.c_str(),
                               static_cast<int>(ostrelo::kConfigFileName.size()),
                               ostrelo::kConfigFileName.data());
            return 2;
        }
        const bool holds = ostrelo::configCurrent(dir, std::nullopt, server);
        if (std::fputs(holds ? "holds\n" : "differs\n", stdout) == EOF) {
            std::perror("tool_reader: fputs");
            return 1;
        }
    }
    if (std::fflush(stdout) != 0) {
        std::perror("tool_reader: fflush");
        return 1;
    }
    return 0;
}
