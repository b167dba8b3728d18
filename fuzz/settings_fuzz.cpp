// Settings files in any shape, as a desk may hold them: configHolds reads
// them as TOML and never crashes, hangs or reads past the text; a file that
// holds our settings still holds them with a table of the client's own added.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "userconfig.h"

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
    if (holds && text.find("zz-fuzz-extra") == std::string::npos) {
        require(ostrelo::configHolds(text + std::string(kExtraTable), kServer),
                "a table of the client's own added changes nothing");
    }
    return 0;
}
