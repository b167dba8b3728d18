// The environment the program was started with.
#pragma once

#include <cstdlib>
#include <string>

namespace ostrelo {

// The value of the environment variable `name`; empty when it is not set.
inline std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace ostrelo
