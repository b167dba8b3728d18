// Settings files in any shape, as a desk may hold them: configHolds and
// configSwitchedOff read them as TOML and never crash, abort, hang or read
// past the text, with toml++'s assertions live (the fuzz build undefines
// NDEBUG); a file that holds our settings still holds them with a table of
// the client's own added, and never has the client's off switch on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "userconfig.h"

#ifdef NDEBUG
#error "fuzz_settings must be built with assertions live (NDEBUG undefined)"
#endif

using ostrelo::fuzz::require;

namespace {

constexpr ostrelo::Server kServer{"acesso.example.org",
                                  "Q6kXG52FBAPOnfg5cl8X5+qCRNAA+PUrv3dv9QRaJNc="};
constexpr std::string_view kExtraTable = "\n[zz-fuzz-extra]\nq = 1\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool holds = ostrelo::configHolds(text, kServer);
    require(holds == ostrelo::configHolds(text, kServer), "the verdict is the same every time");
    const bool switchedOff = ostrelo::configSwitchedOff(text);
    require(!(holds && switchedOff), "a file that holds our settings has the off switch off");
    if (holds && text.find("zz-fuzz-extra") == std::string::npos) {
        require(ostrelo::configHolds(text + std::string(kExtraTable), kServer),
                "a table of the client's own added changes nothing");
    }
    return 0;
}
