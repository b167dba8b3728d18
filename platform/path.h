// Lexical path handling.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace ostrelo {

// The shortest path equivalent to `path` by purely lexical processing: repeated
// slashes collapse, "." elements vanish, an element followed by ".." vanishes
// with it, ".." right after the root vanishes, and no trailing slash remains
// unless the path is the root. An empty path becomes ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with single slashes and cleans the result. Joining
// nothing but empty parts gives the empty text.
std::string joinPath(std::span<const std::string_view> parts);
inline std::string joinPath(std::initializer_list<std::string_view> parts) {
    return joinPath(std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace ostrelo
