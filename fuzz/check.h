// A property check for the fuzz programs: a failed one aborts with the
// property's description, which libFuzzer reports as a crash with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ostrelo::fuzz {

inline void require(bool holds, const char* property) {
    if (!holds) {
        (void)std::fprintf(stderr, "property does not hold: %s\n", property);
        std::abort();
    }
}

}  // namespace ostrelo::fuzz
